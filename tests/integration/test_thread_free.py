"""Waits that hold no thread: under the event MPM an HTTP/1.x request whose
file is not there suspends, and the watcher resumes it when its file comes,
at each once-a-second check and when its client leaves. A waiting request
then holds no worker; its connection stays with the module afterwards (keep-
alive, pipelined requests, idle close) and is freed at its end. HTTP/2
streams keep waiting in their thread.
"""

import os
import re
import select
import socket
import subprocess
import tempfile
import time
import unittest

from velloq_httpd import (Background, HttpdTestCase, decode_chunked, payload, read_response, rename_into_place,
                          request_bytes, require_root, socket_count, started_pool)

# MaxRequestWorkers 64 in two processes; each process holds far more waiting
# connections than it has threads (ThreadsPerChild + idle x factor).
MPM = started_pool("event", 64, factor=20, backlog=1024)
# The same with room in the scoreboard for a new generation beside the old.
MPM_RESTART = MPM.replace("ServerLimit 2", "ServerLimit 4")
STATUS = """
<Location /server-status>
    SetHandler server-status
</Location>
"""
DIRECTIVES = "velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters off\n"


def open_request(port, path, headers=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request_bytes("GET", path, headers or {"Connection": "close"}))
    return s


def busy_workers(h):
    text = h.get("/server-status?auto").text()
    return int(re.search(r"^BusyWorkers: (\d+)", text, re.M).group(1))



def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("not within %ss: %s" % (timeout, what))


