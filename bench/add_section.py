#!/usr/bin/env python3
"""Puts the results of one of the report's other benchmarks, run on its own
(bench/NAME.py --out DIR writes DIR/NAME.json), into the committed summary
in place of that benchmark's earlier lines, as a whole run of bench/run.sh
would (rows within their noise of the committed ones keep those), and writes
the report again from the summary:

  python3 bench/cmaf_chunks.py --module build/mod_velloq.so --out build/cmaf
  python3 bench/add_section.py build/cmaf/cmaf_chunks.json

NAME is the file's name without .json and must be one of report.py's
OTHER_BENCHMARKS; every other line of the summary stays as it is.

A run of some rows only (readiness.py --only event:1000:On) goes in with
--merge and the fields that name a row: its rows replace the same rows and
the committed others stay.

  python3 bench/add_section.py build/rd/readiness.json --merge mpm,waiting,watch,kind,instances

A part of the load benchmark run on its own goes in the same way, by its
results.json (bench/run.sh runs each part so):

  python3 bench/bench.py --module build-bench/mod_velloq.so --parts prefork --out build-bench/prefork
  python3 bench/add_section.py build-bench/prefork/results.json

Rows run again after them (bench/recheck.py --results the parts' results.json) go in with
--recheck, in place of the summary's rows measured again:

  python3 bench/add_section.py --recheck build-bench/recheck/results.json

A load part's rows take the place of the same rows of the summary (settled against
them as a whole run's would be), its part's line in the section "run" is
the new run's, and the rows measured again after the earlier run
(the section "recheck") that this run measured anew are left out: they
re-checked figures that are gone.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402
import summary  # noqa: E402

REPO = os.path.dirname(HERE)


def splice(lines, name, new):
    """lines with the run line and the section of name replaced by new's:
    the run line after the other runs', the section where it was (at the
    end if it is new)."""
    run = [raw for raw in new if summary.parse(raw)[0] == "run"]
    rows = [raw for raw in new if summary.parse(raw)[0] != "run"]
    out, placed = [], False
    for raw in lines:
        section, point, _ = summary.parse(raw)
        if section == "run" and point == name:
            continue
        if section == name:
            if not placed:
                out += rows
                placed = True
            continue
        out.append(raw)
    if not placed:
        out += rows
    last_run = max((i for i, raw in enumerate(out) if summary.parse(raw)[0] == "run"), default=-1)
    return out[:last_run + 1] + run + out[last_run + 1:]


def merge_rows(previous, name, data, keys):
    """data with its rows (the list "results") merged into the committed
    ones of its section: a new row takes the place of the committed row that
    agrees with it on keys, the committed rows it does not measure stay, in
    their places, and rows new to the section come last. For a run of some
    rows only (readiness.py --only)."""
    old = summary.unflatten(summary.section([summary.parse(raw) for raw in previous], name))
    key = lambda r: tuple(r.get(k) for k in keys)
    fresh = {key(r): r for r in data.get("results", [])}
    merged = []
    for r in old.get("results", []):
        r = {k: v for k, v in r.items() if k not in summary.PROVENANCE}
        merged.append(fresh.pop(key(r), r))
    merged += [r for r in data.get("results", []) if key(r) in fresh]
    return dict(data, results=merged)


def splice_load(lines, data):
    """lines with the load rows of data (one load part's results.json) in
    place of the same rows, settled against them."""
    parts = data["plan"].get("parts", [])
    m = data["machine"]
    dated = summary.line("run", "load", {"date": m["date"]})
    rows = report.load_points("load", report.Results(data), ())
    settled = [raw for raw in summary.settle([dated] + rows, lines) if summary.parse(raw)[0] != "run"]
    new = {summary.parse(raw)[1]: raw for raw in settled}
    run_point = "load " + ",".join(parts)
    run = summary.line("run", run_point, {"date": m["date"], "load_average_start": m["load_average_start"],
                                          "load_average_end": m.get("load_average_end")})
    out, placed = [], set()
    for raw in lines:
        section, point, _ = summary.parse(raw)
        if section == "run" and point == run_point:
            out.append(run)
            placed.add(run_point)
        elif section == "load" and point in new:
            out.append(new[point])
            placed.add(point)
        elif section == "recheck" and point in new:
            continue
        else:
            out.append(raw)
    if run_point not in placed:
        last_run = max((i for i, raw in enumerate(out) if summary.parse(raw)[0] == "run"), default=-1)
        out.insert(last_run + 1, run)
    last_load = max((i for i, raw in enumerate(out) if summary.parse(raw)[0] == "load"), default=len(out) - 1)
    for point, raw in new.items():
        if point not in placed:
            last_load += 1
            out.insert(last_load, raw)
    if not any(summary.parse(raw)[0] == "recheck" for raw in out):
        out = [raw for raw in out if summary.parse(raw)[:2] != ("run", "recheck")]
    return out


def splice_recheck(lines, data):
    """lines with the section "recheck" and its run line those of data (the
    results.json of bench/recheck.py): the rows measured again after the
    load rows now in the summary."""
    m = data["machine"]
    run = summary.line("run", "recheck", {"date": m["date"], "load_average_start": m["load_average_start"],
                                          "load_average_end": m.get("load_average_end")})
    rows = [raw + "\tmeasured=" + summary.encode(m["date"])
            for raw in report.load_points("recheck", report.Results(data), ())]
    out = [raw for raw in lines if summary.parse(raw)[0] != "recheck"
           and summary.parse(raw)[:2] != ("run", "recheck")]
    last_run = max((i for i, raw in enumerate(out) if summary.parse(raw)[0] == "run"), default=-1)
    out.insert(last_run + 1, run)
    last_load = max((i for i, raw in enumerate(out) if summary.parse(raw)[0] == "load"), default=len(out) - 1)
    return out[:last_load + 1] + rows + out[last_load + 1:]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("results", help="NAME.json written by bench/NAME.py, or results.json of a load part")
    p.add_argument("--summary", default=os.path.join(REPO, "docs", "benchmarks", "summary.tsv"))
    p.add_argument("--analysis", default=os.path.join(HERE, "analysis.md"))
    p.add_argument("--out", default=os.path.join(REPO, "docs", "benchmarks.md"))
    p.add_argument("--recheck", action="store_true",
                   help="results is bench/recheck.py's results.json: the rows measured again")
    p.add_argument("--merge", metavar="FIELDS",
                   help="the run measured some rows only: its rows replace the committed rows that agree "
                        "on these fields (comma-separated, e.g. mpm,waiting,watch,kind,instances) and the "
                        "other committed rows stay")
    a = p.parse_args()
    name = os.path.basename(a.results)[:-len(".json")] if a.results.endswith(".json") else ""
    if name == "results":
        with open(a.results) as f:
            data = json.load(f)
        put = splice_recheck if a.recheck else splice_load
        summary.write(a.summary, put(summary.read_lines(a.summary), data))
        sys.argv = [sys.argv[0], "--from-summary", a.summary, "--analysis", a.analysis, "--out", a.out]
        report.main()
        return
    if name not in report.OTHER_BENCHMARKS:
        p.error("%s is not NAME.json of one of %s" % (a.results, ", ".join(report.OTHER_BENCHMARKS)))
    with open(a.results) as f:
        data = json.load(f)
    previous = summary.read_lines(a.summary)
    if a.merge:
        data = merge_rows(previous, name, data, a.merge.split(","))
        # what the committed run line says beyond the new run's (the
        # starved rows' own start, say) stays
        old_run = next((f for s, pt, f in map(summary.parse, previous) if s == "run" and pt == name), {})
        for k, v in old_run.items():
            if k not in ("date", "load_average_start", "load_average_end") and k not in data:
                data[k] = v
    machine = next((f for s, pt, f in map(summary.parse, previous) if s == "run" and pt == "machine"), {})
    new = summary.settle(report.other_points(name, data, machine), previous)
    summary.write(a.summary, splice(previous, name, new))
    sys.argv = [sys.argv[0], "--from-summary", a.summary, "--analysis", a.analysis, "--out", a.out]
    report.main()


if __name__ == "__main__":
    main()
