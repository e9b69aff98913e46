"""HTTP/2 on a listener's connections, for clients that choose it (ALPN `h2`).

A Kubernetes API server speaks HTTP/2, and its clients then carry many requests
on one connection: kubectl does, and vorl's pod log followers share a few
connections for thousands of log streams. One thread serves one connection and
all of its streams. Requests go through the listener's own handler class, so
routes, injected faults and the request log are those of HTTP/1.1; only the
pod log streams are driven step by step (`pod_log_steps`), since their waits
must not hold up the other streams of the connection.

Needs Debian's python3-h2; without it the listeners offer HTTP/1.1 only.
"""

import collections
import http.client
import io
import select
import socket
import ssl
import time

try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions
    import h2.settings
    AVAILABLE = True
except ImportError:  # pragma: no cover - depends on the machine
    AVAILABLE = False

# Streams a client may open at once on one connection (kube-apiserver's
# default for --http2-max-streams-per-connection).
MAX_CONCURRENT_STREAMS = 1000
HOP_BY_HOP = {"connection", "transfer-encoding", "keep-alive", "proxy-connection", "upgrade"}


class _Output:
    """The `wfile` of a request: what the handler writes becomes DATA of its stream."""

    def __init__(self, request):
        self._request = request

    def write(self, data):
        self._request.send_data(bytes(data))

    def flush(self):
        pass


def request_class(handler_class):
    """A handler class whose requests answer on an HTTP/2 stream."""

    class H2Request(handler_class):
        def __init__(self, connection, stream_id, headers, body):
            # Not BaseHTTPRequestHandler.__init__: no socket of its own.
            self.h2 = connection
            self.stream_id = stream_id
            self.server = connection.server
            self.client_address = connection.client_address
            self.connection = connection.sock
            self.request_version = "HTTP/2.0"
            self.requestline = f"{headers.get(':method', 'GET')} {headers.get(':path', '/')} HTTP/2.0"
            self.close_connection = False
            self.command = headers.get(":method", "GET")
            self.path = headers.get(":path", "/")
            self.headers = http.client.HTTPMessage()
            for name, value in headers.items():
                if not name.startswith(":"):
                    self.headers[name] = value
            if "content-length" in self.headers:
                del self.headers["content-length"]
            self.headers["Content-Length"] = str(len(body))
            self.rfile = io.BytesIO(body)
            self.wfile = _Output(self)
            self.steps = None
            self.ended = False
            self._status = 200
            self._response_headers = []
            self._headers_sent = False

        # -- what BaseHTTPRequestHandler would write to the socket -------------------

        def send_response_only(self, code, message=None):
            self._status = code
            self._response_headers = []

        def send_header(self, keyword, value):
            if keyword.lower() not in HOP_BY_HOP:
                self._response_headers.append((keyword.lower(), str(value)))

        def end_headers(self):
            self.h2.send_headers(self.stream_id,
                                 [(":status", str(self._status))] + self._response_headers)
            self._headers_sent = True

        def send_data(self, data):
            if data and not self.ended:
                self.h2.send_data(self.stream_id, data)

        def write_chunk(self, data):
            self.send_data(data)

        def end_chunked(self):
            self.end()

        def drop_connection(self):
            # A broken answer on HTTP/2 is a reset stream, not a closed connection.
            self.ended = True
            self.h2.reset(self.stream_id)

        def end(self):
            if not self.ended:
                self.ended = True
                self.h2.end_stream(self.stream_id)

        # -- streams that wait -----------------------------------------------------------

        def get_pod_log(self, namespace, pod_name):
            self.steps = self.pod_log_steps(namespace, pod_name)

    return H2Request


