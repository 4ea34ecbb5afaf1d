"""What every test peer script shares with the fixtures that start it.

A peer binds 127.0.0.1 (port 0 unless told otherwise), writes the port it got to
the file named by --port-file once it accepts connections, and exits when its
stdin reaches end-of-file: the fixture holds the only write end, so that happens
when the fixture stops it and also when the test process dies.
"""

import argparse
import os
import threading


def argument_parser(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port-file", required=True,
                        help="where to write the listening port once ready")
    parser.add_argument("--port", type=int, default=0,
                        help="port to bind on 127.0.0.1 (0: any free port)")
    return parser


def announce_port(path, port):
    # Written under another name and renamed, so the fixture never reads half a number.
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.rename(temporary, path)


def exit_when_stdin_closes():
    def watch():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch, name="lifeline", daemon=True).start()
