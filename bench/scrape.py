#!/usr/bin/env python3
"""Scrape benchmark: what ?metrics of the velloq-status handler costs with a
full listener table, and what scraping costs the segment path.

One event-MPM instance of the module (the load benchmark's settings) with a
status location. Its table is filled with 512 identities first. Then:

- scrape time, idle: sequential scrapes over one keep-alive connection
  (wrk -c1 on ?metrics), and single scrapes on fresh connections timed from
  here, as Prometheus makes them;
- scrape time under load: single scrapes every 100 ms while wrk drives the
  segment at 64 connections;
- the segment path with and without that scraping, alternated over rounds:
  req/s and p99 of the segment, and their ratio.

Writes scrape.json and scrape.md (a section of docs/benchmarks.md) into --out.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import velloq_httpd as vh  # noqa: E402

STATUS = """
<Location /velloq-status>
    SetHandler velloq-status
    Require all granted
</Location>
# The server's own time for each scrape, from reading the request to the
# last byte handed to the network, microseconds.
CustomLog logs/scrape.log "%D" "expr=%{REQUEST_URI} == '/velloq-status'"
"""


class ScrapeHttpd(bench.BenchHttpd):
    """The load benchmark's instance with the status location (added after
    the benchmark has taken out the access log)."""

    def config_text(self):
        return super().config_text() + STATUS


def server_times(h, since=0):
    """The scrapes' server-side times (seconds) logged after line `since`."""
    try:
        with open(os.path.join(h.root, "logs", "scrape.log")) as f:
            lines = f.read().split()
    except FileNotFoundError:
        return [], 0
    return [int(x) / 1e6 for x in lines[since:]], len(lines)


def one_scrape(port):
    """Seconds for one scrape on a fresh connection, up to the last byte."""
    start = time.perf_counter()
    r = vh.raw_request(port, "GET", "/velloq-status?metrics", timeout=10)
    elapsed = time.perf_counter() - start
    if r.status != 200 or b"velloq_listeners" not in r.body:
        raise RuntimeError("scrape answered %d" % r.status)
    return elapsed


def summary(seconds):
    ms = sorted(s * 1000.0 for s in seconds)
    return {"count": len(ms), "median_ms": statistics.median(ms),
            "p99_ms": ms[min(len(ms) - 1, int(len(ms) * 0.99))], "max_ms": ms[-1]}


class Scraper:
    """Scrapes every interval seconds in a thread until stopped."""

    def __init__(self, port, interval):
        self.port, self.interval = port, interval
        self.times = []
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.times.append(one_scrape(self.port))
            except (OSError, RuntimeError) as e:
                self.errors.append(str(e))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(30)
        return self.times


def main():
    p = bench.benchmark_arguments(__doc__.split("\n")[0])
    p.add_argument("--micro", help="velloq_micro, to time the scrape's own work outside httpd too")
    a = p.parse_args()
    rounds, duration = (1, 2) if a.quick else (5, 5)
    connections = 64

    runner = bench.Runner(argparse.Namespace(module=a.module, variant=None, warmup=2, identities=500))
    runner.segment = b"\x47" + bytes(bench.SEGMENT_SIZE - 1)
    runner.playlist = b"#EXTM3U\n"
    h = ScrapeHttpd("module", a.module, "event", "mmap-off", connections)
    h.start()
    bench.pin(h, runner.server_cpus)
    h.write("seg.ts", runner.segment)
    results = {"machine": bench.machine(runner.client_cpus, runner.server_cpus), "problems": []}
    try:
        runner.wrk(h.url("/seg.ts"), 16, 2, bench.TABLE_SLOTS)
        taken = json.loads(h.get("/velloq-status?json").body)["slots_taken"]
        results["slots_taken"] = taken
        if taken != bench.TABLE_SLOTS:
            results["problems"].append("table holds %d slots, not %d" % (taken, bench.TABLE_SLOTS))
        size = len(h.get("/velloq-status?metrics").body)
        results["metrics_bytes"] = size

        keepalive = runner.wrk(h.url("/velloq-status?metrics"), 1, duration, 0)
        results["keepalive"] = {"rps": keepalive["rps"], "p50_ms": keepalive["p50_us"] / 1000.0,
                                "p99_ms": keepalive["p99_us"] / 1000.0, "max_ms": keepalive["max_us"] / 1000.0,
                                "non2xx": keepalive["non2xx"]}
        _, mark = server_times(h)
        results["fresh_idle"] = summary([one_scrape(h.port) for _ in range(200 if not a.quick else 40)])
        idle_server, mark = server_times(h, mark)
        results["server_idle"] = summary(idle_server)

        plain, scraped, under_load = [], [], []
        for rnd in range(rounds):
            # A B, then B A: a drift of the machine's load over the run
            # weighs on both sides alike.
            for scraping in ((False, True) if rnd % 2 == 0 else (True, False)):
                s = Scraper(h.port, 0.1) if scraping else None
                run = runner.wrk(h.url("/seg.ts"), connections, duration, 500)
                (scraped if scraping else plain).append(run)
                if s is not None:
                    under_load += s.stop()
                    results["problems"] += s.errors
        results["fresh_under_load"] = summary(under_load)
        results["server_under_load"] = summary(server_times(h, mark)[0])
        med = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
        results["segment"] = {
            "connections": connections, "rounds": rounds, "duration_s": duration,
            "rps_without": med(plain, "rps"), "rps_with": med(scraped, "rps"),
            "p99_ms_without": med(plain, "p99_us") / 1000.0, "p99_ms_with": med(scraped, "p99_us") / 1000.0,
            "non2xx": sum(r["non2xx"] for r in plain + scraped),
            "rps_rounds_without": [r["rps"] for r in plain], "rps_rounds_with": [r["rps"] for r in scraped]}
        results["segment"]["ratio"] = results["segment"]["rps_with"] / results["segment"]["rps_without"]
    finally:
        problem = bench.stop_and_check(h)
        if problem is not None:
            results["problems"].append(problem)

    results["micro"] = []
    if a.micro:
        out = subprocess.run([a.micro, "--benchmark_filter=Status", "--benchmark_format=json",
                              "--benchmark_min_time=%s" % ("0.01" if a.quick else "0.2")],
                             stdout=subprocess.PIPE, check=True, timeout=300).stdout
        results["micro"] = [{"name": b["name"], "real_ns": b["real_time"] if b["time_unit"] == "ns" else None}
                            for b in json.loads(out)["benchmarks"]]
    bench.write_results(a.out, "scrape", results, markdown(compact(results)))
    if a.check:
        s = results["segment"]
        sane = (not results["problems"] and s["rps_without"] > 0 and s["rps_with"] > 0 and s["non2xx"] == 0
                and results["keepalive"]["rps"] > 0 and results["keepalive"]["non2xx"] == 0)
        if not sane:
            print("scrape: numbers not sane: %r" % results["problems"], file=sys.stderr)
            return 1
    return 0


