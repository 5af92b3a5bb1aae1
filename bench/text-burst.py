#!/usr/bin/env python3
"""The agent daemon's memory after a burst of big control-plane answers, and
how long its DISCONNECT takes behind abandoned CONNECTs.

Starts the daemon (root) with a scratch support directory and a control plane
on loopback that answers GET /api/v1/locations with a list of --size bytes
(many locations with long names) and holds POST /api/v1/peers for 30 s. Prints
VmRSS before and after --rounds rounds of --clients concurrent GET_LOCATIONS,
then the time a DISCONNECT takes behind 10 CONNECTs sent and hung up on.
Measures only; passes or fails nothing.

    sudo bench/text-burst.py [--daemon build/desktop-agent/cmd/halvex-vpn/halvex-vpn]
"""
import argparse, http.server, json, os, socket, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("--daemon", default="build/desktop-agent/cmd/halvex-vpn/halvex-vpn")
ap.add_argument("--size", type=int, default=3 << 20)
ap.add_argument("--clients", type=int, default=16)
ap.add_argument("--rounds", type=int, default=5)
a = ap.parse_args()

n = a.size // 1000
body = json.dumps({"locations": [{"id": "loc%d" % i, "country": "BR", "name": "x" * 950} for i in range(n)]}).encode()


class CP(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        time.sleep(30)
        self.send_response(503)
        self.end_headers()


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CP)
srv.daemon_threads = True
threading.Thread(target=srv.serve_forever, daemon=True).start()

d = tempfile.mkdtemp(prefix="halvex-burst-")
with open(os.path.join(d, "config.json"), "w") as f:
    json.dump({"controlPlaneUrl": "http://127.0.0.1:%d" % srv.server_address[1], "accessCode": "x"}, f)
sock = os.path.join(d, "s.sock")
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HALVEX_SUPPORT_DIR": d, "HALVEX_SOCKET": sock,
       "HALVEX_PUBLIC_IP_URL": "http://127.0.0.1:1/"}
p = subprocess.Popen([a.daemon, "daemon"], env=env, stderr=subprocess.DEVNULL)


def ask(line, timeout=60):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(sock)
    s.sendall(line.encode() + b"\n")
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out


def rss():
    with open("/proc/%d/status" % p.pid) as f:
        return {k: v.strip() for k, v in (l.split(":", 1) for l in f) if k in ("VmRSS", "VmHWM")}


try:
    for _ in range(500):
        if os.path.exists(sock):
            break
        time.sleep(0.02)
    ask('{"type":"GET_STATUS"}')
    print("list of %d bytes, %d locations" % (len(body), n))
    print("before:", rss())
    for r in range(a.rounds):
        ts = [threading.Thread(target=lambda: ask('{"type":"GET_LOCATIONS"}')) for _ in range(a.clients)]
        [t.start() for t in ts]
        [t.join() for t in ts]
    print("answer:", ask('{"type":"GET_LOCATIONS"}')[:120])
    time.sleep(1)
    print("after %d x %d GET_LOCATIONS:" % (a.rounds, a.clients), rss())
    for _ in range(10):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall(b'{"type":"CONNECT"}\n')
        s.close()
    time.sleep(0.5)
    t0 = time.monotonic()
    out = ask('{"type":"DISCONNECT"}', timeout=180)
    print("DISCONNECT behind 10 abandoned CONNECTs: %.2f s %s" % (time.monotonic() - t0, out.strip()))
finally:
    p.terminate()
    p.wait()
    subprocess.run(["rm", "-rf", d])
