#!/usr/bin/env python3
"""Waiters benchmark: what requests for files that are not there yet cost
everyone else, and how fast abandoned waits give their workers back.

1. Ready file and report under a waiter storm. httpd with
   MaxRequestWorkers 64 (event: 2 x 32 threads; prefork: 64 processes) and
   velloqMaxWaiters at its default. wrk measures a ready ~188 KiB segment and
   the XML report, first on the idle server, then while a storm of clients
   (1000 under event, 200 under prefork) keeps asking for segments that never
   appear: each storm client asks on a fresh connection, and once answered
   (refused by the limit, or declined at the deadline) asks again after a
   pause (a player retrying), so the storm never lets up.
2. Abandoned waits. httpd with 1024 event workers and velloqMaxWaiters off,
   so that every one of 1000 clients really waits; they all close (half FIN,
   half RST) and the time until every worker is idle again (waits in their
   worker) or until the children hold no more sockets than before (waits
   without a thread) is taken. Repeated for several rounds, with the
   children's descriptors and resident memory after each.

Writes waiters.json and its section of docs/benchmarks.md, waiters.md,
into --out (bench/report.py takes both from there); --check fails (exit 1) unless every number
is sane (all wrk answers 200, every worker freed).
"""

import heapq
import json
import multiprocessing
import os
import random
import re
import selectors
import signal
import socket
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "reliability"))
import bench  # noqa: E402
import velloq_httpd as vh  # noqa: E402
from reliability import STATUS, busy_workers, fd_count, rss_kb, workers_serving  # noqa: E402

STORM_SETTINGS = {mpm: vh.started_pool(mpm, 64) for mpm in ("event", "prefork")}
STORM_CLIENTS = {"event": 1000, "prefork": 200}
RETRY_PAUSE = 1.0            # seconds a storm client waits before asking again

ABANDON_SETTINGS = """
StartServers 16
ServerLimit 16
ThreadLimit 64
ThreadsPerChild 64
MaxRequestWorkers 1024
MinSpareThreads 1024
MaxSpareThreads 1024
MaxConnectionsPerChild 0
"""


