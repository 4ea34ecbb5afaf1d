"""A local stand-in of the platform's customer API (version 5) for the tests.

Serves on 127.0.0.1 (port 0 unless --port is given) and prints the port it got
on a line of its own; with --port-file it also writes the port there (the
protocol of tests/support/peers/peerlib.py) and exits when stdin reaches
end-of-file, so the fixture that started it can stop it.

Routes:
  POST   /v5/auth_by_access_token   {"data": {"id": "auth-token-<n>", "type": "auth_token"}}
  POST   /v5/token                  {"data": {"id": "session-token-<n>", "type": "session_token"}}
  POST   /v5/ios_auth_token         {"data": {"id": "child-code-<n>", "type": "ios_auth_token"}}
                                    (401 without an "Authorization: AuthToken <token>" header)
  DELETE /v5/token/<token>          204, no body
  GET    /auth-desktop              302 to varnel://auth?access_token=...&user_email=...
Each answer can be replaced by scripted replies, used in order, one per request:
  POST /_stub/replies  {"route": "POST /v5/token", "status": 500,
                        "body": "..." or a JSON value, "content_type": "...",
                        "headers": {"Name": "value"}, "hold": true or false}
       (route "DELETE /v5/token/*" matches every token; "GET /auth-desktop"
       scripts the sign-in page, e.g. a 302 with a Location header; a held
       reply is recorded at once but sent only after /_stub/release)
  POST /_stub/release  lets every held reply go, and those held later too
       (until the next reset)
  POST /_stub/sign_in  {"access_token": "...", "user_email": "..."}: what the
       sign-in page hands back from now on
  GET  /_stub/requests the requests received so far (control requests aside):
       [{"method", "path", "query", "headers": {lower-case name: value}, "body"}]
  POST /_stub/reset    forgets requests, scripts and counters
Only the standard library is used; run it with /usr/bin/python3.
"""

import argparse
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The peers' shared protocol helpers, also when the stub is run by hand.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
import peerlib  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.requests = []
        self.replies = {}  # route -> list of scripted replies
        self.counters = {}
        self.release = threading.Event()
        self.sign_in = {"access_token": "access-token-1", "user_email": "developer@example.test"}

    def next_number(self, name):
        self.counters[name] = self.counters.get(name, 0) + 1
        return self.counters[name]


STATE = State()


def token_reply(kind, number_name):
    number = STATE.next_number(number_name)
    return 200, {"data": {"id": f"{number_name}-{number}", "type": kind}}, "application/json", {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CustomerApiStub/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("customer-api-stub: " + (format % args) + "\n")

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body=None, content_type="application/json", headers=None):
        if isinstance(body, (dict, list)) or (body is not None and not isinstance(body, (str, bytes))):
            payload = json.dumps(body).encode()
        elif isinstance(body, str):
            payload = body.encode()
        else:
            payload = body or b""
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if payload:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_stub/"):
            self.handle_control(url.path, body)
            return
        route = f"{self.command} {url.path}"
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {name.lower(): value for name, value in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            scripted = None
            for key in (route, self.command + " /v5/token/*" if url.path.startswith("/v5/token/") else None):
                if key and STATE.replies.get(key):
                    scripted = STATE.replies[key].pop(0)
                    break
            if scripted is None:
                answer = self.default_answer(url)
            else:
                answer = (scripted.get("status", 200), scripted.get("body"),
                          scripted.get("content_type", "application/json"),
                          scripted.get("headers", {}))
            release = STATE.release if scripted and scripted.get("hold") else None
        if release is not None:
            # A safety limit, so a test that forgets to release cannot hang.
            release.wait(60)
        self.send(*answer)

    def default_answer(self, url):
        path = url.path
        if self.command == "POST" and path == "/v5/auth_by_access_token":
            return token_reply("auth_token", "auth-token")
        if self.command == "POST" and path == "/v5/token":
            return token_reply("session_token", "session-token")
        if self.command == "POST" and path == "/v5/ios_auth_token":
            if not self.headers.get("Authorization", "").startswith("AuthToken "):
                return 401, {"error": "unauthorized"}, "application/json", {}
            return token_reply("ios_auth_token", "child-code")
        if self.command == "DELETE" and path.startswith("/v5/token/") and len(path) > len("/v5/token/"):
            return 204, None, "application/json", {}
        if self.command == "GET" and path == "/auth-desktop":
            query = urllib.parse.urlencode(STATE.sign_in, quote_via=urllib.parse.quote)
            return 302, None, "text/plain", {"Location": "varnel://auth?" + query}
        return 404, {"error": "not found"}, "application/json", {}

    def handle_control(self, path, body):
        try:
            data = json.loads(body) if body else None
        except ValueError:
            self.send(400, {"error": "invalid JSON"})
            return
        with STATE.lock:
            if path == "/_stub/replies" and self.command == "POST" and isinstance(data, dict):
                STATE.replies.setdefault(data.get("route", ""), []).append(data)
                answer = (204, None)
            elif path == "/_stub/sign_in" and self.command == "POST" and isinstance(data, dict):
                STATE.sign_in = {"access_token": data.get("access_token", ""),
                                 "user_email": data.get("user_email", "")}
                answer = (204, None)
            elif path == "/_stub/requests" and self.command == "GET":
                answer = (200, list(STATE.requests))
            elif path == "/_stub/release" and self.command == "POST":
                STATE.release.set()
                answer = (204, None)
            elif path == "/_stub/reset" and self.command == "POST":
                STATE.release.set()  # nothing stays held across a reset
                STATE.reset()
                answer = (204, None)
            else:
                answer = (404, {"error": "unknown control request"})
        self.send(*answer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="where to write the port once listening")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    print(port, flush=True)
    if args.port_file:
        peerlib.exit_when_stdin_closes()
        peerlib.announce_port(args.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    main()
