#!/usr/bin/env python3
"""Writes docs/benchmarks.md (and the plot) from one run's results.

Everything in the document is generated from results.json (bench.py) and
micro.json (Google Benchmark), except the analysis, which is bench/analysis.md
with its placeholders filled from the same numbers, so that a re-run on
another machine leaves no stale figure behind:

  {rps MPM SETTING FILE CONNECTIONS INSTANCE}    median req/s
  {p99 MPM SETTING FILE CONNECTIONS INSTANCE}    median p99 latency, ms
  {ratio MPM SETTING FILE CONNECTIONS INSTANCE}  median req/s over plain httpd's
  {report FORM INSTANCE}                         median req/s of a report
  {chunked PATH-PREFIX}                          median MB/s of body
  {micro NAME}                                   real time per iteration
  {microrate NAME}                               iterations per second, all threads
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
from collections import defaultdict

INSTANCES = ["plain", "control", "module", "per-access"]
TITLES = {
    "plain": "plain httpd",
    "control": "plain httpd again (control)",
    "module": "mod_velloq",
    "per-access": "mod_velloq, former per-access design (benchmark build)",
}
LOAD_KEYS = ["mpm", "setting", "file", "connections", "instance", "round", "rps",
             "p50_us", "p99_us", "requests", "non2xx", "socket_errors"]


def merge(parts):
    """One run's results from the results.json of each of its parts, which
    bench/run.sh runs one after another on the same machine."""
    out = dict(parts[0])
    for key in ("load", "reports", "chunked", "problems"):
        out[key] = [x for p in parts for x in p.get(key, [])]
    out["machine"] = dict(parts[0]["machine"])
    out["machine"]["load_average_end"] = parts[-1]["machine"]["load_average_end"]
    out["machine"]["load_averages"] = [
        (p["plan"].get("parts", []), p["machine"]["date"], p["machine"]["load_average_start"],
         p["machine"]["load_average_end"])
        for p in parts]
    out["elapsed_s"] = sum(p["elapsed_s"] for p in parts)
    return out


def write_merged(results, directory):
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(directory, "load.csv"), "w") as f:
        f.write(",".join(LOAD_KEYS) + "\n")
        for r in results["load"]:
            f.write(",".join(str(r[k]) if not isinstance(r[k], float) else "%.1f" % r[k]
                             for k in LOAD_KEYS) + "\n")


def median(values):
    return statistics.median(values) if values else float("nan")


class Results:
    def __init__(self, results, micro):
        self.r = results
        self.micro = micro
        self.points = defaultdict(list)
        for row in results["load"]:
            key = (row["mpm"], row["setting"], row["file"], row["connections"], row["instance"])
            self.points[key].append(row)
        self.instances = [i for i in INSTANCES if any(k[4] == i for k in self.points)]

    def rps(self, *key):
        return median([x["rps"] for x in self.points.get(key, [])])

    def p99(self, *key):
        return median([x["p99_us"] / 1000.0 for x in self.points.get(key, [])])

    def failed(self, *key):
        return sum(x["non2xx"] + x["status"] + x["socket_errors"] for x in self.points.get(key, []))

    def errors(self, mpm, setting, file, conns):
        """Socket errors of a point summed over its rounds, by instance and kind."""
        parts = []
        for i in self.instances:
            rows = self.points.get((mpm, setting, file, conns, i), [])
            kinds = ["%s %d" % (k, sum(x[k] for x in rows))
                     for k in ("connect", "read", "write", "timeout") if sum(x[k] for x in rows)]
            if kinds:
                parts.append("%s: %s" % (i, ", ".join(kinds)))
        return "; ".join(parts) or "0"

    def ratio_both(self, mpm, setting, file, conns, instance):
        """As ratio(), against the mean of the two plain servers of each
        round: two measurements of the same baseline halve its noise."""
        base = defaultdict(list)
        for i in ("plain", "control"):
            for x in self.points.get((mpm, setting, file, conns, i), []):
                base[x["round"]].append(x["rps"])
        ratios = [x["rps"] / statistics.mean(base[x["round"]])
                  for x in self.points.get((mpm, setting, file, conns, instance), [])
                  if len(base.get(x["round"], ())) == 2]
        return median(ratios)

    def ratio(self, mpm, setting, file, conns, instance):
        """The median over the rounds of each round's ratio to plain httpd:
        the two runs of a ratio are seconds apart, so a slow spell of the
        machine, which can last a round, lands on both sides of it."""
        plain = {x["round"]: x["rps"] for x in self.points.get((mpm, setting, file, conns, "plain"), [])}
        ratios = [x["rps"] / plain[x["round"]] for x in self.points.get((mpm, setting, file, conns, instance), [])
                  if plain.get(x["round"])]
        return median(ratios)

    def report(self, form, instance):
        return median([x["rps"] for x in self.r["reports"]
                       if x["form"] == form and x["instance"] == instance])

    def report_p99(self, form, instance):
        return median([x["p99_us"] / 1000.0 for x in self.r["reports"]
                       if x["form"] == form and x["instance"] == instance])

    def chunked(self, prefix, field="body_bytes_per_s"):
        return median([x[field] for x in self.r["chunked"] if x["path"].startswith(prefix)])

    def micro_row(self, name):
        for b in self.micro.get("benchmarks", []):
            if b["name"] == name:
                return b
        return None

    def keys(self, mpm, setting):
        files = sorted({k[2] for k in self.points if k[0] == mpm and k[1] == setting},
                       key=lambda f: (not f.endswith(".ts"), f))
        conns = sorted({k[3] for k in self.points if k[0] == mpm and k[1] == setting})
        return files, conns


def ns(value, unit="ns"):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    v = value * scale
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.2f µs" % (v / 1e3)
    return "%.1f ns" % v


def fmt_rate(v):
    return "—" if v != v else "{:,.0f}".format(v)


def fmt_ratio(v):
    return "—" if v != v else "%.2f" % v


def load_table(res, mpm, setting):
    files, conns = res.keys(mpm, setting)
    if not files:
        return "(not measured in this run)\n"
    inst = res.instances
    head = ["file", "connections"]
    for i in inst:
        head += ["%s req/s" % i, "%s p99 ms" % i]
        if i != "plain":
            head.append("%s / plain" % i)
    head.append("socket errors")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for f in files:
        for c in conns:
            row = [f, str(c)]
            for i in inst:
                row += [fmt_rate(res.rps(mpm, setting, f, c, i)), "%.2f" % res.p99(mpm, setting, f, c, i)]
                if i != "plain":
                    row.append("**%s**" % fmt_ratio(res.ratio(mpm, setting, f, c, i)))
            row.append(res.errors(mpm, setting, f, c))
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def summary_table(res):
    """Every load row in one table: the module against plain httpd, against
    both plain servers, and the control that says how far to trust either."""
    lines = ["| MPM | file | 1 | 16 | 64 | 256 |", "|---|---|---|---|---|---|"]
    for mpm in ("event", "prefork"):
        files, conns = res.keys(mpm, "mmap-off")
        for f in files:
            cells = []
            for c in (1, 16, 64, 256):
                if c not in conns:
                    cells.append("")
                    continue
                cells.append("%s / %s (%s)" % (
                    fmt_ratio(res.ratio(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(res.ratio_both(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(res.ratio(mpm, "mmap-off", f, c, "control"))))
            lines.append("| %s | %s | %s |" % (mpm, f, " | ".join(cells)))
    return ("Each cell: module / plain, module / the mean of both plain servers (control in brackets: "
            "control / plain), by connections.\n\n" + "\n".join(lines) + "\n")


def recheck_table(rec):
    """The rows that came out under 0.95, run again right after the whole run
    with more rounds (bench.py --files/--connections/--rounds)."""
    lines = ["| MPM | file | connections | rounds | module / plain | module / both plain servers | "
             "control / plain |", "|---|---|---|---|---|---|---|"]
    for mpm in ("event", "prefork"):
        files, conns = rec.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                rounds = len(rec.points.get((mpm, "mmap-off", f, c, "plain"), []))
                if not rounds:
                    continue
                lines.append("| %s | %s | %d | %d | **%s** | %s | %s |" % (
                    mpm, f, c, rounds, fmt_ratio(rec.ratio(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(rec.ratio_both(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(rec.ratio(mpm, "mmap-off", f, c, "control"))))
    if len(lines) == 2:
        return "Every row reached 0.95 of plain httpd: nothing was run again.\n"
    return ("Run after the whole run, on the same machine, with plain httpd, its control and the module "
            "only, more rounds of the same length (%s).\n\n" % rec.r["machine"]["date"] + "\n".join(lines) + "\n")


def below_target(res):
    """The rows where the module fell under 0.95 of plain httpd, each with its
    control, so that a reader tells a cost of the module from the run's noise."""
    rows = []
    for mpm in ("event", "prefork"):
        files, conns = res.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                module = res.ratio(mpm, "mmap-off", f, c, "module")
                control = res.ratio(mpm, "mmap-off", f, c, "control")
                if module == module and module < 0.95:
                    rows.append("| %s | %s | %d | **%s** | %s | %s |" % (
                        mpm, f, c, fmt_ratio(module), fmt_ratio(control),
                        fmt_ratio(res.ratio_both(mpm, "mmap-off", f, c, "module"))))
    if not rows:
        return "Every row reached 0.95.\n"
    return ("| MPM | file | connections | module / plain | control / plain | module / both plain servers |\n"
            "|---|---|---|---|---|---|\n" +
            "\n".join(rows) + "\n\nA control outside 0.97–1.03 means two identical servers differed as much "
            "in that row: such a row is within this run's noise. The analysis says what the profile shows "
            "for the rows whose control was within the band.\n")


