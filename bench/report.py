#!/usr/bin/env python3
"""Writes docs/benchmarks.md and docs/benchmarks/summary.tsv from one run.

A run's raw rounds stay in its directory under the build directory
(build-bench/bench-results: parts/PART/results.json from bench.py,
parts/recheck/results.json from recheck.py, micro.json from Google
Benchmark, and scrape.json, waiters.json, suspended.json, readiness.json, nginx.json,
signed_token.json, cmaf_chunks.json, ll_players.json).
From them this script makes the compact summary, one line per table row of
the report (bench/summary.py), keeps the rows of an earlier summary that this
run matches within their noise (--keep-from), and writes the report from that
summary alone, so that the committed summary writes the same report again:

  python3 bench/report.py --raw build-bench/bench-results --summary docs/benchmarks/summary.tsv \
      --keep-from docs/benchmarks/summary.tsv --analysis bench/analysis.md --out docs/benchmarks.md
  python3 bench/report.py --from-summary docs/benchmarks/summary.tsv \
      --analysis bench/analysis.md --out docs/benchmarks.md

The analysis is bench/analysis.md with its placeholders filled from the same
numbers, so that a re-run on another machine leaves no stale figure behind:

  {rps MPM SETTING FILE CONNECTIONS INSTANCE}    median req/s
  {p99 MPM SETTING FILE CONNECTIONS INSTANCE}    median p99 latency, ms
  {ratio MPM SETTING FILE CONNECTIONS INSTANCE}  median req/s over plain httpd's
  {report FORM INSTANCE}                         median req/s of a report
  {chunked PATH-PREFIX}                          median MB/s of body
  {micro NAME}                                   real time per iteration
  {microrate NAME}                               iterations per second, all threads

A section of another benchmark is a module bench/NAME.py named in
OTHER_BENCHMARKS that writes NAME.json into the run's directory and gives
markdown(data), its section from its summary lines, and optionally
compact(data), its results reduced to the rows of its tables; the keys
RUN_KEYS of its results (start, load average) go to the table of runs.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import summary  # noqa: E402

# "baseline" is a second build of the module measured beside it (bench.py
# --variant), for instance one built from an earlier git revision.
INSTANCES = ["plain", "control", "module", "baseline"]
TITLES = {
    "plain": "plain httpd",
    "control": "plain httpd again (control)",
    "module": "mod_velloq",
    "baseline": "mod_velloq, baseline build",
}
LOAD_KEYS = ["mpm", "setting", "file", "connections", "instance", "round", "rps",
             "p50_us", "p99_us", "requests", "non2xx", "socket_errors"]
ERROR_KINDS = ("connect", "read", "write", "timeout")
LOAD_PARTS = ("event", "prefork", "settings", "reports", "chunked")
# The sections of other benchmarks, in the report's order: the name of their
# results in a run's directory and of their section in the summary.
OTHER_BENCHMARKS = ("scrape", "listeners", "waiters", "suspended", "readiness", "blocking_reload", "nginx",
                    "signed_token", "cmaf_chunks", "ll_players")
# What describes a run rather than measures: these keys of a benchmark's
# results go to its line in the summary's section "run", which the report's
# table of runs shows; the rest of its results are figures.
RUN_KEYS = ("date", "started", "starved_started", "load", "load_average_start", "load_average_end",
            "load_averages", "elapsed_s")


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
    """The merged rounds of a run, beside its parts in the build directory."""
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(directory, "load.csv"), "w") as f:
        f.write(",".join(LOAD_KEYS) + "\n")
        for r in results["load"]:
            f.write(",".join(str(r[k]) if not isinstance(r[k], float) else "%.1f" % r[k]
                             for k in LOAD_KEYS) + "\n")


def median(values):
    return statistics.median(values) if values else float("nan")


def point_keys(points, mpm, setting):
    """The files (segment first) and connection counts measured for an MPM
    and setting, in the order the tables show them."""
    files = sorted({k[2] for k in points if k[0] == mpm and k[1] == setting},
                   key=lambda f: (not f.endswith(".ts"), f))
    conns = sorted({k[3] for k in points if k[0] == mpm and k[1] == setting})
    return files, conns


class Results:
    """A run's load rounds, reduced to the figures of its points."""

    def __init__(self, results):
        self.r = results
        self.points = defaultdict(list)
        for row in results["load"]:
            key = (row["mpm"], row["setting"], row["file"], row["connections"], row["instance"])
            self.points[key].append(row)

    def rps(self, *key):
        return median([x["rps"] for x in self.points.get(key, [])])

    def p99(self, *key):
        return median([x["p99_us"] / 1000.0 for x in self.points.get(key, [])])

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

    def keys(self, mpm, setting):
        return point_keys(self.points, mpm, setting)


