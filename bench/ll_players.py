#!/usr/bin/env python3
"""Low-latency playback in real players: hls.js (lowLatencyMode), Shaka
Player (lowLatencyMode) and dash.js in Debian's chromium play the test
packager's LL-HLS (0.5 s parts in 2 s segments) and LL-DASH (in-place CMAF
segments) for --seconds (120 by default), through httpd alone and through
the module side by side over the same live directory, under each MPM asked.

For each player and server: live latency (wall clock minus the playhead's
EXT-X-PROGRAM-DATE-TIME, or the manifest's availability time for dash.js)
median and range, the player's own latency figure, stalls and their time,
time the playhead stood still, decode errors, decoded video frames against
the frames of the time played, playlist requests a second.

Writes ll_players.json and ll_players.md into --out; the load average at the
start and the end of each run is recorded beside the figures, since the
players share the machine's CPUs with whatever else runs. Run it alone:
  flock /work/wt/bench.lock python3 bench/ll_players.py --module build/mod_velloq.so --out build/ll
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "player"))


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def markdown(runs):
    lines = [
        "| MPM | server | player | latency median s (min–max) | player's own s | stalls (s) | still s "
        "| decode errors | frames decoded / expected | playlist req/s |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    for run in runs:
        for key in sorted(run["results"]):
            r = run["results"][key]
            if "problem" in r:
                lines.append("| %s | %s | | problem: %s | | | | | | |" % (run["mpm"], key, r["problem"][:100]))
                continue

            def f(v, digits=2):
                return "–" if v is None else ("%.*f" % (digits, v))

            lines.append("| %s | %s | %s | %s (%s–%s) | %s | %d (%s) | %s | %d | %d / %d | %s |" % (
                run["mpm"], r["server"], r["player"], f(r["latencyMedian"]), f(r["latencyMin"]),
                f(r["latencyMax"]), f(r["ownLatencyMedian"]), r["stalls"], f(r["stallSeconds"], 1),
                f(r["frozenSeconds"], 1), r["decodeErrors"], r["framesDecoded"], r["framesExpected"],
                f(r["playlistRequestsPerSecond"])))
    notes = ["", "Load average (1 min) at each run's start and end: " + "; ".join(
        "%s %.1f → %.1f" % (run["mpm"], run["load_before"][0], run["load_after"][0]) for run in runs) + "."]
    return "\n".join(lines + notes) + "\n"


def main():
    parser = argparse.ArgumentParser(description="LL-HLS and LL-DASH in real players, plain httpd beside the module")
    parser.add_argument("--module", required=True, help="the mod_velloq.so to measure")
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--mpms", default="event,prefork")
    parser.add_argument("--parts", choices=("inplace", "rename"), default="inplace")
    args = parser.parse_args()
    os.environ["VELLOQ_MODULE"] = os.path.abspath(args.module)
    import run_players  # reads VELLOQ_MODULE through the integration helpers

    os.makedirs(args.out, exist_ok=True)
    runs = []
    status = 0
    for mpm in [m for m in args.mpms.split(",") if m]:
        before = loadavg()
        results, problems = run_players.run(("plain", "module"), mpm, args.seconds, parts=args.parts)
        runs.append({"mpm": mpm, "seconds": args.seconds, "parts": args.parts, "results": results,
                     "log_problems": problems, "load_before": before, "load_after": loadavg(),
                     "cpus": os.cpu_count()})
        print("%s:\n%s" % (mpm, run_players.table(results)), flush=True)
        if problems:
            print(problems)
            status = 1
    with open(os.path.join(args.out, "ll_players.json"), "w") as f:
        json.dump(runs, f, indent=1)
    with open(os.path.join(args.out, "ll_players.md"), "w") as f:
        f.write(markdown(runs))
    return status


if __name__ == "__main__":
    sys.exit(main())
