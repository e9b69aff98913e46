"""The HTTP/1.1 server under both listeners: TLS, routing, the request log, streaming.

Each connection gets its own thread (so hundreds of log streams can be open at
once; a client that chose HTTP/2 carries many streams on one, h2serve.py); the TLS handshake runs in that thread, never in the accept loop, so a
client that stalls or is refused cannot hold up the others.
"""

import base64
import json
import re
import socket
import ssl
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import h2serve

SECRET_FIELDS = {"client_secret", "password", "access_token", "refresh_token"}


class RequestLog:
    """`<state>/requests.jsonl`: one JSON line per request, secrets reduced to their kind."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, record):
        line = json.dumps(record, sort_keys=False) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()


def reduce_secrets(value):
    if isinstance(value, dict):
        return {k: ("<reduced>" if k in SECRET_FIELDS else reduce_secrets(v))
                for k, v in value.items()}
    if isinstance(value, list):
        return [reduce_secrets(v) for v in value]
    return value


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 1024
    allow_reuse_address = True

    def __init__(self, name, ssl_context, handler_class, app, request_log):
        self.name = name
        self.ssl_context = ssl_context
        self.app = app
        self.request_log = request_log
        super().__init__(("127.0.0.1", 0), handler_class)

    @property
    def port(self):
        return self.server_address[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that hang up are normal here.
        pass


class Handler(BaseHTTPRequestHandler):
    """Base handler: subclasses set `routes`, a list of (method, regex, method name)."""

    protocol_version = "HTTP/1.1"
    server_version = "vorl-sim"
    timeout = 300
    routes = []

    def setup(self):
        super().setup()
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError):
            self.close_connection = True
            raise

    def handle(self):
        try:
            if h2serve.AVAILABLE and self.connection.selected_alpn_protocol() == "h2":
                h2serve.Connection(self).serve()
                return
            super().handle()
        except (ssl.SSLError, ConnectionError, socket.timeout, BrokenPipeError):
            pass

    def log_message(self, format, *args):
        pass

    # -- request parsing --------------------------------------------------------------

    def _dispatch(self):
        parsed = urllib.parse.urlsplit(self.path)
        self.route_path = urllib.parse.unquote(parsed.path)
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query,
                                                                 keep_blank_values=True).items()}
        self.raw_query = parsed.query
        self.body = self._read_body()
        self._logged = False
        if not self.route_path.startswith("/_sim/"):
            code = self.server.app.scenario.take_http_error(self.server.name, self.command,
                                                            self.route_path)
            if code is not None:
                return self.reply(code, self.injected_error(code))
        for method, pattern, name in self.routes:
            if method != self.command and method != "*":
                continue
            match = re.fullmatch(pattern, self.route_path)
            if match:
                try:
                    getattr(self, name)(*match.groups())
                except (ConnectionError, BrokenPipeError, socket.timeout, ssl.SSLError):
                    self.close_connection = True
                except Exception:
                    # A fault of the simulator itself: say so loudly, answer 500 if still possible.
                    traceback.print_exc()
                    self.close_connection = True
                    if not self._logged:
                        self.reply(500, {"error": "simulator fault; see its output"})
                return
        self.not_found()

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = _dispatch

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def injected_error(self, code):
        """The body of an error a scenario injects; listeners answer in their own form."""
        return {"error": f"injected {code} from the simulator"}

    def json_body(self):
        if not self.body:
            return None
        return json.loads(self.body)

    def auth_kind(self):
        header = self.headers.get("Authorization")
        if not header:
            return None
        return header.split(" ", 1)[0]

    def bearer_token(self):
        header = self.headers.get("Authorization") or ""
        kind, _, token = header.partition(" ")
        return token.strip() if kind.lower() == "bearer" else None

    def basic_credentials(self):
        header = self.headers.get("Authorization") or ""
        kind, _, value = header.partition(" ")
        if kind.lower() != "basic":
            return None
        try:
            user, _, password = base64.b64decode(value.strip()).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            return None
        return user, password

    # -- the request log ----------------------------------------------------------------

    def logged_body(self):
        """What the request log shows of the body; subclasses reduce secrets here."""
        if not self.body:
            return None
        ctype = self.headers.get("Content-Type", "")
        if "json" in ctype:
            try:
                return reduce_secrets(json.loads(self.body))
            except ValueError:
                pass
        if "x-www-form-urlencoded" in ctype:
            form = {k: v[-1] for k, v in urllib.parse.parse_qs(self.body.decode(errors="replace")).items()}
            return reduce_secrets(form)
        return {"bytes": len(self.body)}

    def send_response(self, code, message=None):
        if not getattr(self, "_logged", True):
            self._logged = True
            self.server.request_log.write({
                "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                "listener": self.server.name,
                "method": self.command,
                "path": self.route_path,
                "query": self.query,
                "auth": self.auth_kind(),
                "body": self.logged_body(),
                "status": code,
            })
        super().send_response(code, message)

    # -- answers ------------------------------------------------------------------------

    def reply(self, code, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def not_found(self):
        self.reply(404, {"error": f"no such path: {self.route_path}"})

    def start_chunked(self, code=200, content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def write_chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def end_chunked(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drop_connection(self):
        """Hang up without ending the chunked body, as a failing API server does."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
