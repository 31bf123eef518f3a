#!/usr/bin/python3
"""Desktop notifications of the shell's page, end to end.

The real server serves the real page to the real shell in a virtual X server, with a private
session bus whose notification service is python3-dbusmock's recording notification daemon. The
test plays the controller: it posts state documents in which a chat changes to "needs input".
Expected: exactly one notification naming the chat; the service's ActionInvoked signal (a click)
makes the page open that chat (the server passes the page's open-chat on to the controller).
Then a shell whose page closes it says, in one notification, that the server keeps running.

Usage: notifications_test.py SHELL SERVER EDITOR_HTML. Exits 77 (skipped) when python3-dbusmock,
Xvfb or dbus-daemon is missing.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from desktop_session import DesktopSession, wait_until


class Server:
    """corvane_server on a free port, its standard output lines collected."""

    def __init__(self, binary, folder, editor):
        os.makedirs(folder, exist_ok=True)
        shutil.copy(editor, os.path.join(folder, "editor.html"))
        self.token = "notificationtest0123456789"
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.process.stdin.write(json.dumps({"token": self.token, "dir": folder, "port": 4900}))
        self.process.stdin.close()
        self.lines = queue.Queue()
        self.port = json.loads(self.process.stdout.readline())["port"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method, headers={"x-corvane-token": self.token})
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.read()

    def wait_for_line(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if text in line:
                return line
        return None

    def stop(self):
        self.process.kill()
        self.process.wait()


def main():
    shell_binary, server_binary, editor = sys.argv[1:4]
    root = tempfile.mkdtemp(prefix="corvane-notify-")
    session = None
    try:
        session = DesktopSession(root)
        mock = session.mock

        server = Server(server_binary, os.path.join(root, "server"), editor)
        chat = "0c2f4d6e-8a1b-4c3d-9e5f-7a6b8c9d0e1f"
        document = {"chats": {}, "savedChats": {chat: {"id": chat, "label": "Beta task"}},
                    "convo": {"chat": "", "items": [], "note": ""}, "status": {}}

        def post_status(state, since):
            document["status"][chat] = {"state": state, "status": state, "step": "permission_prompt",
                                        "note": "Claude needs your permission to use Bash",
                                        "at": since, "since": since}
            server.call("POST", "/api/state", {"state": document})

        post_status("working", 1)

        log = open(os.path.join(root, "shell.log"), "w")
        url = f"http://127.0.0.1:{server.port}/?t={server.token}"
        shell = session.start(shell_binary, "--url", url, log=log)

        def notifications():
            return session.calls("Notify")

        # The page notifies only of changes it sees after its first snapshot, and the test cannot
        # see when that arrives: the chat changes state until a notification comes.
        since = 1

        def changed_and_notified():
            nonlocal since
            since += 2
            post_status("working", since)
            post_status("needs-input", since + 1)
            return wait_until(lambda: notifications(), 2)
        if not wait_until(changed_and_notified, 60, 0):
            log.flush()
            print(open(os.path.join(root, "shell.log")).read()[-3000:])
            print("FAIL: no notification reached the notification service; calls:", mock.GetCalls())
            return 1
        extra = wait_until(lambda: len(notifications()) > 1, 2)
        calls = notifications()
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        args = calls[0][2]
        summary, body = str(args[3]), str(args[4])
        failures = []
        if extra:
            failures.append(f"{len(calls)} notifications for one change")
        if summary != "Beta task":
            failures.append(f"the notification's title is {summary!r}, not the chat's name")
        if "Waiting for you" not in body or "permission" not in body:
            failures.append(f"the notification's text is {body!r}")

        # A click: the service says its default action was invoked.
        session.invoke(1, "default")
        opened = server.wait_for_line('"open-chat"', 10)
        if not opened or json.loads(opened)["op"].get("session") != chat:
            failures.append(f"the click did not open the chat (server said {opened!r})")

        # Closed by the user on the server's page, the window says once, through the same
        # service, that the server keeps running. The page now closes the window when it loads.
        shell.kill()
        shell.wait()
        with open(os.path.join(root, "server", "editor.html"), "w") as page:
            page.write("<!DOCTYPE html><script>addEventListener('load', function () {"
                       " window.ipc.postMessage('close'); });</script>")
        closing = session.start(shell_binary, "--url", url, log=log)
        try:
            status = closing.wait(60)
        except subprocess.TimeoutExpired:
            status = None
        notices = [call for call in notifications() if str(call[2][3]) == "Corvane keeps running"]
        if status != 0:
            failures.append(f"the closing shell ended with {status!r}")
        if len(notices) != 1 or "stop" not in str(notices[0][2][4]):
            failures.append(f"the close notice reached the service as {notices!r}")
        server.stop()
        for failure in failures:
            print("FAIL:", failure)
        if failures:
            log.flush()
            print(open(os.path.join(root, "shell.log")).read()[-3000:])
        return 1 if failures else 0
    finally:
        if session:
            session.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
