#!/usr/bin/env python3
"""Readiness latency at the live edge: from the moment a waited-for file is
ready to the first body byte at each waiting client (as its socket received
it, from the kernel's receive timestamp).

For each MPM and number of waiting clients (event: 1, 100, 1000; prefork: 1,
100), N clients ask for one segment that does not exist yet; once they all
wait, the file appears at a random moment within the second, either

- renamed into place complete (time taken just before the rename), or
- written in place: the first 4 KiB written (time taken just before that
  write), the rest 50 ms later, then closed;

and every client's first body byte is timed. The same is measured with
velloqWatch On (inotify) and Off (the once-a-second check), so that the
fallback's figures stand beside the watcher's. Workers are sized so that all
N wait at once, and velloqMaxWaiters is off.

Besides, without --quick: Debian's prefork (150 processes) run as a user
that has only 120 inotify instances left (a helper process of that user holds
the rest; the machine's limit is never changed), in rows of their own for the
clients of processes with an instance and of those without one
(--only prefork-starved:150 runs these alone).

Writes readiness.json and readiness.md (a section of docs/benchmarks.md)
into --out; --check fails unless every client got its whole file.
"""

import os
import random
import re
import selectors
import socket
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import bench  # noqa: E402
import starved_user  # noqa: E402
import velloq_httpd as vh  # noqa: E402

