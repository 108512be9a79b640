"""The dashboard in real headless Chromium (Debian's chromium, driven by
puppeteer-core from tests/dashboard): it loads without a console error, shows
the listener count of the report, and its chart grows as time passes and
listeners arrive."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from status_support import STATUS_PATH, StatusTestCase, status_location

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_DIR = os.path.join(HERE, "..", "dashboard")
CHROMIUM = os.environ.get("VELLOQ_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
NODE = shutil.which("node") or "/usr/bin/node"
SEGMENT = b"D" * 2048
WATCH_SECONDS = 16


def report_listeners(h):
    return json.loads(h.get("/velloq.json").body)["velloq"]["source"]["listeners"]


def chart_points(points):
    return [tuple(float(v) for v in p.split(",")) for p in points.split()]


class Watcher:
    """The driver running in the background; its lines as they come."""

    def __init__(self, url):
        self.states = []
        self.problems = []
        self.done = False
        self.proc = subprocess.Popen([NODE, os.path.join(DRIVER_DIR, "watch.js"), CHROMIUM, url,
                                      str(WATCH_SECONDS)],
                                     cwd=DRIVER_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.other = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                self.other.append(line.decode("latin-1"))
                continue
            if "state" in item:
                self.states.append(item["state"])
            elif "problem" in item:
                self.problems.append(item["problem"])
            elif item.get("done"):
                self.done = True

    def wait_state(self, predicate, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for state in list(self.states):
                if predicate(state):
                    return state
            if self.proc.poll() is not None and not self.thread.is_alive():
                break
            time.sleep(0.1)
        raise AssertionError("the page never showed it; last states %r, problems %r, output %r"
                             % (self.states[-3:], self.problems, self.other[-20:]))

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=10)
        self.thread.join(10)
        self.proc.stdout.close()


class Dashboard(StatusTestCase):
    def test_dashboard_follows_the_table(self):
        for path, what in ((CHROMIUM, "chromium"), (NODE, "node"),
                           (os.path.join(DRIVER_DIR, "node_modules", "puppeteer-core"), "puppeteer-core")):
            if not os.path.exists(path):
                self.fail("%s is missing at %s: run scripts/setup.sh test" % (what, path))
        h = self.httpd(directives="velloqEnabled On\n" + status_location(), files={"seg.ts": SEGMENT})
        for n in range(3):
            h.get("/seg.ts", headers={"X-Forwarded-For": "10.5.0.%d" % n})
        self.assertEqual(report_listeners(h), 3)

        watcher = Watcher(h.url(STATUS_PATH))
        self.addCleanup(watcher.finish)
        # After the first poll the page shows the report's count.
        first = watcher.wait_state(lambda s: s["samples"] >= 2)
        self.assertEqual(int(first["listeners"]), report_listeners(h))
        self.assertEqual(first["rows"], 3)

        # Four more arrive: the page follows within a poll or two.
        for n in range(3, 7):
            h.get("/seg.ts", headers={"X-Forwarded-For": "10.5.0.%d" % n})
        expected = report_listeners(h)
        self.assertEqual(expected, 7)
        later = watcher.wait_state(lambda s: s["listeners"] == str(expected) and s["rows"] == 7)
        self.assertEqual(later["peak"], "7")
        watcher.finish()
        self.assertTrue(watcher.done, watcher.other[-20:])
        self.assertEqual(watcher.problems, [])

        last = watcher.states[-1]
        self.assertEqual(last["listeners"], str(expected))
        # The chart gained a sample at every poll of the watch...
        self.assertGreaterEqual(last["samples"], first["samples"] + 4)
        points = chart_points(last["points"])
        self.assertEqual(len(points), last["samples"])
        xs = [x for x, _ in points]
        self.assertEqual(xs, sorted(xs), "samples out of time order")
        # ...and its line rose (smaller y is higher) when listeners arrived.
        self.assertLess(points[-1][1], points[0][1])

    def test_dashboard_opens_with_the_past_drawn(self):
        """A new page draws the last minutes at once, from the history the
        table keeps, and lists the streams with their listening hours."""
        h = self.httpd(directives="velloqEnabled On\n" + status_location(),
                       files={"tv/seg.ts": SEGMENT, "radio/seg.ts": SEGMENT})
        for n in range(2):
            h.get("/tv/seg.ts", headers={"X-Forwarded-For": "10.6.0.%d" % n})
        h.get(STATUS_PATH + "?json")           # a sample: 2 listeners
        time.sleep(5.5)
        for n in range(2, 6):
            h.get("/radio/seg.ts", headers={"X-Forwarded-For": "10.6.0.%d" % n})
        history = json.loads(h.get(STATUS_PATH + "?json").body)["history"]
        self.assertEqual([n for _, n in history][-2:], [2, 6])

        watcher = Watcher(h.url(STATUS_PATH))
        self.addCleanup(watcher.finish)
        first = watcher.wait_state(lambda s: True)
        # Before its first poll the chart holds the server's samples and
        # the page's own figure.
        self.assertGreaterEqual(first["samples"], len(history) + 1)
        points = chart_points(first["points"])
        self.assertLess(points[-1][1], points[0][1], "the line rises from 2 to 6 listeners")
        streams = {row[0]: row for row in first["streams"]}
        self.assertEqual(sorted(streams), ["/radio/", "/tv/"])
        self.assertEqual(streams["/tv/"][1], "2")
        self.assertEqual(streams["/radio/"][1], "4")
        self.assertEqual(streams["/tv/"][2], "0.00")
        watcher.finish()
        self.assertEqual(watcher.problems, [])


if __name__ == "__main__":
    unittest.main()
