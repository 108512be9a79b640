"""Far more requests for missing files than the server has workers:
MaxRequestWorkers 64, and 1000 such requests at once under the event MPM
(200 under prefork, 64 processes). With velloqMaxWaiters at its default, at
most half the workers wait; the rest of the server keeps answering ready
files and reports while the storm lasts, and every request of the storm ends
in one of the three ways it may:

- it waited and its file came: sent by the module (chunked);
- it waited and its file never came: declined at the deadline (404, ~30 s);
- it found the waiters' places all taken: refused at once (503, with
  Retry-After).

The counts of each kind are checked against the module's traces, and the
number that waited against the limit. Under prefork exactly 32 wait in the
server. Under the event MPM the waits hold no thread and so do not count
against that share of the workers: they may take the room that
AsyncRequestWorkerFactor gives the MPM beyond its threads, 2 processes x 32
threads x 2 = 128 in the server, and a process may fill all the room it has
with every thread idle (32 x 3 = 96), where its MPM stops accepting.
"""

import os
import re
import selectors
import socket
import threading
import time
import unittest

from reliability import HttpdTestCase, raw_request, require_root, started_pool, xml_report

SETTINGS = {"event": started_pool("event", 64, min_spare_threads=32), "prefork": started_pool("prefork", 64)}
STORM = {"event": 1000, "prefork": 200}
# the default: half of MaxRequestWorkers (prefork); under event, waits
# without a thread, the room the factor gives beyond the threads
SERVER_LIMIT = {"event": 128, "prefork": 32}
PROCESS_LIMIT = {"event": 96, "prefork": 1}
ARRIVES = 3.0                # seconds after the storm began, later.ts is written
SEGMENT = bytes(range(256)) * 100


def start_storm(port, count):
    """Sends count GETs on as many connections, alternating between a file
    that comes at ARRIVES and one that never does."""
    out = []
    for i in range(count):
        path = "/later.ts" if i % 2 else "/never.ts"
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "X-Forwarded-For: 10.50.%d.%d\r\n\r\n" % (path, i // 250, i % 250 + 1)).encode())
        s.setblocking(False)
        out.append({"sock": s, "path": path, "sent": time.time(), "data": b""})
    return out


def collect(storm, timeout):
    """Reads every response to its end (httpd closes the connection) and
    notes when it ended."""
    sel = selectors.DefaultSelector()
    for entry in storm:
        sel.register(entry["sock"], selectors.EVENT_READ, entry)
    left = len(storm)
    deadline = time.time() + timeout
    while left and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            entry = key.data
            try:
                more = entry["sock"].recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                more = b""
                entry["error"] = repr(e)
            if more:
                entry["data"] += more
                continue
            entry["ended"] = time.time()
            sel.unregister(entry["sock"])
            entry["sock"].close()
            left -= 1
    sel.close()
    return left


def probe(port, stop, out):
    """A ready segment and a report, asked one after the other while the
    storm lasts, each on a fresh connection."""
    while not stop.is_set():
        for path in ("/ready.ts", "/velloq.stats"):
            start = time.time()
            try:
                r = raw_request(port, "GET", path, timeout=60, headers={"X-Forwarded-For": "10.60.0.1"})
                out.append((path, r.status, time.time() - start))
            except OSError as e:
                out.append((path, repr(e), time.time() - start))


class WaiterStorm(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def storm(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1", mpm_settings=SETTINGS[mpm],
                       files={"ready.ts": SEGMENT})
        time.sleep(1)       # every worker started
        before = xml_report(h, kind="stats")["listener_connections"]
        probes, stop = [], threading.Event()
        prober = threading.Thread(target=probe, args=(h.port, stop, probes))

        t0 = time.time()
        storm = start_storm(h.port, STORM[mpm])
        # Answers are read as they come: a client that leaves a closed
        # response unread keeps a prefork process in its lingering close.
        left = []
        reader = threading.Thread(target=lambda: left.append(collect(storm, timeout=90)))
        reader.start()
        prober.start()
        time.sleep(max(0.0, t0 + ARRIVES - time.time()))
        h.write("later.ts", SEGMENT)
        # the probes run on through the whole wait of the ones that stay
        reader.join()
        stop.set()
        prober.join()
        self.assertEqual(left, [0], "requests of the storm still open after 90 s")

        kinds = {"served": 0, "deadline": 0, "refused": 0}
        for entry in storm:
            self.assertNotIn("error", entry)
            head = entry["data"].split(b"\r\n\r\n", 1)[0].decode("latin-1")
            status = int(head.split(" ", 2)[1])
            took = entry["ended"] - entry["sent"]
            if status == 200:
                self.assertEqual(entry["path"], "/later.ts")
                self.assertTrue(entry["data"].endswith(SEGMENT) or b"chunked" in head.encode(), head)
                kinds["served"] += 1
            elif took >= 29:
                self.assertEqual((entry["path"], status), ("/never.ts", 404))
                kinds["deadline"] += 1
            else:
                self.assertEqual(status, 503, head)
                self.assertIn("\r\nRetry-After: 1\r\n", head + "\r\n")
                self.assertLess(took, 5, "a refusal is immediate")
                kinds["refused"] += 1

        live = h.live
        log = h.error_log()
        refused = log.count("segment wait refused, too many waiting  " + os.path.join(live, "never.ts")) \
            + log.count("segment wait refused, too many waiting  " + os.path.join(live, "later.ts"))
        deadline = log.count("segment wait retries exceded  " + os.path.join(live, "never.ts"))
        sent = re.findall(r"\[pid (\d+)(?::tid \d+)?\] segment final wait over must send  "
                          + re.escape(os.path.join(live, "later.ts")), log)
        expired = re.findall(r"\[pid (\d+)(?::tid \d+)?\] segment wait retries exceded  "
                             + re.escape(os.path.join(live, "never.ts")), log)
        self.assertEqual(kinds["refused"], refused)
        self.assertEqual(kinds["deadline"], deadline)
        self.assertGreaterEqual(kinds["served"], len(sent))

        # everything that waited held a place at once until later.ts came
        self.assertEqual(len(sent) + len(expired), SERVER_LIMIT[mpm], kinds)
        per_process = {}
        for pid in sent + expired:
            per_process[pid] = per_process.get(pid, 0) + 1
        self.assertLessEqual(max(per_process.values()), PROCESS_LIMIT[mpm], per_process)

        # the rest of the server went on answering
        self.assertGreater(len(probes), 10)
        for path, status, took in probes:
            self.assertEqual(status, 200, (path, status, took))
        slowest = max(took for _, _, took in probes)
        self.assertLess(slowest, 5, "a ready file or a report waited behind the storm")
        print("\n%s: %s; %d probes, slowest %.3f s" % (mpm, kinds, len(probes), slowest))

        # every request the module let through was counted, none of the others
        after = xml_report(h, kind="stats")["listener_connections"]
        ready = sum(1 for p, s, _ in probes if p == "/ready.ts")
        self.assertEqual(after - before, kinds["served"] + ready)

    def test_event(self):
        self.storm("event")

    def test_prefork(self):
        self.storm("prefork")


if __name__ == "__main__":
    unittest.main()
