#!/usr/bin/env python3
"""An audience's burst of waits, and what it does to everyone else.

N clients, each on a connection of its own, ask at once for a segment that
appears --appear seconds later: over h2c (one curl process) or HTTP/1.1 (one
socket each). Meanwhile, every 0.1 s, mod_status's BusyWorkers and the
processes are sampled, and a ready file is asked on a fresh connection over
HTTP/1.1 and over h2c (how long it takes, which is what waits that starve the
server, or an MPM that has stopped accepting, show as). Every client refused
(503) asks again after its Retry-After, as players do, until it has the
segment whole.

  bench/burst.py --clients 300 --mpm stock                Debian's mpm_event.conf, h2c
  bench/burst.py --clients 300 --mpm stock --setting off
  bench/burst.py --clients 300 --mpm sized                docs/sizing.md's settings for h2c
  bench/burst.py --clients 300 --protocol http1 --mpm stock
  bench/burst.py --clients 300 --protocol http1 --mpm start6    StartServers 6

Prints one JSON object per run: rounds, refusals, clients served whole, peak
busy workers and processes, the ready file's slowest and median times.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import velloq_httpd as vh  # noqa: E402

STOCK = vh.STOCK_EVENT
# What docs/sizing.md gives for 300 HTTP/2 waits at once.
SIZED = STOCK + vh.H2_SIZED
# Every process from the start, and kept.
START6 = STOCK + """
StartServers 6
MaxSpareThreads 150
"""
STATUS = vh.EXTENDED_STATUS
SEGMENT = vh.payload(200000, seed=5)
READY = vh.payload(5000, seed=6)


def h1_get_all(port, n, timeout=60):
    """n HTTP/1.1 requests at once, each on a connection of its own; the
    same form as velloq_httpd.h2_get_all's."""
    socks = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(vh.request_bytes("GET", "/next.ts", {"X-Forwarded-For": "10.9.%d.%d" % (i // 250, i % 250 + 1),
                                                      "Connection": "close"}))
        socks.append(s)
    out = {}
    for i, s in enumerate(socks):
        try:
            r = vh.read_response(s)
            out[i] = (r.status, r.header("Retry-After") or "", r.body)
        except OSError:
            pass
        s.close()
    return out


def timed(fn):
    t = time.time()
    try:
        ok = fn()
    except OSError:
        ok = False
    return time.time() - t if ok else None


def sample(h, stop, kind, samples):
    """Every 0.1 s until stop, in a thread of its own per kind, so that one
    slow answer holds up no other: a ready file over HTTP/1.1 or h2c, or
    mod_status's counts."""
    while not stop.is_set():
        row = {"t": time.time()}
        if kind == "h1":
            row["took"] = timed(lambda: h.get("/ready.ts", timeout=30).body == READY)
        elif kind == "h2":
            row["took"] = timed(lambda: subprocess.run(
                ["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                 "--max-time", "30", h.url("/ready.ts")], stdout=subprocess.PIPE).stdout == b"200")
        else:
            try:
                text = h.get("/server-status?auto", timeout=30).text()
                row["busy"] = int(re.search(r"^BusyWorkers: (\d+)", text, re.M).group(1))
                row["processes"] = int(re.search(r"^Processes: (\d+)", text, re.M).group(1))
            except (OSError, AttributeError):
                pass
        samples.append(row)
        stop.wait(0.1)


def run(clients, mpm, setting, appear, protocol):
    directives = "velloqEnabled on\nvelloqDebug 1\nProtocols h2c http/1.1\n"
    if setting:
        directives += "velloqMaxWaiters %s\n" % setting
    # The playlist beside the segment says a 2 s pace, changed as the burst begins.
    playlist = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\nprev.ts\n"
    settings = {"stock": STOCK, "sized": SIZED, "start6": START6}[mpm]
    h = vh.Httpd(mpm="event", mpm_settings=settings, modules=["http2", "status"],
                 extra=STATUS, directives=directives, files={"ready.ts": READY, "stream.m3u8": playlist})
    out_dir = tempfile.mkdtemp(prefix="velloq-h2b-")
    try:
        h.start()
        time.sleep(1)
        stop = threading.Event()
        samples = {"h1": [], "h2": [], "status": []}
        samplers = [threading.Thread(target=sample, args=(h, stop, kind, samples[kind])) for kind in samples]
        started = time.time()
        os.utime(os.path.join(h.live, "stream.m3u8"))

        def writer():
            time.sleep(appear)
            tmp = os.path.join(h.live, ".next.part")
            with open(tmp, "wb") as f:
                f.write(SEGMENT)
            os.chmod(tmp, 0o644)
            os.rename(tmp, os.path.join(h.live, "next.ts"))
        w = threading.Thread(target=writer)
        w.start()
        for t in samplers:
            t.start()
        pending = list(range(clients))
        rounds = refusals = broken = 0
        retry_after = set()
        served_at = {}
        while pending and rounds < 20:
            rounds += 1
            asked = time.time()
            answers = (vh.h2_get_all(h.port, ["/next.ts"] * len(pending), out_dir) if protocol == "h2c"
                       else h1_get_all(h.port, len(pending)))
            retry, wait_for = [], 0
            for i, client in enumerate(pending):
                status, after, body = answers.get(i, (0, "", b""))
                if status == 503:
                    refusals += 1
                    retry_after.add(after)
                    wait_for = max(wait_for, int(after or 1))
                    retry.append(client)
                elif status == 200 and body == SEGMENT:
                    served_at[client] = time.time() - started
                else:
                    broken += 1
                    retry.append(client)
            pending = retry
            if pending:
                time.sleep(max(0.0, asked + wait_for - time.time()) if wait_for else 1)
        w.join()
        stop.set()
        for t in samplers:
            t.join()
        h1 = [s["took"] for s in samples["h1"] if s["took"] is not None]
        h2 = [s["took"] for s in samples["h2"] if s["took"] is not None]
        return {
            "clients": clients, "protocol": protocol, "mpm": mpm, "setting": setting or "auto", "rounds": rounds,
            "refusals": refusals, "retry_after": sorted(retry_after), "broken_or_reset": broken,
            "served_whole": len(served_at), "last_served_s": round(max(served_at.values()), 2) if served_at else None,
            "peak_busy_workers": max((s.get("busy", 0) for s in samples["status"]), default=0),
            "peak_processes": max((s.get("processes", 0) for s in samples["status"]), default=0),
            "ready_h1_ms": {"median": round(statistics.median(h1) * 1000, 1) if h1 else None,
                            "max": round(max(h1) * 1000, 1) if h1 else None, "samples": len(h1),
                            "failed": len(samples["h1"]) - len(h1)},
            "ready_h2_ms": {"median": round(statistics.median(h2) * 1000, 1) if h2 else None,
                            "max": round(max(h2) * 1000, 1) if h2 else None, "samples": len(h2),
                            "failed": len(samples["h2"]) - len(h2)},
            "load_average": os.getloadavg()[0],
            "timeline": [(round(s["t"] - started, 2), round((s["took"] or -1) * 1000, 1)) for s in samples["h1"]]
                        if os.environ.get("BURST_TIMELINE") else None,
        }
    finally:
        h.stop()
        h.cleanup()
        shutil.rmtree(out_dir, True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--mpm", choices=("stock", "sized", "start6"), default="stock")
    ap.add_argument("--protocol", choices=("h2c", "http1"), default="h2c")
    ap.add_argument("--setting", default="", help="velloqMaxWaiters (default: auto)")
    ap.add_argument("--appear", type=float, default=2.0)
    a = ap.parse_args()
    print(json.dumps(run(a.clients, a.mpm, a.setting, a.appear, a.protocol)))


if __name__ == "__main__":
    main()
