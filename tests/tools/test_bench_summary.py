"""The committed benchmark summary (bench/summary.py) against a new run: a
row whose figures all stay within their noise keeps its committed line,
figures and date alike; a row with one figure beyond its band, or whose
ratio to plain httpd crossed 0.97 or whose p99 crossed 1.25 times plain
httpd's, is written anew with the new run's date; the lines that say when a
run ran are always the new run's. A load part run on its own goes into the
summary in place of the rows it measured (bench/add_section.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import add_section  # noqa: E402
import summary  # noqa: E402

OLD_DATE, NEW_DATE = "2026-12-21 15:18 UTC", "2027-01-01 03:00 UTC"
ROW = {"rounds": 12,
       "plain": {"rps": 25800.0, "p99_ms": 9.4, "non2xx": 0, "socket_errors": [0, 9, 0, 0]},
       "control": {"rps": 27000.0, "p99_ms": 8.79, "ratio": 1.009, "non2xx": 0, "socket_errors": [0, 0, 0, 0]},
       "module": {"rps": 26700.0, "p99_ms": 10.4, "ratio": 0.982, "ratio_both": 0.98, "non2xx": 0,
                  "socket_errors": [0, 2, 0, 0]}}


def run(date, row):
    return [summary.line("run", "-", {"date": date, "elapsed_s": 2170.0}),
            summary.line("load", "event mmap-off seg.ts 64", row)]


def moved(instance, field, value):
    row = {k: dict(v) if isinstance(v, dict) else v for k, v in ROW.items()}
    row[instance][field] = value
    return row


COMMITTED = summary.settle(run(OLD_DATE, ROW), [])

CASES = [
    # label, the new run's row, whether the committed line stays
    ("every figure as before", ROW, True),
    ("module ratio 0.06 higher", moved("module", "ratio", 1.042), False),
    ("module ratio 0.03 higher", moved("module", "ratio", 1.012), True),
    ("module ratio 0.01 lower, across 0.97", moved("module", "ratio", 0.968), False),
    ("control ratio 0.06 lower", moved("control", "ratio", 0.949), False),
    ("a rate a fifth higher", moved("plain", "rps", 31000.0), True),
    ("a rate two fifths higher", moved("plain", "rps", 36100.0), False),
    ("plain httpd's p99 latency two and a half times", moved("plain", "p99_ms", 23.5), True),
    ("module p99 a fifth up, across 1.25 times plain's", moved("module", "p99_ms", 12.5), False),
    ("a p99 latency four times", moved("module", "p99_ms", 41.6), False),
    ("read errors 9 then 60", moved("plain", "socket_errors", [0, 60, 0, 0]), True),
    ("read errors 9 then 300", moved("plain", "socket_errors", [0, 300, 0, 0]), False),
    ("a non-2xx answer where none were", moved("module", "non2xx", 1), False),
]


class SettleTest(unittest.TestCase):
    def test_a_row_stays_while_its_figures_stay_within_their_noise(self):
        for label, row, kept in CASES:
            with self.subTest(label):
                settled = summary.settle(run(NEW_DATE, row), COMMITTED)
                self.assertEqual(summary.parse(settled[0])[2]["date"], NEW_DATE)
                if kept:
                    self.assertEqual(settled[1], COMMITTED[1])
                else:
                    fields = summary.parse(settled[1])[2]
                    self.assertEqual(fields["measured"], NEW_DATE)
                    self.assertEqual(fields["module"], summary.parse(summary.line("x", "y", row))[2]["module"])

    def test_figures_are_rounded_to_their_noise(self):
        fields = summary.parse(summary.line("load", "p", {"rps": 25832.630118675086, "ratio": 0.9496633309801876,
                                                           "p99_ms": 9.396, "duration": 2}))[2]
        self.assertEqual(fields, {"rps": 25800.0, "ratio": 0.9497, "p99_ms": 9.4, "duration": 2})


def rounds(mpm, file, conns, rps):
    """Two rounds of one load row, as bench.py writes them."""
    return [{"mpm": mpm, "setting": "mmap-off", "file": file, "connections": conns, "instance": inst,
             "round": r, "rps": rps[inst], "p99_us": 1000.0, "non2xx": 0, "status": 0,
             "connect": 0, "read": 0, "write": 0, "timeout": 0}
            for r in range(2) for inst in ("plain", "control", "module")]


class ReadinessTest(unittest.TestCase):
    def test_a_row_across_50_ms_is_written_anew_and_a_partial_run_keeps_the_rest(self):
        def rows(p99):
            return [{"mpm": "event", "waiting": w, "watch": "On", "kind": "rename", "clients": w,
                     "complete": w, "median_ms": 20.0, "p99_ms": p99 if w == 1000 else 5.0, "max_ms": 60.0}
                    for w in (100, 1000)]
        committed = summary.settle([summary.line("run", "readiness", {"date": OLD_DATE})]
                                   + summary.flatten("readiness", {"results": rows(56.6)}), [])
        for p99, rewritten in ((40.0, True), (58.0, False)):
            with self.subTest(p99=p99):
                part = add_section.merge_rows(committed, "readiness", {"results": rows(p99)[1:]},
                                              ["mpm", "waiting", "watch", "kind"])
                self.assertEqual([r["waiting"] for r in part["results"]], [100, 1000])
                settled = summary.settle([summary.line("run", "readiness", {"date": NEW_DATE})]
                                         + summary.flatten("readiness", part), committed)
                self.assertEqual(settled[1], committed[1])
                self.assertEqual(summary.parse(settled[2])[2]["measured"], NEW_DATE if rewritten else OLD_DATE)


class LoadPartTest(unittest.TestCase):
    def test_a_part_replaces_its_rows_and_their_recheck_alone(self):
        old = {"plain": 100.0, "control": 100.0, "module": 92.0}
        committed = [
            summary.line("run", "-", {"date": OLD_DATE}),
            summary.line("run", "load prefork", {"date": OLD_DATE}),
            summary.line("run", "recheck", {"date": OLD_DATE}),
        ] + summary.settle(
            [summary.line("run", "-", {"date": OLD_DATE})]
            + add_section.report.load_points("load", add_section.report.Results(
                {"load": rounds("event", "seg.ts", 64, old) + rounds("prefork", "seg.ts", 64, old)}), ())
            + add_section.report.load_points("recheck", add_section.report.Results(
                {"load": rounds("prefork", "seg.ts", 64, old)}), ()), [])[1:]
        part = {"plan": {"parts": ["prefork"]},
                "machine": {"date": NEW_DATE, "load_average_start": [1.0], "load_average_end": [2.0]},
                "load": rounds("prefork", "seg.ts", 64, {"plain": 100.0, "control": 100.0, "module": 99.0})}
        out = [summary.parse(raw) for raw in add_section.splice_load(committed, part)]
        by = {(s, p): f for s, p, f in out}
        self.assertEqual(by[("load", "prefork mmap-off seg.ts 64")]["measured"], NEW_DATE)
        self.assertEqual(by[("load", "prefork mmap-off seg.ts 64")]["module"]["ratio"], 0.99)
        self.assertEqual(by[("load", "event mmap-off seg.ts 64")]["measured"], OLD_DATE)
        self.assertEqual(by[("run", "load prefork")]["date"], NEW_DATE)
        # the recheck re-checked figures that are gone, and with it goes its run line
        self.assertNotIn(("recheck", "prefork mmap-off seg.ts 64"), by)
        self.assertNotIn(("run", "recheck"), by)
        self.assertEqual(len(out), len(committed) - 2)

    def test_a_recheck_replaces_the_rows_measured_again(self):
        old = {"plain": 100.0, "control": 100.0, "module": 92.0}
        committed = [summary.line("run", "-", {"date": OLD_DATE}), summary.line("run", "recheck", {"date": OLD_DATE})]
        committed += add_section.report.load_points("load", add_section.report.Results(
            {"load": rounds("prefork", "seg.ts", 64, old) + rounds("prefork", "live.m3u8", 64, old)}), ())
        committed += add_section.report.load_points("recheck", add_section.report.Results(
            {"load": rounds("prefork", "seg.ts", 64, old)}), ())
        again = {"machine": {"date": NEW_DATE, "load_average_start": [1.0], "load_average_end": [2.0]},
                 "load": rounds("prefork", "live.m3u8", 64, {"plain": 100.0, "control": 100.0, "module": 95.0})}
        out = [summary.parse(raw) for raw in add_section.splice_recheck(committed, again)]
        rechecked = [(p, f) for s, p, f in out if s == "recheck"]
        self.assertEqual([p for p, _ in rechecked], ["prefork mmap-off live.m3u8 64"])
        self.assertEqual(rechecked[0][1]["module"]["ratio"], 0.95)
        self.assertEqual(rechecked[0][1]["measured"], NEW_DATE)
        self.assertEqual([f["date"] for s, p, f in out if (s, p) == ("run", "recheck")], [NEW_DATE])
        self.assertEqual(len([1 for s, _, _ in out if s == "load"]), 2)


if __name__ == "__main__":
    unittest.main()
