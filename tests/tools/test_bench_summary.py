"""The committed benchmark summary (bench/summary.py) against a new run: a
row whose figures all stay within their noise keeps its committed line,
figures and date alike; a row with one figure beyond its band, or whose
ratio to plain httpd crossed 0.95, is written anew with the new run's date;
the lines that say when a run ran are always the new run's."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import summary  # noqa: E402

OLD_DATE, NEW_DATE = "2026-12-21 15:18 UTC", "2027-01-01 03:00 UTC"
ROW = {"rounds": 12,
       "plain": {"rps": 25800.0, "p99_ms": 9.4, "non2xx": 0, "socket_errors": [0, 9, 0, 0]},
       "control": {"rps": 27000.0, "p99_ms": 8.79, "ratio": 1.009, "non2xx": 0, "socket_errors": [0, 0, 0, 0]},
       "module": {"rps": 26700.0, "p99_ms": 10.4, "ratio": 0.962, "ratio_both": 0.98, "non2xx": 0,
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
    ("module ratio 0.06 higher", moved("module", "ratio", 1.022), False),
    ("module ratio 0.03 higher", moved("module", "ratio", 0.992), True),
    ("module ratio across 0.95", moved("module", "ratio", 0.948), False),
    ("control ratio 0.06 lower", moved("control", "ratio", 0.949), False),
    ("a rate a fifth higher", moved("plain", "rps", 31000.0), True),
    ("a rate two fifths higher", moved("plain", "rps", 36100.0), False),
    ("a p99 latency two and a half times", moved("module", "p99_ms", 26.0), True),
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


if __name__ == "__main__":
    unittest.main()
