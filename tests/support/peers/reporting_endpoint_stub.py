"""A stand-in for the reporting SDK's ingestion endpoint, for tests.

Accepts envelope POSTs on 127.0.0.1 under /api/<project>/envelope/. For the
n-th request (n = 1, 2, ...) it answers as the file <dir>/responses/<n>.json
says, or 200 "{}" when there is none:

  {"status": 429, "headers": {"Retry-After": "120"}}   an answer
  {"stall": true}    no answer until <dir>/release exists (at most 60 s), then 200
  {"close": true}    the connection is closed without any answer
  {"stall": true, "close": true}
                     held like "stall", then closed without any answer

Every request is recorded in <dir>/received/<n>.json (written under another
name and renamed) as {"method", "path", "headers" (names as sent),
"auth_ok", "auth_fields", "gzip_ok", "body_b64" (the gunzipped body),
"in_flight" (requests being handled at once, this one included)}.
A request whose "X-Rurere-Auth" header is not "Rurere " followed by
rurere_version=7, a rurere_client of the SDK and the expected rurere_key gets
401.
"""

import base64
import gzip
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerlib


class State:
    def __init__(self, directory, key):
        self.directory = directory
        self.key = key
        self.lock = threading.Lock()
        self.counter = 0
        self.in_flight = 0


STATE = None


def parse_auth(value):
    if value is None or not value.startswith("Rurere "):
        return None
    fields = {}
    for part in value[len("Rurere "):].split(","):
        name, sep, content = part.partition("=")
        if not sep:
            return None
        fields[name] = content
    return fields


def write_json(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.rename(temporary, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        with STATE.lock:
            STATE.counter += 1
            number = STATE.counter
            STATE.in_flight += 1
            in_flight = STATE.in_flight
        try:
            self.handle_envelope(number, in_flight)
        finally:
            with STATE.lock:
                STATE.in_flight -= 1

    def handle_envelope(self, number, in_flight):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        gzip_ok = True
        body = raw
        if self.headers.get("Content-Encoding") == "gzip" and raw:
            try:
                body = gzip.decompress(raw)
            except (OSError, EOFError):
                gzip_ok, body = False, b""
        fields = parse_auth(self.headers.get("X-Rurere-Auth"))
        auth_ok = (fields is not None and fields.get("rurere_version") == "7"
                   and fields.get("rurere_client", "").startswith("rurere.cocoa/")
                   and fields.get("rurere_key") == STATE.key)
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {name: value for name, value in self.headers.items()},
            "auth_ok": auth_ok,
            "auth_fields": list(fields.keys()) if fields else [],
            "gzip_ok": gzip_ok,
            "body_b64": base64.b64encode(body).decode("ascii"),
            "in_flight": in_flight,
        }
        write_json(os.path.join(STATE.directory, "received", f"{number}.json"), record)

        script = {}
        script_path = os.path.join(STATE.directory, "responses", f"{number}.json")
        if os.path.exists(script_path):
            with open(script_path, encoding="utf-8") as f:
                script = json.load(f)
        if script.get("stall"):
            release = os.path.join(STATE.directory, "release")
            deadline = time.monotonic() + 60
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.01)
        if script.get("close"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        status = 401 if not auth_ok else script.get("status", 200)
        payload = b"{}"
        self.send_response(status)
        for name, value in script.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        # Every request on a connection of its own: a client never retries
        # a request on a reused connection that the "close" script ends.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(payload)


def main():
    global STATE
    parser = peerlib.argument_parser(__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.dir, "received"), exist_ok=True)
    os.makedirs(os.path.join(args.dir, "responses"), exist_ok=True)
    STATE = State(args.dir, args.key)
    peerlib.exit_when_stdin_closes()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    peerlib.announce_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
