#!/usr/bin/env python3
"""UDP and hand-made packets through the tunnel, and the kernel's counters.

  recv      counts the datagrams that arrive on a port, checking each one's
            content, until it has COUNT or nothing came for a while; prints
            one line of JSON (what arrived, what was corrupt or unexpected).
  runs      sends runs of same-sized datagrams, each run one send the kernel
            cuts up (UDP_SEGMENT), so they travel as a burst.
  inject    sends COUNT same-sized UDP datagrams or TCP segments of one flow
            through a raw socket with a checksum that does not hold (or, for
            UDP, none at all); the receiving kernel must drop every one.
  counters  the kernel's UDP/TCP counters of this namespace, as JSON, or
            the sum of those named.
Every datagram starts with a 12-byte tag (magic, size, run, index) followed
by bytes derived from it, so a changed byte shows.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

UDP_SEGMENT = 103
MAGIC_GOOD, MAGIC_BAD = 0x6F6B6179, 0x62616421  # "okay", "bad!"


def body(magic, size, run, index):
    tag = struct.pack("!IHHI", magic, size, run, index)
    seed = (size * 131 + run * 7 + index) & 0xFF
    return tag + bytes((seed + i) & 0xFF for i in range(size - len(tag)))


def family_of(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def cmd_recv(a):
    s = socket.socket(family_of(a.bind), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((a.bind, a.port))
    s.settimeout(0.5)
    open(a.ready_file, "w").close()
    good, corrupt, bad, seen = 0, 0, 0, set()
    deadline = time.monotonic() + a.timeout
    last = time.monotonic()
    done_at = None
    while time.monotonic() < deadline and good < a.count:
        # The sender is done (or, without a done file, nothing came for a
        # while): a last second for what is still on its way.
        if a.done_file:
            if done_at is None and os.path.exists(a.done_file):
                done_at = time.monotonic()
            if done_at is not None and time.monotonic() - max(last, done_at) > 1:
                break
        elif not a.done_file and time.monotonic() - last > a.idle:
            break
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        last = time.monotonic()
        if len(data) < 12:
            corrupt += 1
            continue
        magic, size, run, index = struct.unpack("!IHHI", data[:12])
        if magic == MAGIC_BAD:
            bad += 1
        elif magic != MAGIC_GOOD or size != len(data) or data != body(magic, size, run, index):
            corrupt += 1
        elif (size, run, index) not in seen:
            seen.add((size, run, index))
            good += 1
    print(json.dumps({"good": good, "corrupt": corrupt, "bad": bad}))
    return 0


def cmd_runs(a):
    s = socket.socket(family_of(a.to), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    sent = 0
    for size in a.sizes:
        s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
        # One message holds at most 65,507 bytes; the runs of one size go
        # back to back, so the receiver may see them as one longer run.
        per_run = min(a.per_run, 65507 // size)
        for run in range(a.runs):
            msg = b"".join(body(MAGIC_GOOD, size, run, i) for i in range(per_run))
            s.sendto(msg, (a.to, a.port))
            sent += per_run
        time.sleep(a.gap)
    print(json.dumps({"sent": sent}))
    return 0


def csum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def pseudo(src, dst, proto, length):
    fam = family_of(src)
    s, d = socket.inet_pton(fam, src), socket.inet_pton(fam, dst)
    if fam == socket.AF_INET:
        return s + d + struct.pack("!BBH", 0, proto, length)
    return s + d + struct.pack("!IxxxB", length, proto)


def cmd_inject(a):
    fam = family_of(a.dst)
    proto = socket.IPPROTO_TCP if a.kind == "tcp" else socket.IPPROTO_UDP
    # The kernel writes the IP header; the transport header and its checksum
    # are ours, as they stand.
    s = socket.socket(fam, socket.SOCK_RAW, proto)
    s.bind((a.src, 0))
    for i in range(a.count):
        payload = body(MAGIC_BAD, a.size, 0, i)
        if a.kind == "tcp":
            seq = 1000 + i * a.size
            hdr = struct.pack("!HHIIBBHHH", a.sport, a.port, seq, 4242, 5 << 4, 0x10, 512, 0, 0)
        else:
            hdr = struct.pack("!HHHH", a.sport, a.port, 8 + a.size, 0)
        seg = hdr + payload
        good = csum(pseudo(a.src, a.dst, proto, len(seg)) + seg)
        at = 16 if a.kind == "tcp" else 6
        value = 0 if a.kind == "udp-zero" else good ^ 0x0101  # 0: "no checksum"
        seg = seg[:at] + struct.pack("!H", value) + seg[at + 2:]
        s.sendto(seg, (a.dst, 0))
    print(json.dumps({"sent": a.count}))
    return 0


def cmd_counters(a):
    out = {}
    with open("/proc/net/snmp") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        proto = names.split(":")[0]
        if proto in ("Tcp", "Udp"):
            for k, v in zip(names.split()[1:], values.split()[1:]):
                out[proto + k] = int(v)
    with open("/proc/net/snmp6") as f:
        for line in f:
            k, v = line.split()
            if k.startswith("Udp6"):
                out[k] = int(v)
    print(sum(out.get(k, 0) for k in a.names) if a.names else json.dumps(out))
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("recv")
    r.add_argument("--bind", required=True)
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--count", type=int, required=True)
    r.add_argument("--ready-file", required=True)
    r.add_argument("--timeout", type=float, default=60)
    r.add_argument("--idle", type=float, default=5, help="seconds without a datagram that end the wait")
    r.add_argument("--done-file", help="appears when the sender is done")
    s = sub.add_parser("runs")
    s.add_argument("--to", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--sizes", type=lambda v: [int(x) for x in v.split(",")], required=True)
    s.add_argument("--runs", type=int, default=4)
    s.add_argument("--per-run", type=int, default=64)
    s.add_argument("--gap", type=float, default=0.05)
    i = sub.add_parser("inject")
    i.add_argument("--kind", choices=["udp", "udp-zero", "tcp"], required=True)
    i.add_argument("--src", required=True)
    i.add_argument("--dst", required=True)
    i.add_argument("--port", type=int, required=True)
    i.add_argument("--sport", type=int, default=40404)
    i.add_argument("--count", type=int, default=16)
    i.add_argument("--size", type=int, default=1000)
    c = sub.add_parser("counters")
    c.add_argument("names", nargs="*", help="print only the sum of these")
    a = p.parse_args()
    return {"recv": cmd_recv, "runs": cmd_runs, "inject": cmd_inject, "counters": cmd_counters}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
