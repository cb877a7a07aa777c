"""An SMTP peer built on aiosmtpd for the notification tests.

Usage: smtp_peer.py RECORD_FILE. Listens on 127.0.0.1 on a free port, prints the port as
its first line, and appends every accepted message to RECORD_FILE as one JSON line
{from, to, data}. Exits with status 3 when aiosmtpd is not installed.
"""
import json
import socket
import sys
import time

try:
    from aiosmtpd.controller import Controller
except ImportError:
    sys.exit(3)

record_path = sys.argv[1]


class Recorder:
    async def handle_DATA(self, server, session, envelope):
        entry = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                 "data": envelope.content.decode("utf-8", "replace")}
        with open(record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return "250 OK"


probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
controller = Controller(Recorder(), hostname="127.0.0.1", port=port)
controller.start()
print(port, flush=True)
while True:
    time.sleep(3600)
