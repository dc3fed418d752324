#!/usr/bin/env python3
"""Fake IP cameras on loopback, for the demo and the tests.

One HTTP server; the path picks the camera's behaviour:
  /snapshot.jpg         a JPEG picture
  /digest/snapshot.jpg  the same behind digest authentication (--user, --password-file)
  /basic/snapshot.jpg   the same behind basic authentication
  /slow/snapshot.jpg    the picture after --slow seconds (default 3)
  /hang/snapshot.jpg    takes the request and never answers
  /html/snapshot.jpg    an HTML page instead of a picture
  /drop/snapshot.jpg    half the picture, then the connection is closed
  /status/N             HTTP status N
Prints "listening on HOST:PORT" first; serves until killed. Counts requests
per path in the file given by --counts (one "PATH COUNT" line each), so a
test can tell how often a camera was asked.
"""
import argparse
import hashlib
import http.server
import os
import secrets
import socketserver
import sys
import threading
import time

args = None
picture = b""
counts = {}
counts_lock = threading.Lock()
nonces = set()


def count(path):
    if not args.counts:
        return
    with counts_lock:
        counts[path] = counts.get(path, 0) + 1
        tmp = args.counts + ".tmp"
        with open(tmp, "w") as f:
            for p, n in sorted(counts.items()):
                f.write(f"{p} {n}\n")
        os.replace(tmp, args.counts)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        if args.verbose:
            sys.stderr.write("fake-camera: " + fmt % a + "\n")

    def send_picture(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(picture)))
        self.end_headers()
        self.wfile.write(picture)

    def challenge_digest(self):
        nonce = secrets.token_hex(16)
        nonces.add(nonce)
        self.send_response(401)
        self.send_header("WWW-Authenticate", f'Digest realm="camera", qop="auth", nonce="{nonce}", algorithm=MD5')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def digest_ok(self):
        h = self.headers.get("Authorization", "")
        if not h.startswith("Digest "):
            return False
        fields = {}
        for part in h[7:].split(","):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                fields[k] = v.strip('"')
        if fields.get("username") != args.user or fields.get("nonce") not in nonces:
            return False
        ha1 = md5(f"{args.user}:camera:{args.password}")
        ha2 = md5(f"GET:{fields.get('uri', '')}")
        want = md5(f"{ha1}:{fields['nonce']}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:auth:{ha2}")
        return fields.get("response") == want

    def basic_ok(self):
        import base64
        h = self.headers.get("Authorization", "")
        if not h.startswith("Basic "):
            return False
        return base64.b64decode(h[6:]).decode(errors="replace") == f"{args.user}:{args.password}"

    def do_GET(self):
        path = self.path.split("?")[0]
        count(path)
        if path == "/snapshot.jpg":
            return self.send_picture()
        if path == "/digest/snapshot.jpg":
            return self.send_picture() if self.digest_ok() else self.challenge_digest()
        if path == "/basic/snapshot.jpg":
            if self.basic_ok():
                return self.send_picture()
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="camera"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/hang/snapshot.jpg":
            # Takes the request and never answers.
            while True:
                time.sleep(3600)
        if path == "/slow/snapshot.jpg":
            time.sleep(args.slow)
            return self.send_picture()
        if path == "/html/snapshot.jpg":
            body = b"<html><body>Login</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path == "/drop/snapshot.jpg":
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", str(len(picture)))
            self.end_headers()
            self.wfile.write(picture[: len(picture) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if path.startswith("/status/"):
            code = int(path[8:])
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args, picture
    p = argparse.ArgumentParser(description="Fake IP cameras on loopback")
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--picture", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "test-picture.jpg"))
    p.add_argument("--user", default="operator")
    p.add_argument("--password-file")
    p.add_argument("--slow", type=float, default=3.0)
    p.add_argument("--counts")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    args.password = ""
    if args.password_file:
        with open(args.password_file) as f:
            args.password = f.readline().rstrip("\r\n")
    host, port = args.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost", "::1") and not host.startswith("127."):
        sys.exit("fake-camera: serves loopback only")
    with open(args.picture, "rb") as f:
        picture = f.read()
    server = Server((host, int(port)), Camera)
    print(f"listening on {host}:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
