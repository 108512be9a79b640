"""The live edge: a waiting request wakes on the file's own events, and a file
that a writer is still writing is followed to its end (the writer closes it,
renames it, removes it, or stops writing for the settle time) instead of
being sent half-written."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from velloq_httpd import Background, HttpdTestCase, payload, read_response, request_bytes, require_root

SETTLE_MS = 1500
DIRECTIVES = "velloqEnabled on\nvelloqDebug 1\nvelloqSettle %d\n" % SETTLE_MS

# A writer in a process of its own, so that it can die while it holds the file:
# it writes pieces with the given gaps (seconds) and then, if told to, hangs.
WRITER = r"""
import os, sys, time
path, pieces, gap, hang = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "hang"
with open(path, "wb", buffering=0) as f:
    for i in range(pieces):
        f.write(bytes([65 + i % 26]) * 4096)
        time.sleep(gap)
    print("written", flush=True)
    if hang:
        time.sleep(3600)
"""


def piece_bytes(pieces):
    return b"".join(bytes([65 + i % 26]) * 4096 for i in range(pieces))


def write_in_place(path, pieces, gaps):
    """Writes pieces into path in place, with gaps[i] seconds after piece i."""
    with open(path, "wb", buffering=0) as f:
        for i in range(pieces):
            f.write(piece_bytes(i + 1)[-4096:])
            time.sleep(gaps[i] if i < len(gaps) else 0)


def ask_while_writing(h, f, name, pieces):
    """A request for name, made once f holds its first piece, while the
    writer appends the rest of pieces, one every 0.3 s: the request, whose
    result the caller reads once the writer closed f."""
    late = Background(h.get, "/" + name, timeout=60)
    for i in range(1, pieces):
        time.sleep(0.3)
        f.write(piece_bytes(i + 1)[-4096:])
    return late


def chunks_so_far(raw):
    """The payload of the whole chunks at the start of a chunked body that
    broke off."""
    out, pos = b"", 0
    while True:
        end = raw.find(b"\r\n", pos)
        if end < 0:
            return out
        size = int(raw[pos:end], 16)
        if size == 0 or len(raw) < end + 2 + size + 2:
            return out
        out += raw[end + 2:end + 2 + size]
        pos = end + 2 + size + 2


class WakeTest(HttpdTestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        # every waiter of the many-waiters case waits, whatever the limit
        cls.h = cls.class_httpd(directives=DIRECTIVES + "velloqMaxWaiters off\n")

    def test_a_rename_wakes_the_wait_before_the_next_check(self):
        # the file lands well inside the first second: the wait ends on its
        # event, so the once-a-second check never runs a second time
        h = self.h
        for name, data in (("renamed.ts", payload(3000, seed=1)), ("renamed.m3u8", b"#EXTM3U\n"),
                           ("big-renamed.m4s", payload(1200000, seed=2))):
            with self.subTest(name=name):
                request = Background(h.get, "/" + name, timeout=60)
                path = h.write_after_waits(name, 1, data)
                response = request.result()
                self.assertEqual((response.status, response.body), (200, data))
                self.assertEqual(h.trace_count("segment wait  " + path), 1)

    def test_many_waiters_on_one_file(self):
        h = self.h
        path = os.path.join(h.live, "many.ts")
        requests = [Background(h.get, "/many.ts", {"X-Forwarded-For": "10.40.0.%d" % (i + 1)}, timeout=60)
                    for i in range(24)]
        self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 24))
        writer = Background(write_in_place, path, 6, [0.1] * 6)
        for request in requests:
            response = request.result()
            self.assertEqual((response.status, response.body), (200, piece_bytes(6)))
        writer.result()

    def test_protocols_follow_alike(self):
        h = self.h
        cases = [("HTTP/1.0", "old.ts"), ("HTTP/1.1", "new.ts")]
        for version, name in cases:
            with self.subTest(version=version):
                path = os.path.join(h.live, name)
                request = Background(h.get, "/" + name, version=version, timeout=60)
                self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1))
                write_in_place(path, 5, [0.2] * 5)
                response = request.result()
                self.assertEqual((response.status, response.body), (200, piece_bytes(5)))
                self.assertEqual(response.header("Transfer-Encoding"),
                                 "chunked" if version == "HTTP/1.1" else None)


class Http2FollowTest(HttpdTestCase):
    def test_http2_client_follows_a_growing_file(self):
        require_root()
        h = self.httpd(modules=["http2"], directives=DIRECTIVES + "Protocols h2c http/1.1\n")
        path = os.path.join(h.live, "h2.ts")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "body")
            curl = Background(subprocess.run, ["curl", "-sS", "--http2-prior-knowledge", "--max-time", "60",
                                               "-o", out, "-w", "%{http_version} %{http_code}", h.url("/h2.ts")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
            self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1))
            write_in_place(path, 5, [0.2] * 5)
            done = curl.result(timeout=120)
            self.assertEqual((done.returncode, done.stdout), (0, b"2 200"), done.stderr)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), piece_bytes(5))


class FollowTest(HttpdTestCase):
    """Writers of every kind, for a request that waits for the file and for
    one that asks while it grows (ready at once, so httpd would have sent it
    with the length it had)."""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(directives=DIRECTIVES)

    def writer(self, path, pieces, gap, hang=False):
        return subprocess.Popen([sys.executable, "-c", WRITER, path, str(pieces), str(gap),
                                 "hang" if hang else "close"], stdout=subprocess.PIPE)

    def early_and_late(self, name, start_writer, finish=None):
        """A request before the file exists and one after its first bytes."""
        h = self.h
        path = os.path.join(h.live, name)
        early = Background(h.get, "/" + name, timeout=60)
        self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1))
        proc = start_writer(path)
        deadline = time.time() + 10
        while (not os.path.exists(path) or os.path.getsize(path) == 0) and time.time() < deadline:
            time.sleep(0.01)
        late = Background(h.get, "/" + name, timeout=60)
        if finish:
            finish(proc, path)
        return proc, early.result(), late.result()

    def test_writes_spaced_below_the_settle_time(self):
        proc, early, late = self.early_and_late("slow.ts", lambda p: self.writer(p, 6, SETTLE_MS / 1000 / 3))
        proc.wait(30)
        for response in (early, late):
            self.assertEqual((response.status, response.body), (200, piece_bytes(6)))

    def assert_incomplete(self, response, sent):
        # What was written before the end, and no last chunk: the client
        # cannot take it for the whole file
        self.assertEqual((response.status, response.header("Transfer-Encoding")), (200, "chunked"))
        self.assertIsNone(response.body)
        self.assertFalse(response.raw_body.endswith(b"0\r\n\r\n"))
        self.assertEqual(chunks_so_far(response.raw_body)[:len(sent)], sent)

    def test_writes_spaced_above_the_settle_time_end_the_body(self):
        # the settle time ends the body after the first piece, as incomplete:
        # the writer never closed the file, whatever it adds after so long a
        # silence is not part of this response
        proc, early, late = self.early_and_late("gappy.ts", lambda p: self.writer(p, 2, SETTLE_MS / 1000 + 1.5))
        proc.wait(30)
        for response in (early, late):
            self.assert_incomplete(response, piece_bytes(1))
        path = os.path.join(self.h.live, "gappy.ts")
        self.assertIn("segment follow settled  " + path, self.h.traces())
        self.assertIn("segment follow incomplete  " + path, self.h.traces())

    def test_a_writer_that_hangs_is_ended_by_the_settle_time(self):
        proc, early, late = self.early_and_late("hung.ts", lambda p: self.writer(p, 3, 0.1, hang=True))
        try:
            for response in (early, late):
                self.assert_incomplete(response, piece_bytes(3))
        finally:
            proc.kill()
            proc.wait(10)

    def test_a_writer_killed_mid_file(self):
        # the kernel closes a dead writer's file, which ends the body at once
        def kill_after_writes(proc, path):
            proc.stdout.readline()
            proc.send_signal(signal.SIGKILL)
        start = time.time()
        proc, early, late = self.early_and_late("killed.ts", lambda p: self.writer(p, 3, 0.1, hang=True),
                                                kill_after_writes)
        proc.wait(10)
        for response in (early, late):
            self.assertEqual((response.status, response.body), (200, piece_bytes(3)))

    def test_a_file_removed_during_the_follow(self):
        def remove(proc, path):
            time.sleep(0.35)
            os.unlink(path)
        proc, early, late = self.early_and_late("removed.ts", lambda p: self.writer(p, 8, 0.2), remove)
        proc.wait(30)
        for response in (early, late):
            # what was written before the removal, and no proper end: the
            # file it could have been is gone
            self.assert_incomplete(response, piece_bytes(1))

    def test_a_complete_file_goes_to_httpd(self):
        h = self.h
        data = payload(5000, seed=3)
        h.write("complete.ts", data)
        response = h.get("/complete.ts")
        self.assertEqual(response.header("Content-Length"), str(len(data)))
        self.assertEqual(response.body, data)


class FallbackTest(HttpdTestCase):
    def test_watch_off_waits_by_the_second(self):
        require_root()
        h = self.httpd(directives=DIRECTIVES + "velloqWatch Off\n")
        path = os.path.join(h.live, "polled.ts")
        request = Background(h.get, "/polled.ts", timeout=60)
        h.write_after_waits("polled.ts", 1, b"polled")
        response = request.result()
        self.assertEqual((response.status, response.body), (200, b"polled"))
        # found by the next once-a-second check, not by an event
        self.assertEqual(h.trace_count("segment wait  " + path), 1)
        self.assertIn("segment final wait over must send  " + path, h.traces())
        self.assertEqual([p for p in h.children() if inotify_count(p) > 0], [])


def inotify_fds(pid):
    """The descriptors of a process that are inotify instances."""
    out = []
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:inotify":
                    out.append(fd)
            except OSError:
                pass
    except OSError:
        pass
    return out


def inotify_count(pid):
    return len(inotify_fds(pid))


def watch_masks(pid, fd):
    """The event masks of the watches of one inotify descriptor of a process."""
    try:
        with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
            return [int(line.split(" mask:")[1].split()[0], 16) for line in f if line.startswith("inotify wd:")]
    except OSError:
        return []


def process_resources(pid):
    """(inotify instances, eventfds, threads, inotify watches) of a process."""
    inotify = eventfd = watches = 0
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
        threads = len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return None
    for fd in fds:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link == "anon_inode:inotify":
            inotify += 1
            watches += len(watch_masks(pid, fd))
        elif link == "anon_inode:[eventfd]":
            eventfd += 1
    return inotify, eventfd, threads, watches


IN_MODIFY = 0x2
IN_CLOSE_WRITE = 0x8


class QuietDirectoryTest(HttpdTestCase):
    """A directory nobody writes is watched for its names alone: asking for
    the writes of its files would make the kernel look the directory up at
    every read of every file in it. A writer that comes back is seen from its
    first file on, and a file it writes in place is followed to its end."""

    SETTLE_MS = 3000

    def writes_asked(self, h):
        """For each watch of each child: whether it asks for writes."""
        writes = IN_MODIFY | IN_CLOSE_WRITE
        return [m & writes == writes for pid in h.children() for fd in inotify_fds(pid) for m in watch_masks(pid, fd)]

    def wait_for_watches(self, h, asking, timeout):
        deadline = time.time() + timeout
        while True:
            seen = self.writes_asked(h)
            if seen and all(x == asking for x in seen):
                return
            if time.time() > deadline:
                self.fail("watches asking for writes: %s, wanted all %s" % (seen, asking))
            time.sleep(0.05)

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\nvelloqSettle %d\n" % self.SETTLE_MS)
        # Nothing written since the start: names alone after the settle time.
        self.wait_for_watches(h, False, timeout=self.SETTLE_MS / 1000 + 10)
        # A file renamed into place brings the writes back in every process.
        h.write("back.m3u8", b"#EXTM3U\n")
        self.wait_for_watches(h, True, timeout=self.SETTLE_MS / 1000 / 2)
        self.wait_for_watches(h, False, timeout=self.SETTLE_MS / 1000 + 10)
        # A writer that creates its file in the quiet directory and writes it
        # in place: a request that finds its first bytes is sent all of it.
        path = os.path.join(h.live, "back.ts")
        with open(path, "wb", buffering=0) as f:
            f.write(piece_bytes(1))
            late = ask_while_writing(h, f, "back.ts", 5)
        response = late.result()
        self.assertEqual((response.status, response.body), (200, piece_bytes(5)))
        self.assertIn("segment being written, followed  " + path, h.traces())
        # Quiet again, a writer rewrites that file in place: no name event
        # tells of it, yet a request that finds its first bytes is sent all
        # of it, not the length it has then.
        self.wait_for_watches(h, False, timeout=self.SETTLE_MS / 1000 + 10)
        mark = h.log_mark()
        with open(path, "r+b", buffering=0) as f:
            f.truncate(0)
            f.write(piece_bytes(1))
            late = ask_while_writing(h, f, "back.ts", 4)
        response = late.result()
        self.assertIsNone(response.header("Content-Length"))
        self.assertEqual((response.status, response.body), (200, piece_bytes(4)))
        self.assertIn("segment being written, followed  " + path, h.traces_since(mark))

    def test_event(self):
        self.check("event")

    def test_prefork(self):
        self.check("prefork")


class OverflowTest(HttpdTestCase):
    """A full event queue loses the events of every writer. A writer that was
    writing then may still be at it: a request for its file must not get the
    length it has, and the loss is logged once."""

    allowed_log_lines = (r"file notification queue overflowed",)
    # Longer than the flood and the request after it take on a slow or busy
    # machine (a sanitizer build, a full parallel run): the writer must not
    # count as gone merely because the test was slow to ask.
    SETTLE_MS = 6000

    def test_writer_of_before_an_overflow_is_still_followed(self):
        require_root()
        directives = "velloqEnabled on\nvelloqDebug 1\nvelloqSettle %d\n" % self.SETTLE_MS
        h = self.httpd(mpm="prefork", directives=directives, mpm_settings="""
