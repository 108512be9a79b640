#!/usr/bin/env python3
"""Waits without a thread under the event MPM: many concurrent waiting
requests on a server of 64 workers, the latency from each file's arrival to
each waiting client's first body byte, and the memory one waiting request
costs.

N clients (10,000; --quick: 500) ask for F segments that do not exist yet
(N/F clients per segment), all on a server with MaxRequestWorkers 64 (two
processes of 32 threads). Once they all wait:

- the workers httpd counts busy (mod_status) and the time a ready file takes
  to answer meanwhile are taken;
- the children's resident memory is summed and compared with the same sum on
  the idle server before the clients came: the difference divided by N is the
  memory per waiting request (the kernel's socket buffers are not in it);
- the segments are renamed into place one after the other over about two
  seconds, and every client's first body byte is timed from its segment's
  rename, as its socket received it (the kernel's receive timestamp,
  SO_TIMESTAMPNS: one client process reading ten thousand bodies would
  otherwise time its own pace of reading).

The event MPM counts every suspended connection against its process's
connection limit (ThreadsPerChild + idle workers x AsyncRequestWorkerFactor),
so AsyncRequestWorkerFactor is raised until each process's room holds 1.5
times its even share (the MPM does not spread connections evenly; auto lets
the server hold MaxRequestWorkers x factor such waits, and a process fill its
room); the
process's descriptor limit must hold them too (the script raises its own soft
limit to the hard one, which httpd inherits).

Writes suspended.json and suspended.md into --out; --check fails unless
every client got its whole file, no worker stayed busy while they waited,
and the ready file was answered.
"""

import json
import os
import random
import resource
import selectors
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import bench  # noqa: E402
import velloq_httpd as vh  # noqa: E402
sys.path.insert(0, HERE)
from readiness import SO_TIMESTAMPNS, finish_client, read_client  # noqa: E402

BODY = os.urandom(16 * 1024)
PROCESSES = 2
THREADS = 32


def settings(n):
    # The factor that has given every figure of this benchmark: each
    # process's room (and auto's share of it) holds 1.5 times its share of
    # the waits, since the MPM does not hand the processes equal shares
    share = (n + PROCESSES - 1) // PROCESSES
    factor = max(2, (3 * share + THREADS - 1) // THREADS)
    return """
StartServers {p}
ServerLimit {p}
ThreadsPerChild {t}
MaxRequestWorkers {w}
MinSpareThreads {w}
MaxSpareThreads {w}
AsyncRequestWorkerFactor {f}
ListenBacklog 4096
""".format(p=PROCESSES, t=THREADS, w=PROCESSES * THREADS, f=factor), factor


STATUS = """
<Location /server-status>
    SetHandler server-status
</Location>
"""


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total



def busy_workers(h):
    r = h.get("/server-status?auto", timeout=30)
    for line in r.text().splitlines():
        if line.startswith("BusyWorkers:"):
            return int(line.split(":")[1])
    return None


def run(h, n, files, rng):
    pids = sorted(h.children())
    time.sleep(1)
    idle_rss = rss_kib(pids)
    idle_sockets = vh.socket_count(pids)
    names = ["s-%d.ts" % i for i in range(files)]
    sel = selectors.DefaultSelector()
    states = []
    for i in range(n):
        name = names[i % files]
        s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % name).encode())
        s.setblocking(False)
        state = {"data": b"", "first": None, "sock": s, "name": name}
        states.append(state)
        sel.register(s, selectors.EVENT_READ, state)
    # every request inside its wait: its connection held by a child
    deadline = time.time() + 60
    while vh.socket_count(pids) < idle_sockets + n and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(1.5)
    waiting_rss = rss_kib(pids)
    held = vh.socket_count(pids) - idle_sockets
    busy = busy_workers(h)
    t = time.time()
    ready = h.get("/ready.ts", timeout=30)
    ready_ms = (time.time() - t) * 1000.0
    busy_after = busy_workers(h)
    # the segments arrive one after the other
    arrived = {}
    order = list(names)
    rng.shuffle(order)
    gap = 2.0 / max(1, files)
    left = n
    pending = list(order)
    next_at = time.time()
    end = time.time() + 60
    while left and time.time() < end:
        now = time.time()
        while pending and now >= next_at:
            name = pending.pop()
            path = os.path.join(h.live, name)
            tmp = os.path.join(h.live, "." + name + ".part")
            with open(tmp, "wb") as f:
                f.write(BODY)
            os.chmod(tmp, 0o644)
            arrived[name] = time.time()
            os.rename(tmp, path)
            next_at += gap
        for key, _ in sel.select(timeout=0.001 if pending else 0.05):
            if not read_client(sel, key.data):
                left -= 1
    latencies, complete, bad = [], 0, []
    for state in states:
        head, decoded = finish_client(sel, state)
        if state["first"] is not None and state["name"] in arrived and head.startswith(b"HTTP/1.1 200"):
            latencies.append((state["first"] - arrived[state["name"]]) * 1000.0)
        if decoded == BODY:
            complete += 1
        elif len(bad) < 20:
            bad.append({"head": head.split(b"\r\n", 1)[0].decode("latin-1"), "bytes": len(state["data"]),
                        "decoded": len(decoded), "name": state["name"], "first": state["first"] is not None})
    for name in names:
        try:
            os.unlink(os.path.join(h.live, name))
        except OSError:
            pass
    return {
        "waiting": n, "files": files, "held_connections": held, "complete": complete,
        "busy_workers_while_waiting": busy, "busy_workers_after_ready": busy_after,
        "ready_status": ready.status, "ready_ms": ready_ms,
        "idle_rss_kib": idle_rss, "waiting_rss_kib": waiting_rss,
        "per_waiter_kib": (waiting_rss - idle_rss) / float(n),
        "median_ms": percentile(latencies, 50), "p99_ms": percentile(latencies, 99),
        "max_ms": max(latencies) if latencies else None,
        "within_50ms": sum(1 for x in latencies if x <= 50.0), "timed": len(latencies),
        "not_whole": bad,
    }


