#!/usr/bin/env python3
"""Token benchmark: the playlist path behind a signed token against the same
behind the shared secret, at 64 connections, and the check's own CPU.

Four event-MPM instances of the module with the load benchmark's settings,
all with velloqProtected and velloqHlsProtected On: "secret" (the shared
secret, sent in the Cookie header), "signed" (velloqToken signed with two
keys, the token in the query, as a plain playlist URL carries it),
"secret+query" (the shared secret, sent the signed row's request line too)
and "control" (a second "secret", whose ratio to the first is the noise of
the machine). Beside the rate, the server's CPU per request from /proc. wrk drives each in turn over the playlist with 500 identities,
rounds outermost, the order turned each round. Then the microbenchmarks of
the check alone (bench/micro_core.cpp, BM_Token*), CPU time per check.

Writes signed_token.json and signed_token.md (a section of docs/benchmarks.md) into --out.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

CONNECTIONS = 64
SECRET = "Zq8u1TfW3p-velloq-secret"
PROTECTED = "velloqProtected On\nvelloqHlsProtected On\n"


def cpu_seconds(h):
    """User and system CPU of the instance's processes so far (the pool is
    fixed, so no process comes or goes between two readings)."""
    total = 0
    for pid in [h.proc.pid] + h.children():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def load_minter():
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("velloq_token", os.path.join(bench.REPO, "scripts", "velloq-token"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("velloq_token", loader))
    loader.exec_module(module)
    return module


def main():
    p = bench.benchmark_arguments(__doc__.split("\n")[0])
    p.add_argument("--micro", help="velloq_micro, for the check's own CPU time")
    a = p.parse_args()
    rounds, duration = (1, 2) if a.quick else (8, 3)

    keys = tempfile.mkdtemp(prefix="velloq-bench-keys-")
    current, previous = os.path.join(keys, "k2.key"), os.path.join(keys, "k1.key")
    for path in (current, previous):
        with open(path, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(path, 0o600)
    with open(current, "rb") as f:
        key = f.read().strip()
    now = int(time.time())
    token = load_minter().mint(key, "k2", "/", now - 5, now + 3600)

    runner = bench.Runner(argparse.Namespace(module=a.module, variant=None, warmup=2, identities=500))
    playlist = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + b"".join(
        b"#EXTINF:2.0,\nseg-%05d.ts\n" % i for i in range(6))
    forms = {
        "secret": (PROTECTED + "velloqSecret %s\n" % SECRET, "/live.m3u8", ["Cookie: harnook=" + SECRET]),
        "control": (PROTECTED + "velloqSecret %s\n" % SECRET, "/live.m3u8", ["Cookie: harnook=" + SECRET]),
        # The secret form, sent the very request line the signed one gets: what
        # the signed row costs beyond it is the check, not the longer request.
        "secret+query": (PROTECTED + "velloqSecret %s\n" % SECRET, "/live.m3u8?harnook=" + token,
                         ["Cookie: harnook=" + SECRET]),
        "signed": (PROTECTED + "velloqToken signed\nvelloqTokenKey k2 %s\nvelloqTokenKey k1 %s\n" % (current, previous),
                   "/live.m3u8?harnook=" + token, []),
    }
    servers = {}
    results = {"machine": bench.machine(runner.client_cpus, runner.server_cpus), "problems": [],
               "connections": CONNECTIONS, "rounds": rounds, "duration_s": duration}
    try:
        for label, (directives, _, _) in forms.items():
            h = bench.BenchHttpd(label, a.module, "event", "mmap-off", CONNECTIONS)
            h.directives += directives
            h.start()
            bench.pin(h, runner.server_cpus)
            h.write("live.m3u8", playlist)
            servers[label] = h
        time.sleep(bench.QUIET_AFTER_WRITES)
        for label, h in servers.items():
            _, path, headers = forms[label]
            runner.wrk(h.url(path), CONNECTIONS, 2, 500, headers=headers)   # warm-up, the table filled
        runs = {label: [] for label in forms}
        order = list(forms)
        for rnd in range(rounds):
            for label in (order if rnd % 2 == 0 else order[::-1]):
                _, path, headers = forms[label]
                before = cpu_seconds(servers[label])
                run = runner.wrk(servers[label].url(path), CONNECTIONS, duration, 500, headers=headers)
                run["cpu_us"] = (cpu_seconds(servers[label]) - before) * 1e6 / max(1, run["requests"])
                runs[label].append(run)
        for label, rs in runs.items():
            results[label] = {"rps": statistics.median(r["rps"] for r in rs),
                              "p99_ms": statistics.median(r["p99_us"] for r in rs) / 1000.0,
                              "rps_rounds": [r["rps"] for r in rs],
                              "cpu_us": statistics.median(r["cpu_us"] for r in rs),
                              "cpu_us_rounds": [r["cpu_us"] for r in rs],
                              "non2xx": sum(r["non2xx"] for r in rs),
                              "socket_errors": sum(r["socket_errors"] for r in rs)}
        results["signed_ratio"] = results["signed"]["rps"] / results["secret"]["rps"]
        results["signed_cpu_us"] = results["signed"]["cpu_us"] - results["secret"]["cpu_us"]
        results["control_cpu_us"] = results["control"]["cpu_us"] - results["secret"]["cpu_us"]
        results["check_cpu_us"] = results["signed"]["cpu_us"] - results["secret+query"]["cpu_us"]
        results["control_ratio"] = results["control"]["rps"] / results["secret"]["rps"]
        # Each round's own ratio: the spread says how far the medians' ratio can be trusted.
        results["signed_ratio_rounds"] = [s / c for s, c in zip(results["signed"]["rps_rounds"],
                                                                 results["secret"]["rps_rounds"])]
        results["control_ratio_rounds"] = [s / c for s, c in zip(results["control"]["rps_rounds"],
                                                                  results["secret"]["rps_rounds"])]
    finally:
        for h in servers.values():
            problem = bench.stop_and_check(h)
            if problem is not None:
                results["problems"].append(problem)
        shutil.rmtree(keys, ignore_errors=True)

    results["micro"] = []
    if a.micro:
        out = subprocess.run([a.micro, "--benchmark_filter=Token", "--benchmark_format=json",
                              "--benchmark_min_time=%s" % ("0.01" if a.quick else "0.5"),
                              "--benchmark_repetitions=%d" % (1 if a.quick else 5)],
                             stdout=subprocess.PIPE, check=True, timeout=300).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("median", "stddev"):
                continue
            if b.get("run_type") == "aggregate" or a.quick:
                results["micro"].append({"name": b["run_name"] if "run_name" in b else b["name"],
                                         "aggregate": b.get("aggregate_name", "single"),
                                         "cpu_ns": b["cpu_time"], "unit": b["time_unit"]})
    bench.write_results(a.out, "signed_token", results, markdown(compact(results)))
    if a.check:
        sane = (not results["problems"] and all(results[k]["rps"] > 0 and results[k]["non2xx"] == 0
                                                for k in forms))
        if not sane:
            print("token: numbers not sane: %r" % results["problems"], file=sys.stderr)
            return 1
    return 0


# The instances, in the order of the report's table.
LABELS = ("secret", "secret+query", "signed", "control")


def spread(values):
    return [min(values), max(values)] if values else None


def compact(r):
    """The results reduced to the rows of the report's tables: each
    instance's rounds to their spread (the lowest and the highest), the
    microbenchmarks' median and standard deviation on one row; what the
    committed summary keeps. The rounds themselves stay in signed_token.json."""
    out = dict(r)
    for label in LABELS:
        if label in out and "rps_rounds" in out[label]:
            row = dict(out[label])
            row["rps_spread"] = spread(row.pop("rps_rounds"))
            row["cpu_us_spread"] = spread(row.pop("cpu_us_rounds"))
            out[label] = row
    for name in ("signed_ratio", "control_ratio"):
        if name + "_rounds" in out:
            out[name + "_spread"] = spread(out.pop(name + "_rounds"))
    micro = {}
    for m in r.get("micro", []):
        row = micro.setdefault(m["name"], {"name": m["name"]})
        if m.get("aggregate", "single") in ("median", "single"):
            row["cpu_ns"] = m["cpu_ns"]
        elif m["aggregate"] == "stddev":
            row["stddev_ns"] = m["cpu_ns"]
    out["micro"] = list(micro.values())
    return out


def markdown(r):
    """The section of docs/benchmarks.md, from compact() results."""
    rows = "".join("| %s | %s | %.2f | %.2f | %s | %s |\n" % (
        label, "{:,.0f}".format(r[label]["rps"]), r[label]["p99_ms"], r[label]["cpu_us"],
        "%.0f–%.0f" % tuple(r[label]["rps_spread"]), "%.2f–%.2f" % tuple(r[label]["cpu_us_spread"]))
        for label in LABELS)
    micro = "".join("| `%s` | %.0f | %s |\n" % (m["name"], m["cpu_ns"],
                                                ("%.0f" % m["stddev_ns"]) if "stddev_ns" in m else "")
                    for m in r["micro"] if "cpu_ns" in m)
    return f"""
