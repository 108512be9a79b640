"""A server some of whose processes get no file notification: prefork with
Debian's 150 processes while the user httpd runs as has only 120 inotify
instances left (fs.inotify.max_user_instances is the machine's; a helper
process of that user takes the rest of them, the sysctl is never touched).

A file written in place, slowly, while 140 clients ask for it: no body may be
shorter than the final file and still look whole (a Content-Length it
fills, or a normal end of a chunked body). The processes without an instance
follow such a file as maybe still written and end it as incomplete; the log
says, once per such process, that the user's inotify instances are used up
and what to raise.

The server runs as a user made for this test, so that the instances taken
here are nobody else's: every other test's httpd runs as www-data.
"""

import os
import re
import socket
import sys
import threading
import time
import unittest

from reliability import HttpdTestCase, require_root, wait_until
from starved_user import instances_of, instances_taken, made_user, max_user_instances

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
from test_held_files import StrictReader  # noqa: E402
from velloq_httpd import payload, request_bytes  # noqa: E402

PROCESSES = 150
LEFT = 120
CLIENTS = 140
PIECE = 16384
FINAL = payload(PIECE * 8, seed=21)
SETTLE_MS = 1000

PREFORK = """
StartServers {p}
MinSpareServers {p}
MaxSpareServers {p}
ServerLimit {p}
MaxRequestWorkers {p}
ListenBacklog 1024
""".format(p=PROCESSES)

def fetch(port, results, index):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(request_bytes("GET", "/starved.ts", {"Connection": "close",
                                                          "X-Forwarded-For": "10.77.%d.%d" % (index // 200,
                                                                                              index % 200 + 1)}))
            results[index] = StrictReader(s).response()
    except Exception as e:  # noqa: BLE001 - reported by the test
        results[index] = e


class StarvedInstancesTest(HttpdTestCase):
    allowed_log_lines = (r"no file notification in this process",)

    def setUp(self):
        super().setUp()
        require_root()
        self.user = "velloq-starved"
        self.uid = self.enterContext(made_user(self.user))
        self.limit = max_user_instances()

    def take_instances(self):
        held = self.enterContext(instances_taken(self.user, LEFT))
        self.assertEqual(held, self.limit - LEFT)

    def test_no_short_body_looks_whole(self):
        self.take_instances()
        h = self.httpd(mpm="prefork", mpm_settings=PREFORK, user=self.user,
                       directives="velloqEnabled on\nvelloqSettle %d\nvelloqMaxWaiters off\n" % SETTLE_MS)
        wait_until(lambda: len(h.workers()) >= PROCESSES, 60, what="150 processes")
        wait_until(lambda: h.error_log().count("no file notification in this process") >= PROCESSES - LEFT,
                   30, what="the processes without an instance")
        self.assertEqual(instances_of(self.uid), self.limit)
        path = os.path.join(h.live, "starved.ts")
        results = [None] * CLIENTS
        threads = []
        with open(path, "wb", buffering=0) as f:
            os.chmod(path, 0o644)
            for piece in range(8):
                f.write(FINAL[piece * PIECE:(piece + 1) * PIECE])
                for i in range(piece * CLIENTS // 8, (piece + 1) * CLIENTS // 8):
                    t = threading.Thread(target=fetch, args=(h.port, results, i), daemon=True)
                    t.start()
                    threads.append(t)
                time.sleep(0.25)
        for t in threads:
            t.join(90)

        errors = [r for r in results if not isinstance(r, tuple)]
        self.assertEqual(errors, [])
        short_and_whole = [(r[1].get("content-length"), len(r[2])) for r in results
                           if r[3] and r[2] != FINAL]
        self.assertEqual(short_and_whole, [], "bodies short of the final file that look whole")
        self.assertTrue(all(r[0] == 200 for r in results))
        self.assertTrue(all(r[2] == FINAL[:len(r[2])] for r in results))
        whole = sum(1 for r in results if r[3])
        # the processes with an instance follow the file to its writer's close
        self.assertGreater(whole, CLIENTS // 2)
        starved_lines = [line for line in h.error_log().splitlines()
                         if "no file notification in this process" in line]
        # once per process, naming the cause and what to raise
        self.assertEqual(len(starved_lines), PROCESSES - LEFT)
        self.assertEqual(len({re.search(r"\[pid (\d+)", line).group(1) for line in starved_lines}),
                         PROCESSES - LEFT)
        for line in starved_lines:
            self.assertIn("the user %s already has all the inotify instances" % self.user, line)
            self.assertIn("fs.inotify.max_user_instances allows (%d)" % self.limit, line)
            self.assertIn("Raise fs.inotify.max_user_instances to at least %d" % (2 * PROCESSES), line)
            self.assertNotIn("Too many open files", line)
        starved_pids = {int(re.search(r"\[pid (\d+)", line).group(1)) for line in starved_lines}

        served = {}
        for line in h.access_log().splitlines():
            m = re.search(r'"GET /starved.ts HTTP/1.1" 200 \d+ pid=(\d+)', line)
            if m:
                served[int(m.group(1))] = served.get(int(m.group(1)), 0) + 1
        self.assertEqual(sum(served.values()), CLIENTS)
        self.assertGreater(sum(n for pid, n in served.items() if pid in starved_pids), 0,
                           "no request reached a process without an instance")


if __name__ == "__main__":
    unittest.main()
