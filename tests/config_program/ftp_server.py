#!/usr/bin/python3
"""An FTP server on 127.0.0.1 standing in for the ROVAN gateway in tests.

Prints "PORT <n>" once it listens, then serves until stdin closes or --max-seconds pass.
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
    parser.add_argument("--password", required=True)
    parser.add_argument("--read-only", action="store_true", help="refuse every store")
    parser.add_argument("--mangle-stored", action="store_true",
                        help="append a line to every stored file, as a broken gateway would")
    parser.add_argument("--drop-stored", action="store_true",
                        help="delete every stored file, so that the re-read fails")
    parser.add_argument("--stall-retr", action="store_true",
                        help="never answer a download request")
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()
    config_logging(level=logging.WARNING)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root,
                        perm="elr" if args.read_only else "elradfmw")

    class Handler(FTPHandler):
        def ftp_RETR(self, file):
            if args.stall_retr:
                return  # the client waits for an answer that never comes
            return FTPHandler.ftp_RETR(self, file)

        def on_file_received(self, file):
            if args.mangle_stored:
                with open(file, "ab") as f:
                    f.write(b"MANGLED=1\n")
            if args.drop_stored:
                os.remove(file)

    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False

    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        server.close_all()

    threading.Thread(target=watch_stdin, daemon=True).start()
    timer = threading.Timer(args.max_seconds, server.close_all)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(timeout=0.2, blocking=True, handle_exit=False)
    except Exception:
        pass


if __name__ == "__main__":
    main()
