#!/usr/bin/env python3
"""Talks to the agent's control socket the way its clients do: one JSON request
line, one JSON response line per connection.

  agentctl.py send SOCKET JSON [--timeout S] [--ms]
      print the response line (--ms: prefixed by the milliseconds it took)
  agentctl.py wait SOCKET [--state STATE] [--member NAME] [--timeout S]
      poll GET_STATUS until it answers, in STATE and with member NAME when
      given; print that status

Exit status 1 when there is no (fitting) answer in time.
"""
import argparse
import json
import socket
import sys
import time


def exchange(path, request, timeout):
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(request.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer within %.1f s" % timeout)
            s.settimeout(left)
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    if not data.endswith(b"\n"):
        raise ConnectionError("connection closed without an answer")
    return data.decode().rstrip("\n")


def wait(path, state, member, timeout):
    deadline = time.monotonic() + timeout
    last = ""
    while True:
        try:
            last = exchange(path, '{"type":"GET_STATUS"}', 5)
            st = json.loads(last)
            if (state is None or st.get("state") == state) and (member is None or member in st):
                print(last)
                return 0
        except (OSError, ValueError):
            pass
        if time.monotonic() >= deadline:
            print("agentctl: gave up waiting after %.1f s; last status: %s" % (timeout, last or "none"),
                  file=sys.stderr)
            return 1
        time.sleep(0.1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    ps = sub.add_parser("send")
    ps.add_argument("socket")
    ps.add_argument("request")
    ps.add_argument("--timeout", type=float, default=60)
    ps.add_argument("--ms", action="store_true")
    pw = sub.add_parser("wait")
    pw.add_argument("socket")
    pw.add_argument("--state")
    pw.add_argument("--member")
    pw.add_argument("--timeout", type=float, default=30)
    a = p.parse_args()

    if a.cmd == "wait":
        return wait(a.socket, a.state, a.member, a.timeout)
    try:
        t0 = time.monotonic()
        answer = exchange(a.socket, a.request, a.timeout)
        ms = (time.monotonic() - t0) * 1000
    except (OSError, ValueError) as e:
        print("agentctl: %s" % e, file=sys.stderr)
        return 1
    print(("%d %s" % (round(ms), answer)) if a.ms else answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
