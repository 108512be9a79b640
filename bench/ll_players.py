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

Writes into --out ll_players-raw.json (every figure of every run),
ll_players.json (the figures the benchmark summary keeps: bench/report.py
reads it as the other benchmarks' results) and ll_players.md (its section
of docs/benchmarks.md); the load average at the start and the end of each
run is recorded beside the figures, since the players share the machine's
CPUs with whatever else runs. Run it alone:
  python3 bench/ll_players.py --module build/mod_velloq.so --out build/ll
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "player"))


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


# The figures of each player kept in the summary and shown in the report.
FIGURES = ("latencyMedian", "latencyMin", "latencyMax", "ownLatencyMedian", "stalls", "stallSeconds",
           "frozenSeconds", "decodeErrors", "framesDecoded", "framesExpected", "playlistRequestsPerSecond")


def by_row(runs, started):
    """The runs as one entry per player and server (rows) and one per MPM
    (runs: its load averages), which is what the summary keeps; the start
    and the load averages around the whole go to the report's table of
    runs."""
    rows, loads = [], []
    for run in runs:
        loads.append({"mpm": run["mpm"], "load_before": run["load_before"], "load_after": run["load_after"],
                      "cpus": run["cpus"]})
        for key in sorted(run["results"]):
            r = run["results"][key]
            row = {"mpm": run["mpm"], "key": key}
            if "problem" in r:
                row["problem"] = r["problem"][:200]
            else:
                row.update(server=r["server"], player=r["player"])
                row.update({k: r.get(k) for k in FIGURES})
            rows.append(row)
    return {"started": started, "load_average_start": runs[0]["load_before"] if runs else None,
            "load_average_end": runs[-1]["load_after"] if runs else None,
            "seconds": runs[0]["seconds"] if runs else 0, "parts": runs[0]["parts"] if runs else "",
            "runs": loads, "rows": rows}


def markdown(data):
    lines = [
        "## Low-latency players\n",
        "Generated from `ll_players.json` (bench/ll_players.py): hls.js (`lowLatencyMode`), Shaka Player (`lowLatencyMode`) and "
        "dash.js (low-latency mode from the manifest) in Debian's chromium, each in a browser of its own, "
        "played the test packager's stream (0.5 s parts in 2 s segments, parts written %s, segments in place; "
        "LL-HLS for hls.js and Shaka, LL-DASH for dash.js) for %d s, through plain httpd and through the "
        "module side by side over the same live directory. Latency is the wall clock less the playhead's "
        "program date-time (the manifest's availability time for dash.js); a stall is a `waiting` event "
        "after playback began; frames are the decoded video frames against those of the media time played "
        "(30 a second; a player that seeks back after errors can make the count negative); playlist "
        "requests are the media playlist's (or manifest's) a second. The page lets hls.js play up to 1.5 "
        "times as fast and Shaka up to 1.25 times as fast to reach their target latency "
        "(`maxLiveSyncPlaybackRate`, `streaming.liveSync`); both servers run all their processes from the "
        "start (tests/player/run_players.py)." % (
            "in place" if data["parts"] == "inplace" else "renamed into place",
            data["seconds"]),
        "",
        "| MPM | server | player | latency median s (min–max) | player's own s | stalls (s) | still s "
        "| decode errors | frames decoded / expected | playlist req/s |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]

    def f(v, digits=2):
        return "–" if v is None else ("%.*f" % (digits, v))

    for r in data["rows"]:
        if "problem" in r:
            lines.append("| %s | %s | | problem: %s | | | | | | |" % (r["mpm"], r["key"], r["problem"][:100]))
            continue
        lines.append("| %s | %s | %s | %s (%s–%s) | %s | %d (%s) | %s | %d | %d / %d | %s |" % (
            r["mpm"], r["server"], r["player"], f(r["latencyMedian"]), f(r["latencyMin"]),
            f(r["latencyMax"]), f(r["ownLatencyMedian"]), r["stalls"], f(r["stallSeconds"], 1),
            f(r["frozenSeconds"], 1), r["decodeErrors"], r["framesDecoded"], r["framesExpected"],
            f(r["playlistRequestsPerSecond"])))
    notes = ["", "Load average (1 min) at each run's start and end, on %s CPUs: " % (
        data["runs"][0]["cpus"] if data["runs"] else "?") + "; ".join(
        "%s %.1f → %.1f" % (run["mpm"], run["load_before"][0], run["load_after"][0]) for run in data["runs"])
        + ". The players share the CPUs with the encoder, the packager, both servers and whatever else "
        "ran on the machine."]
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
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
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
    with open(os.path.join(args.out, "ll_players-raw.json"), "w") as f:
        json.dump(runs, f, indent=1)
    data = by_row(runs, started)
    with open(os.path.join(args.out, "ll_players.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "ll_players.md"), "w") as f:
        f.write(markdown(data))
    return status


if __name__ == "__main__":
    sys.exit(main())
