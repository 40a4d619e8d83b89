#!/usr/bin/python3
"""A fleet through one rovan-exporter: Prometheus scraping 1,000 loopback gateways.

    bench/tools/exporter/run_fleet.py [--build build/default] [--gateways 1000]
                                      [--delay 0.2] [--interval 15] [--minutes 3]

Peer: Prometheus (Debian's prometheus) as the scraper, in the multi-target pattern.
Method: --gateways Modbus TCP gateways on 127.0.0.1 (one asyncio process, each answering
every read after --delay seconds, any number of connections), one rovan-exporter with its
defaults (kept connections raised to the fleet's size), Prometheus scraping every gateway
through it every --interval seconds for --minutes; then the raw samples of the run are read
back from Prometheus: probe success and scrape duration (min / median / p99 / max), and
the exporter's CPU (user + system over the run, from /proc) and resident memory.
Targets: success 100 %, p99 scrape duration under 1 s.
"""
import argparse
import asyncio
import json
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# The exporter's CPU and memory are read as the load bench reads them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import proc_cpu, rss_kb  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_gateways(count, delay, ports_ready, stop):
    """The gateways: every read of holding registers answered after delay, register 0
    holding a firmware version and the rest zeros."""

    async def handle(reader, writer):
        try:
            while True:
                header = await reader.readexactly(7)
                tid, proto, length, unit = struct.unpack(">HHHB", header)
                pdu = await reader.readexactly(length - 1)
                function, start, quantity = struct.unpack(">BHH", pdu[:5])
                await asyncio.sleep(delay)
                if function != 3 or quantity < 1 or quantity > 125:
                    writer.write(struct.pack(">HHHBBB", tid, 0, 3, unit, function | 0x80, 1))
                else:
                    data = bytearray(2 * quantity)
                    if start % 1000 == 0:
                        data[0:2] = struct.pack(">H", 170)
                    writer.write(struct.pack(">HHHBBB", tid, 0, 3 + len(data), unit, 3,
                                             len(data)) + bytes(data))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        servers = []
        for _ in range(count):
            servers.append(await asyncio.start_server(handle, "127.0.0.1", 0, backlog=64))
        ports_ready.extend(s.sockets[0].getsockname()[1] for s in servers)
        while not stop.is_set():
            await asyncio.sleep(0.2)
        for s in servers:
            s.close()

    asyncio.run(main())


def query(prom, expr):
    url = f"http://127.0.0.1:{prom}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=30) as r:
        return json.load(r)["data"]["result"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--gateways", type=int, default=1000)
    parser.add_argument("--delay", type=float, default=0.2)
    parser.add_argument("--interval", type=int, default=15)
    parser.add_argument("--minutes", type=float, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    exporter_bin = os.path.join(args.build, "tools/exporter/rovan-exporter")
    ports, stop = [], threading.Event()
    gateways = threading.Thread(target=serve_gateways,
                                args=(args.gateways, args.delay, ports, stop), daemon=True)
    gateways.start()
    for _ in range(600):
        if len(ports) == args.gateways:
            break
        time.sleep(0.1)
    if len(ports) != args.gateways:
        sys.exit("the gateways did not start")
    with tempfile.TemporaryDirectory() as work:
        modules = os.path.join(work, "exporter.yml")
        with open(modules, "w") as f:
            f.write("modules:\n  fleet:\n    meters: [1]\n    timeout: 5s\n")
        exp = subprocess.Popen([exporter_bin, "--config.file", modules, "--web.listen-address",
                                "127.0.0.1:0", "--probe.keep-connections",
                                str(args.gateways + 64), "--log.level", "error"],
                               stdout=subprocess.PIPE, text=True)
        prom_proc = None
        try:
            listen = exp.stdout.readline().split("listen=")[-1].strip()
            if not listen:
                sys.exit("rovan-exporter did not start")
            prom = free_port()
            config = os.path.join(work, "prometheus.yml")
            targets = ", ".join(f'"127.0.0.1:{p}"' for p in ports)
            with open(config, "w") as f:
                f.write(f"""global:
  scrape_interval: {args.interval}s
  scrape_timeout: {min(10, args.interval)}s
scrape_configs:
  - job_name: fleet
    metrics_path: /probe
    params: {{module: [fleet]}}
    static_configs:
      - targets: [{targets}]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: {listen}
""")
            prom_proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}",
                 f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
                 f"--web.listen-address=127.0.0.1:{prom}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(300):
                try:
                    query(prom, "up")
                    break
                except OSError:
                    if prom_proc.poll() is not None:
                        sys.exit("prometheus did not start")
                    time.sleep(0.2)
            cpu0, t0 = proc_cpu(exp.pid), time.time()
            time.sleep(args.minutes * 60)
            cpu1, t1 = proc_cpu(exp.pid), time.time()
            window = f"{int(t1 - t0)}s"
            durations, successes, ups = [], [], []
            for series in query(prom, f'scrape_duration_seconds{{job="fleet"}}[{window}]'):
                durations += [float(v) for _, v in series["values"]]
            for series in query(prom, f'rovan_probe_success{{job="fleet"}}[{window}]'):
                successes += [float(v) for _, v in series["values"]]
            for series in query(prom, f'up{{job="fleet"}}[{window}]'):
                ups += [float(v) for _, v in series["values"]]
            durations.sort()
            p99 = durations[int(0.99 * (len(durations) - 1))] if durations else float("nan")
            print(f"{args.gateways} gateways answering after {args.delay * 1000:.0f} ms, "
                  f"scraped every {args.interval} s for {t1 - t0:.0f} s through one exporter")
            print(f"scrapes: {len(ups)} (up = 1: {sum(ups):.0f}); probes: {len(successes)} "
                  f"(success: {100 * sum(successes) / max(1, len(successes)):.2f} %)")
            if durations:
                print(f"scrape duration           min {durations[0]:.3f}  median "
                      f"{statistics.median(durations):.3f}  p99 {p99:.3f}  max {durations[-1]:.3f} s")
            print(f"exporter CPU: {100 * (cpu1 - cpu0) / (t1 - t0):.1f} % of a core "
                  f"({1000 * (cpu1 - cpu0) / max(1, len(successes)):.3f} ms per probe); "
                  f"resident memory {rss_kb(exp.pid)} kB")
            ok = (len(successes) > 0 and sum(successes) == len(successes) and p99 < 1.0)
            print(f"targets (success 100 %, p99 < 1 s): {'met' if ok else 'not met'}")
        finally:
            if prom_proc:
                prom_proc.terminate()
                prom_proc.wait(30)
            exp.terminate()
            exp.wait(30)
            stop.set()


if __name__ == "__main__":
    main()
