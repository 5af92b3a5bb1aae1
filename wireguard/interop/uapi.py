#!/usr/bin/env python3
"""Sends one configuration-protocol request (read from stdin) to a WireGuard
configuration socket and prints the whole answer. `wg` refuses bad input before
it reaches the socket; this lets tests send it anyway."""
import socket
import sys

TIMEOUT = 5.0


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} SOCKET < request", file=sys.stderr)
        return 2
    request = sys.stdin.buffer.read()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(sys.argv[1])
        s.sendall(request)
        answer = b""
        # The answer ends with an empty line after the errno line.
        while not (answer.startswith(b"errno=") or b"\nerrno=" in answer) or not answer.endswith(b"\n\n"):
            data = s.recv(4096)
            if not data:
                break
            answer += data
    sys.stdout.write(answer.decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