def storm(port, clients, stop_at, counts):
    """Keeps `clients` requests for missing segments open until stop_at."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sel = selectors.DefaultSelector()
    pending = []            # heap of (when, index): clients pausing before their next ask
    rng = random.Random(10)
    answered = {"404": 0, "503": 0, "other": 0, "errors": 0}

    def ask(i):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_WRITE, [i, b"", False])

    # the clients arrive over the first second, as listeners do, not in one burst
    start = time.time()
    for i in range(clients):
        heapq.heappush(pending, (start + rng.random(), i))
    while time.time() < stop_at:
        now = time.time()
        while pending and pending[0][0] <= now:
            ask(heapq.heappop(pending)[1])
        for key, ev in sel.select(timeout=0.05):
            s, state = key.fileobj, key.data
            try:
                if ev & selectors.EVENT_WRITE and not state[2]:
                    s.send(("GET /never-%d.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "X-Forwarded-For: 10.90.%d.%d\r\n\r\n"
                            % (state[0], state[0] // 250, state[0] % 250 + 1)).encode())
                    state[2] = True
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                more = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                more = None
                answered["errors"] += 1
            if more:
                state[1] += more
                continue
            if more is not None:
                status = state[1][9:12]
                answered[status.decode() if status in (b"404", b"503") else "other"] += 1
            sel.unregister(s)
            s.close()
            # players retry after a pause of their own, not all in step
            heapq.heappush(pending, (time.time() + RETRY_PAUSE * (0.5 + rng.random()), state[0]))
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    counts.update(answered)


class WaitersRunner(bench.Runner):
    def server(self, mpm, settings, directives="", status=False):
        h = vh.Httpd(mpm=mpm, directives="velloqEnabled On\n" + directives, log_level="warn",
                     extra=bench.COMMON + bench.SETTINGS["mmap-off"] + (STATUS if status else ""),
                     modules=["status"] if status else (), mpm_settings=settings)
        h.label = "module"
        h.start()
        if mpm == "prefork":
            deadline = time.time() + 30
            while len(h.children()) < 64 and time.time() < deadline:
                time.sleep(0.2)
        bench.pin(h, self.server_cpus)
        h.write("seg.ts", bytes((i * 7) & 0xFF for i in range(bench.SEGMENT_SIZE)))
        return h

    def storm_cpus(self):
        """The storm's clients run on a CPU of their own where the machine has
        one left over, so that they take nothing from wrk or the server."""
        taken = set()
        for cpus in (self.client_cpus, self.server_cpus):
            for part in filter(None, cpus.split(",")):
                a, _, b = part.partition("-")
                taken.update(range(int(a), int(b or a) + 1))
        free = [c for c in range(os.cpu_count() or 1) if c not in taken]
        # one process: one CPU is all it can use
        return str(free[0]) if free else self.client_cpus

    def storm_row(self, mpm, rounds, duration, threads=False):
        """threads: under the event MPM, waits that hold their worker
        (velloqSuspend Off) instead of waits without a thread."""
        label = mpm + (", `velloqSuspend Off`" if threads else "")
        h = self.server(mpm, STORM_SETTINGS[mpm] + self.args.extra_settings.replace("\\n", "\n"),
                        ("velloqSuspend Off\n" if threads else "") + self.args.directives.replace("\\n", "\n"))
        try:
            self.wrk(h.url("/seg.ts"), 16, self.args.warmup, self.args.identities)
            for rnd in range(rounds):
                for load in ("idle", "storm"):
                    counts, proc = None, None
                    if load == "storm":
                        counts = multiprocessing.Manager().dict()
                        stop_at = time.time() + 2 * duration + 5
                        proc = multiprocessing.Process(
                            target=storm, args=(h.port, STORM_CLIENTS[mpm], stop_at, counts))
                        proc.start()
                        storm_cpus = self.storm_cpus()
                        if storm_cpus:
                            os.system("taskset -p -c %s %d >/dev/null" % (storm_cpus, proc.pid))
                        time.sleep(3)       # every slot taken, the refusals running, out of step
                    for path, identities in (("/seg.ts", self.args.identities), ("/r.stats", 0)):
                        r = self.wrk(h.url(path), 16, duration, identities)
                        r.update(mpm=mpm, label=label, load=load, path=path, round=rnd,
                                 storm_clients=STORM_CLIENTS[mpm] if load == "storm" else 0)
                        self.results["storm"].append(r)
                        self.note("waiters %-7s %-5s %-8s round %d: %8.0f req/s  p99 %6.2f ms%s" % (
                            mpm, load, path, rnd, r["rps"], r["p99_us"] / 1000.0,
                            "  non-2xx %d errors %d" % (r["non2xx"], r["socket_errors"])
                            if r["non2xx"] or r["socket_errors"] else ""))
                    if proc is not None:
                        proc.join(timeout=2 * duration + 30)
                        self.results["storm_answers"].append(dict(counts, mpm=mpm, label=label, round=rnd))
                        self.note("waiters %-7s storm answers: %s" % (mpm, dict(counts)))
                        # the storm's last waits end before the next idle row
                        if rnd + 1 < rounds:
                            time.sleep(32)
        finally:
            self.stop([h])

    def abandon_rows(self, rounds, clients, threads):
        """threads: waits that hold their worker (velloqSuspend Off), timed
        until mod_status shows every worker idle; otherwise waits without a
        thread, timed until the children hold no more sockets than before."""
        directives = "velloqMaxWaiters off\n" + ("velloqSuspend Off\n" if threads else "")
        h = self.server("event", ABANDON_SETTINGS, directives, status=True)
        try:
            children = sorted(h.children())
            base_sockets = vh.socket_count(children)
            for rnd in range(rounds):
                path = "/gone-%d.ts" % rnd
                socks = []
                for i in range(clients):
                    s = socket.create_connection(("127.0.0.1", h.port), timeout=30)
                    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "X-Forwarded-For: 10.91.%d.%d\r\n\r\n" % (path, i // 250, i % 250 + 1)).encode())
                    socks.append(s)
                def waiting_now():
                    if threads:
                        return workers_serving(h, path)
                    return vh.socket_count(children) - base_sockets
                deadline = time.time() + 60
                while waiting_now() < clients and time.time() < deadline:
                    time.sleep(0.2)
                waiting = waiting_now()
                closed = time.time()
                for i, s in enumerate(socks):
                    if i % 2:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                freed = None
                while time.time() < closed + 30:
                    if (busy_workers(h) == 1 if threads
                            else vh.socket_count(children) <= base_sockets):
                        freed = time.time() - closed
                        break
                    time.sleep(0.01)
                row = {"round": rnd, "clients": clients, "waiting": waiting, "threads": threads,
                       "freed_s": freed,
                       "children": len(h.children()),
                       "fds": sum(fd_count(p) for p in children),
                       "rss_kb": sum(rss_kb(p) for p in children)}
                self.results["abandon"].append(row)
                self.note("waiters abandon round %d: %d waiting, all workers free after %s s, "
                          "children %d fds, %d kB" % (rnd, waiting, "%.3f" % freed if freed else "never",
                                                      row["fds"], row["rss_kb"]))
        finally:
            self.stop([h])

    def run(self):
        a = self.args
        self.results.update({"storm": [], "storm_answers": [], "abandon": []})
        self.results["machine"] = bench.machine(self.client_cpus, self.server_cpus)
        rounds, duration, abandon_rounds, clients = (1, 2, 2, 200) if a.quick else (a.rounds, a.duration, 5, 1000)
        self.results["plan"] = {"rounds": rounds, "duration": duration, "storm_clients": STORM_CLIENTS,
                                "retry_pause_s": RETRY_PAUSE, "abandon_rounds": abandon_rounds,
                                "abandon_clients": clients, "storm_mpm": STORM_SETTINGS,
                                "abandon_mpm": ABANDON_SETTINGS, "quick": a.quick}
        started = time.time()
        for mpm in a.mpms.split(","):
            self.storm_row(mpm, rounds, duration)
            if mpm == "event" and not a.quick and not a.no_threads_row:
                self.storm_row(mpm, rounds, duration, threads=True)
        if not a.no_abandon:
            self.abandon_rows(abandon_rounds, clients, threads=True)
            self.abandon_rows(abandon_rounds, clients, threads=False)
        self.results["elapsed_s"] = time.time() - started
        self.results["machine"]["load_average_end"] = os.getloadavg()
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, "waiters.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        with open(os.path.join(a.out, "waiters.md"), "w") as f:
            f.write(markdown(compact(self.results)))
        self.note("waiters: done in %.0f s, results in %s" % (self.results["elapsed_s"], a.out))

    def check(self):
        bad = list(self.results["problems"])
        # Socket errors are not counted against a point: under the storm the
        # event MPM closes idle kept-alive connections of a process that is
        # over its connection limit, and wrk counts each such close as a read
        # error before it reconnects. The table shows how many.
        for r in self.results["storm"]:
            if r["rps"] <= 0 or r["non2xx"] or r["status"] or r["connect"] or r["timeout"]:
                bad.append("bad load point: %r" % r)
        for r in self.results["abandon"]:
            if r["freed_s"] is None or r["waiting"] != r["clients"]:
                bad.append("abandoned waits not freed: %r" % r)
        for b in bad:
            print("CHECK FAILED: " + b, file=sys.stderr)
        return not bad


def storm_points(storm):
    """One point per server and request from the storm's rounds: the medians
    the report shows, and the median of the rounds' own storm / idle ratios
    (idle and storm points alternate within a round, so that a slow spell of
    the machine lands on both sides of one ratio)."""
    labels = []
    for r in storm:
        if r.get("label", r["mpm"]) not in labels:
            labels.append(r.get("label", r["mpm"]))
    points = []
    for mpm in labels:
        for path in ("/seg.ts", "/r.stats"):
            rows = {load: [r for r in storm if r.get("label", r["mpm"]) == mpm and r["path"] == path
                           and r["load"] == load]
                    for load in ("idle", "storm")}
            if not rows["idle"] or not rows["storm"]:
                continue
            idle_by_round = {r["round"]: r["rps"] for r in rows["idle"]}
            ratios = [r["rps"] / idle_by_round[r["round"]] for r in rows["storm"]
                      if idle_by_round.get(r["round"])]
            point = {"label": mpm, "path": path, "rounds": len(rows["storm"]), "ratio": median(ratios)}
            for load, v in rows.items():
                point[load + "_rps"] = median([r["rps"] for r in v])
                point[load + "_p99_ms"] = median([r["p99_us"] / 1000.0 for r in v])
                point[load + "_closed"] = median([r["read"] for r in v])
            points.append(point)
    return points


def compact(w):
    """The results reduced to the rows of the report's tables: the storm's
    rounds to its points, its answers and the abandoned waits' rounds to
    their medians by kind; what the committed summary keeps. The rounds
    themselves stay in waiters.json."""
    out = {k: v for k, v in w.items() if k not in ("storm", "load", "reports", "chunked")}
    out["storm_points"] = storm_points(w.get("storm", [])) if "storm" in w else w.get("storm_points", [])
    answers = w.get("storm_answers", [])
    if answers and "round" in answers[0]:
        rows = []
        for label in dict.fromkeys(a.get("label", a["mpm"]) for a in answers):
            rounds = [a for a in answers if a.get("label", a["mpm"]) == label]
            row = {"mpm": rounds[0]["mpm"], "label": label, "rounds": len(rounds),
                   "404": median([a["404"] for a in rounds])}
            if all("503" in a for a in rounds):
                row["503"] = median([a["503"] for a in rounds])
            row["other"] = sum(a["other"] for a in rounds)
            row["errors"] = sum(a["errors"] for a in rounds)
            rows.append(row)
        out["storm_answers"] = rows
    abandon = w.get("abandon", [])
    if abandon and "round" in abandon[0]:
        rows = []
        for threads in dict.fromkeys(r.get("threads", True) for r in abandon):
            rounds = [r for r in abandon if r.get("threads", True) == threads]
            freed = [r["freed_s"] for r in rounds if r["freed_s"] is not None]
            rows.append({"threads": threads, "rounds": len(rounds), "not_freed": len(rounds) - len(freed),
                         "waiting": median([r["waiting"] for r in rounds]),
                         "freed_s": median(freed) if freed else None,
                         "freed_s_max": max(freed) if freed else None,
                         "fds": median([r["fds"] for r in rounds]),
                         "rss_kb": median([r["rss_kb"] for r in rounds])})
        out["abandon"] = rows
    return out


def markdown(w):
    """The waiters benchmark (bench/waiters.py): ready file and report on an
    idle server against the same under a storm of waiting requests, and how
    fast abandoned waits give their workers back; from compact() results."""
    plan = w["plan"]
    out = ["## Waiting requests\n"]
    out.append("Generated from `waiters.json` (bench/waiters.py%s). `MaxRequestWorkers 64` (event: 2 × 32 "
               "threads; prefork: 64 processes), `velloqMaxWaiters` at its default, `auto` (what it lets wait: "
               "[Sizing](sizing.md)): under the event MPM waits without a thread; with `velloqSuspend Off`, and "
               "under prefork, waits that hold their worker, 32 in the server and at most 24 in one event "
               "process. *Storm*: %s clients keep asking for segments that "
               "never appear, each "
               "on a fresh connection, asking again after a pause of its own, drawn between 0.5 and 1.5 times %.0f s, "
               "after each answer (refused at once by the limit, or declined at the 30 s deadline), so that the "
               "limit is taken at all times and the rest are refused over and over, about a thousand a second "
               "under the event MPM. The storm runs on a CPU of its own. (With every client pausing exactly "
               "1 s, the refused thousand come back in the same millisecond; that burst of new connections "
               "alone made the event MPM close kept-alive connections and brought the ready segment to about "
               "0.7 of its idle rate with `velloqMaxWaiters 0` too, where nothing waits: the accept burst, not "
               "the waiting.) wrk (16 connections, %d s per point, medians of %d rounds) measures a ready "
               "188 KiB segment and the XML report on the same server idle and under the storm; the ratio is the "
               "median of the rounds' own ratios, idle and storm being measured seconds apart in each round.\n" % (
                   ", quick run" if plan["quick"] else "",
                   " (event) / ".join(str(plan["storm_clients"][m]) for m in ("event", "prefork")) + " (prefork)",
                   plan["retry_pause_s"], plan["duration"], plan["rounds"]))
    out.append("wrk and httpd on the CPUs of the load benchmark (above). The idle and storm points of a row "
               "alternate within every round, so that both columns of a row share the machine's other load "
               "alike.\n")
    out.append("| MPM | request | idle req/s | idle p99 | storm req/s | storm p99 | storm / idle (median of the rounds' ratios) | "
               "kept-alive connections closed by the server (idle / storm) |")
    out.append("|---|---|---|---|---|---|---|---|")
    paths = {"/seg.ts": "ready segment", "/r.stats": "XML report"}
    for p in w.get("storm_points", []):
        out.append("| %s | %s | %s | %.2f ms | %s | %.2f ms | %.2f | %.0f / %.0f |" % (
            p["label"], paths[p["path"]], fmt_rate(p["idle_rps"]), p["idle_p99_ms"], fmt_rate(p["storm_rps"]),
            p["storm_p99_ms"], p["ratio"], p["idle_closed"], p["storm_closed"]))
    answers = w.get("storm_answers", [])
    if answers:
        out.append("\nStorm answers per run, median of the rounds (404: declined at the deadline, or, by the "
                   "module before it answered 503, refused by the limit; 503: refused by the limit): " +
                   "; ".join("%s: %d" % (a["label"], a["404"]) + (" / %d" % a["503"] if "503" in a else "") +
                             (" (other %d, errors %d in all)" % (a["other"], a["errors"])
                              if a["other"] or a["errors"] else "")
                             for a in answers) + ".\n")
    out.append("**Abandoned waits.** Event MPM with 1024 workers (16 × 64) and `velloqMaxWaiters off`, so that "
               "all %d clients really wait; then they all close at once, half with FIN and half with RST. Waits "
               "that hold their worker (`velloqSuspend Off`): mod_status shows them all busy with their request, "
               "and is polled until only its own request is busy. Waits without a thread (the default under the "
               "event MPM): the children hold one more socket per waiting client, and are polled until they hold "
               "no more sockets than before the round. The children's descriptors and resident memory are summed "
               "after each round.\n" % plan["abandon_clients"])
    out.append("| waits | rounds | waiting | all given back after (median / slowest) | children's descriptors "
               "| children's RSS |")
    out.append("|---|---|---|---|---|---|")
    for r in w["abandon"]:
        freed = ("%.3f s / %.3f s" % (r["freed_s"], r["freed_s_max"]) if r["freed_s"] is not None
                 else "not within 30 s")
        if r["freed_s"] is not None and r["not_freed"]:
            freed += "; %d round(s) not within 30 s" % r["not_freed"]
        out.append("| %s | %d | %d | %s | %d | %d kB |" % (
            "in their worker" if r.get("threads", True) else "without a thread",
            r["rounds"], r["waiting"], freed, r["fds"], r["rss_kb"]))
    return "\n".join(out) + "\n"



def median(values):
    return statistics.median(values) if values else float("nan")


def fmt_rate(v):
    return "%.0f" % v


def main():
    p = bench.benchmark_arguments(__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--identities", type=int, default=500)
    p.add_argument("--mpms", default="event,prefork")
    p.add_argument("--no-abandon", action="store_true")
    p.add_argument("--no-threads-row", action="store_true",
                   help="under the event MPM, the storm of waits without a thread alone")
    p.add_argument("--extra-settings", default="")
    p.add_argument("--directives", default="")
    args = p.parse_args()
    args.variant = None
    if os.geteuid() != 0:
        sys.exit("waiters: httpd is started as root with User www-data; run as root")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("waiters: stopped"))
    vh.MODULE = os.path.abspath(args.module)
    runner = WaitersRunner(args)
    runner.run()
    if args.check and not runner.check():
        sys.exit(1)


if __name__ == "__main__":
    main()
