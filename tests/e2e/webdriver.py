"""A small W3C WebDriver client for WebKitWebDriver (standard library only)."""

import base64
import json
import os
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

WEBDRIVER = "/usr/bin/WebKitWebDriver"
# The longest a script run in the page may take before the driver gives up on it.
SCRIPT_TIMEOUT_MS = 180000
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


def listening_port(pid):
    """The TCP port on which the process `pid` listens, once it does; None before. Read from the
    kernel's tables of that process's own sockets, so no other program's port can be taken for it."""
    sockets = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[len("socket:["):-1])
    except OSError:
        return None
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as lines:
                next(lines, None)
                for line in lines:
                    fields = line.split()
                    # fields: sl, local address:port (hex), remote, state (0A: listening), ..., inode
                    if len(fields) > 9 and fields[3] == "0A" and fields[9] in sockets:
                        return int(fields[1].rsplit(":", 1)[1], 16)
        except OSError:
            continue
    return None


class Driver:
    """One WebKitWebDriver process and one session on the browser named in `capabilities`."""

    def __init__(self, capabilities, log_path=None, env=None, budget=None):
        """`budget`: the seconds all the waits of `wait_for` (and of the caller's own loops, through
        `left`) may take together, chosen well inside the test's time-out; none when not given."""
        self.end = time.time() + budget if budget else None
        self.session = None
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        # The driver binds a port the system chooses and keeps it: no port is chosen here and freed
        # for another program to take before the driver binds it.
        self.proc = subprocess.Popen([WEBDRIVER, "--port=0", "--host=127.0.0.1"],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        # The driver, and then the browser with its web process, start slowly on a machine busy with
        # other work (past 120 s beside 48 busy loops).
        deadline = time.time() + 180
        self.port = None
        while True:
            try:
                if self.port is None:
                    self.port = listening_port(self.proc.pid)
                if self.port is not None:
                    self.base = f"http://127.0.0.1:{self.port}"
                    self._request("GET", "/status")
                    break
            except Exception:
                pass
            if time.time() > deadline or self.proc.poll() is not None:
                self.close()
                raise WebDriverError("WebKitWebDriver did not start")
            time.sleep(0.1)
        reply = self._request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout=300)
        self.session = reply["sessionId"]
        # A script that waits on the page (a frame to be drawn, a promise) may take long on a loaded
        # machine: the driver's own 30 s would end a wait that succeeds.
        self.cmd("POST", "/timeouts", {"script": SCRIPT_TIMEOUT_MS}, timeout=SCRIPT_TIMEOUT_MS / 1000 + 60)

    def _request(self, method, path, body=None, timeout=180):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}") from None
        return payload.get("value", payload)

    def cmd(self, method, path, body=None, timeout=SCRIPT_TIMEOUT_MS / 1000 + 60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    # ---- navigation and scripts ----
    def get(self, url):
        self.cmd("POST", "/url", {"url": url})

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """`source` receives the arguments and a final callback to call with the result."""
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)})

    def left(self, most):
        """The seconds of the budget left, at most `most`."""
        return most if self.end is None else max(0.0, min(most, self.end - time.time()))

    def wait_for(self, source, *args, timeout=20.0, what=None, interval=0.1):
        """Runs `source` until it returns a truthy value (within `timeout` and what is left of the
        budget, and at least once); returns that value."""
        deadline = time.time() + self.left(timeout)
        last = None
        while True:
            try:
                last = self.script(source, *args)
            except WebDriverError as e:
                last = str(e)
            else:
                if last:
                    return last
            if time.time() >= deadline:
                break
            time.sleep(interval)
        raise AssertionError(f"timed out waiting for {what or source} (last: {last!r})")

    # ---- elements ----
    def find(self, css):
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, css):
        self.cmd("POST", f"/element/{self.find(css)}/click")

    def type(self, css, text):
        self.cmd("POST", f"/element/{self.find(css)}/value", {"text": text})

    def clear(self, css):
        self.cmd("POST", f"/element/{self.find(css)}/clear")

    def settle(self, seconds=0.5):
        """Lets animations run out and makes the view render a fresh frame (a screenshot shows the
        last frame drawn)."""
        time.sleep(seconds)
        # A view whose frames are held back (a starved compositor on a busy machine) is shot as it
        # stands after a few seconds: the picture is for looking at, not a check.
        self.async_script("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
                          "setTimeout(() => done(false), 5000)")

    def screenshot(self, path):
        data = self.cmd("GET", "/screenshot")
        Path(path).write_bytes(base64.b64decode(data))

    def set_window_rect(self, width, height):
        try:
            self.cmd("POST", "/window/rect", {"width": width, "height": height})
        except WebDriverError:
            pass

    def close(self):
        try:
            if getattr(self, "session", None):
                self._request("DELETE", f"/session/{self.session}", timeout=15)
        except Exception:
            pass
        self.session = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def minibrowser_capabilities():
    return {"browserName": "MiniBrowser",
            "webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}


def ensure_display():
    """True when an X display is at hand (the test runner wraps tests in xvfb-run)."""
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
