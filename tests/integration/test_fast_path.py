"""A ready file costs no look at the file system beyond httpd's own.

httpd's directory walk has already taken the file's information when the
handler runs; for a file that is there and not empty the module takes that
as its first check's answer. strace counts the stat calls on the file made
by the one worker of a prefork server while it serves ready segments and
playlists: with the module exactly as many as plain httpd makes.
"""

import os
import shutil
import signal
import subprocess
import time
import unittest

from velloq_httpd import HttpdTestCase, raw_request, require_root

FILES = {"seg.ts": b"G" * 18800, "live.m3u8": "#EXTM3U\n#EXTINF:2.0,\nseg.ts\n"}
ONE_WORKER = """
StartServers 1
MinSpareServers 1
MaxSpareServers 1
ServerLimit 1
MaxRequestWorkers 1
"""
REQUESTS = 5


class FastPath(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/setup.sh test installs it)")

    def stats_per_file(self, handler):
        h = self.httpd(mpm="prefork", mpm_settings=ONE_WORKER, handler=handler,
                       directives="velloqEnabled On\n" if handler else "", files=FILES)
        (worker,) = h.children()
        log = os.path.join(h.root, "strace.log")
        tracer = subprocess.Popen(["strace", "-qq", "-f", "-e", "trace=%stat,%lstat,%fstat", "-o", log,
                                   "-p", str(worker)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # strace is attached once a traced request shows up in its log.
            deadline = time.time() + 20
            while time.time() < deadline:
                raw_request(h.port, "GET", "/attached.txt", timeout=10)
                if os.path.exists(log):
                    with open(log) as f:
                        if "attached.txt" in f.read():
                            break
                time.sleep(0.1)
            else:
                self.fail("strace never attached")
            for _ in range(REQUESTS):
                for name in FILES:
                    r = raw_request(h.port, "GET", "/" + name, timeout=10,
                                    headers={"X-Forwarded-For": "192.0.2.1"})
                    self.assertEqual(r.status, 200, name)
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
        with open(log) as f:
            calls = f.read().splitlines()
        return {name: sum(1 for c in calls if os.path.join(h.live, name) in c) for name in FILES}

    def test_ready_files_take_no_stat_of_their_own(self):
        plain = self.stats_per_file(handler=False)
        module = self.stats_per_file(handler=True)
        self.assertGreaterEqual(min(plain.values()), REQUESTS, plain)
        self.assertEqual(module, plain)


if __name__ == "__main__":
    unittest.main()
