"""Loads a page in headless Chromium and reports what the page showed.

Usage: browser_check.py <chromium> <url> <expected text of the first h1>
       browser_check.py <chromium> <url> --text <text> [--cookie <name>=<value>]

The second form sets the cookie for the page's origin first and waits until the page's
visible text contains <text> (printed as "found": true or false) instead of reading the h1
and the page's text.

Drives the browser over the DevTools protocol on a pipe (--remote-debugging-pipe: commands
on fd 3, answers on fd 4, each message JSON ending in a NUL byte). Prints one JSON object:
{"h1": text or null, "text": the body's rendered text or null, "errors": [console errors,
uncaught exceptions, failed loads]}.
Standard library only.
"""

import json
import os
import shutil
import sys
import tempfile
import time


class Browser:
    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [chromium, "--headless=new", "--disable-gpu", "--remote-debugging-pipe",
                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--no-proxy-server",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # Every descriptor Python makes is close-on-exec; the browser gets exactly 0 to 4.
        devnull = os.open(os.devnull, os.O_RDWR)
        self.pid = os.posix_spawn(chromium, args, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, devnull, 0),
            (os.POSIX_SPAWN_DUP2, devnull, 1),
            (os.POSIX_SPAWN_DUP2, devnull, 2),
            (os.POSIX_SPAWN_DUP2, to_browser_r, 3),
            (os.POSIX_SPAWN_DUP2, from_browser_w, 4),
        ])
        os.close(devnull)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("no answer from the browser")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise EOFError("the browser went away")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=20):
        wanted = self.send(method, params, session)
        deadline = time.time() + timeout
        while True:
            msg = self.receive(deadline)
            if msg.get("id") == wanted:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def close(self):
        try:
            self.send("Browser.close")
        except OSError:
            pass
        deadline = time.time() + 10
        while time.time() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return
            time.sleep(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)


def errors_of(events):
    out = []
    for e in events:
        m, p = e.get("method"), e.get("params", {})
        if m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            out.append("console: " + " ".join(str(a.get("value", a.get("description", "")))
                                              for a in p.get("args", [])))
        elif m == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            out.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif m == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            entry = p["entry"]
            out.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))
    return out


def main():
    chromium, url = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    expected, text, cookie = None, None, None
    while rest:
        if rest[0] == "--text":
            text, rest = rest[1], rest[2:]
        elif rest[0] == "--cookie":
            cookie, rest = rest[1], rest[2:]
        else:
            expected, rest = rest[0], rest[1:]
    profile = tempfile.mkdtemp(prefix="ombrix-chromium-")
    browser = Browser(chromium, profile)
    result = {"h1": None, "text": None, "errors": []}
    if text is not None:
        result = {"found": False, "errors": []}
    try:
        targets = browser.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        session = browser.call("Target.attachToTarget",
                               {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Page.enable", "Network.enable"):
            browser.call(domain, session=session)
        if cookie is not None:
            name, value = cookie.split("=", 1)
            browser.call("Network.setCookie", {"name": name, "value": value, "url": url}, session=session)
        browser.call("Page.navigate", {"url": url}, session=session)
        deadline = time.time() + 20
        while text is not None and time.time() < deadline:
            got = browser.call("Runtime.evaluate", {
                "expression": "document.readyState === 'complete' && document.body ? "
                              "document.body.innerText : ''",
                "returnByValue": True}, session=session)
            if text in (got.get("result", {}).get("value") or ""):
                result["found"] = True
                break
            time.sleep(0.1)
        while text is None and time.time() < deadline:
            got = browser.call("Runtime.evaluate", {
                "expression": "document.readyState === 'complete' && "
                              "document.querySelector('h1') ? document.querySelector('h1').textContent : null",
                "returnByValue": True}, session=session)
            value = got.get("result", {}).get("value")
            if value is not None:
                result["h1"] = value
                if value == expected:
                    break
            time.sleep(0.1)
        # Give late console messages (a failed favicon, an async error) a moment to arrive.
        browser.call("Runtime.evaluate", {"expression": "new Promise(r => setTimeout(r, 300))",
                                          "awaitPromise": True}, session=session)
        got = browser.call("Runtime.evaluate", {
            "expression": "document.body ? document.body.innerText : null", "returnByValue": True},
            session=session)
        result["text"] = got.get("result", {}).get("value")
        result["errors"] = errors_of(browser.events)
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
