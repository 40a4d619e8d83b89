#!/usr/bin/python3
"""rovan-poll timed as a whole program, side by side with its peers.

    bench/tools/poll/run_bench.py [--build build/default] [--rounds 30] [--long-rounds 5]
                                  [--serial-relay]

Every run is a separate process timed from start to exit (wall) with the CPU time the
kernel charges it (user + system, from wait4). The contenders of a comparison run in
interleaved rounds (A B, B A, A B ...), so that a slow moment of the machine falls on
both; each line gives min / median / max and the ratio of the medians.

  one poll per process     rovan-poll --count 1 against mbpoll -1, 75 registers
  1000 polls, one process  rovan-poll --count 1000 --interval 0 --leave-open against a
                           libmodbus client loop (bench_poll_loop), 75 and 124 registers
  serial, 125 registers    rovan-poll --count N on a line paced at 115200 bit/s (8N1) by a
                           byte-pacing relay between two pseudo-terminals, against the line
                           time of one poll (query and reply bytes plus the silences)

All TCP runs talk to one libmodbus server (bench_poll_server) on 127.0.0.1; the serial runs
to rovan-gateway-sim's serial server behind the relay.
"""
import argparse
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
        one = {"rovan-poll --count 1 (csv)": ours + ["--map", map75, "--format", "csv"]}
        if mbpoll:
            one["mbpoll -1"] = [mbpoll, "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-0",
                                "-r", "0", "-c", "75", "-1", "127.0.0.1"]
        results = interleaved(one, args.rounds)
        report(f"one poll per process, 75 registers, {args.rounds} rounds", results,
               "mbpoll -1" if mbpoll else next(iter(one)))

        for registers, map_file in ((75, map75), (124, map124)):
            many = {
                "libmodbus loop": [loop, port, "0", str(registers), "1000"],
                "rovan-poll (csv)": ours + ["--map", map_file, "--count", "1000", "--interval", "0",
                                            "--leave-open", "--format", "csv"],
                "rovan-poll (jsonl)": ours + ["--map", map_file, "--count", "1000", "--interval",
                                              "0", "--leave-open", "--format", "jsonl"],
            }
            results = interleaved(many, args.long_rounds)
            report(f"1000 polls in one process, {registers} registers, {args.long_rounds} rounds",
                   results, "libmodbus loop")
    finally:
        server.stdin.close()
        server.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--long-rounds", type=int, default=5)
    parser.add_argument("--serial-polls", type=int, default=100)
    parser.add_argument("--no-serial", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="rovan-poll-bench.") as workdir:
        tcp_benches(args, build, workdir)


if __name__ == "__main__":
    main()
