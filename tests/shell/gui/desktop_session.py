"""A private desktop session for the shell's notification tests: a session bus whose notification
service is python3-dbusmock's recording notification daemon, a virtual X server, and the
environment the real shell runs in there. Importing it exits 77 (skipped) when python3-dbusmock,
Xvfb or dbus-daemon is missing.
"""
import os
import shutil
import subprocess
import sys
import time

SKIP = 77


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


try:
    import dbus  # noqa: F401 (for the tests that import it from here)
    import dbusmock
except ImportError:
    skip("python3-dbusmock is not installed (scripts/apt-packages lists it)")
for program in ("Xvfb", "dbus-daemon"):
    if not shutil.which(program):
        skip(f"{program} is not installed")


def wait_until(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class DesktopSession:
    """The bus, the recording service (`mock`), the X server and the shell's environment (`env`)
    under the folder `root`; `stop` ends every process started here, the last started first."""

    def __init__(self, root):
        self.processes = []
        dbusmock.DBusTestCase.start_session_bus()
        daemon, self.mock = dbusmock.DBusTestCase.spawn_server_template(
            "notification_daemon", {}, stdout=subprocess.DEVNULL)
        self.processes.append(daemon)
        self.bus_address = os.environ["DBUS_SESSION_BUS_ADDRESS"]

        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp"], pass_fds=[write_end],
                                stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as display_pipe:
            display = ":" + display_pipe.readline().strip()

        for folder in ("home", "runtime", "localappdata", "tmp"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        os.chmod(os.path.join(root, "runtime"), 0o700)
        self.env = {"DISPLAY": display, "PATH": "/usr/local/bin:/usr/bin:/bin",
                    "HOME": os.path.join(root, "home"),
                    "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
                    "LOCALAPPDATA": os.path.join(root, "localappdata"),
                    "TMPDIR": os.path.join(root, "tmp"), "NO_AT_BRIDGE": "1",
                    "GSETTINGS_BACKEND": "memory", "LIBGL_ALWAYS_SOFTWARE": "1",
                    "DBUS_SESSION_BUS_ADDRESS": self.bus_address}
        if os.geteuid() == 0:
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"

    def start(self, *args, log):
        process = subprocess.Popen(list(args), env=self.env, stdout=log, stderr=log)
        self.processes.append(process)
        return process

    def calls(self, name):
        return [call for call in self.mock.GetCalls() if call[1] == name]

    # The service says the action (or "default", a click on the notification) was invoked.
    def invoke(self, notification, action):
        self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                             [dbus.UInt32(notification), action],
                             dbus_interface=dbusmock.MOCK_IFACE)

    def stop(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()
        if dbusmock.DBusTestCase.session_bus_pid:
            dbusmock.DBusTestCase.stop_dbus(dbusmock.DBusTestCase.session_bus_pid)
