#!/usr/bin/env python3
"""halvex-tcp-relay on loopback against a UDP echo standing in for the gateway:
datagrams both ways, then hostile clients (junk, impossible lengths, half
frames, a client that never reads, clients kept alive only by what they send,
a handshake flood, one source taking many places, many idle connections, one
too many, many unfinished largest frames). Clients come from many loopback
addresses (127.0.0.0/8 is all local). Memory is the relay's resident size from
/proc. Every wait is bounded.

usage: relay_test.py PATH-TO-halvex-tcp-relay
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

IDLE = 5
CONNS = 1000
PER_SOURCE = 10
MUTE = b"mute"  # datagrams the gateway stand-in takes and never answers
WAIT = 15  # seconds any single expected event may take on a loaded machine


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def frame(data):
    return struct.pack(">H", len(data)) + data


def recv_exactly(s, n):
    s.settimeout(WAIT)
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def closed_by_relay(s):
    s.settimeout(WAIT)
    try:
        while True:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Gateway:
    """A UDP echo; floods a peer on request."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for a burst (SO_RCVBUFFORCE past the system's cap where allowed).
        for opt in (33, socket.SO_RCVBUF):
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
                break
            except OSError:
                pass
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.initiations = 0
        self.peers = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.received += 1
            if data[:1] == b"\x01":
                self.initiations += 1
            if addr not in self.peers:
                self.peers.append(addr)
            if not data.startswith(MUTE):
                self.sock.sendto(data, addr)


