"""Serves the httpbin application on 127.0.0.1 for the tests (see peerlib)."""

import logging

from httpbin.core import app
from werkzeug.serving import make_server

import peerlib


def main():
    args = peerlib.argument_parser(__doc__).parse_args()
    peerlib.exit_when_stdin_closes()
    logging.basicConfig(level=logging.INFO)
    # Threaded, like httpbin's own entry point, so that slow endpoints (/delay,
    # /drip) do not hold up other requests of the same test.
    server = make_server("127.0.0.1", args.port, app, threaded=True)
    peerlib.announce_port(args.port_file, server.socket.getsockname()[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
