"""A recording HTTP peer for the notification and metrics tests: webhooks and an InfluxDB
v2 write endpoint.

Usage: hook_peer.py RECORD_FILE. Binds 127.0.0.1 on a port the system chooses and prints
that port as its first line. Every request is appended to RECORD_FILE as one JSON line
{method, path, headers: {lower-case name: value}, body}. Answers:
  /s/<code>       that status; 404 with the body "Not Found", 401 with an InfluxDB-style
                  error, any other code with an empty body
  /api/v2/write   204 (with or without a path in front)
  anything else   200 "ok"
"""
import http.server
import json
import sys

record_path = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with open(record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        code, reply = 200, b"ok"
        route = self.path.split("?")[0]
        if route.startswith("/s/"):
            code = int(route[3:6])
            reply = {404: b"Not Found\n", 401: b'  {"code":"unauthorized","message":"read token"}\n'}.get(code, b"")
        elif route.endswith("/api/v2/write"):
            code, reply = 204, b""
        self.send_response(code)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
