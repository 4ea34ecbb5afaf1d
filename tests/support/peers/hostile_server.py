"""An HTTP server that sends replies no well-behaved server would.

GET paths (query values in bytes unless said otherwise):
  /zeros?mb=N&coding=gzip|deflate|br|identity|identity-as-gzip  N MiB of
      zeros, compressed with the coding (Content-Encoding says it; the last
      one sends them uncompressed but says gzip), with a Content-Length
  /body?mb=N&length=0|1  N MiB of a repeating pattern, with or without a
      Content-Length (without: the connection's end ends the body)
  /stall?announce=N&send=M  a Content-Length of N, M bytes of the pattern,
      then nothing more until the client hangs up
  /long-header?kb=N  a reply with one header line of N KiB
  /long-location?kb=N  a 302 whose Location is N KiB long
  /redirect-body?mb=N  a 302 to /body?mb=1 that carries N MiB of body itself
  /http09  a body with no status line or headers at all
  /garbage-status  a status line that is not HTTP
  /bad-status-code  an HTTP/1.1 status line whose code is not a number
  /many-interim?n=N  N interim "100 Continue" responses before the reply:
      a head far larger than any client keeps
  /binary  binary noise instead of a reply
Every reply closes the connection.
"""

import socketserver
import zlib

import brotli
import peerlib

MIB = 1 << 20
_compressed = {}


def compressed_zeros(megabytes, coding):
    key = (megabytes, coding)
    if key not in _compressed:
        zeros = bytes(megabytes * MIB)
        if coding == "gzip":
            c = zlib.compressobj(9, zlib.DEFLATED, 31)
            _compressed[key] = c.compress(zeros) + c.flush()
        elif coding == "deflate":
            _compressed[key] = zlib.compress(zeros, 9)
        elif coding == "br":
            _compressed[key] = brotli.compress(zeros, quality=5)
        else:
            _compressed[key] = zeros
    return _compressed[key]


def pattern_block():
    return bytes(range(256)) * 256  # 64 KiB


class Handler(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def head(self, status, fields):
        lines = [f"HTTP/1.1 {status}"] + [f"{n}: {v}" for n, v in fields] + ["Connection: close"]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def handle(self):
        request = self.rfile.readline(65537).decode("latin-1").split(" ")
        while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
            pass
        if len(request) < 2:
            return
        path, _, query = request[1].partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        try:
            getattr(self, "reply_" + path.strip("/").replace("-", "_"))(params)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def reply_zeros(self, params):
        coding = params.get("coding", "gzip")
        body = compressed_zeros(int(params.get("mb", "1")), coding)
        fields = [("Content-Type", "application/octet-stream"), ("Content-Length", len(body))]
        if coding == "identity-as-gzip":
            fields.append(("Content-Encoding", "gzip"))
        elif coding != "identity":
            fields.append(("Content-Encoding", coding))
        self.head("200 OK", fields)
        self.send(body)

    def reply_body(self, params):
        total = int(params.get("mb", "1")) * MIB
        fields = [("Content-Type", "application/octet-stream")]
        if params.get("length", "1") == "1":
            fields.append(("Content-Length", total))
        self.head("200 OK", fields)
        self.send_pattern(total)

    def reply_stall(self, params):
        self.head("200 OK", [("Content-Type", "application/octet-stream"),
                             ("Content-Length", int(params.get("announce", "1")))])
        self.send_pattern(int(params.get("send", "0")))
        while self.rfile.read(4096):
            pass

    def send_pattern(self, total):
        """Sends total bytes of the repeating test pattern."""
        block = pattern_block()
        sent = 0
        while sent < total:
            piece = block[: min(len(block), total - sent)]
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()

    def reply_long_header(self, params):
        value = "v" * (int(params.get("kb", "1024")) * 1024)
        self.head("200 OK", [("X-Long", value), ("Content-Length", 2)])
        self.send(b"ok")

    def reply_redirect_body(self, params):
        total = int(params.get("mb", "1")) * MIB
        self.head("302 Found", [("Location", "/body?mb=1"), ("Content-Length", total)])
        self.send_pattern(total)

    def reply_long_location(self, params):
        target = "/" + "a" * (int(params.get("kb", "200")) * 1024)
        self.head("302 Found", [("Location", target), ("Content-Length", 0)])

    def reply_http09(self, params):
        self.send(b"<html>a reply from before status lines</html>\n")

    def reply_garbage_status(self, params):
        self.send(b"NOTHTTP 200 Fine\r\nContent-Length: 2\r\n\r\nok")

    def reply_bad_status_code(self, params):
        self.send(b"HTTP/1.1 abc Nonsense\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def reply_many_interim(self, params):
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        count = int(params.get("n", "20000"))
        # In batches: the client gives up long before the end.
        batch = interim * 1000
        for _ in range(count // 1000):
            self.wfile.write(batch)
        self.wfile.write(interim * (count % 1000))
        self.head("200 OK", [("Content-Length", 2)])
        self.send(b"ok")

    def reply_binary(self, params):
        self.send(bytes((i * 7919 + 13) % 256 for i in range(4096)))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Tests open dozens of connections at once: a short backlog would drop
    # their handshakes and make them wait out the client's retransmissions.
    request_queue_size = 128


def main():
    parser = peerlib.argument_parser(__doc__)
    args = parser.parse_args()
    peerlib.exit_when_stdin_closes()
    server = Server(("127.0.0.1", args.port), Handler)
    peerlib.announce_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
