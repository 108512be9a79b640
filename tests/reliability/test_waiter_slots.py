"""The server-wide waiter places across the lives of processes (prefork, where
every waiting request is a process of its own, velloqMaxWaiters 4):

- a graceful restart keeps them: requests still waiting in the old
  generation's processes count against the new one, whose requests are
  refused until those waits end;
- processes killed while their requests wait cannot give their places back;
  the next request that finds every place taken frees the places of the dead
  and waits in one. Without that, a crash would lower the limit for good.
"""

import os
import re
import signal
import socket
import time
import unittest

from reliability import HttpdTestCase, require_root, wait_until

SETTINGS = """
StartServers 12
MinSpareServers 12
MaxSpareServers 12
ServerLimit 16
MaxRequestWorkers 16
"""
LIMIT = 4


def ask(port, path, i):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "X-Forwarded-For: 10.70.0.%d\r\n\r\n" % (path, i + 1)).encode())
    return s


def status_of(sock):
    data = b""
    while b"\r\n" not in data:
        more = sock.recv(4096)
        if not more:
            break
        data += more
    sock.close()
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None


class WaiterSlots(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def server(self):
        return self.httpd(mpm="prefork", mpm_settings=SETTINGS,
                          directives="velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters %d" % LIMIT)

    def waiting_pids(self, h, path, count):
        """The processes whose requests for path are in their wait."""
        name = re.escape(os.path.join(h.live, path.lstrip("/")))

        def pids():
            found = set(re.findall(r"\[pid (\d+)(?::tid \d+)?\] segment wait  %s$" % name, h.error_log(), re.M))
            return found if len(found) >= count else None
        return sorted(int(p) for p in wait_until(pids, 30, what="%d requests waiting for %s" % (count, path)))

    def refusals(self, h, path):
        return h.trace_count("segment wait refused, too many waiting  " + os.path.join(h.live, path.lstrip("/")))

    def test_graceful_restart_keeps_the_old_generations_waits(self):
        h = self.server()
        old = [ask(h.port, "/before.ts", i) for i in range(LIMIT)]
        self.waiting_pids(h, "/before.ts", LIMIT)
        # the old generation's workers stay, held in their waits
        h.graceful(wait_old=False)
        # the new generation's requests find every place taken by the old one's
        new = [ask(h.port, "/after.ts", i) for i in range(2)]
        self.assertEqual([status_of(s) for s in new], [503, 503])
        self.assertEqual(self.refusals(h, "/after.ts"), 2)
        # the old waits end; their places are free for the new generation
        h.write("before.ts", b"b" * 1000)
        self.assertEqual([status_of(s) for s in old], [200] * LIMIT)
        again = [ask(h.port, "/later.ts", i) for i in range(LIMIT)]
        self.waiting_pids(h, "/later.ts", LIMIT)
        h.write("later.ts", b"l" * 1000)
        self.assertEqual([status_of(s) for s in again], [200] * LIMIT)
        self.assertEqual(self.refusals(h, "/later.ts"), 0)

    def test_places_of_killed_processes_are_taken_back(self):
        h = self.server()
        socks = [ask(h.port, "/doomed.ts", i) for i in range(LIMIT)]
        victims = self.waiting_pids(h, "/doomed.ts", LIMIT)
        self.allowed_log_lines = tuple(r"child pid %d exit signal Killed" % p for p in victims)
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        for s in socks:
            s.close()
        wait_until(lambda: not set(victims) & set(h.children()), 30, what="the killed processes to be gone")
        time.sleep(1.1)     # a sweep runs at most once a second
        # The first request finds every place held by the dead and sweeps
        # them free; the others come once it waits, so that none of them
        # arrives while that sweep is still going (a request that finds the
        # places full within a second of a sweep is refused, by design).
        fresh = [ask(h.port, "/fresh.ts", 0)]
        self.waiting_pids(h, "/fresh.ts", 1)
        fresh += [ask(h.port, "/fresh.ts", i) for i in range(1, LIMIT)]
        self.waiting_pids(h, "/fresh.ts", LIMIT)
        self.assertEqual(self.refusals(h, "/fresh.ts"), 0, "the dead processes' places stayed taken")
        # and the limit still holds: one more is refused
        extra = ask(h.port, "/fresh.ts", LIMIT)
        self.assertEqual(status_of(extra), 503)
        self.assertEqual(self.refusals(h, "/fresh.ts"), 1)
        h.write("fresh.ts", b"f" * 1000)
        self.assertEqual([status_of(s) for s in fresh], [200] * LIMIT)


if __name__ == "__main__":
    unittest.main()
