"""What every part of the check shares: where the tree is, how to tell and run."""
import hashlib
import os
import subprocess

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIP = 77


def log(msg):
    print(msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def code_hash():
    """The check's own code: the script and every module of this package. A
    change to any of them starts the machine's cache of passes afresh."""
    here = os.path.dirname(os.path.realpath(__file__))
    files = [os.path.join(ROOT, "scripts", "darwin-check.py")]
    files += sorted(os.path.join(here, n) for n in os.listdir(here) if n.endswith(".py"))
    h = hashlib.sha256()
    for path in files:
        h.update(os.path.relpath(path, ROOT).encode() + b"\0" + file_hash(path).encode() + b"\0")
    return h.hexdigest()
