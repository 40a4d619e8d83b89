#!/usr/bin/python3
"""Test_ROVAN started as a user starts it: how soon its window shows, and what polling costs.

    bench/Test_ROVAN/run_bench.py [--build build/default] [--rounds 15] [--poll-rounds 5]
                                  [--seconds 30] [--no-paint] [--no-poll]

Every run is a separate process on the offscreen platform, with a settings folder of its
own (the fields a user would have left: none, or a poll interval of 1 s).

  first paint   spawn to the first painted frame of the main window (the line that
                ROVAN_MARK_FIRST_PAINT makes the program write, stamped with the steady
                clock the bench read before the spawn), and the resident memory then;
                Test_ROVAN against bench_bare_window, a bare Qt Widgets main window with a
                menu bar, a grid and two boxes of fields built with the same flags, in
                interleaved rounds after one warm-up each
  polling       Test_ROVAN polling rovan-gateway-sim (changing values) over Modbus TCP on
                127.0.0.1 every second, started by ROVAN_BENCH_POLL (as Start Poll), alone
                or with a trend of five registers open (ROVAN_BENCH_TREND=5, as the grid's
                selection and Ctrl+T); the process's CPU (user + system of every thread,
                /proc/PID/stat) over the steady part after the first polls, as % of a core,
                the two in interleaved rounds; the new connections to the simulator (one a
                poll: the window closes it after each) show that it polled

Each line gives min / median / max; first paint also the ratio of the medians. Run it by
hand with no build going on: a round of polling takes --seconds plus a few.
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def spread(values, fmt="{:8.2f}"):
    return " ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def base_env(config):
    env = dict(os.environ)
    env.update({"QT_QPA_PLATFORM": "offscreen", "XDG_CONFIG_HOME": config, "HOME": config,
                "XDG_RUNTIME_DIR": config})
    for name in ("ROVAN_MARK_FIRST_PAINT", "ROVAN_BENCH_POLL", "ROVAN_BENCH_TREND"):
        env.pop(name, None)
    return env


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def first_paint(cmd, env, cwd):
    """Spawns cmd and waits (at most 20 s) for its first-paint line: (ms, rss kB)."""
    env = dict(env, ROVAN_MARK_FIRST_PAINT="1")
    start = time.monotonic_ns()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                            cwd=cwd)
    try:
        buffered = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stderr], [], [], 0.5)
            if not ready:
                continue
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            buffered += chunk
            for line in buffered.decode(errors="replace").splitlines():
                if line.startswith("first-paint "):
                    fields = dict(f.split("=") for f in line.split()[1:])
                    return ((int(fields["monotonic_ns"]) - start) / 1e6, int(fields["rss_kb"]))
        sys.exit(f"no first paint from {' '.join(cmd)}:\n{buffered.decode(errors='replace')}")
    finally:
        stop(proc)
        proc.stderr.close()


def paint_bench(args, build, workdir):
    config = os.path.join(workdir, "paint-config")
    os.makedirs(config, mode=0o700)
    env = base_env(config)
    contenders = {"Test_ROVAN": [os.path.join(build, "Test_ROVAN/Test_ROVAN")],
                  "bare Qt window": [os.path.join(build, "bench/Test_ROVAN/bench_bare_window")]}
    names = list(contenders)
    for name in names:  # warm-up: the page cache, and Test_ROVAN's first settings file
        first_paint(contenders[name], env, workdir)
    ms = {name: [] for name in names}
    rss = {name: [] for name in names}
    for r in range(args.rounds):
        for name in names if r % 2 == 0 else reversed(names):
            t, kb = first_paint(contenders[name], env, workdir)
            ms[name].append(t)
            rss[name].append(kb / 1024)
    print(f"\nfirst paint after spawn, offscreen, {args.rounds} interleaved rounds")
    print(f"  {'':16} {'ms min/median/max':>26}  {'RSS MB min/median/max':>26}  ratio of medians")
    ref_ms = statistics.median(ms["bare Qt window"])
    ref_rss = statistics.median(rss["bare Qt window"])
    for name in names:
        print(f"  {name:16} {spread(ms[name]):>26}  {spread(rss[name]):>26}"
              f"  {statistics.median(ms[name]) / ref_ms:5.2f} (RSS"
              f" {statistics.median(rss[name]) / ref_rss:.2f})")
    print("  target: Test_ROVAN <= 1.5x the bare window")


def start_sim(build, workdir):
    sim = subprocess.Popen([os.path.join(build, "tools/gateway_sim/rovan-gateway-sim"),
                            "--modbus-port", "0", "--no-ftp", "--no-serial",
                            "--workdir", os.path.join(workdir, "sim")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for _ in range(20):  # its first lines, within a few seconds
        ready, _, _ = select.select([sim.stdout], [], [], 0.5)
        if ready:
            line = sim.stdout.readline()
            if line.startswith("READY "):
                fields = dict(f.split("=", 1) for f in line.split()[1:])
                return sim, fields["modbus_tcp_port"]
    stop(sim)
    sys.exit("rovan-gateway-sim did not start")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (every thread)


def connections(port):
    """The loopback TCP connections to the simulator's port now, in any state (a closed
    one stays a while in TIME_WAIT): their client ends."""
    ends = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in list(lines)[1:]:
                    local, remote = line.split()[1:3]
                    if int(remote.rsplit(":", 1)[1], 16) == int(port):
                        ends.add(local)
        except FileNotFoundError:
            pass
    return ends


def poll_round(cmd, env, cwd, port, settle, seconds):
    """Runs one polling process: (% of a core over the steady part, connections a second)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            cwd=cwd)
    try:
        time.sleep(settle)  # start-up, the first polls and their connection left out
        if proc.poll() is not None:
            sys.exit(f"{' '.join(cmd)} ended early ({proc.returncode})")
        ticks, before, start = cpu_ticks(proc.pid), connections(port), time.monotonic()
        time.sleep(seconds)
        ticks, opened = cpu_ticks(proc.pid) - ticks, len(connections(port) - before)
        wall = time.monotonic() - start
        return 100.0 * ticks / TICKS / wall, opened / wall
    finally:
        stop(proc)


