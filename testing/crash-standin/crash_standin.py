#!/usr/bin/env python3
"""A crash-report host for tests: accepts envelope POSTs on loopback and records them.

Each request to /api/<project>/envelope/ is written to the output folder as
NNNNNN.envelope (the body as received) with NNNNNN.json beside it ({"path", "headers"}); the
envelope file appears by rename, so a reader never sees half of one. The first line on standard
output is "listening <port>" once the socket accepts connections.

Options:
  --out DIR        where the envelopes go (created)
  --tls DIR        serve HTTPS with a self-signed certificate for 127.0.0.1 made with the openssl
                   tool into DIR (cert.pem is also the CA file a client must trust)
  --status N       answer every request with this status (default 200)
  --hang           accept requests but never answer them (for shutdown bounds)
  --delay SECONDS  wait this long before answering each request
"""

import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_certificate(folder):
    os.makedirs(folder, exist_ok=True)
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--tls")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    counter = {"n": 0}
    lock = threading.Lock()
    stop = threading.Event()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                counter["n"] += 1
                n = counter["n"]
            base = os.path.join(args.out, "%06d" % n)
            with open(base + ".json", "w") as meta:
                json.dump({"path": self.path, "headers": dict(self.headers.items())}, meta)
            with open(base + ".tmp", "wb") as f:
                f.write(body)
            os.rename(base + ".tmp", base + ".envelope")
            if args.hang:
                stop.wait()
                return
            if args.delay:
                time.sleep(args.delay)
            reply = b'{"id":"ok"}'
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        cert, key = make_certificate(args.tls)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