def settings_table(res):
    settings = sorted({k[1] for k in res.points if k[0] == "event"},
                      key=lambda s: (s != "mmap-off", s))
    text = res.r["plan"]["settings_text"]
    lines = ["| setting | directives | " + " | ".join("%s req/s" % i for i in res.instances) +
             " | " + " | ".join("%s / plain" % i for i in res.instances if i != "plain") + " |",
             "|" + "---|" * (2 + 2 * len(res.instances) - 1)]
    for s in settings:
        if ("event", s, "seg.ts", 64, "plain") not in res.points:
            continue
        row = [s, ", ".join(text[s].strip().split("\n"))]
        if s == "written":
            row[1] += "; meanwhile a writer writes the directory (a new file every 2 s, 20 writes a second)"
        row += [fmt_rate(res.rps("event", s, "seg.ts", 64, i)) for i in res.instances]
        row += ["**%s**" % fmt_ratio(res.ratio("event", s, "seg.ts", 64, i))
                for i in res.instances if i != "plain"]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def reports_table(res):
    forms = sorted({x["form"] for x in res.r["reports"]})
    inst = [i for i in INSTANCES if any(x["instance"] == i for x in res.r["reports"])]
    conns = res.r["reports"][0]["connections"] if res.r["reports"] else 0
    head = ["report"]
    for i in inst:
        head += ["%s req/s" % i, "%s p99 ms" % i]
        if i != "plain":
            head.append("%s / plain" % i)
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for f in forms:
        row = ["`.%s`" % f]
        plain = res.report(f, "plain")
        for i in inst:
            row += [fmt_rate(res.report(f, i)), "%.2f" % res.report_p99(f, i)]
            if i != "plain":
                row.append("**%s**" % fmt_ratio(res.report(f, i) / plain if plain else float("nan")))
        lines.append("| " + " | ".join(row) + " |")
    return ("%d connections, table full (512 taken slots). `plain` serves, as a static file, the very "
            "bytes the module's report answered with (the XML of `.stats`, the JSON with all 512 "
            "addresses of `.json`), so the ratio is what the report costs beyond sending that much text. "
            "Targets: `.json` ≥ 0.5, `.stats` ≥ 0.8.\n\n" % conns + "\n".join(lines) + "\n")