class ThreadFreeWaitTest(HttpdTestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(mpm="event", mpm_settings=MPM, modules=["status"], extra=STATUS,
                                directives=DIRECTIVES, files={"ready.ts": payload(5000, seed=1)})

    def first_checks(self, name):
        return self.h.trace_count("segment stat failure  " + os.path.join(self.h.live, name))

    def test_waiting_requests_hold_no_worker(self):
        h = self.h
        data = payload(40000, seed=2)
        socks = [open_request(h.port, "/hold.ts") for _ in range(200)]
        try:
            self.assertTrue(h.wait_for_trace_count(
                "segment stat failure  " + os.path.join(h.live, "hold.ts"), 200, timeout=60))
            time.sleep(0.5)
            # 200 requests wait on 64 workers: every worker is free, the
            # status request's own aside, and a ready file is served at once
            self.assertLessEqual(busy_workers(h), 2)
            started = time.time()
            ready = h.get("/ready.ts", timeout=10)
            self.assertEqual((ready.status, ready.body), (200, payload(5000, seed=1)))
            self.assertLess(time.time() - started, 5)
            rename_into_place(h, "hold.ts", data)
            answers = [read_response(s) for s in socks]
        finally:
            for s in socks:
                s.close()
        self.assertEqual([a.status for a in answers], [200] * 200)
        self.assertTrue(all(a.header("Transfer-Encoding") == "chunked" and a.body == data for a in answers))
        self.assertEqual(h.trace_count("segment final wait over must send  " + os.path.join(h.live, "hold.ts")),
                         200)

    def follow_many(self, name, ask_first):
        """150 clients follow one file that a slow writer writes in place, on
        64 workers: asking before it exists (ask_first) or once it has its
        first piece. Every client has bytes long before the writer is done,
        no worker is held meanwhile, and every body is whole."""
        h = self.h
        data = payload(300000, seed=3)
        path = os.path.join(h.live, name)
        socks = []
        try:
            if ask_first:
                socks = [open_request(h.port, "/" + name) for _ in range(150)]
                self.assertTrue(h.wait_for_trace_count("segment stat failure  " + path, 150, timeout=60))
            with open(path, "wb", buffering=0) as f:
                os.chmod(path, 0o644)
                f.write(data[:50000])
                if not ask_first:
                    socks = [open_request(h.port, "/" + name) for _ in range(150)]
                # Followers that held their worker while the writer writes
                # would leave the rest without bytes until it is done.
                deadline = time.time() + 1.5
                pending = set(socks)
                while pending and time.time() < deadline:
                    readable, _, _ = select.select(list(pending), [], [], 0.05)
                    pending.difference_update(readable)
                self.assertEqual(len(pending), 0, "clients without a byte while the writer writes")
                self.assertLessEqual(busy_workers(h), 2)
                started = time.time()
                ready = h.get("/ready.ts", timeout=10)
                self.assertEqual((ready.status, ready.body), (200, payload(5000, seed=1)))
                self.assertLess(time.time() - started, 1)
                for at in range(50000, len(data), 50000):
                    time.sleep(0.25)
                    f.write(data[at:at + 50000])
            answers = [read_response(s) for s in socks]
        finally:
            for s in socks:
                s.close()
        self.assertEqual([a.status for a in answers], [200] * 150)
        self.assertEqual(sum(1 for a in answers if a.body == data), 150)

    def test_many_waiters_follow_one_file_written_in_place(self):
        self.follow_many("inplace.ts", ask_first=True)

    def test_many_clients_follow_a_file_found_being_written(self):
        self.follow_many("growing.ts", ask_first=False)

    def test_connection_goes_on_after_a_resumed_wait(self):
        # keep-alive after a resumed wait, a second wait on the same
        # connection (suspended from the module's own request loop), and
        # the idle close
        h = self.h
        first, second = payload(9000, seed=4), payload(7000, seed=5)
        with socket.create_connection(("127.0.0.1", h.port), timeout=60) as s:
            s.sendall(request_bytes("GET", "/ka-1.ts", {}))
            wait_for(lambda: self.first_checks("ka-1.ts") == 1, 30, "the first wait")
            time.sleep(1.3)
            rename_into_place(h, "ka-1.ts", first)
            a = read_response(s)
            self.assertEqual((a.status, a.header("Transfer-Encoding"), a.body), (200, "chunked", first))
            self.assertNotEqual((a.header("Connection") or "").lower(), "close")
            s.sendall(request_bytes("GET", "/ready.ts", {}))
            b = read_response(s)
            self.assertEqual((b.status, b.body), (200, payload(5000, seed=1)))
            s.sendall(request_bytes("GET", "/ka-2.ts", {}))
            wait_for(lambda: self.first_checks("ka-2.ts") == 1, 30, "the second wait")
            time.sleep(1.3)
            rename_into_place(h, "ka-2.ts", second)
            c = read_response(s)
            self.assertEqual((c.status, c.body), (200, second))
            # idle: httpd's KeepAliveTimeout (2 s) ends the connection
            started = time.time()
            s.settimeout(10)
            self.assertEqual(s.recv(10), b"")
            self.assertLess(time.time() - started, 5)
        self.assertEqual(h.trace_count("segment wait  " + os.path.join(h.live, "ka-2.ts")), 2)

    def test_request_pipelined_during_the_wait_is_answered_after_it(self):
        h = self.h
        data = payload(9000, seed=8)
        with socket.create_connection(("127.0.0.1", h.port), timeout=60) as s:
            s.sendall(request_bytes("GET", "/pipe.ts", {}))
            wait_for(lambda: self.first_checks("pipe.ts") == 1, 30, "the wait")
            time.sleep(0.3)
            # sent while the first request waits without a thread
            s.sendall(request_bytes("GET", "/ready.ts", {"Connection": "close"}))
            time.sleep(0.3)
            rename_into_place(h, "pipe.ts", data)
            raw = b""
            while True:
                more = s.recv(65536)
                if not more:
                    break
                raw += more
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        end = rest.index(b"\r\n0\r\n\r\n") + len(b"\r\n0\r\n\r\n")
        self.assertEqual(decode_chunked(rest[:end]), data)
        second_head, _, second_body = rest[end:].partition(b"\r\n\r\n")
        self.assertTrue(second_head.startswith(b"HTTP/1.1 200"), second_head)
        self.assertEqual(second_body, payload(5000, seed=1))

    def test_connections_are_freed_at_their_end(self):
        h = self.h
        wait_for(lambda: busy_workers(h) <= 1, 10, "an idle server")
        baseline = socket_count(h.workers())
        for round_ in range(3):
            served = [open_request(h.port, "/free-%d.ts" % round_) for _ in range(20)]
            fin = [open_request(h.port, "/free-none.ts") for _ in range(10)]
            rst = [open_request(h.port, "/free-none.ts") for _ in range(10)]
            wait_for(lambda: socket_count(h.workers()) >= baseline + 40, 30, "40 held connections")
            time.sleep(0.3)
            for s in fin:
                s.close()
            for s in rst:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            rename_into_place(h, "free-%d.ts" % round_, payload(3000, seed=round_))
            for s in served:
                self.assertEqual(read_response(s).status, 200)
                s.close()
            # every connection closed and freed (the memory a second later)
            wait_for(lambda: socket_count(h.workers()) <= baseline, 10,
                     "the children's sockets back to %d (round %d)" % (baseline, round_))
        gone = h.trace_count("segment wait client gone  " + os.path.join(h.live, "free-none.ts"))
        self.assertEqual(gone, 60)

    def test_http2_stream_waits_in_its_thread(self):
        h = self.httpd(mpm="event", modules=["http2"], directives=DIRECTIVES + "Protocols h2c http/1.1\n")
        data = payload(20000, seed=6)
        with tempfile.TemporaryDirectory() as tmp:
            body = os.path.join(tmp, "body")
            curl = Background(subprocess.run, ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "60",
                                               "-o", body, "http://127.0.0.1:%d/h2.ts" % h.port])
            self.assertTrue(h.wait_for_trace_count("segment wait  " + os.path.join(h.live, "h2.ts"), 3,
                                                   timeout=30))
            rename_into_place(h, "h2.ts", data)
            self.assertEqual(curl.result(timeout=120).returncode, 0)
            with open(body, "rb") as f:
                self.assertEqual(f.read(), data)
        # every check of the stream's wait was made by one thread: it waited there
        tids = set(re.findall(r"tid (\d+)\] segment wait  " + re.escape(os.path.join(h.live, "h2.ts")),
                              h.error_log()))
        self.assertEqual(len(tids), 1, tids)


