"""An HTTP proxy on 127.0.0.1 for the tests (see peerlib).

Every request must carry Proxy-Authorization for the user and password given
on the command line, Basic or (with --scheme digest) Digest with qop "auth";
without it (or with a wrong one) the answer is 407 with a challenge of that
scheme in the given realm. Accepted requests are
forwarded to loopback servers only: absolute-form requests (plain HTTP) are
rewritten to origin form without the proxy's own fields, and CONNECT opens a
tunnel. Every request line and the value of its Proxy-Authorization field (or
"-") is appended to the file named by --log, one line per request, so that
tests can see what reached the proxy.
"""

import base64
import hashlib
import re
import secrets
import select
import socket
import socketserver
import threading

import peerlib

LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}
HOP_BY_HOP = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}


class Settings:
    scheme = "basic"
    user = ""
    password = ""
    expected = ""
    realm = ""
    nonce = secrets.token_hex(16)
    log_path = ""
    log_lock = threading.Lock()


def log_request(line, authorization):
    with Settings.log_lock, open(Settings.log_path, "a", encoding="utf-8") as f:
        f.write(f"{line}\t{authorization or '-'}\n")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_accepted(method, authorization):
    if not authorization or not authorization.lower().startswith("digest "):
        return False
    params = dict((k.lower(), v1 or v2) for k, v1, v2 in
                  re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', authorization[7:]))
    if params.get("username") != Settings.user or params.get("realm") != Settings.realm:
        return False
    if params.get("nonce") != Settings.nonce or params.get("qop") != "auth":
        return False
    ha1 = md5(f"{Settings.user}:{Settings.realm}:{Settings.password}")
    ha2 = md5(f"{method}:{params.get('uri', '')}")
    expected = md5(f"{ha1}:{Settings.nonce}:{params.get('nc', '')}:"
                   f"{params.get('cnonce', '')}:auth:{ha2}")
    return secrets.compare_digest(expected, params.get("response", ""))


def accepted(method, authorization):
    if Settings.scheme == "digest":
        return digest_accepted(method, authorization)
    return authorization == Settings.expected


def challenge():
    if Settings.scheme == "digest":
        return (f'Proxy-Authenticate: Digest realm="{Settings.realm}", qop="auth", '
                f'nonce="{Settings.nonce}", algorithm=MD5\r\n')
    return f'Proxy-Authenticate: Basic realm="{Settings.realm}"\r\n'


def read_head(stream):
    """The request line and the header fields, or None at end of input."""
    line = stream.readline(65537)
    if not line:
        return None
    fields = []
    while True:
        field = stream.readline(65537)
        if field in (b"\r\n", b"\n", b""):
            break
        name, _, value = field.decode("latin-1").partition(":")
        fields.append((name.strip(), value.strip()))
    return line.decode("latin-1").rstrip("\r\n"), fields


def field(fields, name):
    for n, v in fields:
        if n.lower() == name:
            return v
    return None


def split_host_port(authority, default_port):
    host, sep, port = authority.rpartition(":")
    if not sep or not port.isdigit():
        return authority, default_port
    return host, int(port)


def read_exact(stream, length):
    data = b""
    while len(data) < length:
        chunk = stream.read(length - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Handler(socketserver.StreamRequestHandler):
    # Unbuffered, so that nothing the client sends after a head is held here
    # when the connection becomes a tunnel.
    rbufsize = 0

    def reply(self, status, reason, extra=b"", body=b""):
        self.wfile.write(
            f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n".encode("latin-1") + extra + b"\r\n" + body)
        self.wfile.flush()

    def handle(self):
        head = read_head(self.rfile)
        if head is None:
            return
        line, fields = head
        authorization = field(fields, "proxy-authorization")
        log_request(line, authorization)
        parts = line.split(" ")
        if len(parts) != 3:
            return self.reply(400, "Bad Request")
        method, target, _ = parts
        if not accepted(method, authorization):
            return self.reply(407, "Proxy Authentication Required",
                              challenge().encode("latin-1"), b"proxy authentication required")
        if method == "CONNECT":
            return self.tunnel(target)
        return self.forward(method, target, fields)

    def tunnel(self, authority):
        host, port = split_host_port(authority, 443)
        if host not in LOOPBACK:
            return self.reply(403, "Forbidden")
        try:
            upstream = socket.create_connection((host.strip("[]"), port))
        except OSError:
            return self.reply(502, "Bad Gateway")
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        self.pipe(self.connection, upstream)

    def forward(self, method, target, fields):
        if not target.startswith("http://"):
            return self.reply(400, "Bad Request")
        rest = target[len("http://"):]
        authority, slash, path = rest.partition("/")
        host, port = split_host_port(authority, 80)
        if host not in LOOPBACK:
            return self.reply(403, "Forbidden")
        if field(fields, "transfer-encoding") is not None:
            return self.reply(411, "Length Required")
        length = int(field(fields, "content-length") or "0")
        body = read_exact(self.rfile, length)
        try:
            upstream = socket.create_connection((host.strip("[]"), port))
        except OSError:
            return self.reply(502, "Bad Gateway")
        head = f"{method} {slash}{path or ''} HTTP/1.1\r\n"
        if not head.split(" ")[1]:
            head = f"{method} / HTTP/1.1\r\n"
        for name, value in fields:
            if name.lower() not in HOP_BY_HOP:
                head += f"{name}: {value}\r\n"
        head += "Connection: close\r\n\r\n"
        upstream.sendall(head.encode("latin-1") + body)
        self.pipe(self.connection, upstream)

    @staticmethod
    def pipe(client, upstream):
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = peerlib.argument_parser(__doc__)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--realm", default="Test Proxy")
    parser.add_argument("--scheme", choices=["basic", "digest"], default="basic")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    peerlib.exit_when_stdin_closes()
    token = base64.b64encode(f"{args.user}:{args.password}".encode()).decode("ascii")
    Settings.expected = f"Basic {token}"
    Settings.scheme = args.scheme
    Settings.user = args.user
    Settings.password = args.password
    Settings.realm = args.realm
    Settings.log_path = args.log
    open(args.log, "w", encoding="utf-8").close()
    server = Server(("127.0.0.1", args.port), Handler)
    peerlib.announce_port(args.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
