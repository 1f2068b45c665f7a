#!/usr/bin/python3
"""A small HTTP proxy for the tests: CONNECT tunnels and plain-HTTP forwarding to loopback.

Modes:
  ntlm    NTLM checked for real: the acceptor is the GSSAPI NTLMSSP mechanism, whose
          users and passwords come from the file named by --user-file (NTLM_USER_FILE).
  basic   Basic whose decoded credentials must equal, byte for byte, user + ":" + password
          of one "user<TAB>password" line of --credentials (so ':' and '@' in a user name
          are seen exactly as the client sent them).
  refuse  answers every request with 407 and the --challenge values as Proxy-Authenticate;
          with --stall-seconds the 407's body is cut short and the connection held that long;
          with --accept-every N every Nth request is forwarded without any authentication.
  hostile answers CONNECT as the first label of the target's host asks, words joined by '-':
          "<body>-<challenge>" with body "cl" (407 announcing 10^15 bytes, sent without end),
          "chunked" (an endless chunked 407) or "trickle" (10^15 announced, 64 bytes every
          quarter second), challenge "none", "ntlm" or "negotiate"; "flood<BYTES>" a 407
          whose head holds about BYTES of one-word challenges, then "NTLM" and a Basic
          challenge with realm "flood", and no body; "late<MS>" a 407 offering Negotiate after
          MS milliseconds; "nulrealm" a 407 offering NTLM, then Basic with a realm holding
          NUL. Endless bodies stop after HOSTILE_SECONDS or when the client goes.

Every request the proxy reads is appended as one JSON line to RUN_DIR/NAME.events (method,
target, outcome, user), so that tests can count attempts and see who got through. Outcomes:
"challenge" (a handshake leg answered with 407 and a challenge), "refused" (no usable
credentials: 407), "denied" (credentials checked and wrong: 407), "forwarded". The port
is written to RUN_DIR/NAME.port once the proxy listens. It exits when stdin reaches EOF.

Upstream connections go to 127.0.0.1 only; a target that is not localhost or a numeric
loopback address is refused with 403, and no name is ever resolved.
"""

import argparse
import base64
import json
import os
import select
import socket
import struct
import sys
import threading
import time

HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 64 * 1024 * 1024
IDLE_SECONDS = 30
REQUESTS_PER_CONNECTION = 32
NTLM_OID = "1.3.6.1.4.1.311.2.2.10"
REFUSAL_BODY = b"<html><body>Proxy authentication required</body></html>\n"
HOSTILE_SECONDS = 25


class Events:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def add(self, **event):
        with self._lock:
            self._file.write(json.dumps(event, sort_keys=True) + "\n")
            self._file.flush()


def read_head(conn, buffered):
    """Reads up to the blank line after the header block. Returns (head, rest) or None."""
    data = buffered
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def parse_head(head):
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            return None
        headers.append((name.strip(), value.strip()))
    return parts[0], parts[1], parts[2], headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def read_exact(conn, rest, length):
    data = rest
    while len(data) < length:
        chunk = conn.recv(min(65536, length - len(data)))
        if not chunk:
            return None, b""
        data += chunk
    return data[:length], data[length:]


def loopback_port(authority):
    """The port of host:port when host is loopback; None otherwise."""
    host, sep, port = authority.rpartition(":")
    if not sep or not port.isdigit():
        return None
    host = host.strip("[]").lower()
    loopback = host in ("localhost", "::1") or (
        host.startswith("127.") and all(p.isdigit() for p in host.split(".")) and
        len(host.split(".")) == 4)
    number = int(port)
    return number if loopback and 0 < number < 65536 else None