def markdown(row):
    """The section of docs/benchmarks.md, from suspended.json."""
    n, files = row["waiting"], row["files"]
    lines = [
        "## Waits without a thread (event MPM)", "",
        "Generated from `suspended.json` (bench/suspended.py). %d clients wait at once for %d segments "
        "that do not exist yet (%d per segment), on one server with MaxRequestWorkers 64 (2 processes of 32 "
        "threads), AsyncRequestWorkerFactor %d (the event MPM counts suspended connections against "
        "ThreadsPerChild + idle workers x the factor), descriptor limit %d, velloqMaxWaiters auto. The "
        "segments (16 KiB) are then renamed into place one after the other over 2 s; latency is from a "
        "segment's rename to each of its clients' first body byte as the client's socket received it "
        "(SO_TIMESTAMPNS). Client and server share the same CPUs." % (
            n, files, n // files, row["async_factor"], row["nofile"]), "",
        "| waiting | busy workers while waiting | ready file meanwhile | median | p99 | max | within 50 ms "
        "| whole bodies | memory per waiter |",
        "|---|---|---|---|---|---|---|---|---|",
        "| %d | %s | %d in %.1f ms | %.1f ms | %.1f ms | %.1f ms | %d/%d | %d/%d | %.1f KiB |" % (
            n, row["busy_workers_while_waiting"], row["ready_status"], row["ready_ms"], row["median_ms"] or -1,
            row["p99_ms"] or -1, row["max_ms"] or -1, row["within_50ms"], row["timed"], row["complete"], n,
            row["per_waiter_kib"]),
        "",
        "Memory per waiter: the children's summed resident memory with every client waiting, less the same "
        "sum on the idle server before the clients came, divided by the clients (%d KiB idle, %d KiB "
        "waiting). Busy workers are mod_status's count, the status request itself included." % (
            row["idle_rss_kib"], row["waiting_rss_kib"]),
    ]
    return "\n".join(lines) + "\n"


def main():
    ap = bench.benchmark_arguments(__doc__.split("\n")[0])
    ap.add_argument("--waiting", type=int, help="waiting clients (default 10000, --quick 500)")
    args = ap.parse_args()
    vh.MODULE = os.path.abspath(args.module)
    os.makedirs(args.out, exist_ok=True)
    n = args.waiting or (500 if args.quick else 10000)
    files = max(1, n // 100)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit < n + 256:
        print("the descriptor limit (%d) cannot hold %d clients" % (limit, n))
        return 1
    mpm, factor = settings(n)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    h = vh.Httpd(mpm="event", mpm_settings=mpm, modules=("status",), extra=STATUS,
                 directives="velloqEnabled On\n", files={"ready.ts": b"r" * 4000})
    h.start(timeout=60)
    try:
        deadline = time.time() + 30
        while len(h.children()) < PROCESSES and time.time() < deadline:
            time.sleep(0.2)
        row = run(h, n, files, random.Random(3))
        crashes = [l for l in h.error_log().splitlines() if "exit signal" in l or "AH00052" in l]
        errors = [l for l in h.error_log().splitlines() if ":error]" in l or ":crit]" in l][:20]
    finally:
        h.cleanup()
    row.update({"started": started, "async_factor": factor, "nofile": limit, "crashes": crashes,
                "errors": errors})
    print("suspended: %(waiting)d waiting on %(files)d files, %(held_connections)d held; busy workers "
          "%(busy_workers_while_waiting)s; ready file %(ready_status)d in %(ready_ms).1f ms; first byte "
          "median %(median_ms).1f ms p99 %(p99_ms).1f ms max %(max_ms).1f ms, %(within_50ms)d/%(timed)d "
          "within 50 ms; %(complete)d whole; %(per_waiter_kib).1f KiB per waiter" % row, flush=True)
    with open(os.path.join(args.out, "suspended.json"), "w") as f:
        json.dump(row, f, indent=1)
    with open(os.path.join(args.out, "suspended.md"), "w") as f:
        f.write(markdown(row))
    if args.check:
        problems = []
        if row["complete"] != n:
            problems.append("%d of %d whole (e.g. %r)" % (row["complete"], n, row["not_whole"][:3]))
        if row["busy_workers_while_waiting"] is None or row["busy_workers_while_waiting"] > 4:
            problems.append("busy workers while waiting: %r" % row["busy_workers_while_waiting"])
        if row["ready_status"] != 200:
            problems.append("ready file answered %d" % row["ready_status"])
        if crashes:
            problems.append("crashes: %r" % crashes[:3])
        if problems:
            print("CHECK FAILED: " + "; ".join(problems))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
