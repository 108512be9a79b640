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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("results", help="NAME.json written by bench/NAME.py")
    p.add_argument("--summary", default=os.path.join(REPO, "docs", "benchmarks", "summary.tsv"))
    p.add_argument("--analysis", default=os.path.join(HERE, "analysis.md"))
    p.add_argument("--out", default=os.path.join(REPO, "docs", "benchmarks.md"))
    a = p.parse_args()
    name = os.path.basename(a.results)[:-len(".json")] if a.results.endswith(".json") else ""
    if name not in report.OTHER_BENCHMARKS:
        p.error("%s is not NAME.json of one of %s" % (a.results, ", ".join(report.OTHER_BENCHMARKS)))
    with open(a.results) as f:
        data = json.load(f)
    previous = summary.read_lines(a.summary)
    machine = next((f for s, pt, f in map(summary.parse, previous) if s == "run" and pt == "machine"), {})
    new = summary.settle(report.other_points(name, data, machine), previous)
    summary.write(a.summary, splice(previous, name, new))
    sys.argv = [sys.argv[0], "--from-summary", a.summary, "--analysis", a.analysis, "--out", a.out]
    report.main()


if __name__ == "__main__":
    main()