def send_answer(conn, status, reason, headers=(), body=b"", close=False):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % pair for pair in headers]
    lines.append("Content-Length: %d" % len(body))
    if close:
        lines.append("Connection: close")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def relay(a, b, first_to_b=b""):
    """Copies bytes both ways until one side closes or both stay idle too long."""
    if first_to_b:
        b.sendall(first_to_b)
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], IDLE_SECONDS)
        if not ready:
            return
        for source in ready:
            target = b if source is a else a
            try:
                chunk = source.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            target.sendall(chunk)


# --- NTLM -----------------------------------------------------------------------------------

def reframe_ntlm(token):
    """Gives libcurl's messages the 8-byte version field the acceptor expects.

    libcurl's negotiate message is 32 bytes and its authenticate message carries its payload
    right after the 64-byte fixed part, both without the version field. The responses stay
    untouched (no MIC is sent), so the password is still checked.
    """
    if len(token) < 12 or token[:8] != b"NTLMSSP\0":
        return token
    kind = struct.unpack_from("<I", token, 8)[0]
    if kind == 1 and len(token) == 32:
        return token + b"\0" * 8
    if kind == 3 and len(token) >= 64:
        fields = bytearray(token[:64])
        payload_start = min([struct.unpack_from("<I", token, 12 + 8 * i + 4)[0]
                             for i in range(6)
                             if struct.unpack_from("<H", token, 12 + 8 * i)[0] > 0] or [64])
        if payload_start != 64:
            return token
        for i in range(6):
            at = 12 + 8 * i + 4
            struct.pack_into("<I", fields, at, struct.unpack_from("<I", fields, at)[0] + 8)
        return bytes(fields) + b"\0" * 8 + token[64:]
    return token


def ntlm_user(token):
    """The user name in an authenticate message (UTF-16LE when the Unicode flag is set)."""
    try:
        length, _, offset = struct.unpack_from("<HHI", token, 36)
        flags = struct.unpack_from("<I", token, 60)[0]
        raw = token[offset:offset + length]
        return raw.decode("utf-16-le") if flags & 1 else raw.decode("latin-1")
    except (struct.error, UnicodeDecodeError):
        return ""


class NtlmAcceptor:
    def __init__(self):
        import gssapi  # only this mode needs it
        self._gssapi = gssapi
        self._mech = gssapi.OID.from_int_seq(NTLM_OID)
        self._context = None

    def step(self, token):
        """Returns (done, answer_token); raises on a refused message."""
        if self._context is None or token[8:9] == b"\1":
            creds = self._gssapi.Credentials(usage="accept", mechs=[self._mech])
            self._context = self._gssapi.SecurityContext(creds=creds, usage="accept")
        answer = self._context.step(reframe_ntlm(token))
        return self._context.complete, answer

    def reset(self):
        self._context = None


# --- The proxy --------------------------------------------------------------------------------

