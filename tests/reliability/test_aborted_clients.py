"""Clients that go away: during the segment wait, and in the middle of the
body the module sends itself.

Neither may cost a worker, leave the table's lock held or leave memory
behind: a wait whose client left ends at once with nothing registered, long
before its file comes; afterwards every worker is idle again, the full
capacity is there, each mid-body abort has written its "ap_rwrite" trace,
and the children's resident memory and descriptors are where a warm-up of the
same traffic left them.
"""

import os
import re
import socket
import struct
import time
import unittest

from reliability import (STATUS, HttpdTestCase, busy_workers, fd_count, raw_request, require_root,
                         rss_kb, run_threads, scale, socket_count, wait_until, workers_serving, xml_report)

WAVE = 200                          # clients at once, below the 256 workers
WAITING = scale(5, 25) * WAVE       # clients that leave during the wait
MID_BODY = scale(5, 25) * WAVE      # clients that leave in the middle of the body
# Waves of each kind before memory is taken, run as the measured ones are:
# the waves of one kind one after the other. (Under the event MPM a wait
# holds no thread: a connection's memory is taken and given back by other
# threads than in a wait that holds its worker, and the second of two mid-body
# waves in a row takes a one-time 6 MB more of malloc's arenas than one such
# wave after the others; flat after it.)
WARM_UP = 2
BODY = bytes(range(256)) * 16000    # 4096000 bytes: eight full blocks of the writer

# One child with every worker thread, never replaced while the test runs:
# each wave then puts the same number of requests on the same process, so
# what its pools keep after a wave is the same from wave to wave and the
# memory before and after can be compared. (Spread over several children,
# how many requests each one carries at once changes with the order of
# accepts, and with it the memory each keeps.)
SETTINGS = """
StartServers 1
ServerLimit 1
ThreadLimit 256
ThreadsPerChild 256
MaxRequestWorkers 256
MinSpareThreads 1
MaxSpareThreads 256
MaxConnectionsPerChild 0
"""

# Memory after the warm-up is the level each child keeps for its pools and
# free lists once it has carried full waves of both kinds. From there the
# sum may still creep a little as glibc hands the threads new malloc arenas
# (VmSize grows in 64 MB arena steps meanwhile). The allowance is 4 MB plus
# 1 kB per request. A leak of one writer block per request (512000 bytes),
# or of one table mapping per registration (20 kB), is far beyond it.
RSS_TOLERANCE_KB = 4096 + (WAITING + MID_BODY)


def open_clients(port, path, count, rcvbuf=None):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # a small window keeps the server from parking the whole body in
            # socket buffers: it has to write while the client goes away
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "X-Forwarded-For: 10.77.%d.%d\r\n\r\n"
                   % (path, len(socks) // 250, len(socks) % 250 + 1))
                  .encode())
        socks.append(s)
    return socks



def connections(h):
    """The connections the MPM counts (ConnsTotal), the asking one included."""
    for line in h.get("/server-status?auto", timeout=30).text().splitlines():
        if line.startswith("ConnsTotal:"):
            return int(line.split(":")[1])
    return 0