def run_points(results, micro, recheck=None, drop=()):
    """The summary lines of the load benchmark: the machine, the plan and a
    line per part in the section "run"; one line per table row (plain
    httpd, its control and the module side by side, the medians over the
    rounds), per report form, per chunked delivery path, per
    microbenchmark. Instances named in drop are left out."""
    res = Results(results)
    m = results["machine"]
    lines = [summary.line("run", "machine", {k: v for k, v in m.items() if k not in RUN_KEYS}),
             summary.line("run", "plan", results["plan"]),
             summary.line("run", "-", {"date": m["date"], "elapsed_s": results["elapsed_s"],
                                       "problems": results["problems"]})]
    for names, date, start, end in m.get("load_averages", []):
        lines.append(summary.line("run", "load " + ",".join(names), {
            "date": date, "load_average_start": start, "load_average_end": end}))
    lines += load_points("load", res, drop)
    if recheck is not None:
        rm = recheck["machine"]
        lines.append(summary.line("run", "recheck", {
            "date": rm["date"], "load_average_start": rm["load_average_start"],
            "load_average_end": rm.get("load_average_end")}))
        lines += load_points("recheck", Results(recheck), drop)
    reports = defaultdict(list)
    for x in results["reports"]:
        if x["instance"] not in drop:
            reports[(x["form"], x["instance"])].append(x)
    for form in sorted({k[0] for k in reports}):
        fields = {}
        for inst in INSTANCES:
            rows = reports.get((form, inst))
            if rows:
                fields.setdefault("connections", rows[0]["connections"])
                fields.setdefault("rounds", len(rows))
                fields[inst] = {"rps": median([x["rps"] for x in rows]),
                                "p99_ms": median([x["p99_us"] / 1000.0 for x in rows])}
        lines.append(summary.line("reports", form, fields))
    paths = []
    for x in results["chunked"]:
        if x["path"] not in paths:
            paths.append(x["path"])
    for i, path in enumerate(paths):
        rows = [x for x in results["chunked"] if x["path"] == path]
        lines.append(summary.line("chunked", str(i), {
            "path": path, "size": rows[0]["size"], "rounds": len(rows),
            "body_bytes_per_s": median([x["body_bytes_per_s"] for x in rows]),
            "wait_s": median([x["wait_s"] for x in rows]), "chunked": rows[0]["chunked"],
            "complete": all(x["complete"] for x in rows), "status": sorted({x["status"] for x in rows})}))
    if micro:
        lines.append(summary.line("micro", "-", {
            "library_build_type": micro.get("context", {}).get("library_build_type", "")}))
        for b in micro.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            lines.append(summary.line("micro", b["name"], {
                k: b[k] for k in ("real_time", "cpu_time", "time_unit", "threads") if k in b}))
    return lines