class Proxy:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.seen = 0
        self.events = Events(os.path.join(args.run_dir, args.name + ".events"))
        # Basic credentials, one "user<TAB>password" line each; the decoded Basic text must
        # be exactly user + ":" + password.
        self.credentials = {}
        if args.credentials:
            with open(args.credentials, "rb") as f:
                for line in f:
                    user, sep, password = line.rstrip(b"\n").partition(b"\t")
                    if sep:
                        self.credentials[user + b":" + password] = user.decode("utf-8")
        self.realm = args.realm
        # --page-bytes pads every 407 page to that size (a proxy's large error page).
        self.refusal_body = REFUSAL_BODY
        if args.page_bytes > len(REFUSAL_BODY):
            self.refusal_body = REFUSAL_BODY + b"x" * (args.page_bytes - len(REFUSAL_BODY))

    def challenge_headers(self):
        if self.args.mode == "ntlm":
            return [("Proxy-Authenticate", "NTLM")]
        if self.args.mode == "basic":
            return [("Proxy-Authenticate", 'Basic realm="%s"' % self.realm)]
        return [("Proxy-Authenticate", value) for value in self.args.challenge]

    def serve(self, conn):
        conn.settimeout(IDLE_SECONDS)
        acceptor = NtlmAcceptor() if self.args.mode == "ntlm" else None
        rest = b""
        for _ in range(REQUESTS_PER_CONNECTION):
            got = read_head(conn, rest)
            if got is None:
                return
            head, rest = got
            parsed = parse_head(head)
            if parsed is None:
                send_answer(conn, 400, "Bad Request", close=True)
                return
            method, target, _version, headers = parsed
            length = header(headers, "Content-Length")
            body = b""
            if header(headers, "Transfer-Encoding"):
                self.events.add(method=method, target=target, outcome="unsupported", user="")
                send_answer(conn, 501, "Not Implemented", close=True)
                return
            if length is not None and method != "CONNECT":
                if not length.isdigit() or int(length) > BODY_LIMIT:
                    send_answer(conn, 400, "Bad Request", close=True)
                    return
                # An Expect: 100-continue upload waits for the client's timer before the body
                # comes, which is what libcurl does when no interim answer arrives.
                body, rest = read_exact(conn, rest, int(length))
                if body is None:
                    return
            if self.args.mode == "hostile":
                self.events.add(method=method, target=target, outcome="refused", user="")
                self.send_hostile(conn, target.partition(".")[0])
                return
            outcome, user, challenge = self.authenticate(acceptor, headers)
            # The event goes out before the answer, so a client that has its answer can
            # count on the event being there.
            self.events.add(method=method, target=target, outcome=outcome, user=user)
            if outcome == "forwarded":
                self.forward(conn, method, target, headers, body, rest)
                return
            if self.args.stall_seconds > 0:
                # The 407 and its challenges, then a body that never ends: the client runs
                # into its time limit with the challenge already read.
                self.send_stalled_refusal(conn, challenge)
                return
            send_answer(conn, 407, "Proxy Authentication Required", challenge,
                        self.refusal_body)

    def authenticate(self, acceptor, headers):
        """Returns (outcome, user, challenge headers of the 407 to send, if any)."""
        mode = self.args.mode
        refusal = self.challenge_headers()
        if mode == "refuse":
            if self.args.accept_every > 0:
                with self.lock:
                    self.seen += 1
                    if self.seen % self.args.accept_every == 0:
                        return "forwarded", "", None
            return "refused", "", refusal
        value = header(headers, "Proxy-Authorization") or ""
        scheme, _, data = value.partition(" ")
        if mode == "basic":
            if scheme.lower() != "basic":
                return "refused", "", refusal
            try:
                decoded = base64.b64decode(data.strip(), validate=True)
            except ValueError:
                decoded = None
            if decoded is not None and decoded in self.credentials:
                return "forwarded", self.credentials[decoded], None
            return "denied", "", refusal
        if scheme.lower() != "ntlm" or not data:
            return "refused", "", refusal
        token = b""
        try:
            token = base64.b64decode(data.strip(), validate=True)
            done, answer = acceptor.step(token)
        except Exception:  # a wrong password or a broken message
            acceptor.reset()
            return "denied", ntlm_user(token) if token[8:9] == b"\3" else "", refusal
        if done:
            return "forwarded", ntlm_user(token), None
        return "challenge", "", [("Proxy-Authenticate",
                                  "NTLM " + base64.b64encode(answer).decode())]

    def send_hostile(self, conn, behaviour):
        head = ["HTTP/1.1 407 Proxy Authentication Required"]
        if behaviour.startswith("late"):
            # Negotiate offered, each CONNECT answered only after this many milliseconds.
            time.sleep(min(int(behaviour[4:] or "0"), HOSTILE_SECONDS * 1000) / 1000.0)
            head += ["Proxy-Authenticate: Negotiate", "Content-Length: 0"]
            conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            return
        if behaviour == "nulrealm":
            # A realm holding NUL, after a challenge the client may read.
            head += ["Proxy-Authenticate: NTLM", "Proxy-Authenticate: Basic realm=\"a\0b\"",
                     "Content-Length: 0"]
            conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            return
        if behaviour.startswith("flood"):
            size = int(behaviour[5:] or "0")
            line = "Proxy-Authenticate: Xyzzy\r\n"
            text = "\r\n".join(head) + "\r\n" + line * (size // len(line))
            text += "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"flood\"\r\n"
            conn.sendall((text + "Content-Length: 0\r\n\r\n").encode("latin-1"))
            return
        body, _, challenge = behaviour.partition("-")
        if challenge == "ntlm":
            head.append("Proxy-Authenticate: NTLM")
        elif challenge == "negotiate":
            head.append("Proxy-Authenticate: Negotiate")
        head.append("Transfer-Encoding: chunked" if body == "chunked" else
                    "Content-Length: 1000000000000000")
        conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        block = b"x" * (64 if body == "trickle" else 16384)
        if body == "chunked":
            block = b"%x\r\n" % len(block) + block + b"\r\n"
        conn.settimeout(5)
        ends = time.monotonic() + HOSTILE_SECONDS
        while time.monotonic() < ends:
            try:
                conn.sendall(block)
            except (OSError, socket.timeout):
                return
            if body == "trickle":
                time.sleep(0.25)

    def send_stalled_refusal(self, conn, challenge):
        lines = ["HTTP/1.1 407 Proxy Authentication Required"]
        lines += ["%s: %s" % pair for pair in challenge]
        lines.append("Content-Length: %d" % (len(REFUSAL_BODY) + 1024))
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + REFUSAL_BODY)
        time.sleep(self.args.stall_seconds)

    def forward(self, conn, method, target, headers, body, rest):
        if method == "CONNECT":
            port = loopback_port(target)
            if port is None:
                send_answer(conn, 403, "Forbidden", close=True)
                return
            with socket.create_connection(("127.0.0.1", port), timeout=IDLE_SECONDS) as up:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(conn, up, rest)
            return
        if not target.lower().startswith("http://"):
            send_answer(conn, 400, "Bad Request", close=True)
            return
        authority, slash, path = target[7:].partition("/")
        port = loopback_port(authority if ":" in authority else authority + ":80")
        if port is None:
            send_answer(conn, 403, "Forbidden", close=True)
            return
        # The origin sees the request as a direct client would send it, minus the proxy's own
        # headers; one request per upstream connection keeps the framing trivial.
        lines = ["%s /%s HTTP/1.1" % (method, path if slash else "")]
        for name, value in headers:
            if name.lower() in ("proxy-authorization", "proxy-connection", "connection"):
                continue
            lines.append("%s: %s" % (name, value))
        lines.append("Connection: close")
        upstream_head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        with socket.create_connection(("127.0.0.1", port), timeout=IDLE_SECONDS) as up:
            up.sendall(upstream_head + body)
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--mode", choices=["ntlm", "basic", "refuse", "hostile"], required=True)
    parser.add_argument("--challenge", action="append", default=[])
    parser.add_argument("--user-file")
    parser.add_argument("--credentials")
    parser.add_argument("--realm", default="test proxy")
    parser.add_argument("--stall-seconds", type=float, default=0)
    parser.add_argument("--accept-every", type=int, default=0)
    parser.add_argument("--page-bytes", type=int, default=0)
    args = parser.parse_args()
    if args.user_file:
        os.environ["NTLM_USER_FILE"] = args.user_file

    proxy = Proxy(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept_loop():
        while True:
            conn, _ = listener.accept()

            def run(c=conn):
                try:
                    proxy.serve(c)
                except OSError:
                    pass
                finally:
                    c.close()

            threading.Thread(target=run, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    port_file = os.path.join(args.run_dir, args.name + ".port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    # The test process holds our stdin; when it goes, so do we.
    while sys.stdin.buffer.read(4096):
        pass


if __name__ == "__main__":
    main()
