"""A small HTTPS server for the HTTP client's unit tests.

Makes its own CAs and certificates with openssl in DIR, then serves on
127.0.0.1 and prints "READY <port>" once it accepts connections:

    https_server.py DIR

Files made in DIR: ca.crt (the CA the server's certificate comes from),
other-ca.crt (a CA nobody uses), client.crt/client.key (a client certificate
from ca.crt). The server asks for a client certificate but does not insist;
/whoami tells whether one came.
"""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.crt", "-days", "2",
            "-subj", f"/CN={name}")


def make_leaf(d, name, ca, cn, ext):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr", "-subj", f"/CN={cn}")
    with open(f"{d}/{name}.ext", "w") as f:
        f.write(ext)
    openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca}.crt", "-CAkey",
            f"{d}/{ca}.key", "-CAcreateserial", "-out", f"{d}/{name}.crt", "-days", "2",
            "-extfile", f"{d}/{name}.ext")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else None
        parts = self.path.split("?")[0].split("/")
        if self.path.startswith("/echo"):
            self.reply(200, json.dumps({
                "method": self.command, "path": self.path, "body": body,
                "headers": {k.lower(): v for k, v in self.headers.items()}}))
        elif self.path.startswith("/status/"):
            code = int(parts[2])
            self.reply(code, json.dumps({"message": f"status {code} here"}))
        elif self.path.startswith("/text-status/"):
            self.reply(int(parts[2]), "plain failure text\nsecond line", "text/plain")
        elif self.path.startswith("/slow/"):
            time.sleep(float(parts[2]))
            self.reply(200, "done", "text/plain")
        elif self.path == "/lines":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"one\ntwo\nthr")
            self.wfile.flush()
            time.sleep(0.2)
            self.wfile.write(b"ee\n\nfour")
        elif self.path == "/stall":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"first\n")
            self.wfile.flush()
            time.sleep(30)
        elif self.path.startswith("/long/"):
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"x" * int(parts[2]) + b"\nend\n")
        elif self.path.split("?")[0] == "/api/v1/namespaces/argo/pods":
            # The pods named in the server directory's pods.txt, one a line.
            try:
                with open(os.path.join(DIR, "pods.txt")) as f:
                    names = f.read().split()
            except FileNotFoundError:
                names = []
            self.reply(200, json.dumps({"items": [{"metadata": {"name": n}} for n in names]}))
        elif (self.path.startswith("/api/v1/namespaces/argo/pods/") and "/log" in self.path
              and parts[6].split("-")[0] in ("gone", "late", "quiet")):
            self.pod_log(parts[6])
        elif self.path.startswith("/api/") and "/log" in self.path:
            self.send_response(200)
            self.end_headers()
            self.wfile.write(f"{self.path}\nsecond line\n".encode())
        elif self.path.startswith("/api/"):
            cert = self.connection.getpeercert()
            self.reply(200, json.dumps({
                "path": self.path,
                "client": dict(x[0] for x in cert["subject"])["commonName"] if cert else None,
                "authorization": self.headers.get("Authorization")}))
        elif self.path == "/whoami":
            cert = self.connection.getpeercert()
            if not cert:
                self.reply(401, json.dumps({"message": "no client certificate"}))
            else:
                cn = dict(x[0] for x in cert["subject"])["commonName"]
                self.reply(200, cn, "text/plain")
        else:
            self.reply(404, json.dumps({"message": "no such path"}))

    def pod_log(self, pod):
        """Pod logs of namespace argo by the pod's name: gone-* have none; the
        container of late-* and quiet-* is waiting to start on the first
        request, then late-* answers two lines and ends, quiet-* answers and
        stays silent."""
        with LOCK:
            REQUESTS[pod] = REQUESTS.get(pod, 0) + 1
            first = REQUESTS[pod] == 1
        if pod.startswith("gone-"):
            self.reply(404, json.dumps({"message": f'pods "{pod}" not found'}))
        elif first and (pod.startswith("late-") or pod.startswith("quiet-")):
            self.reply(400, json.dumps({"message": "container main is waiting to start"}))
        elif pod.startswith("late-"):
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"2026-01-01T10:00:00.100000000Z INFO one\n"
                             b"2026-01-01T10:00:01.200000000Z INFO two\n")
        elif pod.startswith("quiet-"):
            self.send_response(200)
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class QuietServer(ThreadingHTTPServer):
    # Clients that hang up early (time-out tests) are expected here.
    def handle_error(self, request, client_address):
        pass


DIR = None
LOCK = threading.Lock()
REQUESTS = {}  # log requests so far, by pod


def main():
    global DIR
    d = DIR = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    make_leaf(d, "server", "ca", "localhost",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    make_leaf(d, "client", "ca", "vorl-test-client", "extendedKeyUsage=clientAuth\n")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{d}/server.crt", f"{d}/server.key")
    context.load_verify_locations(f"{d}/ca.crt")
    context.verify_mode = ssl.CERT_OPTIONAL
    server = QuietServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
