#!/usr/bin/python3
"""An FTP server on 127.0.0.1 standing in for the ROVAN gateway in tests.

Prints "PORT <n>" once it listens, then serves until stdin closes or --max-seconds pass.
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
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
    parser.add_argument("--die-in-stor", type=int, default=0, metavar="N",
                        help="during the N-th upload, write half of the first data received"
                             " and end the process at once, as a gateway losing power would")
    parser.add_argument("--stall-stor", action="store_true",
                        help="stop reading and answering once an upload's data arrives")
    parser.add_argument("--truncate-stored", action="store_true",
                        help="keep only the first half of every stored file, yet answer 226")
    parser.add_argument("--refuse-rename", action="store_true",
                        help="answer every rename with 550")
    parser.add_argument("--no-size", action="store_true",
                        help="know no SIZE command (nor announce it), as a small gateway would")
    parser.add_argument("--drop-renamed", action="store_true",
                        help="delete a file once it has been renamed, so that the re-read"
                             " after a save fails")
    parser.add_argument("--alter-renamed", action="store_true",
                        help="after a rename, rewrite MB_SLAVE_ID in the renamed file and"
                             " append a line, as a gateway with its own ideas would")
    parser.add_argument("--password-file", metavar="FILE",
                        help="the password is what FILE holds at each login, so that a test"
                             " can change it while the server runs")
    parser.add_argument("--record", metavar="FILE",
                        help="append \"<port> open\", \"<port> <COMMAND>\" and \"<port> close\""
                             " for every session to FILE; servers sharing a FILE record the"
                             " order of their sessions")
    parser.add_argument("--delay-first-stor", type=float, default=0, metavar="SECONDS",
                        help="hold the first STOR of all sessions this long (a race of writers)")
    parser.add_argument("--command-delay", type=float, default=0, metavar="SECONDS",
                        help="wait before handling each command, so that sessions last")
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()
    config_logging(level=logging.WARNING)

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            if args.password_file:
                with open(args.password_file) as f:
                    if password != f.read().strip():
                        raise AuthenticationFailed("Authentication failed.")
            return DummyAuthorizer.validate_authentication(self, username, password, handler)

    authorizer = Authorizer()
    authorizer.add_user(args.user, args.password, args.root,
                        perm="elr" if args.read_only else "elradfmw")

    stop = threading.Event()
    uploads = [0]
    uploads_lock = threading.Lock()

    class DataHandler(DTPHandler):
        def enable_receiving(self, type, cmd):
            with uploads_lock:
                uploads[0] += 1
                self.upload_number = uploads[0]
            return DTPHandler.enable_receiving(self, type, cmd)

        def handle_read(self):
            if args.stall_stor:
                # Each control connection has its own thread: this one stops answering.
                stop.wait(args.max_seconds)
                return
            if args.die_in_stor and getattr(self, "upload_number", 0) == args.die_in_stor:
                chunk = self.recv(self.ac_in_buffer_size)
                self.file_obj.write(chunk[:len(chunk) // 2])
                self.file_obj.flush()
                os.fsync(self.file_obj.fileno())
                os._exit(9)
            return DTPHandler.handle_read(self)

        handle_read_event = handle_read

    def record(handler, event):
        if not args.record:
            return
        line = "%d %s\n" % (handler.server.socket.getsockname()[1], event)
        # One write per line on a file opened for appending: lines of several servers
        # never mix.
        fd = os.open(args.record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    # The STORs seen so far, over every session (each runs on a thread of its own).
    stors = [0]
    stors_lock = threading.Lock()

    class Handler(FTPHandler):
        dtp_handler = DataHandler

        def on_connect(self):
            self.recorded_close = False
            record(self, "open")

        def on_disconnect(self):
            if not getattr(self, "recorded_close", True):
                self.recorded_close = True
                record(self, "close")

        def pre_process_command(self, line, cmd, arg):
            record(self, cmd)
            # The client waits for the answer to QUIT before it goes on: the session
            # counts as closed from here.
            if cmd == "QUIT" and not self.recorded_close:
                self.recorded_close = True
                record(self, "close")
            if args.command_delay:
                stop.wait(args.command_delay)
            if cmd == "STOR" and args.delay_first_stor:
                with stors_lock:
                    stors[0] += 1
                    first = stors[0] == 1
                if first:
                    stop.wait(args.delay_first_stor)
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_RNFR(self, path):
            if args.refuse_rename:
                self.respond("550 Rename not allowed.")
                return
            return FTPHandler.ftp_RNFR(self, path)

        def ftp_RNTO(self, path):
            result = FTPHandler.ftp_RNTO(self, path)
            if result and args.drop_renamed:
                os.remove(path)
            if result and args.alter_renamed:
                with open(path, "rb") as f:
                    lines = f.read().split(b"\n")
                lines = [b"MB_SLAVE_ID=1" if line.startswith(b"MB_SLAVE_ID=") else line
                         for line in lines]
                with open(path, "wb") as f:
                    f.write(b"\n".join(lines) + b"MANGLED=1\n")
            return result

        def ftp_RETR(self, file):
            if args.stall_retr:
                return  # the client waits for an answer that never comes
            return FTPHandler.ftp_RETR(self, file)

        def on_file_received(self, file):
            if args.mangle_stored:
                with open(file, "ab") as f:
                    f.write(b"MANGLED=1\n")
            if args.truncate_stored:
                with open(file, "r+b") as f:
                    f.truncate(os.path.getsize(file) // 2)
            if args.drop_stored:
                os.remove(file)

    if args.no_size:
        # Unknown commands are answered "500 Command not understood".
        Handler.proto_cmds = {name: info for name, info in FTPHandler.proto_cmds.items()
                              if name != "SIZE"}
    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False

    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        stop.set()
        server.close_all()

    threading.Thread(target=watch_stdin, daemon=True).start()
    def end():
        stop.set()
        server.close_all()

    timer = threading.Timer(args.max_seconds, end)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(timeout=0.2, blocking=True, handle_exit=False)
    except Exception:
        pass


if __name__ == "__main__":
    main()