class SuspendOffTest(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def test_waits_hold_their_workers_with_suspend_off(self):
        h = self.httpd(mpm="event", mpm_settings=MPM, modules=["status"], extra=STATUS,
                       directives=DIRECTIVES + "velloqSuspend Off\n")
        data = payload(3000, seed=9)
        socks = [open_request(h.port, "/off.ts") for _ in range(12)]
        try:
            self.assertTrue(h.wait_for_trace_count(
                "segment stat failure  " + os.path.join(h.live, "off.ts"), 12, timeout=30))
            self.assertGreaterEqual(busy_workers(h), 13)
            rename_into_place(h, "off.ts", data)
            answers = [read_response(s) for s in socks]
        finally:
            for s in socks:
                s.close()
        self.assertEqual([(a.status, a.body == data) for a in answers], [(200, True)] * 12)


class RestartWithWaitsTest(HttpdTestCase):
    """Suspended waits across a graceful restart and a stop."""

    def setUp(self):
        super().setUp()
        require_root()

    def test_graceful_restart_ends_every_suspended_wait(self):
        h = self.httpd(mpm="event", mpm_settings=MPM_RESTART, directives=DIRECTIVES)
        data = payload(12000, seed=7)
        served = [open_request(h.port, "/g-late.ts") for _ in range(20)]
        never = [open_request(h.port, "/g-never.ts") for _ in range(10)]
        started = time.time()
        try:
            self.assertTrue(h.wait_for_trace_count(
                "segment stat failure  " + os.path.join(h.live, "g-never.ts"), 10, timeout=30))
            self.assertTrue(h.wait_for_trace_count(
                "segment stat failure  " + os.path.join(h.live, "g-late.ts"), 20, timeout=30))
            old = h.graceful(wait_old=False)
            # the new generation serves meanwhile
            rename_into_place(h, "g-ready.ts", b"ready")
            self.assertEqual(h.get("/g-ready.ts", timeout=10).status, 200)
            time.sleep(1.5)
            rename_into_place(h, "g-late.ts", data)
            answers = [read_response(s) for s in served]
            self.assertEqual([(a.status, a.body == data) for a in answers], [(200, True)] * 20)
            late = [read_response(s) for s in never]
            self.assertEqual([a.status for a in late], [404] * 10)
            self.assertGreater(time.time() - started, 29)
        finally:
            for s in served + never:
                s.close()
        # the old children end once their waits did
        h.wait_exited(old, timeout=30)
        self.assertEqual(h.trace_count("segment wait retries exceded  " + os.path.join(h.live, "g-never.ts")), 10)

    def test_stop_with_suspended_waits(self):
        h = self.httpd(mpm="event", mpm_settings=MPM_RESTART, directives=DIRECTIVES)
        socks = [open_request(h.port, "/s-never.ts") for _ in range(30)]
        try:
            self.assertTrue(h.wait_for_trace_count(
                "segment stat failure  " + os.path.join(h.live, "s-never.ts"), 30, timeout=30))
            time.sleep(1.2)
            workers = h.workers()
            h.stop(timeout=20)
            self.assertFalse(h.workers() & workers)
        finally:
            for s in socks:
                s.close()
        self.assertNotIn("exit signal", h.error_log())


if __name__ == "__main__":
    unittest.main()
