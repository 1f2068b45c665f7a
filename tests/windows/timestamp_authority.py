#!/usr/bin/env python3
"""A loopback RFC 3161 time-stamp authority for signing_test.sh: answers each POSTed
time-stamp query with `openssl ts -reply` under a TSA certificate made for the test.
  timestamp_authority.py CONFIG PORT_FILE LOG_FILE
CONFIG is an `openssl ts` configuration with a [tsa_config1] section. Listens on 127.0.0.1 on a
port of its own, written to PORT_FILE; appends one line per answered query to LOG_FILE. Serves
at most 20 queries of at most 64 KiB each, and stops after 120 seconds in any case."""
import http.server
import os
import subprocess
import sys
import tempfile
import time

config, port_file, log_file = sys.argv[1:4]
MAX_QUERY = 64 * 1024
MAX_QUERIES = 20


answered = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global answered
        length = int(self.headers.get("Content-Length", "0"))
        if length <= 0 or length > MAX_QUERY:
            self.send_error(413)
            return
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", query_file,
                 "-out", reply_file], capture_output=True, timeout=30)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                self.send_error(500)
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        answered += 1
        with open(log_file, "a") as log:
            log.write("answered a query of %d bytes from %s\n" % (length, self.client_address[0]))

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 1
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
deadline = time.monotonic() + 120
while answered < MAX_QUERIES and time.monotonic() < deadline:
    server.handle_request()
