"""The module's own delivery of a file that became ready while its request
waited, seen on the wire of a real httpd: chunked framing for HTTP/1.1 only,
its traces, a client that leaves mid-body and a file that cannot be opened."""

import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from velloq_httpd import (Background, Httpd, HttpdTestCase, payload, read_response, request_bytes,
                          require_root)

BLOCK = 512000
AGENT = "velloq-chunked-test"
WRITER_LABELS = ("Cached Object", "Response ", "apr_file_read", "ap_rwrite", "cannot open")


def client(address):
    return {"X-Forwarded-For": address, "User-Agent": AGENT}


def fetch(h, name, address, **kwargs):
    return h.get("/" + name, headers=client(address), timeout=120, **kwargs)


def writer_traces(h, mark=0):
    return [t for t in h.traces_since(mark) if t.startswith(WRITER_LABELS)]


def chunked(*chunks):
    """A chunked body as the module frames it: one chunk per read."""
    out = b""
    for data in chunks:
        out += b"%x\r\n" % len(data) + data + b"\r\n"
    return out + b"0\r\n\r\n"


class ChunkedWireTest(HttpdTestCase):
    """One server at debug 1 speaking HTTP/1.0, HTTP/1.1 and h2c."""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(modules=["http2"],
                                directives="velloqEnabled on\nvelloqDebug 1\n"
                                           "Protocols h2c http/1.1\n")

    def test_exact_chunked_bytes(self):
        h = self.h
        big = payload(BLOCK + 1, seed=1)
        longer = payload(2 * BLOCK + 77, seed=2)
        cases = [
            # name, client address, contents, the body on the wire
            ("abc.ts", "10.20.0.1", b"abc", b"3\r\nabc\r\n0\r\n\r\n"),
            ("block.ts", "10.20.0.2", big[:BLOCK], chunked(big[:BLOCK])),
            ("block-and-one.m4s", "10.20.0.3", big, chunked(big[:BLOCK], big[BLOCK:])),
            ("three-chunks.ts", "10.20.0.4", longer,
             chunked(longer[:BLOCK], longer[BLOCK:2 * BLOCK], longer[2 * BLOCK:])),
        ]
        running = [(case, Background(fetch, h, case[0], case[1]),
                    Background(h.write_after_waits, case[0], 1, case[2])) for case in cases]
        for (name, address, data, wire), request, writer in running:
            with self.subTest(name=name):
                writer.result()
                response = request.result()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Transfer-Encoding"), "chunked")
                self.assertIsNone(response.header("Content-Length"))
                self.assertEqual(response.raw_body, wire)
                self.assertEqual(h.listener_hits(address), 1)
                # at debug 1 the writer traces only its start
                path = os.path.join(h.live, name)
                self.assertIn("Cached Object " + path, h.traces())
        self.assertEqual([t for t in writer_traces(h) if not t.startswith("Cached Object ")], [])

    def test_connection_stays_alive_after_a_chunked_body(self):
        h = self.h
        data = payload(BLOCK + 10, seed=3)
        ready = payload(3000, seed=4)
        h.write("ka-ready.ts", ready)
        with socket.create_connection(("127.0.0.1", h.port), timeout=120) as sock:
            sock.sendall(request_bytes("GET", "/ka-late.ts", client("10.21.0.1")))
            first = Background(read_response, sock)
            h.write_after_waits("ka-late.ts", 1, data)
            first = first.result()
            self.assertEqual(first.header("Transfer-Encoding"), "chunked")
            self.assertNotEqual((first.header("Connection") or "").lower(), "close")
            self.assertEqual(first.body, data)

            # the same connection carries on: a file httpd sends, then a report
            sock.sendall(request_bytes("GET", "/ka-ready.ts", client("10.21.0.1")))
            second = read_response(sock)
            self.assertEqual((second.status, second.header("Content-Length"), second.body),
                             (200, str(len(ready)), ready))
            sock.sendall(request_bytes("GET", "/ka.stats", [("Connection", "close")]))
            third = read_response(sock)
            self.assertEqual(third.status, 200)
            self.assertEqual(third.header("Content-Type"), "text/xml")
        self.assertEqual(h.listener_hits("10.21.0.1"), 2)

    def test_http10_gets_the_plain_bytes(self):
        h = self.h
        data = payload(BLOCK + 1, seed=5)
        request = Background(fetch, h, "old-client.ts", "10.22.0.1", version="HTTP/1.0")
        h.write_after_waits("old-client.ts", 1, data)
        response = request.result()
        self.assertEqual(response.status, 200)
        self.assertIsNone(response.header("Transfer-Encoding"))
        self.assertEqual(response.raw_body, data)
        self.assertIn("Cached Object " + os.path.join(h.live, "old-client.ts"), h.traces())

    def test_http2_body_holds_no_chunk_framing(self):
        h = self.h
        data = payload(BLOCK + 1, seed=6)
        with tempfile.TemporaryDirectory() as tmp:
            body, head = os.path.join(tmp, "body"), os.path.join(tmp, "head")
            curl = Background(subprocess.run, [
                "curl", "-sS", "--http2-prior-knowledge", "--max-time", "120",
                "-H", "X-Forwarded-For: 10.23.0.1", "-H", "User-Agent: " + AGENT,
                "-o", body, "-D", head, "-w", "%{http_version} %{http_code}",
                h.url("/h2-late.ts")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=150)
            h.write_after_waits("h2-late.ts", 1, data)
            done = curl.result(timeout=180)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.decode(), "2 200")
            with open(head, "rb") as f:
                headers = f.read().decode("latin-1").lower()
            self.assertNotIn("transfer-encoding", headers)
            with open(body, "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertIn("Cached Object " + os.path.join(h.live, "h2-late.ts"), h.traces())
        self.assertEqual(h.listener_hits("10.23.0.1"), 1)


class VerboseTraceTest(HttpdTestCase):
    def test_writer_traces_every_step_at_debug_2(self):
        h = self.httpd(directives="velloqEnabled on\nvelloqDebug 2\n")
        data = payload(BLOCK + 1, seed=7)
        mark = h.log_mark()
        request = Background(fetch, h, "two-chunks.ts", "10.24.0.1")
        path = h.write_after_waits("two-chunks.ts", 1, data)
        self.assertEqual(request.result().body, data)
        self.assertEqual(writer_traces(h, mark), [
            "Cached Object " + path,
            "Response Transfer-Encoding chunked",
            "apr_file_read read d512000(x7d000) bytes",
            "Response Chunk Size 7d000",
            "apr_file_read read d1(x1) bytes",
            "Response Chunk Size 1",
            "apr_file_read not success",
            "Response Chunk Size 0",
            "Cached Object delivery completed",
        ])


class QuietDeliveryTest(HttpdTestCase):
    """At debug 0 only the failure traces of the writer are written. Nothing
    in the log shows where a request's wait is, so its file appears a few
    seconds after the request was sent, well inside the 30 s budget."""

    def setUp(self):
        super().setUp()
        require_root()
        self.h = self.httpd(directives="velloqEnabled on\nvelloqDebug 0\n")

    def late(self, name, address, data, mode=0o644):
        request = Background(fetch, self.h, name, address)
        time.sleep(3)
        path = self.h.write(name, data, mode=mode)
        return path, request.result()

    def test_delivery_writes_no_trace_at_debug_0(self):
        data = payload(BLOCK + 5, seed=8)
        _, response = self.late("quiet.ts", "10.25.0.1", data)
        self.assertEqual(response.header("Transfer-Encoding"), "chunked")
        self.assertEqual(response.raw_body, chunked(data[:BLOCK], data[BLOCK:]))
        self.assertEqual(self.h.traces(), [])

    def test_unreadable_file_is_answered_404_by_the_module(self):
        # ready by the wait's check (www-data may stat it), but only root may open it
        path, response = self.late("locked.ts", "10.25.0.2", payload(1000, seed=9), mode=0o000)
        self.assertEqual(response.status, 404)
        self.assertIsNone(response.header("Transfer-Encoding"))
        self.assertEqual(self.h.traces(), ["cannot open " + path])
        self.assertEqual(self.h.listener_hits("10.25.0.2"), 1)


class LogPump:
    """Stands between httpd and its error log: httpd writes into a FIFO that
    this pump copies into the log file. Holding the pump with the FIFO filled
    up makes httpd's next log write block, so a request can be stopped at the
    trace it writes next."""

    def __init__(self, fifo, log_path):
        self.fifo, self.log_path = fifo, log_path
        os.mkfifo(fifo, 0o600)
        self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.gate = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.reader, 65536)
            except BlockingIOError:
                return
            if not data:
                return
            with open(self.log_path, "ab") as f:
                f.write(data.replace(b"\0", b""))    # the filler is NUL bytes

    def _run(self):
        while not self.done.is_set():
            select.select([self.reader], [], [], 0.05)
            with self.gate:
                self._drain()

    def hold(self):
        """Stops copying and fills the FIFO to the last byte."""
        self.gate.acquire()
        for size in (4096, 1):
            while True:
                try:
                    os.write(self.writer, b"\0" * size)
                except BlockingIOError:
                    break

    def release(self):
        self._drain()
        self.gate.release()

    def close(self):
        self.done.set()
        self.thread.join(10)
        self._drain()
        os.close(self.writer)
        os.close(self.reader)


