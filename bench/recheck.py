#!/usr/bin/env python3
"""Runs again, with more rounds, the load rows where the module came out
under 0.97 of plain httpd: plain httpd, its control and the module only, the
same settings and run length as the first run, one run of bench.py per row;
their results are merged into one results.json for report.py --recheck.

  python3 bench/recheck.py --module build-bench/mod_velloq.so \\
      --results build-bench/bench-results/parts/event/results.json \\
                build-bench/bench-results/parts/prefork/results.json \\
      --out build-bench/bench-results/parts/recheck
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", required=True)
    p.add_argument("--results", nargs="+", required=True, help="results.json of the load parts")
    p.add_argument("--out", required=True)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--below", type=float, default=0.97)
    a = p.parse_args()
    parts = []
    for path in a.results:
        if os.path.exists(path):
            with open(path) as f:
                parts.append(json.load(f))
    if not parts:
        sys.exit("recheck: no results to look at")
    res = report.Results(report.merge(parts))
    os.makedirs(a.out, exist_ok=True)
    # The rows of an earlier recheck are not this run's: only the merged
    # results and the rows run now stay.
    for name in os.listdir(a.out):
        if name.startswith(("event-", "prefork-")) and os.path.isdir(os.path.join(a.out, name)):
            shutil.rmtree(os.path.join(a.out, name))
    done = []
    for mpm in ("event", "prefork"):
        files, conns = res.keys(mpm, "mmap-off")
        for f in files:
            for c in conns:
                if not res.ratio(mpm, "mmap-off", f, c, "module") < a.below:
                    continue
                out = os.path.join(a.out, "%s-%s-%d" % (mpm, f, c))
                print("recheck: %s %s at %d connections" % (mpm, f, c), flush=True)
                subprocess.run([sys.executable, os.path.join(HERE, "bench.py"), "--module", a.module,
                                "--parts", mpm, "--files", f, "--connections", str(c),
                                "--rounds", str(a.rounds), "--out", out], check=True)
                with open(os.path.join(out, "results.json")) as fh:
                    done.append(json.load(fh))
    merged = report.merge(done) if done else {"load": [], "machine": parts[0]["machine"]}
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(merged, f, indent=1)
    print("recheck: %d rows run again, results in %s" % (
        len({(x["mpm"], x["file"], x["connections"]) for x in merged["load"]}), a.out))


if __name__ == "__main__":
    main()
