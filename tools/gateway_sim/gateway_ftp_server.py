#!/usr/bin/python3
"""The simulated ROVAN gateway's FTP server (pyftpdlib), started by rovan-gateway-sim.

Serves the folder --root on 127.0.0.1 to one user, whose password is the first line of
standard input: everything can be read, and only in the folder "config" can files be
written, renamed and deleted (the configuration program uploads to a temporary name and
renames it over the settings file). Prints "PORT <n>" once it listens and
"STORED <path relative to the root>" after every complete upload and after every rename
(naming the new name), then serves until its
standard input ends (which also happens when the simulator dies).
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import ThreadedFTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    config_logging(level=logging.WARNING)
    password = sys.stdin.readline().rstrip("\n")

    root = os.path.realpath(args.root)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, root, perm="elr")
    authorizer.override_perm(args.user, os.path.join(root, "config"), perm="elrwfd")
    lock = threading.Lock()

    class Handler(FTPHandler):
        def on_file_received(self, file):
            with lock:
                print("STORED %s" % os.path.relpath(file, root), flush=True)

        def ftp_RNTO(self, path):
            renamed = FTPHandler.ftp_RNTO(self, path)
            if renamed:
                with lock:
                    print("STORED %s" % os.path.relpath(renamed[1], root), flush=True)
            return renamed

    Handler.authorizer = authorizer
    # A refused login answers at once instead of after the default 3 s.
    Handler.auth_failed_timeout = 0
    # Active-mode data connections only to the client's own address.
    Handler.permit_foreign_addresses = False

    server = ThreadedFTPServer(("127.0.0.1", args.port), Handler)
    with lock:
        print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        server.close_all()

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever(timeout=0.2, blocking=True, handle_exit=False)
    except (Exception, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
