#!/usr/bin/python3
"""rovan-poll timed as a whole program, side by side with its peers.

    bench/tools/poll/run_bench.py [--build build/default] [--rounds 30] [--long-rounds 5]
                                  [--serial-polls N] [--no-tcp] [--no-serial]

Every run is a separate process timed from start to exit (wall) with the CPU time the
kernel charges it (user + system, from wait4). The contenders of a comparison run in
interleaved rounds (A B, B A, A B ...), so that a slow moment of the machine falls on
both; each line gives min / median / max and the ratio of the medians.

  one poll per process     rovan-poll --count 1 against mbpoll -1, 75 and 124 registers
  1000 polls, one process  rovan-poll --count 1000 --interval 0, csv and jsonl, against a
                           libmodbus client loop (bench_poll_loop) of the same connection
                           pattern: one kept-open connection (--leave-open), or a new one for
                           each poll; 75 and 124 registers
  serial, 125 registers    rovan-poll --count N, rovan-poll --count 1 (silence framing and
                           length framing) and mbpoll -1 on a line paced at 115200 and 9600
                           bit/s (8N1) by a byte-pacing relay between two pseudo-terminals,
                           against the line's limit for one poll (query and reply bytes plus
                           the quiet gap after each)

All runs talk to one libmodbus server (bench_poll_server): Modbus TCP on 127.0.0.1, or
serial Modbus RTU behind the relay.
"""
import argparse
import select
import termios
import threading
import tty
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd):
    """Runs cmd to its end, output discarded; returns (wall s, cpu s, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"run failed ({proc.returncode}): {' '.join(cmd)}\n{err}")
    return wall, usage.ru_utime + usage.ru_stime


def interleaved(contenders, rounds):
    """contenders: {name: cmd}; returns {name: ([wall], [cpu])}."""
    names = list(contenders)
    results = {name: ([], []) for name in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else list(reversed(names))
        for name in order:
            wall, cpu = timed(contenders[name])
            results[name][0].append(wall)
            results[name][1].append(cpu)
    return results


def spread(values, scale=1000.0):
    return (f"{min(values) * scale:8.2f} {statistics.median(values) * scale:8.2f} "
            f"{max(values) * scale:8.2f}")


def report(title, results, reference, unit="ms"):
    print(f"\n{title}")
    print(f"  {'':28} {'wall ' + unit + ' min/median/max':>28}   {'cpu ' + unit + ' min/median/max':>28}"
          f"   wall ratio  cpu ratio")
    ref_wall = statistics.median(results[reference][0])
    ref_cpu = statistics.median(results[reference][1])
    for name, (walls, cpus) in results.items():
        print(f"  {name:28} {spread(walls):>28}   {spread(cpus):>28}"
              f"   {statistics.median(walls) / ref_wall:9.2f}  {statistics.median(cpus) / ref_cpu:9.2f}")


def write_map(path, entries):
    with open(path, "w", encoding="utf-8") as out:
        out.write("".join(entries))


def start_server(build, workdir):
    port_file = os.path.join(workdir, "port")
    server = subprocess.Popen([os.path.join(build, "bench/tools/poll/bench_poll_server"), port_file],
                              stdin=subprocess.PIPE)
    for _ in range(200):  # at most 2 s
        if os.path.exists(port_file) and open(port_file).read().strip():
            return server, open(port_file).read().strip()
        time.sleep(0.01)
    server.kill()
    sys.exit("bench_poll_server did not start")


def tcp_benches(args, build, workdir):
    poll = os.path.join(build, "tools/poll/rovan-poll")
    loop = os.path.join(build, "bench/tools/poll/bench_poll_loop")
    mbpoll = shutil.which("mbpoll")
    map75 = os.path.join(build, "tools/poll/map.cfg")
    # The firmware version register the map reader puts first, 30 64-bit values (each
    # through the "0.##" format) and 3 words: 124 registers, one request.
    map124 = os.path.join(workdir, "map124.cfg")
    write_map(map124, [f"1-0:{i}.8.0|F|Energia {i} (kWh)\n" for i in range(30)] +
              [f"0-0:96.{i}.0|i|Stato {i}\n" for i in range(3)])
    server, port = start_server(build, workdir)
    try:
        ours = [poll, "--host", "127.0.0.1", "--port", port]
        for registers, map_file in ((75, map75), (124, map124)):
            one = {"rovan-poll --count 1 (csv)": ours + ["--map", map_file, "--format", "csv"]}
            if mbpoll:
                one["mbpoll -1"] = [mbpoll, "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-0",
                                    "-r", "0", "-c", str(registers), "-1", "127.0.0.1"]
            results = interleaved(one, args.rounds)
            report(f"one poll per process, {registers} registers, {args.rounds} rounds", results,
                   "mbpoll -1" if mbpoll else next(iter(one)))

        for registers, map_file in ((75, map75), (124, map124)):
            polls = ours + ["--map", map_file, "--count", "1000", "--interval", "0"]
            kept = {
                "libmodbus loop": [loop, port, "0", str(registers), "1000"],
                "rovan-poll (csv)": polls + ["--leave-open", "--format", "csv"],
                "rovan-poll (jsonl)": polls + ["--leave-open", "--format", "jsonl"],
            }
            results = interleaved(kept, args.long_rounds)
            report(f"1000 polls in one process on one kept-open connection, {registers} registers,"
                   f" {args.long_rounds} rounds", results, "libmodbus loop")
            fresh = {
                "libmodbus loop": [loop, port, "0", str(registers), "1000", "--reconnect"],
                "rovan-poll (csv)": polls + ["--format", "csv"],
                "rovan-poll (jsonl)": polls + ["--format", "jsonl"],
            }
            results = interleaved(fresh, args.long_rounds)
            report(f"1000 polls in one process, a new connection each, {registers} registers,"
                   f" {args.long_rounds} rounds", results, "libmodbus loop")
    finally:
        server.stdin.close()
        server.wait(timeout=5)


class PacedRelay:
    """Joins a new pseudo-terminal (for rovan-poll) to a device (the simulator's serial
    server) and lets every byte through at most one character time after the one before
    it, in each direction: a line at BAUD bit/s with 10-bit characters (8N1)."""

    def __init__(self, device_fd, baud):
        self.char_time = 10.0 / baud
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        tty.setraw(slave)
        # Kept open, so that the pair lives on between the programs that open it.
        self.slave = slave
        tty.setraw(self.master)
        self.device = device_fd
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        # Per direction: bytes waiting and the moment the line is free again.
        pending = {self.master: bytearray(), self.device: bytearray()}
        free_at = {self.master: 0.0, self.device: 0.0}
        target = {self.master: self.device, self.device: self.master}
        while not self.stop:
            now = time.perf_counter()
            timeout = 0.05
            for src, data in pending.items():
                if data:
                    # Everything whose last stop bit has left by now goes out together.
                    due = int((now - free_at[src]) / self.char_time)
                    if due > 0:
                        n = min(due, len(data))
                        try:
                            os.write(target[src], bytes(data[:n]))
                        except OSError:
                            pass
                        del data[:n]
                        free_at[src] += n * self.char_time
                    if data:
                        timeout = min(timeout, max(0.0, free_at[src] + self.char_time - now))
            ready, _, _ = select.select([self.master, self.device], [], [], timeout)
            now = time.perf_counter()
            for src in ready:
                try:
                    chunk = os.read(src, 4096)
                except OSError:
                    chunk = b""
                if chunk:
                    if not pending[src]:
                        free_at[src] = max(free_at[src], now)
                    pending[src] += chunk

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        os.close(self.master)
        os.close(self.slave)
        os.close(self.device)


def serial_bench(args, build, workdir, baud):
    poll = os.path.join(build, "tools/poll/rovan-poll")
    mbpoll = shutil.which("mbpoll")
    # The firmware word and 31 64-bit values: 125 registers, the most one request reads.
    map125 = os.path.join(workdir, "map125.cfg")
    write_map(map125, [f"1-0:{i}.8.0|F|Energia {i} (kWh)\n" for i in range(31)])
    # The libmodbus RTU server on one pseudo-terminal, the relay between its other end and
    # the pseudo-terminal rovan-poll and mbpoll open.
    server_master, server_slave = os.openpty()
    server_device = os.ttyname(server_slave)
    server = subprocess.Popen([os.path.join(build, "bench/tools/poll/bench_poll_server"), "--rtu",
                               server_device], stdin=subprocess.PIPE)
    os.close(server_slave)
    # Ready once the server holds the device open (at most 2 s).
    fd_dir = f"/proc/{server.pid}/fd"
    for _ in range(200):
        try:
            if any(os.readlink(os.path.join(fd_dir, f)) == server_device for f in os.listdir(fd_dir)):
                break
        except OSError:
            pass
        time.sleep(0.01)
    relay = PacedRelay(server_master, baud)
    try:
        # The line's limit for one poll: query (8 bytes) and reply (5 + 250 bytes) at 10 bits
        # a character, and the quiet gap that ends each frame (3.5 characters, 1.75 ms above
        # 19200 bit/s).
        gap = 0.00175 if baud > 19200 else 35.0 / baud
        line = (8 + 5 + 2 * 125) * 10 / baud + 2 * gap
        # About 3 s of line time for the repeated run.
        n = max(2, min(args.serial_polls, int(3.0 / line)))
        base = [poll, "--serial-port", relay.slave_name, "--baud", str(baud), "--map", map125]
        repeated = base + ["--count", str(n), "--interval", "0", "--format", "csv"]
        per_process = {
            "rovan-poll --count 1 (silence)": base + ["--count", "1", "--format", "csv"],
            "rovan-poll --count 1 (length)": base + ["--count", "1", "--framing", "length",
                                                     "--format", "csv"],
        }
        if mbpoll:
            per_process["mbpoll -1"] = [mbpoll, "-m", "rtu", "-b", str(baud), "-P", "none", "-a",
                                        "1", "-t", "4", "-0", "-r", "0", "-c", "125", "-1",
                                        relay.slave_name]
        walls = {f"rovan-poll --count {n}, per poll": []}
        walls.update({name: [] for name in per_process})
        for r in range(args.long_rounds):
            walls[f"rovan-poll --count {n}, per poll"].append(timed(repeated)[0] / n)
            order = list(per_process.items())
            for name, cmd in (order if r % 2 == 0 else reversed(order)):
                walls[name].append(timed(cmd)[0])
        print(f"\nserial, 125 registers at {baud} bit/s (8N1) through a byte-pacing relay to a"
              f" libmodbus RTU server, {args.long_rounds} rounds")
        print(f"  line's limit for one poll {line * 1000:.2f} ms")
        for name, values in walls.items():
            print(f"  {name:36} {spread(values)} ms (min/median/max),"
                  f" {statistics.median(values) / line:5.2f} x line time (median)")
    finally:
        relay.close()
        server.stdin.close()
        server.kill()
        server.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--long-rounds", type=int, default=5)
    parser.add_argument("--serial-polls", type=int, default=100)
    parser.add_argument("--no-serial", action="store_true")
    parser.add_argument("--no-tcp", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="rovan-poll-bench.") as workdir:
        if not args.no_tcp:
            tcp_benches(args, build, workdir)
        if not args.no_serial:
            for baud in (115200, 9600):
                serial_bench(args, build, workdir, baud)


if __name__ == "__main__":
    main()
