"""The life of the shared listener table in a real httpd: a new, empty table
for every generation, no descriptor left behind by a restart, an object only
its owner can open, and a server that still serves everything when the table
cannot be created at all."""

import os
import pwd
import re
import threading
import time
import unittest

from velloq_httpd import HttpdTestCase, parse_xml_report, require_root

SEGMENT = bytes(range(256)) * 32
PLAYLIST = b"#EXTM3U\n#EXTINF:2.0,\nseg.ts\n"
FILES = {"seg.ts": SEGMENT, "live.m3u8": PLAYLIST}
SHM = "/dev/shm/velloq"


def register(h, xff, path="/seg.ts"):
    r = h.get(path, headers={"X-Forwarded-For": xff})
    if r.status != 200:
        raise AssertionError("%s answered %d" % (path, r.status))


def infos(h):
    r = h.get("/t.infos")
    if r.status != 200:
        raise AssertionError("infos report answered %d" % r.status)
    return parse_xml_report(r.body)


def descriptors(pid):
    """{fd: link target} of a process."""
    out = {}
    base = "/proc/%d/fd" % pid
    for name in os.listdir(base):
        try:
            out[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return out


def table_mappings(pid):
    """The mappings of a process that refer to the listener table object."""
    with open("/proc/%d/maps" % pid) as f:
        return [line for line in f.read().splitlines()
                if line.endswith(SHM) or line.endswith(SHM + " (deleted)")]


def table_descriptors(pid):
    """The descriptors of a process that refer to the listener table object
    (an object another instance has since replaced reads "(deleted)")."""
    return [fd for fd, target in descriptors(pid).items()
            if target == SHM or target == SHM + " (deleted)"]


class RestartTest(HttpdTestCase):

    def setUp(self):
        require_root()
        super().setUp()

    def test_every_generation_starts_an_empty_table(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n", files=FILES)
                for xff in ("192.0.2.1", "192.0.2.2", "192.0.2.3"):
                    register(h, xff)
                old = infos(h)
                self.assertEqual((old["listeners"], old["listener_connections"]), (3, 3))

                for how in ("graceful", "restart"):
                    # A new start time must be a later second than the old one.
                    while time.time() < old["started"] + 1.05:
                        time.sleep(0.05)
                    before = int(time.time())
                    getattr(h, how)()
                    after = int(time.time())
                    new = infos(h)
                    self.assertEqual(
                        {k: new[k] for k in ("connections", "stats", "listener_connections",
                                             "listeners", "listener_peak", "running_total",
                                             "addresses")},
                        {"connections": 1, "stats": 1, "listener_connections": 0,
                         "listeners": 0, "listener_peak": 0, "running_total": 0,
                         "addresses": []}, how)
                    self.assertGreater(new["started"], old["started"], how)
                    self.assertTrue(before <= new["started"] <= after, (how, new, before, after))
                    self.assertEqual(new["uptime"], new["time"] - new["started"])

                    # The new table counts from its first registration on.
                    register(h, "192.0.2.9", "/live.m3u8")
                    register(h, "192.0.2.9")
                    old = infos(h)
                    self.assertEqual([(s["ip"], s["hits"]) for s in old["addresses"]],
                                     [("192.0.2.9:0", 2)], how)
                    self.assertEqual(old["listener_connections"], 2)
                    self.assertEqual(old["connections"], 4)

    def test_restarts_leave_no_descriptor_behind(self):
        h = self.httpd(directives="velloqEnabled On\n", files=FILES)
        parent = h.proc.pid
        # The first generation may open what later ones keep (logs, pipes);
        # count from the first restart on.
        h.graceful()
        baseline = descriptors(parent)
        self.assertEqual(len(table_descriptors(parent)), 1, baseline)
        self.assertEqual(len(table_mappings(parent)), 1, table_mappings(parent))
        for n in range(5):
            h.graceful()
            register(h, "192.0.2.%d" % (n + 1))
            self.assertEqual(infos(h)["listener_connections"], 1)
            now = descriptors(parent)
            self.assertEqual(len(table_descriptors(parent)), 1, now)
            # The parent maps each generation's table once and lets the last go.
            self.assertEqual(len(table_mappings(parent)), 1, table_mappings(parent))
            self.assertLessEqual(len(now), len(baseline),
                                 "restart %d: %r grew from %r" % (n + 1, now, baseline))


class StopTest(HttpdTestCase):
    """httpd unloads the module before it destroys its process pool at exit:
    nothing of the module's may be left to run then."""

    def setUp(self):
        require_root()
        super().setUp()

    def test_httpd_exits_cleanly_after_restarts(self):
        for mpm in ("event", "prefork"):
            for directives in ("velloqEnabled On\n", "velloqEnabled On\nvelloqMaxWaiters 4\n"):
                with self.subTest(mpm=mpm, directives=directives):
                    h = self.httpd(mpm=mpm, directives=directives, files=FILES)
                    register(h, "192.0.2.1")
                    h.graceful()
                    register(h, "192.0.2.2")
                    h.restart()
                    register(h, "192.0.2.3")
                    proc = h.proc
                    h.stop()
                    # A signal (a crash at exit) reads as a negative status.
                    self.assertEqual(proc.returncode, 0)


class SharedObjectTest(HttpdTestCase):

    def setUp(self):
        require_root()
        super().setUp()

    def test_object_is_private_and_workers_still_count(self):
        h = self.httpd(mpm="prefork", directives="velloqEnabled On\n", files=FILES)
        www = pwd.getpwnam("www-data").pw_uid
        (fd,) = table_descriptors(h.proc.pid)
        table = os.stat("/proc/%d/fd/%d" % (h.proc.pid, fd))
        self.assertEqual(table.st_mode & 0o7777, 0o600)
        self.assertEqual(table.st_uid, 0)

        # Every worker runs as www-data, which may not open the object by
        # name, and reaches it through the descriptor it inherited.
        children = h.children()
        self.assertGreaterEqual(len(children), 4)
        for child in children:
            with open("/proc/%d/status" % child) as f:
                uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)", f.read(), re.M)
            self.assertEqual((int(uids.group(1)), int(uids.group(2))), (www, www))
            inherited = [os.stat("/proc/%d/fd/%d" % (child, cfd))
                         for cfd in table_descriptors(child)]
            self.assertEqual([(s.st_dev, s.st_ino) for s in inherited],
                             [(table.st_dev, table.st_ino)], child)

        clients = ["192.0.2.%d" % i for i in range(1, 21)]
        for xff in clients:
            register(h, xff)
            register(h, xff, "/live.m3u8")
        report = infos(h)
        self.assertEqual(report["listener_connections"], 40)
        self.assertEqual(sorted((s["ip"], s["hits"]) for s in report["addresses"]),
                         sorted((xff + ":0", 2) for xff in clients))

    def test_other_instances_replacing_the_name_change_nothing(self):
        # Every instance on the machine, and every configuration test, makes
        # the object under the one name afresh. A worker forked after that
        # (here each child serves one connection) still counts in its own
        # instance's table, and neither instance sees the other's listeners.
        h = self.httpd(mpm="prefork", directives="velloqEnabled On\nMaxConnectionsPerChild 1\n",
                       files=FILES)
        (fd,) = table_descriptors(h.proc.pid)
        for n in range(1, 4):
            register(h, "192.0.2.%d" % n)

        other = self.httpd(directives="velloqEnabled On\n", files=FILES)
        register(other, "198.51.100.1")
        self.assertEqual(other.syntax_check()[0], 0)
        other.graceful()
        register(other, "198.51.100.2")
        self.assertEqual(os.readlink("/proc/%d/fd/%d" % (h.proc.pid, fd)), SHM + " (deleted)")

        # More registrations than the children there were when the name
        # was taken over (MaxSpareServers 8): some land in children forked since.
        for n in range(4, 14):
            register(h, "192.0.2.%d" % n)
        mine = infos(h)
        self.assertEqual({s["ip"] for s in mine["addresses"]},
                         {"192.0.2.%d:0" % n for n in range(1, 14)})
        self.assertEqual(mine["listener_connections"], 13)
        theirs = infos(other)
        self.assertEqual([s["ip"] for s in theirs["addresses"]], ["198.51.100.2:0"])


# httpd started in a mount namespace of its own whose /dev/shm is read-only:
# the table object cannot be created there.
READ_ONLY_SHM = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs -o ro tmpfs /dev/shm && exec "$@"', "sh"]

TABLE_FAILURE = (r'\[velloq:error\] \[pid \d+(?::tid \d+)?\] \(30\)Read-only file system: '
                 r'velloq: cannot create the listener table "velloq"; listeners are not counted$')


# The same with a /dev/shm that has room for a few pages only: the object is
# created, but its space cannot be reserved.
FULL_SHM = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=8k tmpfs /dev/shm && exec "$@"', "sh"]

RESERVE_FAILURE = (r'\[velloq:error\] \[pid \d+(?::tid \d+)?\] \(28\)No space left on device: '
                   r'velloq: cannot reserve \d+ bytes for the listener table; listeners are not counted$')


class TableUnavailableTest(HttpdTestCase):
    """Without a table the server still starts and serves every file; only
    the reports refuse, and both failure traces are written."""

    allowed_log_lines = (TABLE_FAILURE, RESERVE_FAILURE)

    def setUp(self):
        require_root()
        super().setUp()

    def test_everything_but_the_reports_is_served(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n", files=FILES,
                               wrapper=READ_ONLY_SHM)
                failures = [l for l in h.error_log().splitlines() if re.search(TABLE_FAILURE, l)]
                self.assertEqual(len(failures), 1, h.error_log())
                self.assertEqual(table_descriptors(h.proc.pid), [])

                for path, content in (("/seg.ts", SEGMENT), ("/live.m3u8", PLAYLIST)):
                    r = h.get(path, headers={"X-Forwarded-For": "192.0.2.1"})
                    self.assertEqual(r.status, 200, path)
                    self.assertEqual(r.header("Content-Length"), str(len(content)), path)
                    self.assertIsNone(r.header("Transfer-Encoding"), path)
                    self.assertEqual(r.body, content, path)

                # A segment that appears during the wait is still sent by the
                # module itself, in chunks.
                late = os.urandom(5000)
                writer = threading.Timer(2.0, h.write, ("late.ts", late))
                writer.start()
                try:
                    r = h.get("/late.ts", headers={"X-Forwarded-For": "192.0.2.2"})
                finally:
                    writer.join()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                self.assertEqual(r.body, late)

                forms = ("stats", "infos", "probe", "json", "STATS")
                for form in forms:
                    r = h.get("/t.%s" % form)
                    self.assertEqual(r.status, 503, form)

                traces = h.traces()
                self.assertEqual(traces.count("velloq object probe lock failure"), 3, traces)
                self.assertEqual(traces.count("velloq stats probe lock failure"), len(forms), traces)
                self.assertEqual(len(traces), 3 + len(forms), traces)

    def test_full_shm_is_no_crash(self):
        # A full /dev/shm once killed the parent with SIGBUS at start-up and
        # at every graceful restart (which logrotate makes every night).
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n", files=FILES,
                               wrapper=FULL_SHM)
                failures = [l for l in h.error_log().splitlines() if re.search(RESERVE_FAILURE, l)]
                self.assertEqual(len(failures), 1, h.error_log())
                self.assertEqual(table_descriptors(h.proc.pid), [])
                self.assertEqual(table_mappings(h.proc.pid), [])
                for path, content in (("/seg.ts", SEGMENT), ("/live.m3u8", PLAYLIST)):
                    r = h.get(path, headers={"X-Forwarded-For": "192.0.2.1"})
                    self.assertEqual((r.status, r.body), (200, content), path)
                for form in ("stats", "infos", "probe", "json"):
                    self.assertEqual(h.get("/t.%s" % form).status, 503, form)

                mark = len(h.error_log())
                h.graceful()
                self.assertIsNone(h.proc.poll())
                failures = [l for l in h.error_log()[mark:].splitlines() if re.search(RESERVE_FAILURE, l)]
                self.assertEqual(len(failures), 1, h.error_log()[mark:])
                self.assertEqual(h.get("/seg.ts").body, SEGMENT)
                self.assertEqual(h.get("/t.json").status, 503)


if __name__ == "__main__":
    unittest.main()
