#!/usr/bin/env python3
"""One TCP connection that carries a known byte stream each way at the same time.

Each end sends BYTES bytes of a seeded pseudo-random stream (client seed 1,
server seed 2) while it reads the other's stream and compares every byte with
what it expects. Exit 0 only when both directions arrived whole and intact.
"""
import argparse
import random
import socket
import sys
import threading

CHUNK = 64 * 1024
IO_TIMEOUT = 30.0
CLIENT_SEED, SERVER_SEED = 1, 2


def stream(seed, total):
    rng = random.Random(seed)
    left = total
    while left > 0:
        n = min(CHUNK, left)
        yield rng.randbytes(n)
        left -= n


def send_all(sock, seed, total, errors):
    try:
        for block in stream(seed, total):
            sock.sendall(block)
        sock.shutdown(socket.SHUT_WR)
    except OSError as e:
        errors.append(f"send: {e}")


def receive_and_check(sock, seed, total):
    expected = stream(seed, total)
    want = b""
    got = 0
    while True:
        data = sock.recv(CHUNK)
        if not data:
            break
        view = memoryview(data)
        while view:
            if not want:
                want = next(expected, b"")
                if not want:
                    return f"more than {total} bytes received"
            n = min(len(want), len(view))
            if view[:n] != want[:n]:
                for i in range(n):
                    if view[i] != want[i]:
                        return f"byte {got + i} differs"
            want = want[n:]
            view = view[n:]
            got += n
    if got != total:
        return f"stream ended after {got} of {total} bytes"
    return None


def exchange(sock, send_seed, recv_seed, total, who):
    sock.settimeout(IO_TIMEOUT)
    errors = []
    sender = threading.Thread(target=send_all, args=(sock, send_seed, total, errors))
    sender.start()
    try:
        problem = receive_and_check(sock, recv_seed, total)
    except OSError as e:
        problem = f"receive: {e}"
    sender.join(IO_TIMEOUT * 4)
    if sender.is_alive():
        errors.append("sender still busy")
    if problem:
        errors.append(problem)
    if errors:
        print(f"{who}: " + "; ".join(errors), file=sys.stderr)
        return 1
    print(f"{who}: {total} bytes each way, all intact")
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["client", "server"])
    p.add_argument("--bind")
    p.add_argument("--connect")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--bytes", type=int, required=True)
    p.add_argument("--ready-file", help="created once the server listens")
    p.add_argument("--dstopts", action="store_true",
                   help="IPv6: every segment carries a destination-options header")
    a = p.parse_args()
    family = socket.AF_INET6 if ":" in (a.bind or a.connect or "") else socket.AF_INET
    if a.dstopts and family != socket.AF_INET6:
        p.error("--dstopts needs IPv6 addresses")

    def options(sock):
        if a.dstopts:
            # Next header and length are the kernel's; six bytes of PadN.
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS, bytes([0, 0, 1, 4, 0, 0, 0, 0]))

    if a.role == "server":
        with socket.create_server((a.bind or "", a.port), family=family) as srv:
            options(srv)
            srv.settimeout(IO_TIMEOUT)
            if a.ready_file:
                open(a.ready_file, "w").close()
            conn, _ = srv.accept()
            with conn:
                options(conn)
                return exchange(conn, SERVER_SEED, CLIENT_SEED, a.bytes, "server")
    with socket.socket(family, socket.SOCK_STREAM) as conn:
        options(conn)
        conn.settimeout(IO_TIMEOUT)
        conn.connect((a.connect, a.port))
        return exchange(conn, CLIENT_SEED, SERVER_SEED, a.bytes, "client")


if __name__ == "__main__":
    sys.exit(main())