def load_points(section, res, drop):
    """One line per table row: MPM, setting, file and connections, each
    instance's figures an object of its own."""
    lines = []
    rows = sorted({k[:4] for k in res.points}, key=lambda k: (k[0] != "event", k[1] != "mmap-off", k[1],
                                                               not k[2].endswith(".ts"), k[2], k[3]))
    for row in rows:
        fields = {}
        for inst in INSTANCES:
            rounds = res.points.get(row + (inst,))
            if inst in drop or not rounds:
                continue
            fields.setdefault("rounds", len(rounds))
            f = {"rps": res.rps(*row, inst), "p99_ms": res.p99(*row, inst)}
            if inst != "plain":
                f["ratio"] = res.ratio(*row, inst)
            if inst not in ("plain", "control"):
                # against both plain servers; the control's own is no figure of the report
                f["ratio_both"] = res.ratio_both(*row, inst)
            f["non2xx"] = sum(x["non2xx"] + x["status"] for x in rounds)
            f["socket_errors"] = [sum(x[k] for x in rounds) for k in ERROR_KINDS]
            fields[inst] = f
        lines.append(summary.line(section, "%s %s %s %d" % row, fields))
    return lines


class Summary:
    """The load benchmark's figures as the report reads them: from the lines
    run_points() made, whether just now from a run's rounds or from a
    committed summary."""

    def __init__(self, lines, section="load"):
        self.machine, self.plan, self.run, self.runs = {}, {}, {}, {}
        self.points, self.reports, self.chunked_paths, self.micro = {}, {}, [], {}
        self.micro_build = ""
        self.measured = defaultdict(list)
        for s, point, fields in lines:
            if s != "run":
                self.measured[s].append(fields.get("measured"))
            if s == "run":
                if point in ("machine", "plan", "-"):
                    {"machine": self.machine, "plan": self.plan, "-": self.run}[point].update(fields)
                else:
                    self.runs[point] = fields
            elif s == section:
                mpm, setting, file, conns = point.split(" ")
                for inst in INSTANCES:
                    if inst in fields:
                        p = dict(fields[inst], rounds=fields["rounds"])
                        p.update(zip(ERROR_KINDS, p.pop("socket_errors", [0] * len(ERROR_KINDS))))
                        self.points[(mpm, setting, file, int(conns), inst)] = p
            elif s == "reports" and section == "load":
                for inst in INSTANCES:
                    if inst in fields:
                        self.reports[(point, inst)] = dict(fields[inst], connections=fields["connections"],
                                                           rounds=fields["rounds"])
            elif s == "chunked" and section == "load":
                self.chunked_paths.append(fields)
            elif s == "micro" and section == "load":
                if point == "-":
                    self.micro_build = fields.get("library_build_type", "")
                else:
                    self.micro[point] = fields
        self.machine["date"] = self.run.get("date", "")
        self.instances = [i for i in INSTANCES if any(k[4] == i for k in self.points)]
        self.problems = self.run.get("problems", [])

    def field(self, key, name):
        v = self.points.get(key, {}).get(name)
        return float("nan") if v is None else v

    def rps(self, *key):
        return self.field(key, "rps")

    def p99(self, *key):
        return self.field(key, "p99_ms")

    def ratio(self, *key):
        return self.field(key, "ratio")

    def ratio_both(self, *key):
        return self.field(key, "ratio_both")

    def rounds(self, *key):
        return self.points.get(key, {}).get("rounds", 0)

    def non2xx(self):
        return sum(p.get("non2xx", 0) for p in self.points.values())

    def errors(self, mpm, setting, file, conns):
        """Socket errors of a point summed over its rounds, by instance and kind."""
        parts = []
        for i in self.instances:
            p = self.points.get((mpm, setting, file, conns, i), {})
            kinds = ["%s %d" % (k, p[k]) for k in ERROR_KINDS if p.get(k)]
            if kinds:
                parts.append("%s: %s" % (i, ", ".join(kinds)))
        return "; ".join(parts) or "0"

    def report(self, form, instance):
        v = self.reports.get((form, instance), {}).get("rps")
        return float("nan") if v is None else v

    def report_p99(self, form, instance):
        v = self.reports.get((form, instance), {}).get("p99_ms")
        return float("nan") if v is None else v

    def chunked(self, prefix, field="body_bytes_per_s"):
        for p in self.chunked_paths:
            if p["path"].startswith(prefix):
                return p[field]
        return float("nan")

    def micro_row(self, name):
        b = self.micro.get(name)
        return dict(b, name=name) if b is not None else None

    def keys(self, mpm, setting):
        return point_keys(self.points, mpm, setting)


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
        if i not in ("plain", "control"):
            head.append("%s p99 / plain p99" % i)
    head.append("socket errors")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for f in files:
        for c in conns:
            row = [f, str(c)]
            for i in inst:
                row += [fmt_rate(res.rps(mpm, setting, f, c, i)), "%.2f" % res.p99(mpm, setting, f, c, i)]
                if i != "plain":
                    row.append("**%s**" % fmt_ratio(res.ratio(mpm, setting, f, c, i)))
                if i not in ("plain", "control"):
                    plain, own = res.p99(mpm, setting, f, c, "plain"), res.p99(mpm, setting, f, c, i)
                    row.append("%.2f" % (own / plain) if plain == plain and own == own and plain > 0 else "")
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
    """The rows that came out under the target, run again right after the whole run
    with more rounds (bench.py --files/--connections/--rounds)."""
    lines = ["| MPM | file | connections | rounds | module / plain | module / both plain servers | "
             "control / plain |", "|---|---|---|---|---|---|---|"]
    for mpm in ("event", "prefork"):
        files, conns = rec.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                rounds = rec.rounds(mpm, "mmap-off", f, c, "plain")
                if not rounds:
                    continue
                lines.append("| %s | %s | %d | %d | **%s** | %s | %s |" % (
                    mpm, f, c, rounds, fmt_ratio(rec.ratio(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(rec.ratio_both(mpm, "mmap-off", f, c, "module")),
                    fmt_ratio(rec.ratio(mpm, "mmap-off", f, c, "control"))))
    if len(lines) == 2:
        return "Every row reached %s of plain httpd: nothing was run again.\n" % summary.TARGET_RATIO
    return ("Run after the whole run, on the same machine, with plain httpd, its control and the module "
            "only, more rounds of the same length.\n\n" + "\n".join(lines) + "\n")


def below_target(res):
    """The rows where the module fell under the target share of plain httpd, each with its
    control, so that a reader tells a cost of the module from the run's noise."""
    rows = []
    for mpm in ("event", "prefork"):
        files, conns = res.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                module = res.ratio(mpm, "mmap-off", f, c, "module")
                control = res.ratio(mpm, "mmap-off", f, c, "control")
                if module == module and module < summary.TARGET_RATIO:
                    rows.append("| %s | %s | %d | **%s** | %s | %s |" % (
                        mpm, f, c, fmt_ratio(module), fmt_ratio(control),
                        fmt_ratio(res.ratio_both(mpm, "mmap-off", f, c, "module"))))
    if not rows:
        return "Every row reached %s.\n" % summary.TARGET_RATIO
    return ("| MPM | file | connections | module / plain | control / plain | module / both plain servers |\n"
            "|---|---|---|---|---|---|\n" +
            "\n".join(rows) + "\n\nA control outside 0.97–1.03 means two identical servers differed as much "
            "in that row: such a row is within this run's noise. The analysis says what the profile shows "
            "for the rows whose control was within the band.\n")


def settings_table(res):
    settings = sorted({k[1] for k in res.points if k[0] == "event"},
                      key=lambda s: (s != "mmap-off", s))
    text = res.plan["settings_text"]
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
    forms = sorted({k[0] for k in res.reports})
    inst = [i for i in INSTANCES if any(k[1] == i for k in res.reports)]
    conns = next(iter(res.reports.values()))["connections"] if res.reports else 0
    head = ["report"]
    for i in inst:
        head += ["%s req/s" % i, "%s p99 ms" % i]
        if i != "plain":
            head.append("%s / plain" % i)
        if i not in ("plain", "control"):
            head.append("%s p99 / plain p99" % i)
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
    paths = res.chunked_paths
    if not paths:
        return "(not measured in this run)\n"
    lines = ["| delivery | body MB/s (median) | time to first byte, s | chunked coding |",
             "|---|---|---|---|"]
    for p in paths:
        lines.append("| %s | %s | %.2f | %s |" % (
            p["path"], fmt_rate(p["body_bytes_per_s"] / 1e6), p["wait_s"], "yes" if p["chunked"] else "no"))
    return ("%d MiB file, %d rounds, HTTP/1.1, served from the page cache. The rate is the body's bytes "
            "over the time from the first response byte to the last, so the wait is excluded.\n\n"
            % (paths[0]["size"] >> 20, paths[0]["rounds"]) + "\n".join(lines) + "\n")


def micro_table(res):
    rows = [dict(b, name=name) for name, b in res.micro.items()]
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
            b["name"], ns(b["real_time"], unit), ns(b["cpu_time"], unit), fmt_rate(float("%.3g" % rate))))
    note = ""
    if res.micro_build == "debug":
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