def chunked_table(res):
    paths = []
    for x in res.r["chunked"]:
        if x["path"] not in paths:
            paths.append(x["path"])
    if not paths:
        return "(not measured in this run)\n"
    size = res.r["chunked"][0]["size"]
    lines = ["| delivery | body MB/s (median) | time to first byte, s | chunked coding |",
             "|---|---|---|---|"]
    for p in paths:
        rows = [x for x in res.r["chunked"] if x["path"] == p]
        lines.append("| %s | %s | %.2f | %s |" % (
            p, fmt_rate(median([x["body_bytes_per_s"] / 1e6 for x in rows])),
            median([x["wait_s"] for x in rows]), "yes" if rows[0]["chunked"] else "no"))
    return ("%d MiB file, %d rounds, HTTP/1.1, served from the page cache. The rate is the body's bytes "
            "over the time from the first response byte to the last, so the wait is excluded.\n\n"
            % (size >> 20, len({x["round"] for x in res.r["chunked"]})) + "\n".join(lines) + "\n")


def micro_table(res):
    rows = res.micro.get("benchmarks", [])
    if not rows:
        return "(not measured in this run)\n"
    lines = ["| benchmark | real time / iteration | CPU time / iteration | iterations/s, all threads |",
             "|---|---|---|---|"]
    for b in rows:
        if b.get("run_type") == "aggregate":
            continue
        unit = b.get("time_unit", "ns")
        threads = b.get("threads", 1)
        real = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
        rate = threads / (real / 1e9) if real else 0
        lines.append("| `%s` | %s | %s | %s |" % (
            b["name"], ns(b["real_time"], unit), ns(b["cpu_time"], unit), fmt_rate(rate)))
    ctx = res.micro.get("context", {})
    note = ""
    if ctx.get("library_build_type") == "debug":
        note = ("\nDebian builds libbenchmark without NDEBUG, hence its \"built as DEBUG\" warning; that "
                "concerns the timing loop only, the code measured is the project's RelWithDebInfo build.\n")
    return "\n".join(lines) + "\n" + note


