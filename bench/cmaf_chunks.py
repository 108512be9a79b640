#!/usr/bin/env python3
"""CMAF chunks of a segment written in place, as a low-latency DASH
packager writes them: from each chunk's write to the moment its last byte
reached a client that follows the segment, over HTTP/1.1 (chunked coding)
and over h2c (curl through mod_http2), under the event and prefork MPMs.

For each MPM, protocol and chunk size, one client asks for a segment before
it exists; the writer then writes --chunks chunks 50 ms apart (the time
taken just before each write) and closes it. The delay of a chunk is from
its write to the first read that brought the client its last byte. The
client is tests/integration/test_cmaf_chunks.py's receiver: a Python
thread reading a socket, or curl's output read from a pipe.

Writes cmaf_chunks.json and cmaf_chunks.md (a section of docs/benchmarks.md)
into --out; --check fails unless every body came whole.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
sys.path.insert(0, HERE)
import velloq_httpd as vh  # noqa: E402
import test_cmaf_chunks  # noqa: E402
from readiness import percentile  # noqa: E402

SIZES = (3000, 60000)
GAP = 0.05


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def one_segment(h, protocol, size, chunks, index):
    name = "bench-%s-%d-%d.m4s" % (protocol[:2], size, index)
    path = os.path.join(h.live, name)
    data = os.urandom(size * chunks)
    receiver = test_cmaf_chunks.Receiver(h.port, name, protocol)
    # the client is in its wait before the first write
    time.sleep(1.0)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.fchmod(fd, 0o644)
    writes = []
    for i in range(chunks):
        writes.append(time.time())
        os.write(fd, data[i * size:(i + 1) * size])
        time.sleep(GAP)
    os.close(fd)
    receiver.thread.join(60)
    delays = []
    for i, at in enumerate(writes):
        end = (i + 1) * size
        got = next((t for t, length in receiver.arrivals if length >= end), None)
        if got is not None:
            delays.append((got - at) * 1000.0)
    whole = receiver.whole and bytes(receiver.body) == data
    os.unlink(path)
    return delays, whole


def markdown(data):
    lines = ["## CMAF chunks followed as they are written\n",
             "Generated from `cmaf_chunks.json` (bench/cmaf_chunks.py). A segment written in place, %d chunks "
             "%d ms apart, followed by one client that asked before the file existed: from each chunk's write to "
             "the read that brought the client the chunk's last byte (a Python thread reading the socket over "
             "HTTP/1.1; curl `--http2-prior-knowledge -N`, read from a pipe, over h2c). Module defaults "
             "otherwise (reads of up to 512000 bytes, each passed on with a flush)." % (
                 data["chunks"], int(GAP * 1000)),
             "",
             "| MPM | protocol | chunk | chunks | median | p99 | max | whole |",
             "|---|---|---|---|---|---|---|---|"]
    for r in data["results"]:
        lines.append("| %s | %s | %d bytes | %d | %.1f ms | %.1f ms | %.1f ms | %s |" % (
            r["mpm"], r["protocol"], r["size"], r["count"], r["median_ms"], r["p99_ms"], r["max_ms"],
            "yes" if r["whole"] else "**no**"))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--module", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chunks", type=int, default=100)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    vh.MODULE = os.path.abspath(args.module)
    os.makedirs(args.out, exist_ok=True)
    chunks = 10 if args.quick else args.chunks
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = loadavg()
    results = []
    for mpm in ("event", "prefork"):
        h = vh.Httpd(mpm=mpm, modules=["http2"],
                     directives="velloqEnabled On\nvelloqMaxWaiters off\nProtocols h2c http/1.1\n")
        h.start(timeout=60)
        try:
            for protocol in ("http/1.1", "h2c"):
                for size in SIZES:
                    delays, whole = one_segment(h, protocol, size, chunks, len(results))
                    r = {"mpm": mpm, "protocol": protocol, "size": size, "count": len(delays), "whole": whole,
                         "median_ms": statistics.median(delays) if delays else None,
                         "p99_ms": percentile(delays, 99) if delays else None,
                         "max_ms": max(delays) if delays else None}
                    print("cmaf_chunks %-7s %-8s %6d bytes: median %.1f ms, p99 %.1f ms, max %.1f ms, %s" % (
                        mpm, protocol, size, r["median_ms"] or -1, r["p99_ms"] or -1, r["max_ms"] or -1,
                        "whole" if whole else "NOT WHOLE"), flush=True)
                    results.append(r)
        finally:
            h.cleanup()
    data = {"started": started, "load_average_start": load_start, "load_average_end": loadavg(),
            "chunks": chunks, "results": results}
    with open(os.path.join(args.out, "cmaf_chunks.json"), "w") as f:
        json.dump(data, f, indent=1)
    with open(os.path.join(args.out, "cmaf_chunks.md"), "w") as f:
        f.write(markdown(data))
    if args.check and not all(r["whole"] and r["count"] == chunks for r in results):
        print("CHECK FAILED: a body that did not come whole")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
