"""A WebSocket echo server on 127.0.0.1 for the tests (see peerlib).

Every text and binary message comes back unchanged, except these text commands:
  close:<code>[:<reason>]  the server closes the connection with that code and reason
  request:path             answers with the request path (and query) of the handshake
  request:headers          answers with the handshake's request headers as a JSON
                           object (names in lower case, repeated headers joined by ", ")
  ping:<payload>           the server pings with that payload and, once the pong
                           arrives, answers "pong:<payload>"
Pings from the client are answered by the library. The server offers the
subprotocols "chat" and "superchat".
"""

import asyncio
import json
import logging
import ssl

import websockets

import peerlib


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
        async for message in websocket:
            if isinstance(message, str):
                if not await command(websocket, message):
                    return
            else:
                await websocket.send(message)
    except websockets.ConnectionClosed:
        pass


async def serve(args):
    context = None
    if args.tls_certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_certificate, args.tls_key)
    async with websockets.serve(echo, "127.0.0.1", args.port, ssl=context,
                                subprotocols=["chat", "superchat"],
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
