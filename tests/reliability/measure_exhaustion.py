#!/usr/bin/env python3
"""Measures what waiting requests cost everyone else: MaxRequestWorkers 16,
24 requests for a segment that never appears, and requests for a file that
exists sent at a few moments after them. Prints a table of the figures.

Not a test: nothing here passes or fails. Run it as root:
    VELLOQ_MODULE=build/mod_velloq.so python3 tests/reliability/measure_exhaustion.py
"""

import sys
import threading
import time

from reliability import Httpd, raw_request

WORKERS = 16
STUCK = 24
PROBES = (2.0, 10.0, 20.0, 40.0)    # seconds after the stuck requests were sent

SETTINGS = {
    "prefork": """
StartServers 16
MinSpareServers 16
MaxSpareServers 16
ServerLimit 16
MaxRequestWorkers 16
""",
    "event": """
StartServers 2
ServerLimit 2
ThreadsPerChild 8
MaxRequestWorkers 16
MinSpareThreads 8
MaxSpareThreads 16
""",
}


def timed(port, path, out, key):
    start = time.time()
    try:
        r = raw_request(port, "GET", path, timeout=180, headers={"X-Forwarded-For": "10.99.0.1"})
        out[key] = (r.status, time.time() - start)
    except OSError as e:
        out[key] = (repr(e), time.time() - start)


def measure(mpm):
    h = Httpd(mpm=mpm, directives="velloqEnabled on", mpm_settings=SETTINGS[mpm],
              files={"ready.ts": b"r" * 18800})
    h.start()
    try:
        time.sleep(2)           # every worker started
        idle = {}
        timed(h.port, "/ready.ts", idle, "idle")
        results = {}
        threads = []
        t0 = time.time()
        for i in range(STUCK):
            t = threading.Thread(target=timed, args=(h.port, "/never.ts", results, ("stuck", i)))
            t.start()
            threads.append(t)
        for at in PROBES:
            time.sleep(max(0.0, t0 + at - time.time()))
            t = threading.Thread(target=timed, args=(h.port, "/ready.ts", results, ("probe", at)))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        return idle["idle"], results
    finally:
        h.cleanup()


def main():
    mpms = sys.argv[1:] or ["prefork", "event"]
    print("MaxRequestWorkers %d, %d requests for a segment that never appears\n" % (WORKERS, STUCK))
    print("| MPM | idle server | ready file asked at | answered after | stuck requests: first / last done |")
    print("|---|---|---|---|---|")
    for mpm in mpms:
        idle, results = measure(mpm)
        stuck = sorted(d for k, (s, d) in results.items() if k[0] == "stuck")
        for at in PROBES:
            status, took = results[("probe", at)]
            print("| %s | %.3f s | +%.0f s | %.3f s (%s) | %.3f s / %.1f s |" % (
                mpm, idle[1], at, took, status, stuck[0], stuck[-1]))


if __name__ == "__main__":
    main()
