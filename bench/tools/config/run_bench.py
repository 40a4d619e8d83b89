#!/usr/bin/python3
"""rovan-config apply timed against many gateways on loopback.

    bench/tools/config/run_bench.py [--build build/default] [--gateways 50] [--jobs 1,8]
                                    [--rounds 3]

One pyftpdlib server per gateway (tests/peers/ftp_server.py, each its own process, port
and folder, the shipped settings file in it). Every round runs `rovan-config apply` once
per --jobs value, in turns (1 8, 8 1, 1 8 ...) so that a slow moment of the machine
falls on each, with a change that every gateway must take (MBTCP_IDLE_TIMEOUT moves on
each run): each gateway is read, checked, saved to a temporary name, renamed and read
back, three FTP sessions in all. A run counts only when it exits 0 and its summary says
that every gateway was changed and verified.

Printed per --jobs value: the wall time of the run (min / median / max) and the median
divided by the gateways, the time a gateway costs in the run.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SERVER = os.path.join(SOURCE, "tests", "peers", "ftp_server.py")
SAMPLE = os.path.join(SOURCE, "data", "settings_1.cfg")
USER, PASSWORD = "RovanCfg", "Wobra7k42"


def start_servers(count, work):
    servers = []
    for i in range(count):
        root = os.path.join(work, "gw%02d" % i)
        os.makedirs(os.path.join(root, "config"))
        shutil.copy(SAMPLE, os.path.join(root, "config", "settings_1.cfg"))
        proc = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--root", root, "--user", USER, "--password", PASSWORD,
             "--max-seconds", "900"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            sys.exit("a server did not start: %r" % line)
        servers.append((proc, int(line.split()[1])))
    return servers


def stop_servers(servers):
    for proc, _ in servers:
        proc.stdin.close()  # the server ends when its input closes
    for proc, _ in servers:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    parser.add_argument("--gateways", type=int, default=50)
    parser.add_argument("--jobs", default="1,8")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    program = os.path.join(args.build, "tools", "config", "rovan-config")
    jobs = [int(j) for j in args.jobs.split(",")]

    work = tempfile.mkdtemp(prefix="rovan-config-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_STATE_HOME=os.path.join(work, "state"))
    servers = []
    try:
        servers = start_servers(args.gateways, work)
        hosts = os.path.join(work, "site.txt")
        with open(hosts, "w") as f:
            f.writelines("127.0.0.1:%d\n" % port for _, port in servers)
        change = os.path.join(work, "change.cfg")
        times = {j: [] for j in jobs}
        timeout = 100
        for round_ in range(args.rounds):
            order = jobs if round_ % 2 == 0 else list(reversed(jobs))
            for j in order:
                timeout += 1
                with open(change, "w") as f:
                    f.write("MBTCP_IDLE_TIMEOUT=%d\n" % timeout)
                start = time.perf_counter()
                run = subprocess.run([program, "apply", change, "--hosts", hosts, "--jobs", str(j)],
                                     env=env, capture_output=True, text=True)
                wall = time.perf_counter() - start
                summary = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
                expected = "%d gateways: %d changed and verified, 0 already so, 0 failed" % (
                    args.gateways, args.gateways)
                if run.returncode != 0 or summary != expected:
                    sys.exit("run failed (%d): %s\n%s" % (run.returncode, run.stdout, run.stderr))
                times[j].append(wall)
        print("rovan-config apply, %d gateways on loopback (one pyftpdlib server each), "
              "%d rounds" % (args.gateways, args.rounds))
        for j in jobs:
            t = times[j]
            median = statistics.median(t)
            print("  --jobs %-2d  wall %.2f / %.2f / %.2f s (min / median / max), "
                  "%.1f ms per gateway" % (j, min(t), median, max(t),
                                             1000 * median / args.gateways))
    finally:
        stop_servers(servers)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
