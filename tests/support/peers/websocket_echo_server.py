"""A WebSocket echo server on 127.0.0.1 for the tests (see peerlib).

Every text and binary message comes back unchanged, except these text commands:
  close:<code>[:<reason>]  the server closes the connection with that code and reason
  request:path             answers with the request path (and query) of the handshake
  request:headers          answers with the handshake's request headers as a JSON
                           object (names in lower case, repeated headers joined by ", ")
  ping:<payload>           the server pings with that payload and, once the pong
                           arrives, answers "pong:<payload>"
  tag:<name>               from now on the client's pings on this connection are
                           noted under that name; answers "tagged:<name>"
  pings:<name>:<n>         answers, once n pings are noted under the name (at once
                           for 0), {"count": ..., "first": ..., "gaps": [...],
                           "closed": ...}: the seconds from the connection's start to
                           its first ping and between consecutive pings, and whether
                           the tagged connection has ended
  greeted:<name>           answers "greeted:<name>" once a connection to the path
                           "/greet/<name>" has been sent its greeting
A connection to the path "/greet/<name>" is sent the text "greeting" as soon as
the handshake is done, before anything else.
Pings from the client are answered by the library. The server offers the
subprotocols "chat" and "superchat".
"""

import asyncio
import json
import logging
import ssl
import time

import websockets
from websockets.legacy.server import WebSocketServerProtocol

import peerlib


class PingLog:
    """The arrival times of the pings of one tagged connection."""

    def __init__(self):
        self.opened = None
        self.times = []
        self.closed = False
        self.changed = asyncio.Condition()

    async def note(self, closed=False):
        async with self.changed:
            if closed:
                self.closed = True
            else:
                self.times.append(time.monotonic())
            self.changed.notify_all()

    async def report(self, count):
        async with self.changed:
            await self.changed.wait_for(lambda: len(self.times) >= count or self.closed)
            gaps = [b - a for a, b in zip(self.times, self.times[1:])]
            first = self.times[0] - self.opened if self.times and self.opened else None
            return json.dumps({"count": len(self.times), "first": first, "gaps": gaps,
                               "closed": self.closed})


PING_LOGS = {}
GREETINGS = {}


def greeting_sent(name):
    """The event set once the connection greeted under `name` got its greeting."""
    return GREETINGS.setdefault(name, asyncio.Event())


class RecordingProtocol(WebSocketServerProtocol):
    """Notes the client's pings when the connection is tagged."""

    ping_log = None

    def __init__(self, *args, **kwargs):
        # Made when the connection is accepted, before the handshake: no ping
        # of the client can come earlier.
        self.started = time.monotonic()
        super().__init__(*args, **kwargs)

    async def pong(self, data=b""):
        # The library answers every ping of the client through pong().
        if self.ping_log is not None:
            await self.ping_log.note()
        await super().pong(data)


async def command(websocket, message):
    """Runs a text command; returns False when the connection is finished."""
    if message.startswith("close:"):
        parts = message.split(":", 2)
        reason = parts[2] if len(parts) > 2 else ""
        await websocket.close(int(parts[1]), reason)
        return False
    if message == "request:path":
        await websocket.send(websocket.path)
    elif message == "request:headers":
        headers = {}
        for name, value in websocket.request_headers.raw_items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        await websocket.send(json.dumps(headers))
    elif message.startswith("tag:"):
        name = message[len("tag:"):]
        websocket.ping_log = PING_LOGS.setdefault(name, PingLog())
        websocket.ping_log.opened = websocket.started
        await websocket.send("tagged:" + name)
    elif message.startswith("pings:"):
        name, count = message[len("pings:"):].rsplit(":", 1)
        log = PING_LOGS.setdefault(name, PingLog())
        await websocket.send(await log.report(int(count)))
    elif message.startswith("greeted:"):
        name = message[len("greeted:"):]
        await greeting_sent(name).wait()
        await websocket.send("greeted:" + name)
    elif message.startswith("ping:"):
        payload = message[len("ping:"):]
        pong = await websocket.ping(payload.encode())
        await pong
        await websocket.send("pong:" + payload)
    else:
        await websocket.send(message)
    return True


async def echo(websocket):
    try:
        if websocket.path.startswith("/greet/"):
            await websocket.send("greeting")
            greeting_sent(websocket.path[len("/greet/"):]).set()
        async for message in websocket:
            if isinstance(message, str):
                if not await command(websocket, message):
                    return
            else:
                await websocket.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        if websocket.ping_log is not None:
            await websocket.ping_log.note(closed=True)


async def serve(args):
    context = None
    if args.tls_certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_certificate, args.tls_key)
    async with websockets.serve(echo, "127.0.0.1", args.port, ssl=context,
                                subprotocols=["chat", "superchat"],
                                create_protocol=RecordingProtocol,
                                max_size=64 * 1024 * 1024,
                                # No keepalive pings of our own: tests ask for pings.
                                ping_interval=None) as server:
        peerlib.announce_port(args.port_file, server.sockets[0].getsockname()[1])
        await asyncio.Future()


def main():
    parser = peerlib.argument_parser(__doc__)
    parser.add_argument("--tls-certificate", help="PEM certificate: serve wss")
    parser.add_argument("--tls-key", help="PEM private key of --tls-certificate")
    args = parser.parse_args()
    peerlib.exit_when_stdin_closes()
    logging.basicConfig(level=logging.INFO)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
