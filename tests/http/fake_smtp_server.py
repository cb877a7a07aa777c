"""A small SMTP server for the mail tests (standard library only).

Usage: fake_smtp_server.py RECORD_FILE [--tls CERT KEY] [--login-file FILE]

FILE holds the accepted user name and password on two lines (never in the arguments,
which the server scans for the password).

Binds 127.0.0.1 on a port the system chooses and prints that port as its first line.
Offers STARTTLS when given a certificate, and AUTH PLAIN / LOGIN (only after STARTTLS)
when given a login. For every accepted message it appends one JSON line to RECORD_FILE:
  from, to         the envelope
  data_hex         the raw DATA bytes before the final "\\r\\n.\\r\\n", in hex
  login            "user:password" of a successful AUTH, or null
  tls              whether the session ran over TLS
  password_in_argv whether any process's arguments held the password during the session
  login_files      [where, octal mode] of every "-K" file named by a curl talking to it;
                   "where" is the path, or for "/dev/fd/N" where curl's descriptor N leads
                   ("/memfd:<name> (deleted)" for an in-memory file)
"""
import base64
import json
import os
import socketserver
import ssl
import sys
import threading

args = sys.argv[1:]
record_path = args.pop(0)
tls_context = None
login = None
while args:
    opt = args.pop(0)
    if opt == "--tls":
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.pop(0), args.pop(0))
    elif opt == "--login-file":
        with open(args.pop(0)) as f:
            user, password = f.read().split("\n")[:2]
        login = (user, password)
record_lock = threading.Lock()


def process_arguments():
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                out.append((pid, f.read().split(b"\0")))
        except OSError:
            pass
    return out


def inspect_processes(password):
    found = False
    files = []
    for pid, argv in process_arguments():
        if password and any(password.encode() in a for a in argv):
            found = True
        # Only the curl talking to this server: other tests run curl at the same time.
        mine = any(a.endswith(own_address) for a in argv)
        if mine and argv[0].endswith(b"curl") and b"-K" in argv:
            i = argv.index(b"-K")
            if i + 1 < len(argv):
                path = argv[i + 1].decode()
                if path.startswith("/dev/fd/"):
                    path = "/proc/%s/fd/%s" % (pid, path[len("/dev/fd/"):])
                try:
                    where = os.readlink(path) if path.startswith("/proc/") else path
                    files.append([where, "%o" % (os.stat(path).st_mode & 0o777)])
                except OSError:
                    files.append([path, None])
    return found, files


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.tls = False
        self.authed = None
        self.mail_from = None
        self.rcpts = []
        self.seen = (False, [])

    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def readline(self):
        line = self.rfile.readline()
        if not line:
            raise EOFError
        return line.rstrip(b"\r\n").decode("utf-8", "replace")

    def check_login(self, user, password):
        if login and (user, password) == login:
            self.authed = user + ":" + password
            self.seen = inspect_processes(password)
            self.reply("235 2.7.0 Authentication successful")
        else:
            self.reply("535 5.7.8 Authentication credentials invalid")

    def handle(self):
        self.reply("220 fake ESMTP ready")
        try:
            while True:
                line = self.readline()
                verb, _, rest = line.partition(" ")
                verb = verb.upper()
                if verb == "EHLO":
                    lines = ["fake"]
                    if tls_context and not self.tls:
                        lines.append("STARTTLS")
                    if login and self.tls:
                        lines.append("AUTH PLAIN LOGIN")
                    lines.append("HELP")
                    for l in lines[:-1]:
                        self.reply("250-" + l)
                    self.reply("250 " + lines[-1])
                elif verb == "HELO":
                    self.reply("250 fake")
                elif verb == "STARTTLS" and tls_context and not self.tls:
                    self.reply("220 2.0.0 Ready to start TLS")
                    self.request = tls_context.wrap_socket(self.request, server_side=True)
                    self.rfile = self.request.makefile("rb")
                    self.wfile = self.request.makefile("wb")
                    self.tls = True
                elif verb == "AUTH" and login and self.tls:
                    mech, _, initial = rest.partition(" ")
                    if mech.upper() == "PLAIN":
                        if not initial:
                            self.reply("334 ")
                            initial = self.readline()
                        parts = base64.b64decode(initial).split(b"\0")
                        self.check_login(parts[1].decode(), parts[2].decode())
                    elif mech.upper() == "LOGIN":
                        self.reply("334 VXNlcm5hbWU6")
                        user = base64.b64decode(self.readline()).decode()
                        self.reply("334 UGFzc3dvcmQ6")
                        password = base64.b64decode(self.readline()).decode()
                        self.check_login(user, password)
                    else:
                        self.reply("504 5.5.4 Unrecognized authentication type")
                elif verb == "MAIL":
                    if login and not self.authed:
                        self.reply("530 5.7.0 Authentication required")
                        continue
                    self.mail_from = rest.partition(":")[2].strip().strip("<>")
                    self.rcpts = []
                    self.reply("250 OK")
                elif verb == "RCPT":
                    self.rcpts.append(rest.partition(":")[2].strip().strip("<>"))
                    self.reply("250 OK")
                elif verb == "DATA":
                    self.reply("354 End data with <CR><LF>.<CR><LF>")
                    data = b""
                    while not data.endswith(b"\r\n.\r\n"):
                        chunk = self.rfile.readline()
                        if not chunk:
                            raise EOFError
                        data += chunk
                        if data == b".\r\n":
                            break
                    body = data[: -len(b"\r\n.\r\n")] if data != b".\r\n" else b""
                    entry = {
                        "from": self.mail_from,
                        "to": self.rcpts,
                        "data_hex": body.hex(),
                        "login": self.authed,
                        "tls": self.tls,
                        "password_in_argv": self.seen[0],
                        "login_files": self.seen[1],
                    }
                    with record_lock, open(record_path, "a") as f:
                        f.write(json.dumps(entry) + "\n")
                    self.reply("250 OK queued")
                elif verb in ("NOOP", "RSET"):
                    self.reply("250 OK")
                elif verb == "HELP":
                    self.reply("214 fake help")
                elif verb == "VRFY":
                    self.reply("252 cannot verify")
                elif verb == "QUIT":
                    self.reply("221 bye")
                    return
                else:
                    self.reply("502 5.5.2 Command not recognized")
        except (EOFError, ConnectionError, ssl.SSLError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Session)
own_address = ("127.0.0.1:%d" % server.server_address[1]).encode()
print(server.server_address[1], flush=True)
server.serve_forever()
