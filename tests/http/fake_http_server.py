"""A small HTTP/1.1 server for the outbound client's tests.

Binds 127.0.0.1 on a port the system chooses and prints that port as its first line.
Every request path answers as follows:
  /redirect      302 to /final
  /final         200 "final"
  /missing       404 "no"
  /slow-headers  waits 5 s before answering
  /slow-body     sends the status and 1 of 10 body bytes, then waits 5 s
  anything else  200 with a JSON echo {method, path, headers, content_type, body}
"""
import http.server
import json
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _any(self):
        path = self.path
        if path == "/redirect":
            return self._send(302, b"", [("Location", "/final")])
        if path == "/final":
            return self._send(200, b"final")
        if path == "/missing":
            return self._send(404, b"no")
        if path == "/slow-headers":
            time.sleep(5)
            return self._send(200, b"late")
        if path == "/slow-body":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(5)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        echo = {
            "method": self.command,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "content_type": self.headers.get("Content-Type"),
            "body": body.decode("utf-8", "replace"),
        }
        self._send(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_PATCH = _any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