def blocked_log_writer(h, fifo, timeout=30):
    """Waits until a thread of a worker process is blocked writing to the FIFO."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for pid in h.children():
            try:
                tasks = os.listdir("/proc/%d/task" % pid)
            except FileNotFoundError:
                continue
            for tid in tasks:
                try:
                    with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                        fields = f.read().split()
                    if fields[0] == "1" and os.readlink(
                            "/proc/%d/fd/%d" % (pid, int(fields[1], 16))) == fifo:
                        return True
                except (OSError, IndexError, ValueError):
                    continue
        time.sleep(0.02)
    return False


class EmptyAtSendTest(HttpdTestCase):
    """A file that empties between the check that found it ready and the
    writer's read: the body is the last chunk alone. The request is held at
    the trace of that check (its log write blocks) while the file is emptied."""

    def test_file_emptied_before_the_read_gives_the_last_chunk_alone(self):
        require_root()
        tmp = tempfile.mkdtemp(prefix="velloq-logfifo-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        fifo = os.path.join(tmp, "error.fifo")
        h = Httpd(directives="velloqEnabled on\nvelloqDebug 1\n", extra="ErrorLog " + fifo)
        h.prepare()
        pump = LogPump(fifo, h.error_log_path)
        self.addCleanup(self._finish_with_pump, h, pump)
        h.start()

        request = Background(fetch, h, "shrinks.ts", "10.27.0.1")
        path = os.path.join(h.live, "shrinks.ts")
        self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1))
        # the request now sleeps a second before its next check
        pump.hold()
        try:
            h.write("shrinks.ts", b"abc")
            self.assertTrue(blocked_log_writer(h, fifo), "the handler never blocked on its log")
            with open(path, "wb"):
                pass
        finally:
            pump.release()
        response = request.result()

        # the pump copies the log every 50 ms: the last traces may lag the answer
        h.wait_for_trace_count("segment final wait over must send  " + path, 1, timeout=10)
        traces = [t for t in h.traces() if t.endswith("  " + path)]
        self.assertEqual(traces[-2:], ["segment file size 3  " + path,
                                       "segment final wait over must send  " + path])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Transfer-Encoding"), "chunked")
        self.assertEqual(response.raw_body, b"0\r\n\r\n")

    def _finish_with_pump(self, h, pump):
        h.stop()
        pump.close()
        try:
            h.assert_clean_log(self.allowed_log_lines)
        finally:
            h.cleanup()


def leave_mid_body(port, path, headers):
    """Sends a GET, takes the response header and a little of the body, then
    drops the connection with a reset."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        sock.settimeout(120)
        sock.connect(("127.0.0.1", port))
        sock.sendall(request_bytes("GET", path, headers))
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 1000:
            more = sock.recv(4096)
            if not more:
                raise ConnectionError("the server closed first: %r" % data[:300])
            data += more
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    finally:
        sock.close()


