"""A stand-in of the account API on 127.0.0.1 for the tests (see peerlib).

Endpoints, all answering JSON:
  POST /v1/token       grant "authorization_code" (needs "code") or
                       "refresh_token" (needs "refresh_token"): a new session
                       {"data": {"access_token", "access_token_ttl",
                       "refresh_token", "refresh_token_ttl"}}; tokens are
                       "access-<n>" and "refresh-<n>"; otherwise 400
  POST /v1/auth_code   with "Authorization: Bearer <token>":
                       {"data": {"code": "child-<n>"}}; without it 401
  POST /v1/logout      {} with 200
  GET  /oauth-authorize 302 to the query's "redirect_url" + "?code=<code>"
                       (the next code set by a test, else "code-<n>")
Scripted replies take precedence, each used once, in order per path.

Control (not recorded):
  POST /_control/script    {"path", "status", "body" (text), "delay" (s),
                           "hold" (true: the reply waits for /_control/release)}
  POST /_control/release   lets every held reply go
  POST /_control/settings  {"access_token_ttl", "refresh_token_ttl", "next_code"}
  GET  /_control/requests  the recorded requests: [{"method", "path", "query",
                           "headers" (lower-case names), "body" (text)}]
  POST /_control/reset     forgets scripts, settings and recorded requests
"""

import json
import logging
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerlib


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.scripts = {}
        self.requests = []
        self.counter = 0
        self.access_ttl = 3600.0
        self.refresh_ttl = 86400.0
        self.next_code = None
        self.release = threading.Event()

    def next_number(self):
        self.counter += 1
        return self.counter


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        logging.info("%s %s", self.command, self.path.split("?")[0])

    def reply(self, status, body, headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/_control/"):
            self.control(url.path, body)
            return
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            queue = STATE.scripts.get(url.path)
            scripted = queue.pop(0) if queue else None
        if scripted is not None:
            if scripted.get("hold"):
                # A safety limit, so a test that forgets to release cannot hang.
                STATE.release.wait(60)
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            self.reply(int(scripted["status"]), scripted.get("body", ""))
            return
        self.default(url, body)

    def default(self, url, body):
        if self.command == "GET" and url.path == "/oauth-authorize":
            query = urllib.parse.parse_qs(url.query)
            target = query.get("redirect_url", [None])[0]
            if not target:
                self.reply(400, '{"error": "no redirect_url"}')
                return
            with STATE.lock:
                code = STATE.next_code or "code-%d" % STATE.next_number()
                STATE.next_code = None
            location = target + "?code=" + urllib.parse.quote(code, safe="")
            self.reply(302, "", {"Location": location})
            return
        if self.command != "POST":
            self.reply(404, '{"error": "not found"}')
            return
        try:
            fields = json.loads(body or b"{}")
        except ValueError:
            self.reply(400, '{"error": "not json"}')
            return
        if url.path == "/v1/token":
            grant = fields.get("grant_type")
            if (grant == "authorization_code" and fields.get("code")) or (
                    grant == "refresh_token" and fields.get("refresh_token")):
                with STATE.lock:
                    n = STATE.next_number()
                    session = {
                        "access_token": "access-%d" % n,
                        "access_token_ttl": STATE.access_ttl,
                        "refresh_token": "refresh-%d" % n,
                        "refresh_token_ttl": STATE.refresh_ttl,
                    }
                self.reply(200, json.dumps({"data": session}))
            else:
                self.reply(400, '{"error": "invalid grant"}')
        elif url.path == "/v1/auth_code":
            if not (self.headers.get("Authorization") or "").startswith("Bearer "):
                self.reply(401, '{"error": "unauthorized"}')
                return
            with STATE.lock:
                n = STATE.next_number()
            self.reply(200, json.dumps({"data": {"code": "child-%d" % n}}))
        elif url.path == "/v1/logout":
            self.reply(200, "{}")
        else:
            self.reply(404, '{"error": "not found"}')

    def control(self, path, body):
        fields = json.loads(body or b"{}")
        with STATE.lock:
            if path == "/_control/script":
                STATE.scripts.setdefault(fields["path"], []).append(fields)
                answer = "{}"
            elif path == "/_control/settings":
                if "access_token_ttl" in fields:
                    STATE.access_ttl = float(fields["access_token_ttl"])
                if "refresh_token_ttl" in fields:
                    STATE.refresh_ttl = float(fields["refresh_token_ttl"])
                if "next_code" in fields:
                    STATE.next_code = fields["next_code"]
                answer = "{}"
            elif path == "/_control/requests":
                answer = json.dumps(STATE.requests)
            elif path == "/_control/release":
                STATE.release.set()
                answer = "{}"
            elif path == "/_control/reset":
                STATE.release.set()  # nothing stays held across tests
                STATE.reset()
                answer = "{}"
            else:
                self.reply(404, '{"error": "no such control"}')
                return
        self.reply(200, answer)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    args = peerlib.argument_parser(__doc__).parse_args()
    peerlib.exit_when_stdin_closes()
    logging.basicConfig(level=logging.INFO)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    peerlib.announce_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