def compact(r):
    """The results reduced to the rows of the report's tables: the segment's
    rounds to their spread (the lowest and the highest); what the committed
    summary keeps. The rounds themselves stay in scrape.json."""
    out = dict(r)
    s = dict(out["segment"])
    for side in ("without", "with"):
        if "rps_rounds_" + side in s:
            rounds = s.pop("rps_rounds_" + side)
            s["rps_spread_" + side] = [min(rounds), max(rounds)] if rounds else None
    out["segment"] = s
    return out


def markdown(r):
    """The section of docs/benchmarks.md, from compact() results."""
    k, fi, fl, s = r["keepalive"], r["fresh_idle"], r["fresh_under_load"], r["segment"]
    si, sl = r["server_idle"], r["server_under_load"]
    return f"""
## Status scrape (`velloq-status?metrics`)

Generated by `bench/scrape.py` (part of `make bench`). One event-MPM instance of the module with the load benchmark's settings and a `<Location /velloq-status>`; its table filled with {r['slots_taken']} of 512 slots before the runs, so every scrape copies a full table and renders it. A scrape is {r['metrics_bytes']} bytes of text format 0.0.4.

Target: a scrape with a full table under 5 ms, and the segment path no slower while scraped.

| scrape | count | median ms | p99 ms | max ms |
|---|---|---|---|---|
| one keep-alive connection, back to back (wrk -c1, {k['rps']:,.0f} scrapes/s) | | {k['p50_ms']:.3f} | {k['p99_ms']:.3f} | {k['max_ms']:.3f} |
| fresh connection each, idle server | {fi['count']} | {fi['median_ms']:.3f} | {fi['p99_ms']:.3f} | {fi['max_ms']:.3f} |
| fresh connection each, every 100 ms, segment load at {s['connections']} connections | {fl['count']} | {fl['median_ms']:.3f} | {fl['p99_ms']:.3f} | {fl['max_ms']:.3f} |
| server side (`%D`), idle | {si['count']} | {si['median_ms']:.3f} | {si['p99_ms']:.3f} | {si['max_ms']:.3f} |
| server side (`%D`), under the segment load | {sl['count']} | {sl['median_ms']:.3f} | {sl['p99_ms']:.3f} | {sl['max_ms']:.3f} |

Client-side times are from this script on the same machine (connection, request, whole response); server-side times are httpd's own `%D`, from reading the request line to handing over the last byte. A scrape takes no lock, so under load it waits only for a worker and for CPU, never behind the registrations.

The segment at {s['connections']} connections, with and without those scrapes (ten a second, 150 times what one Prometheus server scraping every 15 s asks of an edge), alternated over {s['rounds']} round(s) of {s['duration_s']} s (A B, then B A), medians:

| | segment req/s | segment p99 ms |
|---|---|---|
| not scraped | {s['rps_without']:,.0f} | {s['p99_ms_without']:.2f} |
| scraped every 100 ms | {s['rps_with']:,.0f} | {s['p99_ms_with']:.2f} |
| ratio scraped / not scraped | **{s['ratio']:.2f}** | |

Segment req/s of the rounds, not scraped: {s['rps_spread_without'][0]:,.0f} to {s['rps_spread_without'][1]:,.0f}; scraped: {s['rps_spread_with'][0]:,.0f} to {s['rps_spread_with'][1]:,.0f}. Where the rounds of one side spread wider than the two medians differ, the ratio is within the machine's noise: a scrape holds no lock the segment path takes, and its own work is the microseconds below.

The work of a scrape alone, outside httpd (`bench/micro_core.cpp`, one thread): the copy of the counters and the 512 slots (about 20 KiB), and the rendering of each view:

| microbenchmark | µs per scrape |
|---|---|
""" + "".join("| `%s` | %.1f |\n" % (m["name"], m["real_ns"] / 1000.0) for m in r["micro"] if m["real_ns"])


if __name__ == "__main__":
    sys.exit(main())
