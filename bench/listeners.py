#!/usr/bin/env python3
"""Table-size benchmark: a listener table of 20,000 slots (velloqMaxListeners
20000) with 10,000 distinct identities in turn, beside the default table with
500, each against plain httpd and its control at 64 connections, segment and
playlist, both MPMs; then the .json report and a ?metrics scrape with 10,000
listeners timed, and every one of them counted.

Instances per MPM: plain and control (no mod_velloq), "module" (the default
512 slots, 500 identities) and "large" (20,000 slots, 10,000 identities), all
with the load benchmark's settings (bench.py), driven in turn, the order
turning every round. Ratios are taken round by round against plain and their
median reported.

Writes listeners.json and, through markdown(), the section of
docs/benchmarks.md into --out.
"""

import argparse
import json
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import velloq_httpd as vh  # noqa: E402

CONNECTIONS = 64
LARGE_SLOTS = 20000
LARGE_IDENTITIES = 10000
DEFAULT_IDENTITIES = 500
STATUS = """
<Location /velloq-status>
    SetHandler velloq-status
    Require all granted
</Location>
"""


def timed(port, path, count):
    """Seconds for each of count requests on fresh connections, to the last byte."""
    out = []
    for _ in range(count):
        start = time.perf_counter()
        r = vh.raw_request(port, "GET", path, timeout=30)
        out.append(time.perf_counter() - start)
        if r.status != 200:
            raise RuntimeError("%s answered %d" % (path, r.status))
    return out, len(r.body)