def fill_analysis(text, res):
    def sub(m):
        word, args = m.group(1), m.group(2).split()
        try:
            if word in ("rps", "p99", "ratio"):
                mpm, setting, file, conns, inst = args
                v = getattr(res, word)(mpm, setting, file, int(conns), inst)
                return fmt_rate(v) if word == "rps" else ("%.2f" % v)
            if word == "report":
                return fmt_rate(res.report(*args))
            if word == "chunked":
                return fmt_rate(res.chunked(" ".join(args)) / 1e6)
            if word in ("micro", "microrate"):
                b = res.micro_row(args[0])
                if b is None:
                    return "n/a"
                unit = b.get("time_unit", "ns")
                if word == "micro":
                    return ns(b["real_time"], unit)
                real = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
                return fmt_rate(b.get("threads", 1) / (real / 1e9))
        except (ValueError, TypeError, KeyError, ZeroDivisionError):
            pass
        return "n/a"
    return re.sub(r"\{(rps|p99|ratio|report|chunked|micro|microrate) ([^{}]+)\}", sub, text)


def plot(res, path):
    mpms = [m for m in ("event", "prefork") if res.keys(m, "mmap-off")[0]]
    if not mpms:
        return False
    files = res.keys(mpms[0], "mmap-off")[0]
    with tempfile.TemporaryDirectory() as tmp:
        script = ["set terminal pngcairo size %d,%d font 'DejaVu Sans,10'" % (560 * len(files), 440 * len(mpms)),
                  "set output '%s'" % os.path.abspath(path),
                  "set multiplot layout %d,%d" % (len(mpms), len(files)),
                  "set termoption noenhanced", "set logscale x 2", "set grid", "set key outside below",
                  "set xlabel 'connections'", "set ylabel 'requests/s (median)'",
                  "set yrange [0:*]", "set format y '%.0s%c'"]
        for mpm in mpms:
            for f in files:
                conns = res.keys(mpm, "mmap-off")[1]
                plots = []
                for i in res.instances:
                    dat = os.path.join(tmp, "%s-%s-%s.dat" % (mpm, f, i))
                    with open(dat, "w") as out:
                        for c in conns:
                            out.write("%d %.1f\n" % (c, res.rps(mpm, "mmap-off", f, c, i)))
                    plots.append("'%s' using 1:2 with linespoints lw 2 title '%s'" % (dat, TITLES[i]))
                script.append("set title '%s MPM, %s'" % (mpm, f))
                script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        gp = os.path.join(tmp, "plot.gp")
        with open(gp, "w") as out:
            out.write("\n".join(script) + "\n")
        subprocess.run(["gnuplot", gp], check=True)
    return True


