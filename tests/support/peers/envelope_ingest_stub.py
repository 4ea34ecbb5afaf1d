"""A stand-in for the reporting ingestion service that reads every envelope.

Accepts POSTs on 127.0.0.1 under /api/<project>/envelope/ (gzip or plain
bodies) and parses each body as an envelope: a header line of JSON, then per
item a JSON item header line and exactly "length" payload bytes, items
separated by one newline and nothing after the last payload. The n-th request
(n = 1, 2, ...) is recorded in <dir>/received/<n>.json (written under another
name and renamed) as

  {"path": ..., "header": {...}, "items": [{"header": {...},
   "payload": <JSON value when the payload is JSON, else null>,
   "payload_b64": <the raw bytes>}, ...]}

or, when the body is not a valid envelope, {"path": ..., "error": "<why>"};
such a request is answered 400, every other one 200 "{}".
"""

import base64
import gzip
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerlib

DIRECTORY = None
LOCK = threading.Lock()
COUNTER = [0]


class EnvelopeError(Exception):
    pass


def parse_json_line(data, start, what):
    end = data.find(b"\n", start)
    line = data[start:] if end < 0 else data[start:end]
    try:
        value = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise EnvelopeError(f"{what} is not JSON: {error}") from None
    if not isinstance(value, dict):
        raise EnvelopeError(f"{what} is not an object")
    return value, (len(data) if end < 0 else end + 1), end >= 0


def parse_envelope(data):
    header, offset, more = parse_json_line(data, 0, "envelope header")
    if not more:
        raise EnvelopeError("no item follows the header")
    items = []
    while offset < len(data):
        item_header, offset, more = parse_json_line(data, offset, "item header")
        length = item_header.get("length")
        if not isinstance(length, int) or length < 0:
            raise EnvelopeError("item header without a length")
        if "type" not in item_header:
            raise EnvelopeError("item header without a type")
        if not more or offset + length > len(data):
            raise EnvelopeError("payload shorter than its length")
        payload = data[offset:offset + length]
        offset += length
        if offset < len(data):
            if data[offset:offset + 1] != b"\n":
                raise EnvelopeError("payload longer than its length")
            offset += 1
            if offset == len(data):
                raise EnvelopeError("newline after the last payload")
        try:
            parsed = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            parsed = None
        items.append({"header": item_header, "payload": parsed,
                      "payload_b64": base64.b64encode(payload).decode("ascii")})
    if not items:
        raise EnvelopeError("no items")
    return header, items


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
        with LOCK:
            COUNTER[0] += 1
            number = COUNTER[0]
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        record = {"path": self.path}
        try:
            if self.headers.get("Content-Encoding") == "gzip":
                try:
                    body = gzip.decompress(body)
                except (OSError, EOFError):
                    raise EnvelopeError("body is not gzip") from None
            if not self.path.endswith("/envelope/"):
                raise EnvelopeError("not an envelope path")
            record["header"], record["items"] = parse_envelope(body)
            status = 200
        except EnvelopeError as error:
            record["error"] = str(error)
            status = 400
        write_json(os.path.join(DIRECTORY, "received", f"{number}.json"), record)
        payload = b"{}"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(payload)


def main():
    global DIRECTORY
    parser = peerlib.argument_parser(__doc__)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    DIRECTORY = args.dir
    os.makedirs(os.path.join(args.dir, "received"), exist_ok=True)
    peerlib.exit_when_stdin_closes()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    peerlib.announce_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
