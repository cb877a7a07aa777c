"""Serves the bare repositories under a folder through `git http-backend` on 127.0.0.1,
behind HTTP Basic authentication with one user name and token (an empty user name: no
authentication).

Usage: git_http_server.py ROOT USER TOKEN [HOLD_FILE]
Prints the port on the first line of standard output, then serves until killed. While
HOLD_FILE exists, every request waits for it to disappear (a test holds a fetch open).
Each request's user name is appended to ROOT/requests.log ("-" when none was sent).
"""
import base64
import os
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, USER, TOKEN = sys.argv[1], sys.argv[2], sys.argv[3]
HOLD = sys.argv[4] if len(sys.argv) > 4 else None
EXPECTED = "Basic " + base64.b64encode(f"{USER}:{TOKEN}".encode()).decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_any(self):
        while HOLD and os.path.exists(HOLD):
            time.sleep(0.02)
        given = self.headers.get("Authorization", "")
        sent_user = "-"
        if given.startswith("Basic "):
            try:
                sent_user = base64.b64decode(given[6:]).decode().split(":", 1)[0]
            except Exception:
                sent_user = "?"
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(sent_user + "\n")
        if USER and given != EXPECTED:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        env = dict(os.environ)
        env.update({
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": USER,
            "REMOTE_ADDR": "127.0.0.1",
            "HTTP_CONTENT_ENCODING": self.headers.get("Content-Encoding", ""),
            "GIT_PROTOCOL": self.headers.get("Git-Protocol", ""),
        })
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            if not line:
                continue
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            else:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
