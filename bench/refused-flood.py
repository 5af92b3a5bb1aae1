#!/usr/bin/env python3
"""An allowed user's requests while refused accounts flood the agent's socket.

Starts the daemon (root) with a scratch support directory, then for each row
runs --procs processes as a refused account (uid 999: below UID_MIN, in no
group) against the socket for --time seconds while one probe, as an ordinary
account (uid 1500), does GET_STATUS exchanges one after another (each with a
fresh connection and a 2 s limit, a full listen queue tried again every
10 ms, as the agent's clients do). Rows: quiet; refused
connect-and-close loops; refused clients that connect and send nothing (up
to 200 each at once); each flood again with a 200,000-entry group file bound
over /etc/group (in a mount namespace of this run only). Prints, per row, the
probe's exchanges, failures, p50/p99 in ms, and p99 and failure share as
ratios of the quiet row. Measures only; passes or fails nothing.

    sudo bench/refused-flood.py [--daemon build/desktop-agent/cmd/halvex-vpn/halvex-vpn] [--time 5] [--procs 4]
"""
import argparse, json, os, socket, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--daemon", default="build/desktop-agent/cmd/halvex-vpn/halvex-vpn")
ap.add_argument("--time", type=float, default=5)
ap.add_argument("--procs", type=int, default=4)
ap.add_argument("--nice", type=int, default=0, help="the daemon's nice value (a service's own CPU share, roughly)")
ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
a = ap.parse_args()

if os.geteuid() != 0:
    sys.exit("needs root (the daemon runs as root only)")
if not a.inner:
    # A mount namespace of its own, so the big group file is seen by this run only.
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv + ["--inner"])

REFUSED, ALLOWED = 999, 1500
d = tempfile.mkdtemp(prefix="halvex-flood-")
os.chmod(d, 0o755)
with open(os.path.join(d, "config.json"), "w") as f:
    json.dump({"controlPlaneUrl": "http://127.0.0.1:1", "accessCode": "x"}, f)
with open(os.path.join(d, "login.defs"), "w") as f:
    f.write("UID_MIN 1000\nUID_MAX 60000\n")
sock = os.path.join(d, "s.sock")
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HALVEX_SUPPORT_DIR": d, "HALVEX_SOCKET": sock,
       "HALVEX_PUBLIC_IP_URL": "http://127.0.0.1:1/", "HALVEX_LOGIN_DEFS": os.path.join(d, "login.defs")}
daemon = subprocess.Popen(["nice", "-n", str(a.nice), a.daemon, "daemon"], env=env,
                          stderr=open(os.path.join(d, "daemon.log"), "w"))


def exchange(timeout=2.0):
    """As the agent's clients do: a full listen queue is tried again every
    10 ms until the limit."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        try:
            s.connect(sock)
            break
        except BlockingIOError:
            s.close()
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        except OSError:
            s.close()
            return False
    try:
        s.sendall(b'{"type":"GET_STATUS"}\n')
        out = b""
        while not out.endswith(b"\n"):
            b = s.recv(65536)
            if not b:
                break
            out += b
        return out.startswith(b'{"type":"STATUS"')
    except OSError:
        return False
    finally:
        s.close()


def as_account(uid, fn):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            fn()
        finally:
            os._exit(0)
    return pid


def flood(kind, until):
    def loop():
        held = []
        while time.monotonic() < until:
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(sock)
            except OSError:
                s.close()
                continue
            if kind == "connect-close":
                s.close()
            else:
                held.append(s)
                if len(held) >= 200:
                    held.pop(0).close()
    return loop


def probe(until, out):
    def run():
        lat, failed = [], 0
        while time.monotonic() < until:
            t = time.monotonic()
            if exchange():
                lat.append(time.monotonic() - t)
            else:
                failed += 1
        with open(out, "w") as f:
            json.dump({"lat": lat, "failed": failed}, f)
    return run


def row(name, kind):
    until = time.monotonic() + a.time
    pids = [as_account(REFUSED, flood(kind, until)) for _ in range(a.procs if kind else 0)]
    out = os.path.join(d, "probe.json")
    open(out, "w").close()
    os.chmod(out, 0o666)  # written by the probe's account
    pids.append(as_account(ALLOWED, probe(until, out)))
    for p in pids:
        os.waitpid(p, 0)
    with open(out) as f:
        r = json.load(f)
    lat = sorted(r["lat"])
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000 if lat else float("nan")
    return {"name": name, "ok": len(lat), "failed": r["failed"], "p50": p(0.5), "p99": p(0.99)}


try:
    for _ in range(500):
        if os.path.exists(sock):
            break
        time.sleep(0.02)
    rows = [row("quiet", None), row(f"{a.procs} refused connect-close loops", "connect-close"),
            row(f"{a.procs} refused silent holders", "hold")]
    big = os.path.join(d, "group")
    with open("/etc/group") as src, open(big, "w") as f:
        f.write(src.read())
        for i in range(200000):
            f.write(f"flood{i}:x:{100000 + i}:user{i},other{i}\n")
    subprocess.run(["mount", "--bind", big, "/etc/group"], check=True)
    rows += [row("quiet, 200k-entry group file", None),
             row(f"{a.procs} refused connect-close loops, 200k group", "connect-close"),
             row(f"{a.procs} refused silent holders, 200k group", "hold")]
    base = rows[0]
    print(f"{'row':48} {'ok':>7} {'failed':>7} {'p50 ms':>8} {'p99 ms':>8} {'p99/quiet':>9} {'fail share':>10}")
    for r in rows:
        share = r["failed"] / max(1, r["ok"] + r["failed"])
        print(f"{r['name']:48} {r['ok']:7d} {r['failed']:7d} {r['p50']:8.2f} {r['p99']:8.2f} "
              f"{r['p99'] / base['p99']:9.2f} {share:10.3f}")
    print("daemon still running" if daemon.poll() is None else f"daemon ended: {daemon.returncode}")
finally:
    daemon.terminate()
    daemon.wait()
