#!/usr/bin/python3
"""rovan-exporter under load, against rovan-poll's poll of the same map.

    bench/tools/exporter/run_bench.py [--build build/default] [--gateways 50] [--rounds 5]
                                      [--probes 4000] [--clients 4] [--total 100000]

Peers: rovan-poll polling one libmodbus server (bench_poll_server) in the same connection
pattern; and the least a probe can cost (bench_probe_floor: the probe's two exchanges on kept
connections, a real probe's page sent back, nothing parsed, decoded or written), which shows
what the exchanges alone cost on this machine. Method: two exporters, one keeping its Modbus
TCP connections between probes (the default) and one connecting for every probe
(--probe.keep-connections 0), each with
--gateways libmodbus servers of its own (one client at a time each) on 127.0.0.1; keep-alive
HTTP clients (Python threads) spread one-meter probes of the 75-register standard map over
the gateways. In interleaved rounds:

  exporter kept      probes/s (wall) and CPU per probe (user + system, /proc/PID/stat)
  exporter new       the same, a new connection per probe
  rovan-poll kept    rovan-poll --count N --interval 0 --leave-open: CPU per poll (wait4)
  rovan-poll new     the same, a new connection per poll
  floor kept         bench_probe_floor under the same clients: CPU per probe

each line min / median / max, then the ratios of the medians (same connection pattern).
Last, the kept exporter's resident memory after the rounds and after --total probes in all.
Targets: >= 500 probes/s; kept exporter CPU per probe <= 1.2 x rovan-poll's per poll. The
floor's ratio to rovan-poll is the least that ratio can be on this machine.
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
            if b"\nrovan_probe_success 1\n" not in body:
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


def poll_cpu(poll, port, count, leave_open):
    """CPU seconds per poll of rovan-poll --count count."""
    proc = subprocess.Popen([poll, "--host", "127.0.0.1", "--port", str(port), "--count",
                             str(count), "--interval", "0", "--format", "jsonl",
                             "--decimal-point", "."] + (["--leave-open"] if leave_open else []),
                            stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"rovan-poll ended with status {status}")
    return (usage.ru_utime + usage.ru_stime) / count


def line(name, values, unit):
    print(f"{name:34} min {min(values):10.4f}  median {statistics.median(values):10.4f}  "
          f"max {max(values):10.4f} {unit}")


def start_servers(server, work, count, tag):
    servers, ports = [], []
    for i in range(count):
        port_file = os.path.join(work, f"port-{tag}-{i}")
        servers.append((subprocess.Popen([server, port_file], stdin=subprocess.PIPE), port_file))
    for proc, port_file in servers:
        for _ in range(500):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.01)
        ports.append(int(open(port_file).read()))
    return [proc for proc, _ in servers], ports


def start_listening(command):
    """Starts a server that prints "READY listen=HOST:PORT"; returns it and HOST:PORT."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split("listen=")[-1].strip()
    if not ready:
        sys.exit(f"{os.path.basename(command[0])} did not start")
    return proc, ready


