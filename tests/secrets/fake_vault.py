#!/usr/bin/python3
"""A small stand-in for a Vault server, for tests of the Vault client (and any test that
needs scripted HTTP answers on 127.0.0.1, such as the browser mirror check's HEAD requests).

Listens on 127.0.0.1 on a port of the system's choosing and prints "PORT <n>" on its
first output line. Answers come from a script: a queue of answers per route, where a
route is "METHOD /path" with the query string left out. Each request takes the first
answer of its route's queue; the last answer stays and serves every later request.
A route without answers gets 404 {"errors": []}.

An answer is {"status": 200, "json": {...}} or {"status": 200, "text": "raw body"}.
Every request (control requests excepted) is appended to the log file as one JSON line:
{"method", "path" (with its query), "headers" (names in lower case), "body"}.

Control routes, not logged:
  POST /_fake/script  body {"ROUTE": [answers...], ...} appends answers to the queues.

The fake ends when its standard input closes, so it never outlives the test that
started it, even one that crashed.

Usage: fake_vault.py SCRIPT.json LOG.jsonl [CERT.pem KEY.pem]
"""

import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script_lock = threading.Lock()
queues = {}
log_path = None


def add_script(script):
    with script_lock:
        for route, answers in script.items():
            queues.setdefault(route, []).extend(answers)


def next_answer(route):
    with script_lock:
        queue = queues.get(route)
        if not queue:
            return {"status": 404, "json": {"errors": []}}
        return queue.pop(0) if len(queue) > 1 else queue[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path_only = self.path.split("?", 1)[0]
        if path_only == "/_fake/script" and self.command == "POST":
            add_script(json.loads(body))
            return self.answer({"status": 204, "text": ""})
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        with script_lock:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        self.answer(next_answer(self.command + " " + path_only))

    def answer(self, answer):
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode()
        else:
            payload = answer.get("text", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = handle_any


def main():
    global log_path
    with open(sys.argv[1], encoding="utf-8") as f:
        add_script(json.load(f))
    log_path = sys.argv[2]
    open(log_path, "a").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