def document(res, analysis, plot_name, recheck=None):
    m = res.r["machine"]
    plan = res.r["plan"]
    target = res.ratio("event", "mmap-off", "seg.ts", 64, "module")
    out = []
    out.append("# Benchmarks\n")
    out.append("Generated by `make bench` (bench/run.sh → bench/bench.py, bench/report.py) on %s; "
               "do not edit by hand: the analysis comes from `bench/analysis.md`.%s\n" % (
                   m["date"], " **Quick run: one short round, few points.**" if plan["quick"] else ""))
    out.append("What a user deciding whether to put mod_velloq in front of a busy origin wants to know: how much "
               "slower the server gets. Two httpd instances that differ only in what serves the live directory "
               "were measured side by side in one run.\n")
    out.append("## Machine\n")
    out.append("| | |\n|---|---|")
    out.append("| CPUs | %s × %s |" % (m["cpus"], m["cpu_model"]))
    out.append("| OS, kernel | %s, Linux %s |" % (m["os"], m["kernel"]))
    out.append("| httpd | %s |" % m["httpd"])
    out.append("| APR | %s |" % m["apr"])
    out.append("| load generator | %s, on CPUs %s |" % (m["wrk"], m["client_cpus"]))
    out.append("| servers | on CPUs %s (each instance, all its processes and threads) |" % m["server_cpus"])
    if plan.get("busy_cpus"):
        out.append("| idle CPUs | kept busy: one spinning process per client and server CPU, at the idle "
                   "scheduling class (it runs only when nothing else on its CPU can) |")
    out.append("| load average at start / end | %s / %s |" % (
        " ".join("%.1f" % x for x in m["load_average_start"]),
        " ".join("%.1f" % x for x in m["load_average_end"])))
    for names, date, start, end in m.get("load_averages", []):
        out.append("| part %s, started %s | load average %s → %s |" % (
            ", ".join(names), date, " ".join("%.1f" % x for x in start), " ".join("%.1f" % x for x in end)))
    out.append("| wall time of the load part | %.0f s |\n" % res.r["elapsed_s"])
    out.append("A load average above zero at the start means other work shared the machine during the run "
               "(on the development machine other engineers ran test suites at the same time). Pinning the "
               "client and the servers to disjoint CPUs and alternating the instances within every round "
               "spreads such noise evenly over both sides; the medians over the rounds are reported.%s\n" % (
                   " On a virtual machine an idle CPU halts and its wake-up goes through the host, which at "
                   "a few connections moved plain httpd against itself by a fifth between runs; the spinners "
                   "keep the CPUs from halting, the same for every instance." if plan.get("busy_cpus") else ""))
    out.append("## How it was measured\n")
    out.append("```\nmake bench                    # = bash bench/run.sh: set-up, build, everything below\n"
               "bash bench/run.sh --quick     # one short round into build-bench/bench-quick, checked\n"
               "ctest --test-dir build -L bench   # the same quick run and a brief microbenchmark pass, as CI\n"
               "build-bench/bench/velloq_micro    # the microbenchmarks alone\n```\n")
    files = plan["files"]
    out.append("- Instances: `plain` loads no mod_velloq and serves the live directory as static files; "
               "`control` is a second, identical plain httpd, so that `control / plain` shows how far two "
               "equal servers differ on this machine in this run (the noise floor of every other ratio); "
               "`module` has `SetHandler velloq-handler` and `velloqEnabled On` on it; `per-access` is the "
               "same with a benchmark-only build of the module's former design (bench/per_access/: APR's "
               "default process mutex, the table mapped and unmapped inside it at every access, the plain "
               "scan, a stat of its own per request), so that one run shows what the change bought. "
               "Everything else is identical: `%s`, no access log, `LogLevel warn`, `KeepAlive On`, "
               "`MaxKeepAliveRequests 0`, `KeepAliveTimeout 2`." % "`, `".join(
                   plan["settings_text"]["mmap-off"].strip().split("\n")))
    out.append("- Event MPM: `%s`. Prefork: as many processes as the most connections of the run, all made "
               "at start (`StartServers` = `MaxSpareServers` = `MaxRequestWorkers`)." % "`, `".join(
                   plan["event_mpm"].strip().split("\n")))
    out.append("- Files, ready before the run: `seg.ts` %d bytes (188.4 KiB, whole TS packets), `live.m3u8` "
               "%d bytes (a six-segment live playlist)." % (files["seg.ts"], files["live.m3u8"]))
    out.append("- Load: wrk, keep-alive, `bench/identities.lua` giving every request one of %d distinct "
               "`X-Forwarded-For` identities in turn, every other one IPv6 (`per-access`, built before IPv6 listeners, gets "
               "IPv4 only, which it can tell apart; the table has 512 slots, so it holds all of them; "
               "every registration scans up to 500 taken slots). %d s of warm-up per instance, then %d "
               "round(s); in each round every point is run on every instance back to back (A B C D), %d s per "
               "run, the order of the instances turning by one every round (B C D A, ...)." % (
                   plan["identities"], plan["warmup"], plan["rounds"], plan["duration"]))
    out.append("- Reported per point: the median req/s and the median p99 latency over the rounds, the "
               "median over the rounds of each round's ratio to plain (the runs of one round are seconds apart, "
               "so a slow spell of the machine falls on both sides of a ratio), and wrk's socket errors summed "
               "over the rounds. The "
               "load runs had %s non-2xx responses in all. A read error is a keep-alive connection the "
               "server closed before answering on it; the event MPM closes keep-alive connections when it "
               "runs short of workers, which at 256 connections happens to every instance.\n"
               % (sum(x["non2xx"] + x["status"] for x in res.r["load"]) or "no"))
    out.append("## Segment and playlist path, event MPM\n")
    control = res.ratio("event", "mmap-off", "seg.ts", 64, "control")
    if target != target:
        verdict = "not measured in this run"
    elif control == control and not 0.97 <= control <= 1.03:
        verdict = ("**%s**, but the control row there is %s, outside 0.97–1.03: this run was too noisy "
                   "to decide the target (see the analysis)" % (fmt_ratio(target), fmt_ratio(control)))
    else:
        verdict = "**%s**, %s" % (fmt_ratio(target), "met" if target >= 0.95 else "not met")
    out.append("Target: `mod_velloq` at 64 connections on the segment ≥ 0.95 of plain httpd (aim 0.98). "
               "This run: %s.\n" % verdict)
    out.append(load_table(res, "event", "mmap-off"))
    out.append("## Segment and playlist path, prefork MPM\n")
    out.append(load_table(res, "prefork", "mmap-off"))
    if recheck is not None:
        out.append("## Rows measured again\n")
        out.append(recheck_table(recheck))
    out.append("## Every row at a glance\n")
    out.append(summary_table(res))
    out.append("## Rows under 0.95 in this run\n")
    out.append(below_target(res))
    out.append("## Other httpd settings, event MPM, segment, 64 connections\n")
    out.append("A map and unmap of the file per request is expensive in a threaded process, so httpd's own "
               "delivery depends much on these two directives; both instances always share them. In the "
               "`written` row a writer writes other files of the served directory all along, as an encoder "
               "does: the module's watch then asks the kernel for the directory's writes, and the kernel "
               "looks the directory up at every read of a file in it (plain httpd watches nothing).\n")
    out.append(settings_table(res))
    if plot_name:
        out.append("## Requests per second against connections\n")
        out.append("![requests per second against connections](%s)\n" % plot_name)
    out.append("## Reports\n")
    out.append(reports_table(res))
    out.append("## Chunked delivery of a file that became ready during the wait\n")
    out.append(chunked_table(res))
    out.append("## Microbenchmarks\n")
    out.append("Google Benchmark, `bench/micro_core.cpp`, linked against `velloq_core`. Threaded rows run "
               "their threads in one process, as the event MPM does; their time is each thread's wall time "
               "per iteration, so the last column (threads / time) is the rate of the whole process.\n")
    out.append(micro_table(res))
    out.append("## Analysis\n")
    out.append(fill_analysis(analysis, res))
    out.append("\n## Raw results\n")
    out.append("`docs/benchmarks/results.json` (every run), `docs/benchmarks/load.csv` (the load runs), "
               "`docs/benchmarks/micro.json` (Google Benchmark's own output).\n")
    if res.r["problems"]:
        out.append("## Problems seen in this run\n")
        out += ["- %s" % p for p in res.r["problems"]]
    return "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--results", required=True, nargs="+", help="results.json of each part of the run")
    p.add_argument("--merged", help="directory to write the merged results.json and load.csv into")
    p.add_argument("--micro")
    p.add_argument("--analysis", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--plot", help="PNG to draw with gnuplot; none without it")
    p.add_argument("--recheck", help="results.json of rows measured again after the run (shown apart)")
    p.add_argument("--append", action="append", default=[],
                   help="a Markdown section written by another benchmark, added at the end")
    a = p.parse_args()
    parts = []
    for path in a.results:
        with open(path) as f:
            parts.append(json.load(f))
    results = merge(parts)
    if a.merged:
        write_merged(results, a.merged)
    micro = {}
    if a.micro and os.path.exists(a.micro):
        with open(a.micro) as f:
            micro = json.load(f)
    with open(a.analysis) as f:
        analysis = f.read()
    res = Results(results, micro)
    plot_name = None
    if a.plot and plot(res, a.plot):
        plot_name = os.path.relpath(a.plot, os.path.dirname(os.path.abspath(a.out)))
    recheck = None
    if a.recheck and os.path.exists(a.recheck):
        with open(a.recheck) as f:
            recheck = Results(json.load(f), {})
    text = document(res, analysis, plot_name, recheck)
    for section in a.append:
        if os.path.exists(section):
            with open(section) as f:
                text = text.rstrip("\n") + "\n" + f.read()
    with open(a.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