def targets_verdict(res):
    """Every load row of both MPMs against the targets: the module at least
    TARGET_RATIO of plain httpd's rate, and its p99 at most TARGET_P99 times
    plain httpd's, at every point."""
    slow, late, rows = [], [], 0
    for mpm in ("event", "prefork"):
        files, conns = res.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                ratio = res.ratio(mpm, "mmap-off", f, c, "module")
                if ratio != ratio:
                    continue
                rows += 1
                name = "%s %s %d" % (mpm, f, c)
                control = res.ratio(mpm, "mmap-off", f, c, "control")
                if ratio < summary.TARGET_RATIO:
                    slow.append("%s (%.3f, control %.3f)" % (name, ratio, control))
                plain, module = res.p99(mpm, "mmap-off", f, c, "plain"), res.p99(mpm, "mmap-off", f, c, "module")
                other = res.p99(mpm, "mmap-off", f, c, "control")
                if plain == plain and module == module and plain > 0 and module > summary.TARGET_P99 * plain:
                    late.append("%s (%.2fx, control %.2fx)" % (name, module / plain, other / plain))
    if rows == 0:
        return "not measured in this run"
    parts = ["rate %s" % ("met at every row" if not slow else "under the target at " + ", ".join(slow)),
             "p99 %s" % ("met at every row" if not late else "over the target at " + ", ".join(late))]
    return "%d rows, %s" % (rows, "; ".join(parts))


