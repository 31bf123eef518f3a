#!/usr/bin/python3
"""The notification of a request an agent waits on, end to end through the real shell.

The real shell shows the real page in a virtual X server, with a private session bus whose
notification service is python3-dbusmock's recording notification daemon. A small server of the
test's own serves the page and its event stream, in which a chat starts waiting on a permission
request, and records what the page posts. Expected: the Notify call names the chat and what it
asks and carries the Allow and Deny actions; an ActionInvoked signal from the service makes the
page post that answer to /api/answer (one from another program on the bus does nothing); a click
on the notification opens the chat; the request going withdraws the notification.

Usage: ask_notifications_test.py SHELL EDITOR_HTML. Exits 77 (skipped) when python3-dbusmock,
Xvfb or dbus-daemon is missing.
"""
import http.server
import json
import queue
import shutil
import sys
import tempfile
import threading
import time

from desktop_session import DesktopSession, dbus, wait_until

TOKEN = "asknotificationtest0123456789"
CHAT = "5d1c9a2e-2b7f-4f0e-9c41-0a8b6e2d7c13"
COMMAND = "npm test -- --grep parser"


def session(ask=None):
    record = {"id": CHAT, "label": "Fix the parser", "client": "cli", "active": 1}
    if ask:
        record["ask"] = ask
    return record


def permission(ask_id):
    return {"id": ask_id, "kind": "permission", "tool": "Bash", "summary": COMMAND,
            "input": {"command": COMMAND, "description": "Run the tests"}, "suggestions": [],
            "at": int(time.time() * 1000)}


class FakeServer:
    """The page, a held event stream the test writes change events to, and every POST recorded."""

    def __init__(self, editor):
        self.page = open(editor, "rb").read()
        self.changes = queue.Queue()
        self.posts = []
        self.seq = 1
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body, kind="application/json"):
                self.send_response(status)
                self.send_header("content-type", kind)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/":
                    self.reply(200, server.page, "text/html; charset=utf-8")
                elif path == "/api/models":
                    self.reply(200, b'{"models":[]}')
                elif path == "/api/events":
                    self.stream()
                else:
                    self.reply(404, b"")

            def stream(self):
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("cache-control", "no-store")
                self.end_headers()
                state = {"sessions": [session()], "savedChats": {}, "status": {},
                         "convo": {"chat": "", "items": [], "note": ""}}
                self.wfile.write(b"retry: 600000\n\n" + event("snapshot", {"seq": 1, "state": state}))
                self.wfile.flush()
                while True:
                    try:
                        change = server.changes.get(timeout=0.5)
                    except queue.Empty:
                        continue
                    try:
                        self.wfile.write(event("change", change))
                        self.wfile.flush()
                    except OSError:
                        return

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length)
                server.posts.append((self.path, self.headers.get("x-corvane-token"),
                                     json.loads(body or b"null")))
                self.reply(200, b'{"ok":true}')

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def change(self, patch):
        self.seq += 1
        self.changes.put({"seq": self.seq, "patch": patch})

    def answers(self):
        return [body for path, token, body in self.posts if path == "/api/answer" and token == TOKEN]

    def ops(self):
        return [body for path, _, body in self.posts if path == "/api/op"]


def event(name, data):
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()


