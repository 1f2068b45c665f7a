#!/usr/bin/env python3
"""Scriptable HTTP/HTTPS peer for the test suites, on loopback only.

Started by the C++ fixture (tests/support/test_service.cpp) as
    python3 test_service.py --run-dir DIR
It makes throwaway certificates in DIR, opens its listeners on 127.0.0.1 with
ports the OS chooses, writes DIR/ports.json when all of them listen, and exits
when its standard input reaches end of file (the fixture holds that pipe, so the
service never outlives the test process).

Every request on a non-control listener is recorded byte for byte: request line
parts, header lines in wire order, the raw header block and the body. Answers are
scripted per path (and optionally method) over the `control` listener:
    POST /script   {"path_b64", "method", "answers": [answer, ...]}
    POST /reset    drops scripts and records
    GET  /requests the records, in arrival order
Byte strings travel as base64 in the control JSON so that any byte survives.

An answer may also stream: `stream_bytes` bytes of body in all (its `body` first, then
`stream_unit` repeated, then `stream_suffix`), at `stream_rate` bytes per second (0: as fast as
the client takes them). A stream is a hostile peer and so is bounded: at most MAX_STREAM bytes
and STREAM_SECONDS seconds, whatever it was asked for; it ends early when the client goes
away. Its socket's send buffer is kept small, so that what the peer got out is close to what
the client took in; every record says how many body bytes went out ("answer_sent", counted
when the kernel accepted them) and whether the answer is over ("answer_done").

The service binds and connects only to 127.0.0.1 and never looks up a name.
"""

import argparse
import base64
import http
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import warnings

MAX_LINE = 65536
MAX_HEADER_LINES = 1000
MAX_BODY = 64 * 1024 * 1024
CONNECTION_TIMEOUT = 60.0
MAX_STREAM = 256 * 1024 * 1024
STREAM_SECONDS = 20.0
STREAM_PIECE = 64 * 1024
STREAM_SEND_BUFFER = 64 * 1024
DROP_FILLER = b"x" * 64
DROP_PAUSE = 0.3
NOT_SCRIPTED = b'{"code":404,"status":404,"message":"not scripted"}'

LOG_LOCK = threading.Lock()
LOG_FILE = None


def log(text):
    with LOG_LOCK:
        if LOG_FILE is not None:
            LOG_FILE.write("%.3f %s\n" % (time.time(), text))
            LOG_FILE.flush()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


# --------------------------------------------------------------------------------------
# Certificates
# --------------------------------------------------------------------------------------

def run_openssl(args, run_dir):
    result = subprocess.run(["openssl"] + args, cwd=run_dir, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args),
                                                      result.stderr.decode(errors="replace")))


def make_ca(run_dir, name, common_name):
    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
                 "-subj", "/CN=" + common_name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], run_dir)


def make_leaf(run_dir, name, ca, alt_names):
    ext = os.path.join(run_dir, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % alt_names)
    run_openssl(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + alt_names.split(",")[0].split(":", 1)[1]], run_dir)
    run_openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                 ca + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "3",
                 "-extfile", name + ".ext"], run_dir)


def make_intermediate(run_dir, name, ca, common_name):
    ext = os.path.join(run_dir, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                "keyUsage=critical,keyCertSign,cRLSign\n")
    run_openssl(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + common_name], run_dir)
    run_openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                 ca + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "3",
                 "-extfile", name + ".ext"], run_dir)


def make_certificates(run_dir):
    make_ca(run_dir, "ca", "test CA")
    make_ca(run_dir, "other-ca", "other CA")
    # httpsvc.localhost: a host name that starts with "http" (libcurl resolves *.localhost to
    # loopback by itself).
    make_leaf(run_dir, "server", "ca", "DNS:localhost,DNS:httpsvc.localhost,IP:127.0.0.1")
    make_leaf(run_dir, "other-server", "other-ca", "DNS:localhost,IP:127.0.0.1")
    make_leaf(run_dir, "wrong-host", "ca", "DNS:wrong.invalid")
    # A leaf under an intermediate of the test CA, served alone: only a client that has the
    # intermediate from elsewhere completes the chain.
    make_intermediate(run_dir, "intermediate-ca", "ca", "test intermediate CA")
    make_leaf(run_dir, "short-chain-server", "intermediate-ca", "DNS:localhost,IP:127.0.0.1")


def server_context(run_dir, cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(run_dir, cert + ".pem"), os.path.join(run_dir, cert + ".key"))
    return ctx