SETTINGS = {
    "event": lambda n: """
StartServers {c}
ServerLimit {c}
ThreadsPerChild 64
MaxRequestWorkers {w}
MinSpareThreads {w}
MaxSpareThreads {w}
ListenBacklog 2048
""".format(c=max(1, (n + 16 + 63) // 64), w=max(1, (n + 16 + 63) // 64) * 64),
    "prefork": lambda n: """
StartServers {p}
MinSpareServers {p}
MaxSpareServers {p}
ServerLimit {p}
MaxRequestWorkers {p}
ListenBacklog 2048
""".format(p=n + 8),
}

BODY = os.urandom(64 * 1024)
# The kernel stamps every packet a socket receives (in wall-clock time) once
# asked to: the first body byte is timed as it reached the client's socket,
# not as this one process got round to reading it among a thousand others.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

def read_client(sel, state):
    """One read from a waiting client's socket into state ("sock", "data",
    "first"); False once the server has closed it (it is then unregistered
    and closed). Until the first body byte the reads are short, and "first"
    becomes the time the kernel took in the last packet of what was read."""
    stamp = None
    try:
        if state["first"] is None:
            more, ancillary, _, _ = state["sock"].recvmsg(2048, socket.CMSG_SPACE(16))
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", data[:16])
                    stamp = sec + nsec / 1e9
        else:
            more = state["sock"].recv(65536)
    except BlockingIOError:
        return True
    except ConnectionError:
        more = b""
    if not more:
        sel.unregister(state["sock"])
        state["sock"].close()
        return False
    state["data"] += more
    if state["first"] is None:
        _, sep, body = state["data"].partition(b"\r\n\r\n")
        if sep and body:
            state["first"] = stamp if stamp is not None else time.time()
    return True



def finish_client(sel, state):
    """Closes a client's socket if the server has not, and gives its response
    header and decoded body (empty when the chunks do not decode)."""
    if state["sock"].fileno() >= 0:
        try:
            sel.unregister(state["sock"])
        except (KeyError, ValueError):
            pass
        state["sock"].close()
    head, _, body = state["data"].partition(b"\r\n\r\n")
    try:
        return head, vh.decode_chunked(body) if b"chunked" in head.lower() else body
    except ValueError:
        return head, b""


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100.0
    f = int(k)
    c = min(f + 1, len(values) - 1)
    return values[f] + (values[c] - values[f]) * (k - f)


def row(mpm, n, watch, kind, latencies, complete, clients):
    """One row of the results from its clients' latencies, printed as it is made."""
    r = {"mpm": mpm, "waiting": n, "watch": watch, "kind": kind, "clients": clients, "complete": complete,
         "median_ms": statistics.median(latencies) if latencies else None,
         "p99_ms": percentile(latencies, 99) if latencies else None,
         "max_ms": max(latencies) if latencies else None}
    print("readiness %-7s %4d waiting watch %-3s %-8s median %7.1f ms p99 %7.1f ms, %d/%d whole"
          % (mpm, n, watch, kind, r["median_ms"] or -1, r["p99_ms"] or -1, complete, clients), flush=True)
    return r


def run_trial(h, n, kind, index, rng, per_client=None):
    """One trial: n clients wait, the file appears; their latencies (ms) and
    how many got the whole file. With per_client (a list), each client asks
    with a query of its own (?c=i, for the access log to tell which process
    served it) and (i, latency or None, whole) goes into the list."""
    name = "r-%s-%d-%d.ts" % (kind, n, index)
    path = os.path.join(h.live, name)
    sel = selectors.DefaultSelector()
    states = []
    for i in range(n):
        query = "?c=%d" % i if per_client is not None else ""
        request = ("GET /%s%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                   % (name, query)).encode()
        s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.sendall(request)
        s.setblocking(False)
        state = {"data": b"", "first": None, "sock": s}
        states.append(state)
        sel.register(s, selectors.EVENT_READ, state)
    time.sleep(1.0 + n / 500.0)
    time.sleep(rng.random())
    writer = None
    if kind == "rename":
        tmp = path + ".part~"
        with open(tmp, "wb") as f:
            f.write(BODY)
        os.chmod(tmp, 0o644)
        t0 = time.time()
        os.rename(tmp, path)
    else:
        writer = open(path, "wb", buffering=0)
        os.chmod(path, 0o644)
        t0 = time.time()
        writer.write(BODY[:4096])
    rest_at = t0 + 0.05
    left = n
    deadline = t0 + 45
    while left and time.time() < deadline:
        if writer is not None and time.time() >= rest_at:
            writer.write(BODY[4096:])
            writer.close()
            writer = None
        for key, _ in sel.select(timeout=0.002):
            if not read_client(sel, key.data):
                left -= 1
    if writer is not None:
        writer.close()
    latencies, complete = [], 0
    for i, state in enumerate(states):
        head, decoded = finish_client(sel, state)
        latency = (state["first"] - t0) * 1000.0 if state["first"] is not None else None
        if latency is not None:
            latencies.append(latency)
        if decoded == BODY:
            complete += 1
        if per_client is not None:
            per_client.append((i, latency, decoded == BODY))
    os.unlink(path)
    return latencies, complete


# Debian's prefork (150 processes) as a user that has only 120 inotify
# instances left: a helper process of that user holds the rest. The
# machine's fs.inotify.max_user_instances is never changed; the server runs
# as a user made for the run, whose instances are nobody else's.
STARVED_PROCESSES = 150
STARVED_LEFT = 120
STARVED_USER = "velloq-bench-starved"


def run_starved(trials, rng):
    """The rows of the processes of a starved prefork server: those with an
    instance and those without, from which process served each client (the
    access log's pid against the processes that logged they have none)."""
    with starved_user.made_user(STARVED_USER), starved_user.instances_taken(STARVED_USER, STARVED_LEFT):
        p = STARVED_PROCESSES
        settings = SETTINGS["prefork"](p - 8)
        h = vh.Httpd(mpm="prefork", mpm_settings=settings, user=STARVED_USER,
                     directives="velloqEnabled On\nvelloqMaxWaiters off\nvelloqWatch On\n")
        h.start(timeout=60)
        try:
            deadline = time.time() + 60
            while len(h.workers()) < p and time.time() < deadline:
                time.sleep(0.2)
            time.sleep(1)
            starved = {int(m) for m in re.findall(r"\[pid (\d+)[^\]]*\] velloq: no file notification in this process",
                                                   h.error_log())}
            if len(starved) != STARVED_PROCESSES - STARVED_LEFT:
                raise RuntimeError("%d processes without an instance, not %d"
                                   % (len(starved), STARVED_PROCESSES - STARVED_LEFT))
            # the burst in which every process makes what it keeps, left out
            run_trial(h, p, "first", 0, rng)
            rows = []
            for kind in ("rename", "in place"):
                served = {True: ([], 0, 0), False: ([], 0, 0)}
                for t in range(trials):
                    clients = []
                    name = "r-%s-%d-%d.ts" % (kind.replace(" ", ""), p, t)
                    run_trial(h, p, kind.replace(" ", ""), t, rng, per_client=clients)
                    if len(clients) != p:
                        raise RuntimeError("%d clients of %d reported" % (len(clients), p))
                    pids = {}
                    for m in re.finditer(r'"GET /%s\?c=(\d+) HTTP/1.1" \d+ \S+ pid=(\d+)' % re.escape(name),
                                         h.access_log()):
                        pids[int(m.group(1))] = int(m.group(2))
                    if len(pids) != p:
                        raise RuntimeError("%d of %d clients in the access log" % (len(pids), p))
                    for i, latency, whole in clients:
                        fed = pids[i] not in starved
                        lat, complete, done = served[fed]
                        if latency is not None:
                            lat.append(latency)
                        served[fed] = (lat, complete + whole, done + 1)
                for fed in (True, False):
                    lat, complete, done = served[fed]
                    r = row("prefork", p, "On", "%s, %s" % (kind, "process with an instance" if fed
                                                             else "process without one"),
                            lat, complete, done)
                    r["instances"] = "%d of %d" % (p - len(starved), p)
                    rows.append(r)
            return rows
        finally:
            h.cleanup()


def markdown(data):
    """The section of docs/benchmarks.md, from readiness.json."""
    lines = ["## Readiness at the live edge", "",
             "Generated from `readiness.json` (bench/readiness.py). N clients wait for one segment that "
             "does not exist; it then appears at a random moment within a second, either renamed into place "
             "complete or written in place (4 KiB, the rest 50 ms later). Time from the rename, or from the "
             "first write, to each client's first body byte as its socket received it (the kernel's receive "
             "timestamp, SO_TIMESTAMPNS: one client process reading a thousand bodies would otherwise time its "
             "own pace of reading); `velloqMaxWaiters off`, workers sized so that all "
             "N wait at once. `velloqWatch On` is the inotify watcher, `Off` the once-a-second check alone. "
             "Every client got the whole 64 KiB file in every row unless noted. Each server's first burst "
             "after its start (a file renamed into place) is measured on its own, in the rows so marked, and "
             "left out of the others: in it every process makes the memory it then keeps for its "
             "deliveries, as a live origin's processes do once each, after a start or a graceful restart."]
    if any("instances" in r for r in data["results"]):
        lines[-1] += (" The rows marked with instances are Debian's prefork (150 processes) run as a user that "
                      "has only 120 inotify instances left, as under the kernel's default limit of 128 with other "
                      "processes of that user: the processes without one see no writer close a file, so they "
                      "follow every fresh file by the once-a-second check and end it incomplete after the "
                      "settle time (5 s) rather than risk a short body that looks whole; the Debian package's "
                      "sysctl file keeps this from happening (docs/sizing.md). Those rows may be measured "
                      "apart, at the start the table of runs names.")
    lines += ["",
             "| MPM | waiting | watch | file | clients | median | p99 | max |",
             "|---|---|---|---|---|---|---|---|"]
    for r in data["results"]:
        note = "" if r["complete"] == r["clients"] else " (%d whole)" % r["complete"]
        mpm = r["mpm"] if "instances" not in r else "%s, instances for %s processes" % (r["mpm"], r["instances"])
        lines.append("| %s | %d | %s | %s | %d%s | %.1f ms | %.1f ms | %.1f ms |" % (
            mpm, r["waiting"], r["watch"], r["kind"], r["clients"], note,
            r["median_ms"], r["p99_ms"], r["max_ms"]))
    return "\n".join(lines) + "\n"


def main():
    ap = bench.benchmark_arguments(__doc__.split("\n")[0])
    ap.add_argument("--only", help="rows to run, e.g. event:1000,prefork:100,prefork-starved:150 (default: all); "
                    "event:1000:On runs the watcher's rows alone")
    args = ap.parse_args()
    vh.MODULE = os.path.abspath(args.module)
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(9)
    if args.quick:
        plan = [("event", 1), ("event", 100), ("prefork", 1)]
        trials = {"On": 2, "Off": 1}
    else:
        plan = [("event", 1), ("event", 100), ("event", 1000), ("prefork", 1), ("prefork", 100)]
        trials = {"On": 8, "Off": 3}
    starved = not args.quick
    if args.only:
        wanted = {tuple(x.split(":")[:2]) for x in args.only.split(",")}
        watches = {x.split(":")[2] for x in args.only.split(",") if x.count(":") == 2}
        plan = [(m, n) for m, n in plan if (m, str(n)) in wanted]
        starved = ("prefork-starved", str(STARVED_PROCESSES)) in wanted
    results, problems = [], []
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = os.getloadavg()
    for mpm, n in plan:
        for watch in [w for w in ("On", "Off") if not args.only or not watches or w in watches]:
            h = vh.Httpd(mpm=mpm, mpm_settings=SETTINGS[mpm](n),
                         directives="velloqEnabled On\nvelloqMaxWaiters off\nvelloqWatch %s\n" % watch)
            h.start(timeout=60)
            try:
                # every process up before the first trial: a process started
                # after a file's first write knows nothing of its writer (it
                # learns of a writer from the writes it sees), and prefork
                # spawns its processes gradually
                want = n + 8 if mpm == "prefork" else max(1, (n + 16 + 63) // 64)
                deadline = time.time() + 60
                while len(h.children()) < want and time.time() < deadline:
                    time.sleep(0.2)
                time.sleep(1)
                # The first burst after a start is the one in which each
                # process makes what it then keeps (delivery blocks, pool
                # memory, page faults on them): measured on its own and
                # left out of the rows, as the load benchmark warms its
                # workers before it counts.
                l, c = run_trial(h, n, "first", 0, rng)
                first = row(mpm, n, watch, "first burst after start (renamed)", l, c, n)
                first["first_burst"] = True
                results.append(first)
                if c != n:
                    problems.append(first)
                for kind in ("rename", "in place"):
                    lat, complete, done = [], 0, 0
                    for t in range(trials[watch]):
                        l, c = run_trial(h, n, kind.replace(" ", ""), t, rng)
                        lat += l
                        complete += c
                        done += n
                    r = row(mpm, n, watch, kind, lat, complete, done)
                    results.append(r)
                    if complete != done:
                        problems.append(r)
            finally:
                h.cleanup()
    if starved:
        # Clients of processes without an instance never get the whole
        # file: that is the row's point, not a problem of the run.
        results += run_starved(trials["On"], rng)
    data = {"started": started, "load_average_start": list(load_start),
            "load_average_end": list(os.getloadavg()), "results": results}
    bench.write_results(args.out, "readiness", data, markdown(data))
    if args.check and problems:
        print("CHECK FAILED: clients without their whole file: %r" % problems)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