def connect_from(source, port):
    s = socket.socket()
    s.settimeout(WAIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def echo_on(c, n):
    d = bytes((i * 13 + n) & 0xFF for i in range(n))
    c.sendall(frame(d))
    got = recv_exactly(c, 2 + n)
    if got != frame(d):
        fail(f"round trip of a {n}-byte datagram: got {len(got)} bytes back, not the frame sent")


def round_trip(port, sizes, source="127.0.0.1"):
    """Returns the seconds from connecting to the first answer."""
    start = time.monotonic()
    with connect_from(source, port) as c:
        for k, n in enumerate(sizes):
            echo_on(c, n)
            if k == 0:
                first = time.monotonic() - start
    return first


def numbered(sizes):
    return [bytes((i * 31 + k) & 0xFF for i in range(n)) for k, n in enumerate(sizes)]


def burst_round_trip(port, bursts):
    """Bursts of frames, runs of one size among them (the relay passes runs
    on together), each burst written in two parts cut inside a frame."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
        for sizes, cut in bursts:
            stream = b"".join(frame(d) for d in numbered(sizes))
            c.sendall(stream[:cut])
            time.sleep(0.05)  # lets the relay read the first part alone (not a condition)
            c.sendall(stream[cut:])
            got = recv_exactly(c, len(stream))
            if got != stream:
                fail(f"burst of {len(sizes)} datagrams cut at {cut}: {len(got)} bytes back of {len(stream)}, "
                     f"first difference at {next((i for i, (a, b) in enumerate(zip(got, stream)) if a != b), len(got))}")


def joined_to_client(port, gw):
    """The gateway sends a run as one joined message (UDP segmentation): the
    client gets each datagram of it as its own frame."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
        before = len(gw.peers)
        c.sendall(frame(b"j" * 40))
        if recv_exactly(c, 42) != frame(b"j" * 40):
            fail("no echo before the joined run")
        if len(gw.peers) <= before:
            fail("the gateway did not see the relay's socket")
        run = numbered([1000] * 40 + [300])
        try:
            gw.sock.sendmsg([b"".join(run)], [(socket.SOL_UDP, 103, struct.pack("=H", 1000))], 0, gw.peers[-1])
        except OSError as e:
            print(f"note: no joined send on this system ({e}); skipped")
            return
        want = b"".join(frame(d) for d in run)
        got = recv_exactly(c, len(want))
        if got != want:
            fail(f"a joined run of {len(run)} datagrams came out as {len(got)} bytes, not its {len(run)} frames")


def main():
    relay = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < CONNS + 200:
        print(f"SKIP: open-file limit {hard} is below {CONNS + 200}")
        sys.exit(77)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))

    gw = Gateway()
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    log = open(os.environ.get("RELAY_LOG", os.devnull), "w")
    proc = subprocess.Popen([relay, "--listen", f"127.0.0.1:{port}", "--to", f"127.0.0.1:{gw.port}",
                             "--idle", str(IDLE), "--max-connections", str(CONNS),
                             "--max-per-source", str(PER_SOURCE)],
                            stderr=log)
    try:
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    fail("the relay never listened")
                time.sleep(0.1)

        # Datagrams both ways, from the smallest to the largest a frame may carry.
        round_trip(port, [32, 148, 1420, 65507])
        burst_round_trip(port, [
            ([1400] * 20, 3000),
            ([1452] * 30 + [100] + [1452] * 5 + [700, 700, 65507] + [32] * 50 + [33], 1),
            ([32] * 64 + [1420] * 10, 34 * 64 + 1),
            ([200, 300, 200, 1300] * 8, 2000),
        ])
        joined_to_client(port, gw)
        base_rss = rss_kib(proc.pid)

        # Impossible lengths and junk end the connection at once; nothing reaches the gateway.
        before = gw.received
        cases = [("zero length", b"\x00\x00" + b"x" * 40),
                 ("shorter than any WireGuard message", b"\x00\x1f" + b"x" * 31),
                 ("longer than a UDP datagram", b"\xff\xe4" + b"x" * 100),
                 ("largest length", b"\xff\xff" + b"x" * 100)]
        for name, data in cases:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
                c.sendall(data)
                if not closed_by_relay(c):
                    fail(f"{name}: the relay kept the connection")
        if gw.received != before:
            fail(f"hostile openings reached the gateway ({gw.received - before} datagrams)")

        # Junk that reads as a plausible length ("GE" = 18245, a TLS record
        # 5635), and half a frame: nothing complete ever arrives, so the idle
        # timeout ends them.
        for name, data in [("an HTTP request", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                           ("a TLS hello", bytes.fromhex("160301020001") + b"\x00" * 100),
                           ("half a frame", frame(b"y" * 100)[:52])]:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as c:
                c.sendall(data)
                if not closed_by_relay(c):
                    fail(f"{name}: not closed after the idle time")
        if gw.received != before:
            fail("partial frames reached the gateway")

        # A client that never reads while the gateway floods it: the relay's
        # memory stays bounded and it keeps serving others.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(frame(b"s" * 64))
        deadline = time.monotonic() + WAIT
        while len(gw.peers) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        relay_udp = gw.peers[-1]
        blob = b"f" * 1400
        for _ in range(20000):  # 28 MB towards a reader that takes nothing
            gw.sock.sendto(blob, relay_udp)
        round_trip(port, [200])
        flood_rss = rss_kib(proc.pid)
        if flood_rss - base_rss > 8 * 1024:
            fail(f"the relay grew by {flood_rss - base_rss} KiB under a client that never reads")
        stalled.close()

        # Clients that send and are never answered (the gateway silent, or only
        # cookie replies, which anyone knowing the gateway's key gets) are closed
        # after the idle time however often they send.
        unanswered = [("sends datagrams the gateway never answers", MUTE + b"k" * 28),
                      ("gets only cookie replies", b"\x03" + b"c" * 63)]
        conns = [(name, connect_from("127.0.0.3", port), data) for name, data in unanswered]
        deadline = time.monotonic() + IDLE + WAIT
        while conns and time.monotonic() < deadline:
            for entry in list(conns):
                try:
                    entry[1].sendall(frame(entry[2]))
                    if entry[2][:1] == b"\x03":
                        recv_exactly(entry[1], 2 + len(entry[2]))
                except OSError:
                    conns.remove(entry)
                    continue
                if closed_by_relay_nowait(entry[1]):
                    conns.remove(entry)
            time.sleep(1)  # the hostile client's pace (not a condition)
        if conns:
            fail(f"a client that {conns[0][0]} outlived the idle time")

        # A burst of handshake initiations from one source: only the gateway's
        # per-address allowance reaches it; another source still gets through.
        initiation = b"\x01" + b"i" * 147
        before = gw.initiations
        with connect_from("127.0.0.4", port) as c:
            c.sendall(frame(initiation) * 50)
            marker = b"m" * 40
            c.sendall(frame(marker))
            # The echo of what came after them: every initiation has been handled.
            for _ in range(51):
                got = recv_exactly(c, 2)
                got += recv_exactly(c, struct.unpack(">H", got)[0]) if len(got) == 2 else b""
                if got == frame(marker) or not got:
                    break
        flood_passed = gw.initiations - before
        if flood_passed > 10:
            fail(f"{flood_passed} of 50 handshake initiations from one source reached the gateway")
        with connect_from("127.0.0.5", port) as c:
            c.sendall(frame(initiation))
            if recv_exactly(c, 2 + 148) != frame(initiation):
                fail("another source's handshake initiation was held back")

        # One source takes only so many places: its newcomer replaces its idlest.
        mine = []
        for _ in range(PER_SOURCE + 1):
            c = connect_from("127.0.0.6", port)
            echo_on(c, 32)
            mine.append(c)
        if not closed_by_relay(mine[0]):
            fail(f"one source held {PER_SOURCE + 1} connections")
        if any(closed_by_relay_nowait(c) for c in mine[1:]):
            fail("a source's newer connections were closed instead of its idlest")
        for c in mine:
            c.close()

        # Many idle connections cost little; when all places are taken, the
        # idlest makes room for a newcomer, who is served.
        sources = [f"127.0.1.{1 + i // PER_SOURCE}" for i in range(CONNS)]
        idle = [connect_from(src, port) for src in sources]
        time.sleep(0.5)  # lets the relay take the last of them (not a condition)
        round_trip(port, [32, 1420], source="127.0.3.1")
        idle_rss = rss_kib(proc.pid)
        if idle_rss - base_rss > 16 * 1024:
            fail(f"{CONNS} idle connections grew the relay by {idle_rss - base_rss} KiB")
        if not closed_by_relay(idle[0]):
            fail("the idlest connection was not closed for a newcomer when all places were taken")
        still_open = sum(1 for c in idle[1:] if not closed_by_relay_nowait(c))
        if still_open < CONNS - 2:
            fail(f"{CONNS - 1 - still_open} idle connections were closed early")
        # ... and the idle timeout ends them all.
        for c in idle:
            if not closed_by_relay(c):
                fail("an idle connection outlived the idle time")
            c.close()

        # Every place holding an unfinished largest frame: the memory of such
        # frames is bounded, and a real client still connects and is served.
        quiet = min(round_trip(port, [148, 92], source="127.0.3.2") for _ in range(3))
        half = frame(b"h" * 65507)[:65000]
        hostile = []
        for i in range(CONNS):
            c = connect_from(f"127.0.2.{1 + i // PER_SOURCE}", port)
            c.setblocking(False)
            try:
                c.send(half)
            except OSError:
                pass
            hostile.append(c)
        time.sleep(1)  # lets the relay read what was sent (not a condition)
        half_rss = rss_kib(proc.pid)
        flooded = min(round_trip(port, [148, 92], source=f"127.0.3.{3 + k}") for k in range(3))
        if half_rss - base_rss > 16 * 1024:
            fail(f"{CONNS} unfinished 65 KB frames grew the relay by {half_rss - base_rss} KiB")
        for c in hostile:
            c.close()
        round_trip(port, [32])
        if proc.poll() is not None:
            fail("the relay exited")
        print(f"PASS (resident: {base_rss} KiB at start, {flood_rss} KiB under a flood to a stalled client, "
              f"{idle_rss} KiB with {CONNS} idle connections, {half_rss} KiB with {CONNS} unfinished 65 KB "
              f"frames; a real client's connect and first answer: {quiet * 1000:.1f} ms quiet, "
              f"{flooded * 1000:.1f} ms with every place taken; {flood_passed} of 50 initiations passed)")
    finally:
        proc.kill()
        proc.wait()
        gw.stop = True


def closed_by_relay_nowait(s):
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.setblocking(True)


if __name__ == "__main__":
    main()