def start_exporter(exporter, config, keep):
    return start_listening([exporter, "--config.file", config, "--web.listen-address",
                            "127.0.0.1:0", "--probe.workers", "16", "--probe.keep-connections",
                            str(keep)])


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
    floor = os.path.join(args.build, "bench/tools/exporter/bench_probe_floor")
    with tempfile.TemporaryDirectory() as work:
        servers = []
        exporters = []
        try:
            kept_servers, kept_ports = start_servers(server, work, args.gateways, "kept")
            new_servers, new_ports = start_servers(server, work, args.gateways, "new")
            poll_servers, poll_ports = start_servers(server, work, 1, "poll")
            floor_servers, floor_ports = start_servers(server, work, args.gateways, "floor")
            servers = kept_servers + new_servers + poll_servers + floor_servers
            config = os.path.join(work, "exporter.yml")
            with open(config, "w") as f:
                f.write("modules:\n  bench:\n    meters: [1]\n    timeout: 2s\n")
            kept, kept_at = start_exporter(exporter, config, args.gateways + 8)
            new, new_at = start_exporter(exporter, config, 0)
            exporters = [kept, new]
            # The floor answers with a real probe's page, byte for byte.
            host, port = kept_at.split(":")
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            conn.request("GET", f"/probe?target=127.0.0.1:{kept_ports[0]}&module=bench")
            page = conn.getresponse().read()
            conn.close()
            page_file = os.path.join(work, "page.txt")
            with open(page_file, "wb") as f:
                f.write(page)
            floor_proc, floor_at = start_listening([floor, page_file])
            exporters.append(floor_proc)
            rates = {"kept": [], "new": []}
            cpu = {"exporter kept": [], "exporter new": [], "poll kept": [], "poll new": [],
                   "floor kept": []}
            done = 0
            kinds = ["exporter kept", "poll kept", "floor kept", "exporter new", "poll new"]
            for r in range(args.rounds):
                order = kinds if r % 2 == 0 else list(reversed(kinds))
                for what in order:
                    if what == "floor kept":
                        before = proc_cpu(floor_proc.pid)
                        _, failures = drive(floor_at, floor_ports, args.probes, args.clients)
                        if failures:
                            sys.exit(f"{failures} floor probes failed")
                        cpu[what].append((proc_cpu(floor_proc.pid) - before) / args.probes * 1000)
                    elif what.startswith("exporter"):
                        pattern = what.split()[1]
                        proc, at, ports = ((kept, kept_at, kept_ports) if pattern == "kept"
                                           else (new, new_at, new_ports))
                        before = proc_cpu(proc.pid)
                        wall, failures = drive(at, ports, args.probes, args.clients)
                        if failures:
                            sys.exit(f"{failures} probes failed")
                        rates[pattern].append(args.probes / wall)
                        cpu[what].append((proc_cpu(proc.pid) - before) / args.probes * 1000)
                        if pattern == "kept":
                            done += args.probes
                    else:
                        cpu[what].append(
                            poll_cpu(poll, poll_ports[0], 2000, what == "poll kept") * 1000)
            rss_rounds = rss_kb(kept.pid)
            while done < args.total:
                count = min(10000, args.total - done)
                _, failures = drive(kept_at, kept_ports, count, args.clients)
                if failures:
                    sys.exit(f"{failures} probes failed")
                done += count
            rss_total = rss_kb(kept.pid)
            print(f"{args.gateways} gateways per exporter, 75-register standard map, "
                  f"{args.clients} clients, {args.rounds} rounds")
            line("exporter kept probes/s", rates["kept"], "/s")
            line("exporter new probes/s", rates["new"], "/s")
            line("exporter kept CPU per probe", cpu["exporter kept"], "ms")
            line("exporter new CPU per probe", cpu["exporter new"], "ms")
            line("rovan-poll kept CPU per poll", cpu["poll kept"], "ms")
            line("rovan-poll new CPU per poll", cpu["poll new"], "ms")
            line("floor kept CPU per probe", cpu["floor kept"], "ms")
            med = {k: statistics.median(v) for k, v in cpu.items()}
            ratio = med["exporter kept"] / med["poll kept"]
            print(f"kept: CPU per probe / CPU per poll (medians): {ratio:.2f}  (target <= 1.2: "
                  f"{'met' if ratio <= 1.2 else 'not met'})")
            floor_ratio = med["floor kept"] / med["poll kept"]
            print(f"floor: its CPU per probe / rovan-poll's per poll (medians): {floor_ratio:.2f}"
                  f"  (the least the ratio above can be here)")
            print(f"kept: exporter / floor CPU per probe (medians): "
                  f"{med['exporter kept'] / med['floor kept']:.2f}")
            print(f"new connection each: CPU per probe / CPU per poll (medians): "
                  f"{med['exporter new'] / med['poll new']:.2f}")
            print(f"kept / new connection, exporter CPU per probe: "
                  f"{med['exporter kept'] / med['exporter new']:.2f}")
            print(f"probes/s target >= 500: "
                  f"{'met' if statistics.median(rates['kept']) >= 500 else 'not met'}")
            print(f"resident memory: {rss_rounds} kB after {args.rounds * args.probes} probes, "
                  f"{rss_total} kB after {done}")
        finally:
            for e in exporters:
                e.terminate()
                e.wait(10)
            for s in servers:
                s.stdin.close()
                s.terminate()
                s.wait(10)


if __name__ == "__main__":
    main()