class Connection:
    """One HTTP/2 connection: its thread reads frames, answers requests and
    moves every pod log stream on when it is due."""

    def __init__(self, handler):
        self.handler = handler
        self.server = handler.server
        self.client_address = handler.client_address
        self.sock = handler.connection
        self.request_class = request_class(type(handler))
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.requests = {}         # stream id -> (headers, body) being received
        self.waiting = {}          # stream id -> [H2Request, due moment]
        self.outgoing = collections.defaultdict(bytearray)  # data held back by flow control
        self.ending = set()        # streams to end once their held data is out
        self.closed = False

    # -- sending -------------------------------------------------------------------------

    def send_headers(self, stream_id, headers):
        try:
            self.conn.send_headers(stream_id, headers)
        except h2.exceptions.ProtocolError:
            pass  # the client has given up the stream

    def send_data(self, stream_id, data):
        self.outgoing[stream_id] += data
        self._push(stream_id)

    def end_stream(self, stream_id):
        self.ending.add(stream_id)
        self._push(stream_id)

    def reset(self, stream_id):
        self.outgoing.pop(stream_id, None)
        self.ending.discard(stream_id)
        self.waiting.pop(stream_id, None)
        try:
            self.conn.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR)
        except h2.exceptions.ProtocolError:
            pass

    def _push(self, stream_id):
        """Sends what flow control allows of a stream's held data."""
        data = self.outgoing.get(stream_id)
        try:
            while data:
                window = self.conn.local_flow_control_window(stream_id)
                size = min(len(data), window, self.conn.max_outbound_frame_size)
                if size <= 0:
                    return
                self.conn.send_data(stream_id, bytes(data[:size]))
                del data[:size]
            self.outgoing.pop(stream_id, None)
            if stream_id in self.ending:
                self.ending.discard(stream_id)
                self.conn.end_stream(stream_id)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            self.outgoing.pop(stream_id, None)
            self.ending.discard(stream_id)
            self.waiting.pop(stream_id, None)

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    # -- receiving -----------------------------------------------------------------------

    def serve(self):
        self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS:
                                   MAX_CONCURRENT_STREAMS})
        self.conn.initiate_connection()
        self._flush()
        try:
            while not self.closed:
                timeout = self._next_wait()
                if not self.sock.pending():
                    readable, _, _ = select.select([self.sock], [], [], timeout)
                else:
                    readable = [self.sock]
                if readable:
                    try:
                        data = self.sock.recv(65536)
                    except ssl.SSLWantReadError:
                        data = None
                    if data == b"":
                        break
                    if data:
                        self._receive(data)
                self._step_streams()
                self._flush()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            for request, _ in self.waiting.values():
                request.steps.close()
            self.waiting.clear()

    def _next_wait(self):
        if not self.waiting:
            return 1.0
        now = time.monotonic()
        return max(0.0, min(due for _, due in self.waiting.values()) - now)

    def _receive(self, data):
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                self.requests[event.stream_id] = (dict(event.headers), bytearray())
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in self.requests:
                    self.requests[event.stream_id][1].extend(event.data)
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                if event.stream_id in self.requests:
                    self._answer(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.requests.pop(event.stream_id, None)
                waiting = self.waiting.pop(event.stream_id, None)
                if waiting:
                    waiting[0].steps.close()
                self.outgoing.pop(event.stream_id, None)
                self.ending.discard(event.stream_id)
            elif isinstance(event, h2.events.WindowUpdated):
                streams = [event.stream_id] if event.stream_id else list(self.outgoing)
                for stream_id in streams:
                    self._push(stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.closed = True

    def _answer(self, stream_id):
        headers, body = self.requests.pop(stream_id)
        request = self.request_class(self, stream_id, headers, bytes(body))
        try:
            request._dispatch()
        except Exception:  # a fault of the simulator: end that stream only
            self.reset(stream_id)
            return
        if request.steps is not None:
            self.waiting[stream_id] = [request, 0.0]
        else:
            request.end()

    def _step_streams(self):
        now = time.monotonic()
        for stream_id, entry in list(self.waiting.items()):
            request, due = entry
            if due > now:
                continue
            try:
                _, seconds = next(request.steps)
                entry[1] = now + seconds
            except StopIteration:
                self.waiting.pop(stream_id, None)
                request.end()
            except Exception:  # a fault of the simulator: end that stream only
                self.waiting.pop(stream_id, None)
                self.reset(stream_id)
