"""Workers of an old generation keep their table across graceful restarts.

A graceful restart lets the old generation's workers finish what they
serve while the parent reads the configuration again and makes a new table.
The old workers must still reach theirs: no lock failure, no registration
skipped, no report answered 503. The load runs through six graceful
restarts; at each one a few requests are held in the segment wait of old
workers, and their files are written only once the new generation answers,
so those old workers register after the parent has released its side of
their table.
"""

import re
import threading
import time
import unittest

from reliability import (HttpdTestCase, raw_request, require_root, scale, wait_until,
                         workers_in_wait, xml_report)

RESTARTS = scale(6, 12)
CLIENTS = 8
WAITERS = 3
IDENTITIES = 40
LOCK_FAILURE = "probe lock failure"


class OldGenerationKeepsItsTable(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqTtl 3600\nvelloqDebug 1",
                       files={"seg.ts": b"G" * 18800, "live.m3u8": "#EXTM3U\n"})
        stop = threading.Event()
        outcomes = []           # (path, status or exception)
        lock = threading.Lock()

        def client(c):
            n = c
            while not stop.is_set():
                path = ("/seg.ts", "/live.m3u8", "/seg.ts", "/load.stats")[n % 4]
                try:
                    outcome = raw_request(h.port, "GET", path, timeout=60, headers={
                        "X-Forwarded-For": "10.9.0.%d" % (n % IDENTITIES + 1)}).status
                except OSError as e:
                    outcome = e
                with lock:
                    outcomes.append((path, outcome))
                n += CLIENTS

        threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: (stop.set(), [t.join() for t in threads]))

        waited = []             # (path, status or exception) of the held requests
        old = set()             # workers of every generation before the latest
        for g in range(RESTARTS):
            paths = ["/late-%d-%d.ts" % (g, w) for w in range(WAITERS)]
            mark = len(h.error_log())
            held = []
            for w, path in enumerate(paths):
                def fetch(path=path, w=w):
                    try:
                        r = raw_request(h.port, "GET", path, timeout=60, headers={
                            "X-Forwarded-For": "10.8.%d.%d" % (g, w + 1)})
                        waited.append((path, r.status, r.body))
                    except OSError as e:
                        waited.append((path, e, b""))
                t = threading.Thread(target=fetch)
                t.start()
                held.append(t)
            for path in paths:
                wait_until(lambda path=path: workers_in_wait(h, mark, path) >= 1, 20,
                           what="a worker waiting for " + path)

            # The held requests keep old workers alive: they are the point.
            old |= h.graceful(timeout=60, wait_old=False)
            for path in paths:
                h.write(path.lstrip("/"), b"L" * 5000)
            for t in held:
                t.join(timeout=60)

        time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join()

        self.assertEqual(len(waited), RESTARTS * WAITERS)
        self.assertEqual([(p, s) for p, s, b in waited if s != 200 or b != b"L" * 5000], [])
        self.assertEqual([(p, o) for p, o in outcomes if o != 200], [])
        self.assertGreater(len(outcomes), 100)
        failures = [l for l in h.error_log().splitlines() if LOCK_FAILURE in l]
        self.assertEqual(failures, [])
        # Every held request reached its registration in an old worker, and
        # with no lock failure each of them was counted in that worker's table.
        registered = re.findall(r"velloq object .*/late-\d+-\d+\.ts$", h.error_log(), re.M)
        self.assertEqual(len(registered), RESTARTS * WAITERS)

        # The latest generation counts exactly, and its lock is free.
        h.wait_exited(old, 60)
        before = xml_report(h, timeout=10)["listener_connections"]
        for n in range(10):
            self.assertEqual(raw_request(h.port, "GET", "/seg.ts", timeout=10, headers={
                "X-Forwarded-For": "10.251.0.%d" % (n + 1)}).status, 200)
        self.assertEqual(xml_report(h, timeout=10)["listener_connections"], before + 10)

    def test_prefork(self):
        self.check("prefork")

    def test_event(self):
        self.check("event")


if __name__ == "__main__":
    unittest.main()