def address(i):
    """Identity i as bench/identities.lua sends it (mixed: every other one IPv6)."""
    if i % 2 == 0:
        return "2001:db8::%x:%x" % (i // 65536, i % 65536)
    return "10.%d.%d.%d" % (i // 65536 % 256, i // 256 % 256, i % 256)


def fill(port, identities, threads=8):
    """Every identity once, as wrk's script sends it, so that the table holds
    all of them whatever rate the machine allows wrk meanwhile."""
    errors = []

    def run(part):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                for i in part:
                    sock.sendall(vh.request_bytes("GET", "/seg.ts", {
                        "User-Agent": "velloq-bench-player/1.0", "X-Forwarded-For": address(i)}))
                    r = vh.read_response(sock)
                    if r.status != 200:
                        errors.append(r.status)
        except OSError as e:
            errors.append(str(e))

    workers = [threading.Thread(target=run, args=(range(1 + k, identities + 1, threads),)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(300)
    return errors


def summary(seconds):
    ms = sorted(s * 1000.0 for s in seconds)
    return {"count": len(ms), "median_ms": round(statistics.median(ms), 3),
            "p99_ms": round(ms[min(len(ms) - 1, int(len(ms) * 0.99))], 3), "max_ms": round(ms[-1], 3)}


def run_mpm(runner, args, mpm, results):
    instances = [("plain", None, 0, DEFAULT_IDENTITIES), ("control", None, 0, DEFAULT_IDENTITIES),
                 ("module", args.module, 0, DEFAULT_IDENTITIES),
                 ("large", args.module, LARGE_SLOTS, LARGE_IDENTITIES)]
    servers = []
    try:
        for label, module, slots, identities in instances:
            h = bench.BenchHttpd(label, module, mpm, "mmap-off", CONNECTIONS)
            if slots:
                h.directives += "velloqMaxListeners %d\n" % slots
            if module:
                h.directives += STATUS
            h.identities = identities
            h.start()
            servers.append(h)
            bench.pin(h, runner.server_cpus)
            h.write("seg.ts", b"\x47" * bench.SEGMENT_SIZE)
            h.write("live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" +
                    "".join("#EXTINF:2.0,\nseg-%d.ts\n" % n for n in range(6)))
        time.sleep(bench.QUIET_AFTER_WRITES)
        for h in servers:
            runner.wrk(h.url("/seg.ts"), CONNECTIONS, args.warmup, h.identities)
            if h.module:
                results["problems"] += ["%s %s fill: %s" % (mpm, h.label, e) for e in fill(h.port, h.identities)[:3]]
        rows = []
        for rnd in range(args.rounds):
            for name in ("seg.ts", "live.m3u8"):
                shift = rnd % len(servers)
                for h in servers[shift:] + servers[:shift]:
                    r = runner.wrk(h.url("/" + name), CONNECTIONS, args.duration, h.identities)
                    rows.append({"mpm": mpm, "file": name, "instance": h.label, "round": rnd,
                                 "identities": h.identities, "rps": r["rps"], "p99_us": r["p99_us"],
                                 "errors": r["non2xx"] + r["socket_errors"]})
                    runner.note("%-7s %-9s %-8s round %d: %8.0f req/s  p99 %6.2f ms" % (
                        mpm, name, h.label, rnd, r["rps"], r["p99_us"] / 1000.0))
        large = servers[3]
        report = json.loads(large.get("/x.json").body)
        counted = report["velloq"]["source"]["listeners"]
        if counted != LARGE_IDENTITIES or len(report["addresses"]) != LARGE_IDENTITIES:
            results["problems"].append("%s: %d listeners counted, %d listed, not %d" % (
                mpm, counted, len(report["addresses"]), LARGE_IDENTITIES))
        results["counted"].append({"mpm": mpm, "listeners": counted, "listed": len(report["addresses"]),
                                   "slots": report["velloq"]["source"]["max_listeners"]})
        for path, what in (("/x.json", "json report"), ("/velloq-status?metrics", "metrics scrape"),
                           ("/velloq-status", "dashboard page"), ("/x.stats", "stats report")):
            for h in (servers[2], large):
                seconds, size = timed(h.port, path, args.samples)
                results["timings"].append(dict(summary(seconds), mpm=mpm, what=what, instance=h.label,
                                               listeners=h.identities, bytes=size))
        for label, module, slots, identities in instances:
            for name in ("seg.ts", "live.m3u8"):
                mine = {r["round"]: r for r in rows if r["instance"] == label and r["file"] == name}
                plain = {r["round"]: r for r in rows if r["instance"] == "plain" and r["file"] == name}
                ratios = [mine[k]["rps"] / plain[k]["rps"] for k in mine if plain[k]["rps"]]
                results["rows"].append({
                    "mpm": mpm, "file": name, "instance": label, "identities": identities if module else 0,
                    "slots": (slots or 512) if module else 0,
                    "rps": round(statistics.median(r["rps"] for r in mine.values()), 1),
                    "p99_ms": round(statistics.median(r["p99_us"] for r in mine.values()) / 1000.0, 3),
                    "ratio": round(statistics.median(ratios), 4),
                    "ratio_min": round(min(ratios), 4), "ratio_max": round(max(ratios), 4),
                    "errors": sum(r["errors"] for r in mine.values())})
    finally:
        runner.stop(servers)


def markdown(data):
    """The section of docs/benchmarks.md, from listeners.json."""
    lines = ["## A table of 20,000 slots with 10,000 listeners", "",
             "Generated from `listeners.json` (bench/listeners.py). At 64 connections, per MPM: plain httpd, "
             "its control, `module` (the default table of 512 slots, requests cycling through 500 identities) "
             "and `large` (`velloqMaxListeners 20000`, 10,000 identities in turn), %d rounds of %d s, the order "
             "turning every round; the ratio is each round's rate over plain's, median (and range) over the "
             "rounds. `control / plain` is the noise of this run." % (data["rounds"], data["duration"]), "",
             "| MPM | file | instance | slots | identities | req/s | p99 | / plain | range |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in data["rows"]:
        lines.append("| %s | %s | %s | %s | %s | %.0f | %.2f ms | %.2f | %.2f–%.2f |" % (
            r["mpm"], r["file"], r["instance"], r["slots"] or "", r["identities"] or "", r["rps"], r["p99_ms"],
            r["ratio"], r["ratio_min"], r["ratio_max"]))
    lines += ["", "Counted after the rows (the `.json` report of `large`): " + "; ".join(
        "%s %d listeners of %d slots, %d listed" % (c["mpm"], c["listeners"], c["slots"], c["listed"])
        for c in data["counted"]) + ".", "",
        "Single requests on fresh connections after the rows, one at a time, timed from the client to "
        "the last byte (%d each, the machine as loaded as during the rows):" % data["samples"], "",
        "| MPM | request | instance | listeners | bytes | median | p99 | max |", "|---|---|---|---|---|---|---|---|"]
    for t in data["timings"]:
        lines.append("| %s | %s | %s | %d | %d | %.2f ms | %.2f ms | %.2f ms |" % (
            t["mpm"], t["what"], t["instance"], t["listeners"], t["bytes"], t["median_ms"], t["p99_ms"],
            t["max_ms"]))
    if data["problems"]:
        lines += ["", "Problems: " + "; ".join(data["problems"])]
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--duration", type=int, default=2)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--samples", type=int, default=20)
    p.add_argument("--mpms", default="event,prefork")
    p.add_argument("--quick", action="store_true", help="one short round")
    p.add_argument("--check", action="store_true",
                   help="exit 1 unless every listener was counted and every request answered")
    args = p.parse_args()
    if args.quick:
        args.rounds, args.duration, args.warmup, args.samples = 1, 1, 1, 3
    args.variant = None
    args.identities = DEFAULT_IDENTITIES
    runner = bench.Runner(args)
    results = {"started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
               "load_average_start": list(os.getloadavg()), "rounds": args.rounds, "duration": args.duration,
               "samples": args.samples, "rows": [], "counted": [], "timings": [], "problems": []}
    with bench.BusyCpus(bench.cpu_list(runner.client_cpus) + bench.cpu_list(runner.server_cpus)):
        for mpm in args.mpms.split(","):
            run_mpm(runner, args, mpm, results)
    results["problems"] += runner.results["problems"]
    results["load_average_end"] = list(os.getloadavg())
    bench.write_results(args.out, "listeners", results, markdown(results))
    if args.check and (results["problems"] or any(r["errors"] for r in results["rows"]) or
                       any(c["listeners"] != LARGE_IDENTITIES for c in results["counted"])):
        sys.exit(1)


if __name__ == "__main__":
    main()