## Access token: signed against shared secret

Generated by `bench/signed_token.py`. Four event-MPM instances of the module with the load benchmark's settings, all with `velloqProtected On` and `velloqHlsProtected On`: **secret** (the shared secret in the `Cookie` header), **signed** (`velloqToken signed`, two keys, the token in the query of the playlist URL, checked in full: parse, HMAC-SHA256, times, prefix), **secret+query** (the shared secret, its requests carrying the signed row's query too, unused: the same request line, so that signed less secret+query is the check alone) and **control** (a second *secret*, the noise of the machine). wrk drives each in turn over the playlist at {r['connections']} connections with 500 identities, {r['rounds']} round(s) of {r['duration_s']} s, the order turned each round; medians.

Target: the signed check costs under a microsecond of CPU a request.

| instance | playlist req/s | p99 ms | server CPU µs per request | req/s, lowest–highest round | CPU µs per request, lowest–highest round |
|---|---|---|---|---|---|
{rows}
Ratio signed / secret: **{r['signed_ratio']:.2f}** (rounds from {r['signed_ratio_spread'][0]:.2f} to {r['signed_ratio_spread'][1]:.2f}); control / secret: {r['control_ratio']:.2f} (rounds from {r['control_ratio_spread'][0]:.2f} to {r['control_ratio_spread'][1]:.2f}). Where the control's rounds spread as wide as the signed ones, the difference is within the machine's noise. Server CPU per request (user and system time of all the instance's processes over the run, from `/proc`, divided by its requests) moves with the machine's other load as well, though less than the rate (the rounds' spread is in the table); a difference between two rows means something only beyond the control's: signed less secret, {r['signed_cpu_us']:+.2f} µs a request; signed less secret+query (the check alone), **{r['check_cpu_us']:+.2f} µs**; control less secret, {r['control_cpu_us']:+.2f} µs.

The check alone, outside httpd (`bench/micro_core.cpp`, CPU time per check and thread, median of five repetitions; `threads:N` rows check on N threads at once against the same keys, as a process of the event MPM does): the shared secret is a prefix compare; the signed form finds the query field, parses and decodes the token, makes the HMAC-SHA256 of about 50 bytes from the key's precomputed digest states (two SHA-256 compressions each side) and compares it in constant time.

| microbenchmark | ns CPU per check | stddev ns |
|---|---|---|
{micro}"""


if __name__ == "__main__":
    sys.exit(main())
