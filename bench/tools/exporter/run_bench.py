#!/usr/bin/python3
"""rovan-exporter under load, against rovan-poll's poll of the same map.

    bench/tools/exporter/run_bench.py [--build build/default] [--gateways 50] [--rounds 5]
                                      [--probes 4000] [--clients 4] [--total 100000]

50 libmodbus servers (bench_poll_server, one client at a time each) stand for the gateways on
127.0.0.1. The exporter reads one meter block of the 75-register standard map per probe; the
clients (keep-alive HTTP, Python threads) spread their probes over the gateways in turn.
In interleaved rounds:

  exporter   --probes probes: probes/s (wall) and the exporter's CPU per probe (user +
             system from /proc/PID/stat)
  rovan-poll rovan-poll --count N --interval 0 against one server, a new connection per poll
             as a probe makes: CPU per poll (from wait4)

each line min / median / max, then the ratio of the medians. Last, the exporter's resident
memory after the rounds and after --total probes in all (no growth expected).
Targets: >= 500 probes/s; exporter CPU per probe <= 1.0 x rovan-poll's per poll.
"""
import argparse
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def drive(address, ports, count, clients):
    """count probes from clients threads; returns (wall s, failures)."""
    host, port = address.split(":")
    failures = [0]
    lock = threading.Lock()

    def worker(index):
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        bad = 0
        for i in range(index, count, clients):
            target = ports[i % len(ports)]
            conn.request("GET", f"/probe?target=127.0.0.1:{target}&module=bench")
            body = conn.getresponse().read()
            if b"rovan_probe_success 1" not in body:
                bad += 1
        conn.close()
        with lock:
            failures[0] += bad

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start, failures[0]


def poll_cpu(poll, port, count):
    """CPU seconds per poll of rovan-poll --count count."""
    proc = subprocess.Popen([poll, "--host", "127.0.0.1", "--port", str(port), "--count",
                             str(count), "--interval", "0", "--format", "jsonl",
                             "--decimal-point", "."], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"rovan-poll ended with status {status}")
    return (usage.ru_utime + usage.ru_stime) / count


def line(name, values, unit):
    print(f"{name:34} min {min(values):10.4f}  median {statistics.median(values):10.4f}  "
          f"max {max(values):10.4f} {unit}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--gateways", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--probes", type=int, default=4000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--total", type=int, default=100000)
    args = parser.parse_args()
    exporter = os.path.join(args.build, "tools/exporter/rovan-exporter")
    poll = os.path.join(args.build, "tools/poll/rovan-poll")
    server = os.path.join(args.build, "bench/tools/poll/bench_poll_server")
    with tempfile.TemporaryDirectory() as work:
        servers, ports = [], []
        try:
            for i in range(args.gateways):
                port_file = os.path.join(work, f"port{i}")
                servers.append(subprocess.Popen([server, port_file], stdin=subprocess.PIPE))
            for i in range(args.gateways):
                port_file = os.path.join(work, f"port{i}")
                for _ in range(500):
                    if os.path.exists(port_file) and open(port_file).read().strip():
                        break
                    time.sleep(0.01)
                ports.append(int(open(port_file).read()))
            config = os.path.join(work, "exporter.yml")
            with open(config, "w") as f:
                f.write("modules:\n  bench:\n    meters: [1]\n    timeout: 2s\n")
            exp = subprocess.Popen([exporter, "--config.file", config, "--web.listen-address",
                                    "127.0.0.1:0", "--probe.workers", "16"],
                                   stdout=subprocess.PIPE, text=True)
            ready = exp.stdout.readline().split("listen=")[-1].strip()
            if not ready:
                sys.exit("rovan-exporter did not start")
            rates, exp_cpu, poll_cpus = [], [], []
            done = 0
            for r in range(args.rounds):
                order = ["exporter", "poll"] if r % 2 == 0 else ["poll", "exporter"]
                for what in order:
                    if what == "exporter":
                        before = proc_cpu(exp.pid)
                        wall, failures = drive(ready, ports, args.probes, args.clients)
                        if failures:
                            sys.exit(f"{failures} probes failed")
                        rates.append(args.probes / wall)
                        exp_cpu.append((proc_cpu(exp.pid) - before) / args.probes * 1000)
                        done += args.probes
                    else:
                        poll_cpus.append(poll_cpu(poll, ports[r % len(ports)], 2000) * 1000)
            rss_rounds = rss_kb(exp.pid)
            while done < args.total:
                count = min(10000, args.total - done)
                _, failures = drive(ready, ports, count, args.clients)
                if failures:
                    sys.exit(f"{failures} probes failed")
                done += count
            rss_total = rss_kb(exp.pid)
            print(f"{args.gateways} gateways, 75-register standard map, {args.clients} clients, "
                  f"{args.rounds} rounds")
            line("exporter probes/s", rates, "/s")
            line("exporter CPU per probe", exp_cpu, "ms")
            line("rovan-poll CPU per poll", poll_cpus, "ms")
            ratio = statistics.median(exp_cpu) / statistics.median(poll_cpus)
            print(f"CPU per probe / CPU per poll (medians): {ratio:.2f}  (target <= 1.0: "
                  f"{'met' if ratio <= 1.0 else 'not met'})")
            print(f"probes/s target >= 500: "
                  f"{'met' if statistics.median(rates) >= 500 else 'not met'}")
            print(f"resident memory: {rss_rounds} kB after {args.rounds * args.probes} probes, "
                  f"{rss_total} kB after {done}")
            exp.terminate()
            exp.wait(10)
        finally:
            for s in servers:
                s.stdin.close()
                s.terminate()
                s.wait(10)


if __name__ == "__main__":
    main()