def event_section(res, recheck):
    return ("Targets, at every row of this table and the prefork one: `mod_velloq` at least %s of plain "
            "httpd's rate, and its p99 latency at most %s times plain httpd's at the same point. This "
            "run: %s.\n\n" % (summary.TARGET_RATIO, summary.TARGET_P99, targets_verdict(res))
            + load_table(res, "event", "mmap-off"))


def settings_section(res, recheck):
    return ("A map and unmap of the file per request is expensive in a threaded process, so httpd's own "
            "delivery depends much on these two directives; both instances always share them. In the "
            "`written` row a writer writes other files of the served directory all along, as an encoder "
            "does: the module's watch then asks the kernel for the directory's writes, and the kernel "
            "looks the directory up at every read of a file in it (plain httpd watches nothing).\n\n"
            + settings_table(res))


def micro_section(res, recheck):
    return ("Google Benchmark, `bench/micro_core.cpp`, linked against `velloq_core`. Threaded rows run "
            "their threads in one process, as the event MPM does; their time is each thread's wall time "
            "per iteration, so the last column (threads / time) is the rate of the whole process.\n\n"
            + micro_table(res))


# The sections of the load benchmark's part of the report, in order: a title
# and a function of the run's figures (and the recheck's, or None) that
# gives the section's text, or None to leave it out. A new section of these
# figures is a row here; another benchmark's section is a module of its own
# (OTHER_BENCHMARKS).
LOAD_SECTIONS = (
    ("Segment and playlist path, event MPM", event_section),
    ("Segment and playlist path, prefork MPM", lambda res, recheck: load_table(res, "prefork", "mmap-off")),
    ("Rows measured again", lambda res, recheck: recheck_table(recheck) if recheck is not None else None),
    ("Every row at a glance", lambda res, recheck: summary_table(res)),
    ("Rows under the target in this run", lambda res, recheck: below_target(res)),
    ("Other httpd settings, event MPM, segment, 64 connections", settings_section),
    ("Reports", lambda res, recheck: reports_table(res)),
    ("Chunked delivery of a file that became ready during the wait", lambda res, recheck: chunked_table(res)),
    ("Microbenchmarks", micro_section),
)


