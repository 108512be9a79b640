"""A worker killed while it holds the listener table's lock.

gdb holds one worker at the start of the table scan, inside the locked
section, while other workers' registrations queue behind it on the mutex;
then the worker is killed with SIGKILL. The lock must not die with it: the
queued requests and new registrations and reports go on within seconds.
"""

import os
import queue
import signal
import subprocess
import threading
import time
import unittest

from reliability import HttpdTestCase, parse_xml_report, raw_request, require_root, xml_report

SEGMENT = b"\x47" * 1880
RECOVERY = 5          # seconds the others may take to go on after the kill


class GdbStop:
    """gdb attached to one worker with a breakpoint where the table is held."""

    def __init__(self, pid, function):
        # After the stop gdb runs a shell that sleeps: the worker stays
        # stopped, lock held, until the test kills it.
        self.proc = subprocess.Popen(
            ["gdb", "-nx", "-batch", "-p", str(pid),
             "-ex", "set pagination off",
             "-ex", "set confirm off",
             "-ex", "break %s" % function,
             "-ex", "echo velloq-breakpoint-set\\n",
             "-ex", "continue",
             "-ex", "echo velloq-stopped\\n",
             "-ex", "shell sleep 300"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line.decode("latin-1"))

    def seen(self, marker):
        return any(marker in line for line in list(self.output))

    def wait_for(self, marker, timeout):
        deadline = time.time() + timeout
        while not self.seen(marker):
            if time.time() > deadline or self.proc.poll() is not None:
                return self.seen(marker)
            time.sleep(0.02)
        return True

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


class LockOwnerKilled(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqTtl 3600",
                       files={"seg.ts": SEGMENT})
        self.assertEqual(h.get("/seg.ts", headers={"X-Forwarded-For": "10.0.0.1"}).status, 200)
        registered = 1
        victim = h.children()[0]
        gdb = GdbStop(victim, "velloq_register_in")
        self.addCleanup(gdb.close)
        self.assertTrue(gdb.wait_for("velloq-breakpoint-set", 60), "".join(gdb.output))

        # Requests on fresh connections until one lands in the victim and
        # stops there; those served elsewhere queue behind it on the lock.
        results = queue.Queue()

        def fetch(n):
            try:
                r = raw_request(h.port, "GET", "/seg.ts",
                                headers={"X-Forwarded-For": "10.1.%d.%d" % (n // 250, n % 250 + 1)},
                                timeout=120)
                results.put((n, r.status))
            except OSError as e:
                results.put((n, e))

        sent = 0
        while not gdb.seen("velloq-stopped") and sent < 400:
            threading.Thread(target=fetch, args=(sent,), daemon=True).start()
            sent += 1
            gdb.wait_for("velloq-stopped", 0.05)
        self.assertTrue(gdb.wait_for("velloq-stopped", 30),
                        "the worker never reached the locked section:\n" + "".join(gdb.output))
        self.assertTrue(gdb.seen("velloq_register_in ("), "".join(gdb.output))
        # More registrations, served by the other workers, which must now
        # queue on the held lock: none of them may finish while it is held.
        for _ in range(12):
            threading.Thread(target=fetch, args=(sent,), daemon=True).start()
            sent += 1
        time.sleep(1.5)
        finished_while_held = []
        while not results.empty():
            finished_while_held.append(results.get())
        # Only requests answered before the stop may have finished.
        self.assertTrue(all(n < sent - 12 for n, _ in finished_while_held), finished_while_held)

        os.kill(victim, signal.SIGKILL)
        killed_at = time.time()
        while alive(victim) and time.time() < killed_at + 30:
            time.sleep(0.02)
        self.assertFalse(alive(victim))
        self.allowed_log_lines = (r"child pid %d exit signal Killed" % victim,)

        # Everyone that queued behind the dead owner gets through; only the
        # victim's own connections die with it.
        answered = list(finished_while_held)
        while len(answered) < sent:
            left = killed_at + RECOVERY - time.time()
            try:
                answered.append(results.get(timeout=max(left, 0.01)))
            except queue.Empty:
                self.fail("%d of %d requests still hang %ds after the lock owner died"
                          % (sent - len(answered), sent, RECOVERY))
        served = [s for _, s in answered if s == 200]
        lost = [s for _, s in answered if s != 200]
        self.assertTrue(all(isinstance(s, OSError) for s in lost), lost)
        self.assertGreaterEqual(len(lost), 1)
        if mpm == "prefork":
            self.assertEqual(len(lost), 1, lost)
        registered += len(served)

        # New registrations and reports, in every surviving worker.
        for n in range(20):
            r = raw_request(h.port, "GET", "/seg.ts",
                            headers={"X-Forwarded-For": "10.2.0.%d" % (n + 1)}, timeout=RECOVERY)
            self.assertEqual(r.status, 200)
            registered += 1
            self.assertEqual(h.get("/stats.stats", timeout=RECOVERY).status, 200)

        # The victim stopped before it changed anything, so the table is
        # whole: every answered registration is counted exactly once.
        report = xml_report(h)
        self.assertEqual(report["listener_connections"], registered)
        self.assertEqual(sum(a["hits"] for a in report["addresses"]), registered)
        self.assertIn("10.2.0.20", {a["ip"].split(":")[0] for a in report["addresses"]})
        parse_xml_report(h.get("/infos.infos", timeout=RECOVERY).body)

    def test_prefork(self):
        self.check("prefork")

    def test_event(self):
        self.check("event")


if __name__ == "__main__":
    unittest.main()