def poll_bench(args, build, workdir):
    config = os.path.join(workdir, "poll-config")
    os.makedirs(os.path.join(config, "ROVAN"), mode=0o700)
    # The interval a user would have left in the window: every second.
    with open(os.path.join(config, "ROVAN", "Test_ROVAN.conf"), "w") as conf:
        conf.write("[Finestra]\nIntervallo=1\n")
    sim, port = start_sim(build, workdir)
    try:
        cmd = [os.path.join(build, "Test_ROVAN/Test_ROVAN"), "--host", "127.0.0.1", "--port", port]
        env = dict(base_env(config), ROVAN_BENCH_POLL="1")
        contenders = {"polling": env, "polling, trend of 5": dict(env, ROVAN_BENCH_TREND="5")}
        names = list(contenders)
        cpu = {name: [] for name in names}
        rate = {name: [] for name in names}
        for r in range(args.poll_rounds):
            for name in names if r % 2 == 0 else reversed(names):
                percent, per_second = poll_round(cmd, contenders[name], workdir, port, args.settle,
                                                 args.seconds)
                cpu[name].append(percent)
                rate[name].append(per_second)
        print(f"\nTest_ROVAN polling 75 registers every 1 s, offscreen, {args.poll_rounds}"
              f" interleaved rounds of {args.seconds} s after {args.settle} s")
        print(f"  {'':20} {'CPU % of a core min/median/max':>32}  {'polls/s median':>16}")
        for name in names:
            print(f"  {name:20} {spread(cpu[name], '{:8.3f}'):>32}"
                  f"  {statistics.median(rate[name]):16.2f}")
        print("  target: <= 0.5 % of a core, trend of 5 included")
    finally:
        stop(sim)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--poll-rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--settle", type=float, default=4.0)
    parser.add_argument("--no-paint", action="store_true")
    parser.add_argument("--no-poll", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="rovan-window-bench.") as workdir:
        if not args.no_paint:
            paint_bench(args, build, workdir)
        if not args.no_poll:
            poll_bench(args, build, workdir)


if __name__ == "__main__":
    main()