StartServers 1
MinSpareServers 1
MaxSpareServers 1
ServerLimit 1
MaxRequestWorkers 1
""")
        path = os.path.join(h.live, "before.ts")
        with open(path, "wb", buffering=0) as f:
            os.chmod(path, 0o644)
            f.write(piece_bytes(1))
            time.sleep(0.3)
            # The one process reads nothing while it is stopped: the kernel
            # queues what fits and then reports the overflow.
            [child] = h.workers()
            os.kill(child, signal.SIGSTOP)
            try:
                for i in range(12000):
                    flood = os.path.join(h.live, "flood-%d.tmp" % i)
                    os.close(os.open(flood, os.O_CREAT | os.O_WRONLY, 0o644))
                    os.unlink(flood)
            finally:
                os.kill(child, signal.SIGCONT)
            self.assertTrue(h.wait_for_log("file notification queue overflowed", timeout=10))
            # the writer goes on after a pause, then closes
            late = ask_while_writing(h, f, "before.ts", 4)
        response = late.result()
        self.assertIsNone(response.header("Content-Length"))
        self.assertEqual((response.status, response.body), (200, piece_bytes(4)))
        self.assertEqual(h.error_log().count("file notification queue overflowed"), 1)


class RestartLeakTest(HttpdTestCase):
    """No descriptor, watch or thread of the watcher outlives its process or
    piles up in one across graceful restarts under load."""

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives=DIRECTIVES)
        stop = threading.Event()

        def load(i):
            n = 0
            while not stop.is_set():
                name = "load-%d-%d.ts" % (i, n)
                request = Background(h.get, "/" + name, timeout=60)
                time.sleep(0.05)
                h.write(name, b"x" * 100)
                try:
                    request.result(timeout=60)
                except Exception:
                    pass    # a request cut by a restart
                os.unlink(os.path.join(h.live, name))
                n += 1

        loaders = [threading.Thread(target=load, args=(i,), daemon=True) for i in range(4)]
        for t in loaders:
            t.start()
        try:
            time.sleep(1)
            for _ in range(3):
                h.graceful()
                time.sleep(1.5)
        finally:
            stop.set()
            for t in loaders:
                t.join(90)
        time.sleep(1)
        self.assertEqual(inotify_count(h.proc.pid), 0)
        seen = {}
        for pid in h.children():
            r = process_resources(pid)
            if r is None:
                continue
            seen[pid] = r
        self.assertTrue(seen)
        for pid, (inotify, eventfd, threads, watches) in seen.items():
            with self.subTest(pid=pid):
                self.assertLessEqual(inotify, 1)
                # the stop descriptor, and no waiter's left behind
                self.assertLessEqual(eventfd, inotify)
                self.assertLessEqual(watches, 1)
        threads = {r[2] for r in seen.values()}
        # every child of a generation runs the same threads
        self.assertEqual(len(threads), 1, seen)

    def test_event(self):
        self.check("event")

    def test_prefork(self):
        self.check("prefork")


if __name__ == "__main__":
    unittest.main()
