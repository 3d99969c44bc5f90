"""A loopback HTTP proxy in front of the S3 test server that fails chosen
requests, for the tests of how the S3 mode meets a misbehaving store.

Run as a script: ``s3_fault_proxy.py UPSTREAM_PORT READY_FILE``. It listens on
a free port of 127.0.0.1, writes that port to READY_FILE and serves until
killed. Requests are forwarded unchanged (the Host header too, so the
signature still matches) unless a rule says otherwise. Control requests,
which are never forwarded:

    PUT /__rules__   body: a JSON list of rules, replacing the present ones
    GET /__counts__  the number of requests seen per object key (JSON)

A rule: {"key": substring of the request path, "times": n (-1: always),
"fault": one of
    "status"    answer with "status" (default 503) and an S3 error "code"
    "reset"     close the connection without an answer (a TCP reset)
    "truncate"  forward, send the full headers and only "keep" bytes of the
                body, then close (the transfer ends early)
    "short"     forward, then send only "keep" bytes of the body with a
                Content-Length that matches them (a well-formed short answer)
}. The first rule whose key matches and whose "times" is not used up applies.
"""
import http.client
import http.server
import json
import os
import socket
import struct
import sys
import threading

RULES = []
COUNTS = {}
LOCK = threading.Lock()
UPSTREAM = None
HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "content-length"}


def take_rule(path):
    with LOCK:
        key = path.split("?", 1)[0]
        COUNTS[key] = COUNTS.get(key, 0) + 1
        for rule in RULES:
            if rule["key"] in key and rule.get("times", -1) != 0:
                if rule.get("times", -1) > 0:
                    rule["times"] -= 1
                return dict(rule)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/__rules__":
            return self.reply(405, b"")
        with LOCK:
            RULES[:] = json.loads(body)
            COUNTS.clear()
        self.reply(200, b"{}")

    def do_GET(self):
        if self.path == "/__counts__":
            with LOCK:
                return self.reply(200, json.dumps(COUNTS).encode())
        rule = take_rule(self.path)
        fault = rule["fault"] if rule else None
        if fault == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if fault == "status":
            code = rule.get("code", "SlowDown")
            body = (f"<?xml version='1.0' encoding='UTF-8'?><Error><Code>{code}</Code>"
                    f"<Message>injected</Message></Error>").encode()
            return self.reply(rule.get("status", 503), body, [("Content-Type", "application/xml")])
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=30)
        try:
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            conn.request("GET", self.path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
        finally:
            conn.close()
        passed = [(k, v) for k, v in resp.getheaders() if k.lower() not in HOP_HEADERS]
        if fault == "truncate":
            self.send_response(resp.status)
            for k, v in passed:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: rule.get("keep", 0)])
            self.wfile.flush()
            self.close_connection = True
            return
        if fault == "short":
            body = body[: rule.get("keep", 0)]
        self.reply(resp.status, body, passed)


def main():
    global UPSTREAM
    UPSTREAM = int(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