def runs_table(res):
    """When each benchmark ran and the load around it, then how many of each
    benchmark's table rows this run wrote anew: the others kept the figures
    of the run named in their summary line, which this run matched within
    their noise."""
    def loads(r):
        return " → ".join(" ".join("%.1f" % x for x in r.get(k) or ()) or "not taken"
                          for k in ("load_average_start", "load_average_end"))
    lines = ["| benchmark | started | load average at the start → at the end | note |", "|---|---|---|---|"]
    for name, r in res.runs.items():
        note = "; ".join("%s %s" % (k.replace("_", " "), v if isinstance(v, str) else summary.encode(v))
                         for k, v in r.items() if k not in ("date", "load_average_start", "load_average_end"))
        lines.append("| %s | %s | %s | %s |" % (name, r.get("date", ""), loads(r), note))
    by_run = []
    for section, dates in res.measured.items():
        counts = defaultdict(int)
        for d in dates:
            counts[d or "unknown"] += 1
        by_run.append("%s %s" % (section, ", ".join("%d of %s" % (n, d) for d, n in sorted(counts.items()))))
    return ("\n".join(lines) + "\n\nA table row shows the figures of the run that measured it (`measured` in "
            "its summary line) for as long as later runs match them within their noise; rows by that run: %s.\n" % "; ".join(by_run))