class DisconnectTest(HttpdTestCase):
    """A client that leaves in the middle of a chunked body: the write fails,
    the request ends with the status already sent (200, not a server error),
    and the server goes on serving."""

    def check_disconnect(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 0\n")
        leaving = Background(leave_mid_body, h.port, "/big.ts", client("10.26.0.1"))
        time.sleep(3)
        h.write("big.ts", payload(20 * 1024 * 1024, seed=10))
        head = leaving.result()
        self.assertIn("Transfer-Encoding: chunked", head)

        deadline = time.time() + 60
        while '"GET /big.ts HTTP/1.1" ' not in h.access_log() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn('"GET /big.ts HTTP/1.1" 200', h.access_log())
        # unconditional, even at debug 0
        self.assertEqual(h.traces(), ["ap_rwrite failure not 512000 bytes"])

        ready = payload(4000, seed=11)
        h.write("after.ts", ready)
        for _ in range(8):      # enough to reach every worker process
            response = fetch(h, "after.ts", "10.26.0.2")
            self.assertEqual((response.status, response.body), (200, ready))
        late_data = payload(BLOCK + 3, seed=12)
        late = Background(fetch, h, "after-late.ts", "10.26.0.3")
        time.sleep(3)
        h.write("after-late.ts", late_data)
        self.assertEqual(late.result().raw_body, chunked(late_data[:BLOCK], late_data[BLOCK:]))
        for report, content_type in (("/after.stats", "text/xml"), ("/after.json", "text/json")):
            response = h.get(report)
            self.assertEqual((response.status, response.header("Content-Type")),
                             (200, content_type))
        self.assertEqual(h.listener_hits("10.26.0.1"), 1)
        self.assertEqual(h.listener_hits("10.26.0.2"), 8)

    def test_disconnect_under_event(self):
        self.check_disconnect("event")

    def test_disconnect_under_prefork(self):
        self.check_disconnect("prefork")


if __name__ == "__main__":
    unittest.main()