def tls11_context(run_dir):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(os.path.join(run_dir, "server.pem"), os.path.join(run_dir, "server.key"))
    return ctx


def tls11_works(port):
    """Checks that a TLS 1.1 client completes a handshake on the listener."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw) as tls:
                return tls.version() == "TLSv1.1"
    except (OSError, ssl.SSLError) as error:
        log("tls11 self-check failed: %r" % (error,))
        return False


# --------------------------------------------------------------------------------------
# Scripts and records
# --------------------------------------------------------------------------------------

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}   # (path bytes, method str) -> [answers, next index]
        self.records = []

    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.records.clear()

    def set_script(self, path, method, answers):
        with self.lock:
            self.scripts[(path, method)] = [answers, 0]

    def answer_for(self, path, method):
        with self.lock:
            entry = self.scripts.get((path, method)) or self.scripts.get((path, ""))
            if entry is None:
                return None
            answers, index = entry
            entry[1] = min(index + 1, len(answers) - 1)
            return answers[index]

    def record(self, entry):
        with self.lock:
            self.records.append(entry)

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def snapshot(self):
        with self.lock:
            return [dict(entry) for entry in self.records]


STATE = State()


def parse_answer(obj):
    headers = []
    for pair in obj.get("headers_b64", []):
        headers.append((unb64(pair[0]), unb64(pair[1])))
    return {
        "status": int(obj.get("status", 200)),
        "headers": headers,
        # A body masked by exclusive or with one byte reaches the client unmasked: a test can
        # script an answer holding a secret without ever holding the secret in clear itself.
        "body": bytes(b ^ int(obj.get("body_xor", 0)) for b in unb64(obj.get("body_b64", ""))),
        "delay": float(obj.get("delay", 0)),
        "stall_after_headers": float(obj.get("stall_after_headers", 0)),
        "drop_mid_body": bool(obj.get("drop_mid_body", False)),
        "chunked": bool(obj.get("chunked", False)),
        "close_delimited": bool(obj.get("close_delimited", False)),
        "close_notify": bool(obj.get("close_notify", True)),
        "stream_bytes": min(int(obj.get("stream_bytes", 0)), MAX_STREAM),
        "stream_unit": unb64(obj.get("stream_unit_b64", "")) or b"x",
        "stream_suffix": unb64(obj.get("stream_suffix_b64", "")),
        "stream_rate": float(obj.get("stream_rate", 0)),
        "raw_head": unb64(obj["raw_head_b64"]) if "raw_head_b64" in obj else None,
    }


def path_of(target):
    """The path of a request target without its query; an absolute URL loses its authority."""
    if b"://" in target.split(b"?", 1)[0]:
        rest = target.split(b"://", 1)[1]
        slash = rest.find(b"/")
        target = rest[slash:] if slash >= 0 else b"/"
    return target.split(b"?", 1)[0]


# --------------------------------------------------------------------------------------
# HTTP handling
# --------------------------------------------------------------------------------------

class BadRequest(Exception):
    pass


class LoopbackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, listener, handler, tls_context=None):
        self.listener = listener
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), handler)

    def server_bind(self):
        # HTTPServer.server_bind would look up the host's FQDN: never resolve a name here.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        log("%s: error from %r: %r" % (self.listener, client_address, sys.exc_info()[1]))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT)
        if self.server.tls_context is not None:
            # The handshake runs here, on the connection's own thread, so that a slow or
            # failing client never blocks the accept loop.
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        log("%s: %s" % (self.server.listener, format % args))

    # The request is read by hand so that the header lines and the raw block are kept
    # exactly as they came (BaseHTTPRequestHandler would normalise them).
    def handle_one_request(self):
        try:
            self.serve_one()
        except (BadRequest, ValueError) as error:
            log("%s: bad request: %s" % (self.server.listener, error))
            self.send_raw(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                          b"Connection: close\r\n\r\n")
            self.close_connection = True
        except (OSError, ssl.SSLError) as error:
            log("%s: connection ended: %r" % (self.server.listener, error))
            self.close_connection = True

    def send_raw(self, data, body_bytes=0):
        """Sends `data`, of which the last `body_bytes` are body; False once the client is gone."""
        try:
            self.wfile.write(data)
            self.wfile.flush()
            self.sent = getattr(self, "sent", 0) + body_bytes
            return True
        except OSError:
            self.close_connection = True
            return False

    def read_line(self):
        line = self.rfile.readline(MAX_LINE + 1)
        if len(line) > MAX_LINE:
            raise BadRequest("line too long")
        return line

    def serve_one(self):
        self.close_connection = True
        request_line = self.read_line()
        if not request_line:
            return
        parts = request_line.rstrip(b"\r\n").split(b" ")
        if len(parts) != 3:
            raise BadRequest("request line %r" % request_line)
        method, target, version = parts
        raw = bytearray()
        headers = []
        for _ in range(MAX_HEADER_LINES + 1):
            line = self.read_line()
            if not line:
                raise BadRequest("headers cut off")
            raw += line
            if line in (b"\r\n", b"\n"):
                break
            text = line.rstrip(b"\r\n")
            if text[:1] in (b" ", b"\t") and headers:
                name, value = headers[-1]
                headers[-1] = (name, value + b" " + text.strip(b" \t"))
                continue
            name, sep, value = text.partition(b":")
            if not sep:
                raise BadRequest("header line %r" % text)
            headers.append((name, value.strip(b" \t")))
        else:
            raise BadRequest("too many header lines")

        def first(name):
            for key, value in headers:
                if key.lower() == name:
                    return value
            return None

        connection = (first(b"connection") or b"").lower()
        self.close_connection = (version != b"HTTP/1.1" or b"close" in connection)
        if version == b"HTTP/1.1" and (first(b"expect") or b"").lower() == b"100-continue":
            self.send_raw(b"HTTP/1.1 100 Continue\r\n\r\n")

        body = self.read_body(first(b"transfer-encoding"), first(b"content-length"))
        self.command = method.decode("latin-1")
        self.path = target.decode("latin-1")
        self.request_version = version.decode("latin-1")
        self.handle_request(method, target, version, headers, bytes(raw), body)

    def read_body(self, transfer_encoding, content_length):
        if transfer_encoding is not None and b"chunked" in transfer_encoding.lower():
            body = bytearray()
            for _ in range(MAX_BODY):
                size_line = self.read_line()
                if not size_line:
                    raise BadRequest("chunked body cut off")
                size = int(size_line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    for _ in range(MAX_HEADER_LINES):  # trailers up to the empty line
                        if self.read_line() in (b"\r\n", b"\n", b""):
                            break
                    return bytes(body)
                if len(body) + size > MAX_BODY:
                    raise BadRequest("body too large")
                body += self.rfile.read(size)
                self.read_line()
            raise BadRequest("too many chunks")
        if content_length is not None:
            length = int(content_length)
            if length < 0 or length > MAX_BODY:
                raise BadRequest("content length %d" % length)
            return self.rfile.read(length)
        return b""

    def handle_request(self, method, target, version, headers, raw, body):
        entry = {
            "listener": self.server.listener,
            "method_b64": b64(method),
            "target_b64": b64(target),
            "version_b64": b64(version),
            "headers_b64": [[b64(n), b64(v)] for n, v in headers],
            "raw_header_block_b64": b64(raw),
            "body_b64": b64(body),
            # Readable copies for a person looking at /requests; the fixture uses the above.
            "method": method.decode("latin-1"),
            "target": target.decode("latin-1"),
            "answer_sent": 0,
            "answer_done": False,
        }
        STATE.record(entry)
        # Only the https listener serves as a proxy; the plain one answers a CONNECT like any
        # unscripted request (suites use that as a proxy that refuses every tunnel).
        if method == b"CONNECT" and isinstance(self.request, ssl.SSLSocket):
            self.tunnel(target)
            STATE.update(entry, answer_done=True)
            return
        answer = STATE.answer_for(path_of(target), method.decode("latin-1"))
        if answer is None:
            answer = parse_answer({"status": 404, "body_b64": b64(NOT_SCRIPTED)})
            answer["headers"] = [(b"Content-Type", b"application/json")]
        self.sent = 0
        try:
            self.send_answer(method, answer)
        finally:
            STATE.update(entry, answer_sent=self.sent, answer_done=True)

    def tunnel(self, target):
        """A CONNECT to a loopback port: the listener serves as a proxy (over TLS, an https://
        one). When the origin closes, the proxy ends its own hop with close_notify, as a proxy
        that closes in good order does, whatever the origin's end was."""
        self.close_connection = True
        host, _, port = target.rpartition(b":")
        if host not in (b"localhost", b"127.0.0.1") or not port.isdigit():
            self.send_raw(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
        except OSError:
            self.send_raw(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            if not self.send_raw(b"HTTP/1.1 200 Connection established\r\n\r\n"):
                return
            client = self.request
            ends = time.monotonic() + CONNECTION_TIMEOUT
            while time.monotonic() < ends:
                pending = isinstance(client, ssl.SSLSocket) and client.pending() > 0
                ready = [client] if pending else select.select([client, upstream], [], [], 1)[0]
                if upstream in ready:
                    data = upstream.recv(65536)
                    if not data:
                        self.close_delimited_end(True)
                        return
                    client.sendall(data)
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        upstream.shutdown(socket.SHUT_WR)
                        return
                    upstream.sendall(data)

    def send_answer(self, method, answer):
        if answer["delay"] > 0:
            time.sleep(answer["delay"])
        if answer["raw_head"] is not None:
            self.send_raw_answer(answer)
            return
        status = answer["status"]
        body = answer["body"]
        streaming = answer["stream_bytes"] > 0
        if streaming:
            body_length = max(answer["stream_bytes"], len(body) + len(answer["stream_suffix"]))
        else:
            body_length = len(body)
        if answer["drop_mid_body"] and len(body) < 2:
            body = DROP_FILLER
        no_body = method == b"HEAD" or status in (204, 304) or 100 <= status < 200
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        out = bytearray(b"HTTP/1.1 %d %s\r\n" % (status, reason.encode("ascii")))
        names = set()
        for name, value in answer["headers"]:
            names.add(name.lower())
            out += name + b": " + value + b"\r\n"
        chunked = answer["chunked"] and not answer["drop_mid_body"]
        if answer["close_delimited"]:
            self.close_connection = True
        elif chunked and b"transfer-encoding" not in names:
            out += b"Transfer-Encoding: chunked\r\n"
        elif (not chunked and b"content-length" not in names
              and (method == b"HEAD" or not no_body)):
            out += b"Content-Length: %d\r\n" % body_length
        elif not chunked and b"content-length" in names and streaming:
            self.close_connection = True  # a length of its own: the stream may not match it
        if self.close_connection and b"connection" not in names:
            out += b"Connection: close\r\n"
        out += b"\r\n"

        if streaming and not no_body:
            self.send_stream(bytes(out), answer, body_length, chunked)
            return
        if answer["stall_after_headers"] > 0:
            self.send_raw(bytes(out))
            time.sleep(answer["stall_after_headers"])
            self.close_connection = True
            return
        if answer["drop_mid_body"]:
            self.send_raw(bytes(out) + body[:len(body) // 2], len(body) // 2)
            # A reset makes the peer's kernel discard what it has not read yet: give the
            # client a moment to take in the headers and the half body first.
            time.sleep(DROP_PAUSE)
            self.close_hard()
            return
        if answer["close_delimited"]:
            self.send_raw(bytes(out) + body, len(body))
            self.close_delimited_end(answer["close_notify"])
        elif no_body:
            self.send_raw(bytes(out))
        elif chunked:
            # Two chunks at least, so that a reader must join them.
            half = len(body) // 2
            for piece in (body[:half], body[half:]):
                if piece:
                    out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
            self.send_raw(bytes(out), len(body))
        else:
            self.send_raw(bytes(out) + body, len(body))

    def send_stream(self, head, answer, total, chunked):
        """The streaming body: bounded in bytes and time, over when the client goes away."""
        try:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SEND_BUFFER)
        except OSError:
            pass
        self.close_connection = True
        if not self.send_raw(head):
            return
        unit = answer["stream_unit"]
        filler = unit * max(1, STREAM_PIECE // len(unit))
        suffix = answer["stream_suffix"]
        rate = answer["stream_rate"]
        started = time.monotonic()
        pending = answer["body"]
        left = total
        while left > 0 and time.monotonic() - started < STREAM_SECONDS:
            if not pending:
                room = left - len(suffix)
                pending = filler[:room] if room > 0 else suffix[len(suffix) - left:]
            piece = pending[:max(1, int(rate / 10))] if rate > 0 else pending
            pending = pending[len(piece):]
            data = b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece
            if not self.send_raw(data, len(piece)):
                return
            left -= len(piece)
            if rate > 0:
                time.sleep(len(piece) / rate)
        if left == 0 and chunked:
            self.send_raw(b"0\r\n\r\n")

    def send_raw_answer(self, answer):
        """`raw_head` exactly as given, then `stream_bytes` of `stream_unit` repeated, unframed
        (a head, interim answers or trailers without end), then the close: with close_notify
        or as a bare FIN."""
        self.close_connection = True
        try:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SEND_BUFFER)
        except OSError:
            pass
        if not self.send_raw(answer["raw_head"]):
            return
        unit = answer["stream_unit"]
        filler = unit * max(1, STREAM_PIECE // len(unit))
        started = time.monotonic()
        left = answer["stream_bytes"]
        while left > 0 and time.monotonic() - started < STREAM_SECONDS:
            piece = filler[:left]
            if not self.send_raw(piece, len(piece)):
                return
            left -= len(piece)
        self.close_delimited_end(answer["close_notify"])

    def close_delimited_end(self, notify):
        """Ends a close-delimited answer. Without `notify` a TLS connection ends with a bare TCP
        FIN, as the handler's own close does (SSLSocket.shutdown sends no close_notify)."""
        if notify and isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.settimeout(1)
                self.request = self.request.unwrap()  # close_notify first
            except (OSError, ssl.SSLError):
                pass
        try:
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close_hard(self):
        """Ends the connection with a reset instead of an orderly close."""
        self.close_connection = True
        try:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
        except OSError:
            pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        log("control: %s" % (format % args))

    def reply(self, status, payload):
        data = json.dumps(payload).encode("utf-8")
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(length).decode("utf-8")) if length else {}

    def do_GET(self):
        if self.path == "/requests":
            self.reply(200, STATE.snapshot())
        else:
            self.reply(404, {"error": "unknown control path"})

    def do_POST(self):
        try:
            payload = self.read_json()
            if self.path == "/reset":
                STATE.reset()
                self.reply(200, {"ok": True})
            elif self.path == "/script":
                answers = [parse_answer(a) for a in payload["answers"]]
                if not answers:
                    raise ValueError("no answers")
                STATE.set_script(unb64(payload["path_b64"]), payload.get("method", ""), answers)
                self.reply(200, {"ok": True})
            else:
                self.reply(404, {"error": "unknown control path"})
        except (KeyError, ValueError, TypeError) as error:
            self.reply(400, {"error": repr(error)})


# --------------------------------------------------------------------------------------
# Listeners
# --------------------------------------------------------------------------------------

class SilentListener:
    """Accepts TCP connections and never writes a byte: a TLS handshake waits forever."""

    KEEP = 256

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.port = self.socket.getsockname()[1]
        self.held = []

    def serve_forever(self):
        while True:
            connection, _ = self.socket.accept()
            self.held.append(connection)
            if len(self.held) > self.KEEP:
                self.held.pop(0).close()


def start(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()


def main():
    global LOG_FILE
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", required=True)
    args = parser.parse_args()
    run_dir = os.path.abspath(args.run_dir)
    LOG_FILE = open(os.path.join(run_dir, "service.log"), "a")

    make_certificates(run_dir)
    servers = {
        "https": LoopbackServer("https", Handler, server_context(run_dir, "server")),
        "http": LoopbackServer("http", Handler),
        "https_other_ca": LoopbackServer("https_other_ca", Handler,
                                         server_context(run_dir, "other-server")),
        "https_wrong_host": LoopbackServer("https_wrong_host", Handler,
                                           server_context(run_dir, "wrong-host")),
        "https_short_chain": LoopbackServer("https_short_chain", Handler,
                                            server_context(run_dir, "short-chain-server")),
        "control": LoopbackServer("control", ControlHandler),
    }
    try:
        servers["https_tls11"] = LoopbackServer("https_tls11", Handler, tls11_context(run_dir))
    except (ssl.SSLError, ValueError) as error:
        sys.stderr.write("test_service: no TLS 1.1 listener: %r\n" % (error,))
    for server in servers.values():
        start(server)
    if "https_tls11" in servers and not tls11_works(servers["https_tls11"].server_port):
        sys.stderr.write("test_service: TLS 1.1 refused by this OpenSSL; listener left out\n")
        servers.pop("https_tls11").shutdown()
    silent = SilentListener()
    start(silent)
    STATE.reset()  # the TLS 1.1 self-check must not show up as a record

    ports = {name: server.server_port for name, server in servers.items()}
    ports["tls_silent"] = silent.port
    tmp = os.path.join(run_dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(run_dir, "ports.json"))
    log("listening: %r" % (ports,))

    # Runs until the fixture closes the pipe (or dies).
    while sys.stdin.buffer.read(4096):
        pass
    log("stdin closed, exiting")
    os._exit(0)


if __name__ == "__main__":
    main()
