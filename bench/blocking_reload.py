#!/usr/bin/env python3
"""Blocking playlist reload: from the rename of a low-latency playlist to the
first byte of the answer at each player held on it (as its socket received
it, from the kernel's receive timestamp).

For each MPM and number of held players (1, 100, 1000), N clients ask for the playlist's next part (_HLS_msn and _HLS_part);
once they are all held, the playlist that lists it is renamed into place at a
random moment within a second (time taken just before the rename), and every
client's first byte is timed. Beside it, as the control on the same server
in the same run, the same N clients wait for a segment that does not exist
yet and is renamed into place (the module's segment wait). Workers are sized
so that all N wait at once (under prefork a process each, each with an
inotify instance of its own: prefork's 1000 run as a user made for the run,
whose instances are nobody else's, and are left out where the machine's
fs.inotify.max_user_instances is too small for them, 128 on a stock Debian),
and velloqMaxWaiters is off.

Writes blocking_reload.json and blocking_reload.md (a section of
docs/benchmarks.md) into --out; --check fails unless every client got the
new playlist (or the whole segment) and none was answered before the rename.
"""

import contextlib
import os
import random
import resource
import selectors
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import starved_user  # noqa: E402
import velloq_httpd as vh  # noqa: E402
from readiness import SO_TIMESTAMPNS, finish_client, percentile, read_client  # noqa: E402

