#!/usr/bin/python3
"""A docker client for tests: no engine behind it.

Every call appends its arguments as one JSON array line to $FAKE_DOCKER_DIR/log.jsonl and
answers from $FAKE_DOCKER_DIR/table.json, keyed by the command ("create", "exec",
"image inspect", ...): {"out": text, "code": exit code, "sleep": seconds, "hang": true}.
Without an entry it keeps a small image store in images.json: build -t adds the
reference, tag adds the target, rmi removes it, image inspect and images answer from it.
"exec" with {"run": true} runs the command on this host, container paths mapped back
through "paths" (container prefix -> host folder) and the --env-file variables set; with
"paths" set, "cp" copies a mapped container folder's contents to the host folder.
"""
import fcntl, json, os, subprocess, sys, time

d = os.environ["FAKE_DOCKER_DIR"]
args = sys.argv[1:]
with open(os.path.join(d, "log.jsonl"), "a") as log:
    fcntl.flock(log, fcntl.LOCK_EX)
    log.write(json.dumps(args) + "\n")

key = "image inspect" if args[:2] == ["image", "inspect"] else (args[0] if args else "")
try:
    with open(os.path.join(d, "table.json")) as f:
        table = json.load(f)
except FileNotFoundError:
    table = {}
entry = table.get(key)
if entry is not None and entry.get("default"):
    entry = None  # {"default": true} undoes an earlier answer
paths = table.get("paths", {})

def host(text):
    for prefix, folder in sorted(paths.items(), key=lambda p: -len(p[0])):
        if text == prefix or text.startswith(prefix + "/"):
            return folder + text[len(prefix):]
    return text

def store(change=None):
    path = os.path.join(d, "images.json")
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read()
        images = json.loads(text) if text else []
        if change:
            images = change(images)
            f.seek(0)
            f.truncate()
            f.write(json.dumps(images))
        return images

if entry is not None:
    if entry.get("hang"):
        time.sleep(3600)
    time.sleep(entry.get("sleep", 0))
    if key == "exec" and entry.get("run"):
        i = 1
        cwd, env = None, dict(os.environ)
        while args[i].startswith("-"):
            if args[i] == "-w":
                cwd = host(args[i + 1])
            elif args[i] == "--env-file":
                with open(args[i + 1]) as f:
                    for line in f.read().splitlines():
                        k, _, v = line.partition("=")
                        env[k] = host(v)
            i += 2
        command = [host(a) for a in args[i + 1:]]
        sys.exit(subprocess.call(command, cwd=cwd, env=env))
    if key == "build" and entry.get("code", 0) == 0:
        ref = args[args.index("-t") + 1]
        store(lambda images: images + [ref])
    sys.stdout.write(entry.get("out", ""))
    sys.exit(entry.get("code", 0))

if key == "cp" and paths:
    import shutil
    source = host(args[1].split(":", 1)[1])
    if source.endswith("/."):
        source = source[:-2]
    if not os.path.isdir(source):
        sys.stderr.write("Error: No such container:path: " + args[1] + "\n")
        sys.exit(1)
    shutil.copytree(source, args[2], dirs_exist_ok=True)
    sys.exit(0)
if key == "build":
    ref = args[args.index("-t") + 1]
    store(lambda images: images + [ref])
    sys.exit(0)
if key == "tag":
    src, dst = args[1], args[2]
    if src not in store():
        sys.exit(1)
    store(lambda images: images + [dst])
    sys.exit(0)
if key == "rmi":
    ref = args[1]
    if ref not in store():
        sys.exit(1)
    store(lambda images: [i for i in images if i != ref])
    sys.exit(0)
if key == "image inspect":
    sys.exit(0 if args[2] in store() else 1)
if key == "images":
    repo = args[-1]
    for ref in reversed(store()):
        if ref.startswith(repo + ":"):
            print(ref[len(repo) + 1:])
    sys.exit(0)
sys.exit(0)
