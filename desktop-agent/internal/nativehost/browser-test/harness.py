#!/usr/bin/env python3
"""Test agent and result collector for the browser test.

Serves the agent's control socket (one STATUS line per connection, every
request line recorded) and a loopback HTTP endpoint where the extension posts
what the host answered. Prints a JSON summary and exits 0 when the extension's
reply equals the STATUS the socket gave.
"""
import http.server
import json
import os
import socket
import sys
import threading

socket_path, port_file, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
STATUS = {"type": "STATUS", "state": "READY", "connected": False, "location": "US", "version": "0.2.0"}
lines = []
result = {}
done = threading.Event()


def agent():
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(socket_path)
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(10)
        data = b""
        try:
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            lines.append(data.decode())
            # An unknown member too: the host must drop it on the way back.
            conn.sendall((json.dumps(dict(STATUS, extra="dropped"), separators=(",", ":")) + "\n").encode())
        finally:
            conn.close()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        result.update(json.loads(body))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        done.set()

    def log_message(self, *args):
        pass


threading.Thread(target=agent, daemon=True).start()
httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(httpd.server_port))
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=httpd.serve_forever, daemon=True).start()

ok = done.wait(limit)
summary = {"agentLines": lines, "extension": result if ok else "no result from the extension"}
print(json.dumps(summary, indent=2))
sys.exit(0 if ok and result.get("reply") == STATUS and lines == ['{"type":"GET_STATUS"}\n'] else 1)