SETTINGS = {
    "event": lambda n: vh.started_pool("event", 64, factor=max(2, (3 * ((n + 1) // 2) + 31) // 32), backlog=4096),
    "prefork": lambda n: vh.started_pool("prefork", n + PREFORK_SPARE, backlog=2048),
}

# Prefork's processes beyond the players, and the instances its parent and
# the run's other processes of that user may hold besides.
PREFORK_SPARE = 8
INSTANCE_MARGIN = 16
# The account prefork's largest row runs as.
BIG_PREFORK_USER = "velloq-reload-bench"

SEGMENT = os.urandom(64 * 1024)
# Parts of a 2 s segment, 0.5 s each. The target duration says 4 s, so that
# a hold lasts 12 s, longer than a thousand clients take to be held.
PARTS = 4


def playlist(step):
    """The playlist after `step` parts: segments 10 on, PARTS parts each."""
    complete, pending = divmod(step, PARTS)
    lines = ["#EXTM3U", "#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:4",
             "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.500",
             "#EXT-X-PART-INF:PART-TARGET=0.500", "#EXT-X-MEDIA-SEQUENCE:10", '#EXT-X-MAP:URI="i.m4s"']
    for s in range(complete + 1):
        msn = 10 + s
        for p in range(PARTS if s < complete else pending):
            lines.append('#EXT-X-PART:DURATION=0.50000,URI="s%05dp%d.m4s"' % (msn, p))
        if s < complete:
            lines += ["#EXTINF:2.00000,", "s%05d.m4s" % msn]
    lines.append('#EXT-X-PRELOAD-HINT:TYPE=PART,URI="s%05dp%d.m4s"' % (10 + complete, pending))
    return ("\n".join(lines) + "\n").encode()


def target(step):
    """The query for the part that playlist(step + 1) lists first: the part
    of global index `step`."""
    return "_HLS_msn=%d&_HLS_part=%d" % (10 + step // PARTS, step % PARTS)


def rename_into_place(h, name, data):
    tmp = os.path.join(h.live, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    t0 = time.time()
    os.rename(tmp, os.path.join(h.live, name))
    return t0


def run_trial(h, n, path, make_ready, expected, rng):
    """n clients ask for path; make_ready() makes it answerable and returns
    the time it did. Their latencies (ms), how many got `expected`, how many
    were answered before."""
    sel = selectors.DefaultSelector()
    states = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        s.setblocking(False)
        state = {"data": b"", "first": None, "sock": s}
        states.append(state)
        sel.register(s, selectors.EVENT_READ, state)
    time.sleep(1.0 + n / 500.0 + rng.random())
    early = len(sel.select(timeout=0))
    t0 = make_ready()
    left = n
    deadline = t0 + 45
    while left and time.time() < deadline:
        for key, _ in sel.select(timeout=0.002):
            if not read_client(sel, key.data):
                left -= 1
    latencies, right = [], 0
    for state in states:
        _, body = finish_client(sel, state)
        if state["first"] is not None:
            latencies.append((state["first"] - t0) * 1000.0)
        if body == expected:
            right += 1
    return latencies, right, early


def row(mpm, n, kind, latencies, right, clients, early):
    r = {"mpm": mpm, "held": n, "kind": kind, "clients": clients, "right": right, "early": early,
         "median_ms": statistics.median(latencies) if latencies else None,
         "p99_ms": percentile(latencies, 99) if latencies else None,
         "max_ms": max(latencies) if latencies else None}
    print("blocking_reload %-7s %4d held %-15s median %7.2f ms p99 %7.2f ms, %d/%d right, %d early"
          % (mpm, n, kind, r["median_ms"] or -1, r["p99_ms"] or -1, right, clients, early), flush=True)
    return r


def markdown(data):
    """The section of docs/benchmarks.md, from blocking_reload.json."""
    lines = ["## Blocking playlist reload", "",
             "Generated from `blocking_reload.json` (bench/blocking_reload.py; its start and load average are "
             "in the table of runs). N players are held on one low-latency playlist "
             "(`_HLS_msn`/`_HLS_part` of its next part); the playlist that lists the part is then renamed "
             "into place at a random moment within a second, and the time from just before the rename to each "
             "player's first byte is taken as its socket received it (the kernel's receive timestamp). The "
             "control rows are the module's segment wait on the same server in the same run: the same N "
             "clients waiting for a segment renamed into place. `velloqMaxWaiters off`, workers sized so that "
             "all N wait at once (event: two processes of 32 threads, the waits without a thread; prefork: a "
             "process per player, the wait in it, each with an inotify instance of its own, so that prefork's "
             "1000 run as a user made for the run and are left out on a machine whose "
             "`fs.inotify.max_user_instances` is too small for them, 128 on a stock Debian; "
             "docs/sizing.md). Every player got the new playlist, and none was answered before the rename, "
             "unless noted.",
             "",
             "| MPM | held | what | answers | median | p99 | max |",
             "|---|---|---|---|---|---|---|"]
    for r in data["results"]:
        note = "" if r["right"] == r["clients"] and r["early"] == 0 else \
            " (%d right, %d early)" % (r["right"], r["early"])
        lines.append("| %s | %d | %s | %d%s | %.2f ms | %.2f ms | %.2f ms |" % (
            r["mpm"], r["held"], r["kind"], r["clients"], note, r["median_ms"], r["p99_ms"], r["max_ms"]))
    return "\n".join(lines) + "\n"

def measure(stack, mpm, n, trials, rng, results, problems):
    """The rows of one MPM and number of held players, on a server of their
    own."""
    user = "www-data"
    if mpm == "prefork" and n >= 1000:
        stack.enter_context(starved_user.made_user(BIG_PREFORK_USER))
        user = BIG_PREFORK_USER
    h = vh.Httpd(mpm=mpm, mpm_settings=SETTINGS[mpm](n), user=user,
                 directives="velloqEnabled On\nvelloqMaxWaiters off\n")
    h.start(timeout=180)
    try:
        want = n + PREFORK_SPARE if mpm == "prefork" else 2
        deadline = time.time() + 180
        while len(h.children()) < want and time.time() < deadline:
            time.sleep(0.2)
        step = 0
        rename_into_place(h, "p.m3u8", playlist(step))
        # A first burst, as after every start, left out of the rows.
        for kind in ("first", "reload", "segment"):
            lat, right, early, clients = [], 0, 0, 0
            for t in range(1 if kind == "first" else trials):
                if kind == "segment":
                    name = "w-%d-%d.ts" % (n, t)
                    l, c, e = run_trial(h, n, "/" + name,
                                        lambda name=name: rename_into_place(h, name, SEGMENT), SEGMENT, rng)
                else:
                    new = playlist(step + 1)
                    l, c, e = run_trial(h, n, "/p.m3u8?" + target(step),
                                        lambda new=new: rename_into_place(h, "p.m3u8", new), new, rng)
                    step += 1
                lat += l
                right += c
                early += e
                clients += n
            if kind == "first":
                continue
            r = row(mpm, n, "blocking reload" if kind == "reload" else "segment wait (control)",
                    lat, right, clients, early)
            results.append(r)
            if right != clients or early:
                problems.append(r)
    finally:
        problem = bench.stop_and_check(h)
        if problem:
            problems.append(problem)


def main():
    args = bench.benchmark_arguments(__doc__.split("\n")[0]).parse_args()
    vh.MODULE = os.path.abspath(args.module)
    os.makedirs(args.out, exist_ok=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rng = random.Random(27)
    if args.quick:
        plan, trials = [("event", 1), ("event", 100), ("prefork", 1)], 2
    else:
        plan, trials = [("event", 1), ("event", 100), ("event", 1000), ("prefork", 1), ("prefork", 100)], 8
        if starved_user.max_user_instances() >= 1000 + PREFORK_SPARE + INSTANCE_MARGIN:
            plan.append(("prefork", 1000))
        else:
            print("blocking_reload: prefork with 1000 players left out: fs.inotify.max_user_instances is %d"
                  % starved_user.max_user_instances(), flush=True)
    results, problems = [], []
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = os.getloadavg()
    for mpm, n in plan:
        with contextlib.ExitStack() as stack:
            measure(stack, mpm, n, trials, rng, results, problems)
    data = {"started": started, "load_average_start": list(load_start),
            "load_average_end": list(os.getloadavg()), "results": results}
    bench.write_results(args.out, "blocking_reload", data, markdown(data))
    if args.check and problems:
        print("CHECK FAILED: %r" % problems)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
