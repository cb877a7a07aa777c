"""A scripted HTTP/1.1 peer standing in for a test-management service.

Usage: fake_service.py LOG SCRIPT
Binds 127.0.0.1 on a port the system chooses and prints that port as its first line.
Every request is appended to LOG as one JSON line {method, path, headers, body}, the body
as Latin-1 text so that binary uploads survive. SCRIPT is a JSON object, read again on
every request, mapping "METHOD /path" to a list of answers {status, body}; the n-th
request to that key gets the n-th answer, the last one repeating. Anything else is 404.
"""
import http.server
import json
import sys

LOG, SCRIPT = sys.argv[1], sys.argv[2]
seen = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.decode("latin-1")}) + "\n")
        key = self.command + " " + self.path.split("?")[0]
        with open(SCRIPT, encoding="utf-8") as f:
            answers = json.load(f).get(key)
        if not answers:
            status, text = 404, "no route"
        else:
            n = seen.get(key, 0)
            seen[key] = n + 1
            answer = answers[min(n, len(answers) - 1)]
            status, text = answer["status"], answer.get("body", "")
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = _any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