def reset(sock):
    """Closes with RST rather than FIN: the client is gone at once."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class AbortedClients(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def registrations(self, h):
        return xml_report(h, timeout=30)["listener_connections"]

    def held(self, h):
        """Connections the children hold beyond those of an idle server."""
        return socket_count(h.children()) - self.idle_sockets

    def in_wait(self, h, path, count):
        # A wait under the event MPM holds no worker, only its connection:
        # every connection held, and a moment for each to reach its check.
        if workers_serving(h, path) >= count:
            return True
        if self.held(h) >= count:
            time.sleep(0.5)
            return True
        return False

    def leave_during_wait(self, h, wave):
        path = "/gone%d.ts" % wave
        before = self.registrations(h)
        socks = open_clients(h.port, path, WAVE)
        wait_until(lambda: self.in_wait(h, path, WAVE), 60,
                   what="%d requests in the wait" % WAVE)
        for i, s in enumerate(socks):
            reset(s) if i % 2 else s.close()
        # each wait ends as it sees its connection closed, not at its
        # deadline 30 s away nor when its file comes
        wait_until(lambda: workers_serving(h, path) == 0 and self.held(h) <= 0, 20,
                   what="the abandoned requests to leave their wait")
        h.write(path[1:], b"late segment " * 100)
        time.sleep(1.2)
        self.assertEqual(self.registrations(h), before, "a request whose client left was registered")

    def leave_mid_body(self, h, wave):
        path = "/cut%d.ts" % wave
        mark = h.log_mark()
        socks = open_clients(h.port, path, WAVE, rcvbuf=16384)
        wait_until(lambda: self.in_wait(h, path, WAVE), 60,
                   what="%d requests in the wait" % WAVE)
        # a worker shows W just before its handler makes the first check;
        # the file must come after that check for the module to send it
        time.sleep(0.5)
        h.write(path[1:], BODY)
        for s in socks:
            head = b""
            while b"\r\n\r\n" not in head:
                more = s.recv(65536)
                self.assertTrue(more, "closed before the response header")
                head += more
            self.assertIn(b"Transfer-Encoding: chunked", head.split(b"\r\n\r\n")[0])
            reset(s)
        wait_until(lambda: h.error_log()[mark:].count("ap_rwrite failure not 512000 bytes") >= WAVE,
                   60, what="the ap_rwrite trace of every cut delivery")

    def children_rss(self, h, children):
        self.assertEqual(sorted(h.children()), children, "the MPM replaced a child")
        return sum(rss_kb(pid) for pid in children)

    def settle(self, h):
        # only the status request itself is busy once every worker is free;
        # and its connection is the only one left, once the module has
        # freed the connections of the requests that waited without a thread
        # (a second after their end)
        wait_until(lambda: busy_workers(h) == 1, 90, interval=0.5, what="all workers idle")
        wait_until(lambda: connections(h) <= 1, 30, interval=0.5, what="every connection ended")

    def test_event(self):
        # every wave waits at full width, beyond the default share of waiters
        h = self.httpd(mpm="event",
                       directives="velloqEnabled on\nvelloqDebug 0\nvelloqTtl 3600\nvelloqMaxWaiters off",
                       modules=["status"], extra=STATUS, mpm_settings=SETTINGS,
                       files={"ready.ts": b"r" * 4000})
        children = sorted(h.children())
        self.assertEqual(len(children), 1)
        self.idle_sockets = socket_count(children)

        # warm-up: every kind of request at full width
        for wave in range(WARM_UP):
            self.leave_during_wait(h, wave)
            self.settle(h)
        for wave in range(WARM_UP):
            self.leave_mid_body(h, wave)
            self.settle(h)
        warm = self.children_rss(h, children)
        warm_fds = sum(fd_count(pid) for pid in children)
        mark = h.log_mark()
        registered = self.registrations(h)

        for wave in range(WARM_UP, WARM_UP + WAITING // WAVE):
            self.leave_during_wait(h, wave)
        for wave in range(WARM_UP, WARM_UP + MID_BODY // WAVE):
            self.leave_mid_body(h, wave)
        self.settle(h)
        after = self.children_rss(h, children)
        self.assertEqual(sum(fd_count(pid) for pid in children), warm_fds, "descriptors left behind")

        log = h.error_log()[mark:]
        self.assertEqual(log.count("ap_rwrite failure not 512000 bytes"), MID_BODY)
        cut = re.findall(r'"GET /cut(\d+)\.ts HTTP/1\.1" (\d+) ', h.access_log())
        # the status already sent stays, as for a file httpd sends itself
        self.assertEqual(sorted(set(s for w, s in cut if int(w) >= WARM_UP)), ["200"])
        self.assertEqual(sum(1 for w, s in cut if int(w) >= WARM_UP), MID_BODY)
        self.assertEqual(self.registrations(h), registered + MID_BODY)

        # every worker is there again: a full width of requests is served
        statuses = run_threads(240, lambda i: raw_request(
            h.port, "GET", "/ready.ts", timeout=60,
            headers={"X-Forwarded-For": "10.78.0.%d" % (i % 250 + 1)}).status)
        self.assertEqual(statuses, [200] * 240)
        self.assertEqual(self.registrations(h), registered + MID_BODY + 240)

        self.assertLessEqual(after, warm + RSS_TOLERANCE_KB,
                             "children grew from %d kB after the warm-up to %d kB" % (warm, after))


if __name__ == "__main__":
    unittest.main()