def document(res, analysis, recheck=None, others=()):
    m = res.machine
    plan = res.plan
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
    out.append("| wall time of the load part | %.0f s |\n" % res.run["elapsed_s"])
    out.append(runs_table(res))
    out.append("A load average above zero means other work shared the machine during the run "
               "(on the development machine other engineers ran test suites at the same time). Pinning the "
               "client and the servers to disjoint CPUs and alternating the instances within every round "
               "spreads such noise evenly over both sides; the medians over the rounds are reported.%s\n" % (
                   " On a virtual machine an idle CPU halts and its wake-up goes through the host, which at "
                   "a few connections moved plain httpd against itself by a fifth between runs; the spinners "
                   "keep the CPUs from halting, the same for every instance." if plan.get("busy_cpus") else ""))
    out.append("## How it was measured\n")
    out.append("```\nmake bench                    # = bash bench/run.sh: set-up, build, everything below\n"
               "bash bench/run.sh --quick     # one short round into build-bench/bench-quick, checked\n"
               "python3 bench/report.py --from-summary docs/benchmarks/summary.tsv --analysis bench/analysis.md "
               "--out docs/benchmarks.md   # this report again\n"
               "ctest --test-dir build -L bench   # the same quick run and a brief microbenchmark pass, as CI\n"
               "build-bench/bench/velloq_micro    # the microbenchmarks alone\n```\n")
    files = plan["files"]
    out.append("- Instances: `plain` loads no mod_velloq and serves the live directory as static files; "
               "`control` is a second, identical plain httpd, so that `control / plain` shows how far two "
               "equal servers differ on this machine in this run (the noise floor of every other ratio); "
               "`module` has `SetHandler velloq-handler` and `velloqEnabled On` on it%s. "
               "Everything else is identical: `%s`, no access log, `LogLevel warn`, `KeepAlive On`, "
               "`MaxKeepAliveRequests 0`, `KeepAliveTimeout 2`." % (
                   "; `baseline` is the same with another build of the module (`bench.py --variant`)"
                   if "baseline" in res.instances else "",
                   "`, `".join(plan["settings_text"]["mmap-off"].strip().split("\n"))))
    out.append("- Baselines: reports up to the run of 2026-12-21 15:18 UTC also measured `per-access`, a "
               "benchmark-only build of the module's former design (APR's default process mutex, the table "
               "mapped and unmapped inside it at every access, the plain scan, a stat of its own per request); "
               "its figures are in this report's git history. To measure a former design again, build it "
               "from its git revision (`git worktree add /tmp/base REV`, then `cmake -S /tmp/base -B "
               "/tmp/base/build && cmake --build /tmp/base/build --target mod_velloq`) and pass it to "
               "`bench/bench.py --variant /tmp/base/build/mod_velloq.so`, which measures it beside the "
               "module as `baseline`.")
    out.append("- Event MPM: `%s`. Prefork: as many processes as the most connections of the run, all made "
               "at start (`StartServers` = `MaxSpareServers` = `MaxRequestWorkers`)." % "`, `".join(
                   plan["event_mpm"].strip().split("\n")))
    out.append("- Files, ready before the run: `seg.ts` %d bytes (188.4 KiB, whole TS packets), `live.m3u8` "
               "%d bytes (a six-segment live playlist)." % (files["seg.ts"], files["live.m3u8"]))
    out.append("- Load: wrk, keep-alive, `bench/identities.lua` giving every request one of %d distinct "
               "`X-Forwarded-For` identities in turn, every other one IPv6 (the table has 512 slots, so it "
               "holds all of them). %d s of warm-up per instance, then %d "
               "round(s); in each round every point is run on every instance back to back (A B C), %d s per "
               "run, the order of the instances turning by one every round (B C A, ...)." % (
                   plan["identities"], plan["warmup"], plan["rounds"], plan["duration"]))
    out.append("- Reported per point: the median req/s and the median p99 latency over the rounds, the "
               "median over the rounds of each round's ratio to plain (the runs of one round are seconds apart, "
               "so a slow spell of the machine falls on both sides of a ratio), and wrk's socket errors summed "
               "over the rounds. The "
               "load runs had %s non-2xx responses in all. A read error is a keep-alive connection the "
               "server closed before answering on it; the event MPM closes keep-alive connections when it "
               "runs short of workers, which at 256 connections happens to every instance.\n"
               % (res.non2xx() or "no"))
    for title, section in LOAD_SECTIONS:
        text = section(res, recheck)
        if text is not None:
            out.append("## %s\n" % title)
            out.append(text)
    out.append("## Analysis\n")
    out.append(fill_analysis(analysis, res))
    out.append("\n## Raw results\n")
    out.append("The summary, one line per point, a point being one row of a table here (the load tables' "
               "row holds plain httpd, its control and the module), is `docs/benchmarks/summary.tsv`; this "
               "report is written from it alone. Its figures are rounded to what their noise supports "
               "(the rest to three significant digits, ratios to four decimals so that the target of 0.97 is decided on the ratio measured), and a new run writes a row "
               "anew only where one of its figures moved beyond its noise band (`NOISE` in "
               "`bench/summary.py`: a ratio by more than 0.05 or across the target of 0.97, a rate by more "
               "than a quarter, a p99 latency by more than a factor of three or across 1.25 times plain httpd's...); the other rows keep the figures of the run named in their "
               "line (`measured`), which the new run matched, so that every row shows one run's figures "
               "whole, and the table of runs above counts the rows each run wrote. Per-round figures are "
               "not in it: the rounds of a row appear as their spread, the lowest and the highest. "
               "A run's raw rounds stay in the build directory, not in git: "
               "`build-bench/bench-results/` holds each part's `results.json` and `load.csv` (every wrk run), "
               "the merged `results.json` and `load.csv`, `micro.json` (Google Benchmark's own output), the "
               "other benchmarks' JSON and the plot of requests per second against connections, "
               "`requests-per-second.png`.\n")
    if res.problems:
        out.append("## Problems seen in this run\n")
        out += ["- %s" % p for p in res.problems]
    text = "\n".join(out) + "\n"
    for section in others:
        text = text.rstrip("\n") + "\n" + section
    return text


def benchmark(name):
    """The module of one of the other benchmarks (bench/NAME.py). It gives
    markdown(data), its section of the report from its summary lines, and
    may give compact(data), its results reduced to the rows of its tables
    (rounds to medians and spreads)."""
    import importlib
    return importlib.import_module(name)