def main():
    shell_binary, editor = sys.argv[1:3]
    root = tempfile.mkdtemp(prefix="corvane-ask-notify-")
    desktop = None
    try:
        desktop = DesktopSession(root)
        server = FakeServer(editor)
        log_path = f"{root}/shell.log"
        log = open(log_path, "w")
        url = f"http://127.0.0.1:{server.port}/?t={TOKEN}"
        desktop.start(shell_binary, "--url", url, log=log)
        calls = desktop.calls

        failures = []

        def fail(text):
            failures.append(text)

        # The page tells only of requests that come after its first snapshot; the test cannot see
        # when that arrives, so requests come until one is notified.
        asks = iter(range(1, 1000))
        ask_id = ""

        def asked_and_notified():
            nonlocal ask_id
            ask_id = f"ask-{next(asks)}"
            server.change({"sessions": {CHAT: session(permission(ask_id))}})
            return wait_until(lambda: calls("Notify"), 2)
        if not wait_until(asked_and_notified, 60, 0):
            log.flush()
            print(open(log_path).read()[-3000:])
            print("FAIL: no notification reached the notification service; calls:", desktop.mock.GetCalls())
            return 1
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        args = calls("Notify")[-1][2]
        summary, body, actions = str(args[3]), str(args[4]), [str(a) for a in args[5]]
        if summary != "Fix the parser":
            fail(f"the notification's title is {summary!r}, not the chat's name")
        if body != f"Waiting for you: allow running {COMMAND}?":
            fail(f"the notification's text is {body!r}")
        if actions != ["default", "Open", "allow", "Allow", "deny", "Deny"]:
            fail(f"the notification's actions are {actions!r}")
        # The service's ids count up from 1; a call that replaces keeps the id it replaces.
        fresh = [call for call in calls("Notify") if call[2][1] == 0]
        notification = args[1] if args[1] != 0 else dbus.UInt32(len(fresh))

        # Another program on the bus says Allow was clicked: nothing is answered. Then the
        # service says Deny was clicked: the first answer posted is the denial.
        other = dbus.bus.BusConnection(desktop.bus_address)
        other.send_message(spoofed_action(notification, "allow"))
        desktop.invoke(notification, "deny")
        if not wait_until(server.answers, 10):
            fail("the Deny action posted no answer")
        elif server.answers()[0] != {"id": CHAT, "ask": ask_id, "decision": "deny"}:
            fail(f"the first answer posted is {server.answers()[0]!r}")

        # The next request: the last one's notification is withdrawn, the new one is shown, and
        # Allow on it allows it.
        ask_id = "ask-next"
        notified = len(calls("Notify"))
        server.change({"sessions": {CHAT: session(permission(ask_id))}})
        if not wait_until(lambda: len(calls("Notify")) > notified, 10):
            fail("the next request was not notified")
        if [call[2][0] for call in calls("CloseNotification")] != [notification]:
            fail(f"the answered request's notification stayed: {calls('CloseNotification')!r}")
        notification = dbus.UInt32(notification + 1)
        answered = len(server.answers())
        desktop.invoke(notification, "allow")
        if not wait_until(lambda: len(server.answers()) > answered, 10):
            fail("the Allow action posted no answer")
        elif server.answers()[-1] != {"id": CHAT, "ask": ask_id, "decision": "allow"}:
            fail(f"the Allow action posted {server.answers()[-1]!r}")

        # A click on the notification itself opens the chat.
        desktop.invoke(notification, "default")
        opened = wait_until(lambda: [op for op in server.ops() if op["op"].get("op") == "open-chat"], 10)
        if not opened or opened[0]["op"].get("session") != CHAT:
            fail(f"the click did not open the chat (the page posted {server.ops()!r})")

        # The request goes: its notification is withdrawn.
        server.change({"sessions": {CHAT: session()}})
        closed = wait_until(lambda: len(calls("CloseNotification")) > 1 and calls("CloseNotification"), 10)
        if not closed or closed[-1][2][0] != notification:
            fail(f"the notification was not withdrawn: {calls('CloseNotification')!r}")
        if len(server.answers()) != 2:
            fail(f"answers posted: {server.answers()!r}")

        for failure in failures:
            print("FAIL:", failure)
        if failures:
            log.flush()
            print(open(log_path).read()[-3000:])
        return 1 if failures else 0
    finally:
        if desktop:
            desktop.stop()
        shutil.rmtree(root, ignore_errors=True)


def spoofed_action(notification, action):
    message = dbus.lowlevel.SignalMessage("/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "ActionInvoked")
    message.append(notification, action, signature="us")
    return message


if __name__ == "__main__":
    sys.exit(main())