def other_points(name, data, machine):
    """The summary lines of one of the other benchmarks' results: its run's
    line (start, load average, where its machine differed from the load
    benchmark's), then its figures."""
    module = benchmark(name)
    data = dict(module.compact(data) if hasattr(module, "compact") else data)
    run = {}
    m = data.pop("machine", {})
    for k in RUN_KEYS:
        if k in m:
            run[k] = m[k]
        if k in data:
            run[k] = data.pop(k)
    if "started" in run:
        run.setdefault("date", run.pop("started"))
    text = run.pop("load", None)
    if isinstance(text, str):
        # nginx.py's "Load average at the start 49.0, at the end 32.6 (15 CPUs)."
        found = re.findall(r"(?:start|end) ([0-9.]+)", text)
        if len(found) == 2:
            run["load_average_start"], run["load_average_end"] = [float(found[0])], [float(found[1])]
    other = {k: v for k, v in m.items() if k not in RUN_KEYS and machine.get(k) != v}
    if other:
        run["machine"] = other
    order = ["date", "load_average_start", "load_average_end"]
    run = {k: run[k] for k in order + sorted(set(run) - set(order)) if k in run}
    return [summary.line("run", name, run)] + summary.flatten(name, data)


def other_section(name, data):
    """That benchmark's section of the report, from its summary lines."""
    return benchmark(name).markdown(data)


def raw_lines(directory, drop):
    """The summary of the run whose rounds are in directory."""
    parts = []
    for part in LOAD_PARTS:
        path = os.path.join(directory, "parts", part, "results.json")
        if os.path.exists(path):
            with open(path) as f:
                parts.append(json.load(f))
    if not parts:
        raise SystemExit("report: no parts/*/results.json in %s" % directory)
    results = merge(parts)
    write_merged(results, directory)
    micro = load_json(os.path.join(directory, "micro.json")) or {}
    recheck = load_json(os.path.join(directory, "parts", "recheck", "results.json"))
    if recheck is not None and not recheck.get("load"):
        recheck = None
    lines = run_points(results, micro, recheck, drop)
    for name in OTHER_BENCHMARKS:
        data = load_json(os.path.join(directory, name + ".json"))
        if data is not None:
            lines += other_points(name, data, results["machine"])
    return lines, results


def load_json(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    with open(path) as f:
        return json.load(f)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--raw", help="a run's directory of raw rounds (build-bench/bench-results)")
    src.add_argument("--from-summary", help="a summary.tsv to write the report from")
    p.add_argument("--summary", help="where to write the summary of --raw (default: DIR/summary.tsv)")
    p.add_argument("--drop", action="append", default=[],
                   help="an instance of the raw rounds to leave out of the summary and the report")
    p.add_argument("--analysis", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--plot", help="PNG to draw with gnuplot from --raw (default: DIR/requests-per-second.png)")
    p.add_argument("--keep-from", help="a summary of an earlier run (the committed one) whose rows stand "
                   "where --raw matches them within their noise")
    a = p.parse_args()
    if a.raw:
        lines, results = raw_lines(a.raw, set(a.drop))
        previous = summary.read_lines(a.keep_from) if a.keep_from and os.path.exists(a.keep_from) else []
        lines = summary.settle(lines, previous)
        summary.write(a.summary or os.path.join(a.raw, "summary.tsv"), lines)
        # the report is written from the summary as read back, so that the
        # committed summary alone writes the very same report
        parsed = summary.read(a.summary or os.path.join(a.raw, "summary.tsv"))
    else:
        parsed = summary.read(a.from_summary)
    with open(a.analysis) as f:
        analysis = f.read()
    res = Summary(parsed)
    if a.raw and shutil.which("gnuplot"):
        plot(res, a.plot or os.path.join(a.raw, "requests-per-second.png"))
    recheck = Summary(parsed, "recheck") if any(s == "recheck" for s, _, _ in parsed) else None
    others = [other_section(name, summary.unflatten(summary.section(parsed, name)))
              for name in OTHER_BENCHMARKS if summary.section(parsed, name)]
    text = document(res, analysis, recheck, others)
    with open(a.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
