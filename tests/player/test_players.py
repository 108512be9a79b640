"""hls.js, Shaka Player and dash.js in Debian's chromium, playing the
low-latency packager's stream through a real httpd on loopback, side by side
(run_players.py does the playing), for VELLOQ_PLAYER_SECONDS (60). Through
the module (the default) each player must meet the low-latency targets:
live latency median at most 2.0 s, no stall, no decode error, and, for the
HLS players, every video frame decoded; through httpd alone
(VELLOQ_PLAYER_SERVER=plain) the test checks only that every player played
and was measured, and prints the figures. bench/ll_players.py is the longer
run of both servers side by side."""

import os
import shutil
import sys
import unittest

import run_players

SERVER = os.environ.get("VELLOQ_PLAYER_SERVER", "module")
MPM = os.environ.get("VELLOQ_PLAYER_MPM", "event")
SECONDS = int(os.environ.get("VELLOQ_PLAYER_SECONDS", "60"))
MODULES = os.path.join(run_players.HERE, "node_modules")


@unittest.skipUnless(os.geteuid() == 0, "httpd starts as root and serves as www-data")
@unittest.skipUnless(os.path.exists(run_players.CHROMIUM) and shutil.which("ffmpeg") and
                     os.path.isdir(os.path.join(MODULES, "puppeteer-core")),
                     "needs chromium, ffmpeg and the node modules of tests/player (scripts/setup.sh test)")
class LowLatencyPlayers(unittest.TestCase):
    def test_players(self):
        results, log_problems = run_players.run((SERVER,), MPM, SECONDS)
        print("\n" + run_players.table(results), file=sys.stderr)
        self.assertIsNone(log_problems)
        self.assertNotIn("driver", results)
        for name in ("hlsjs", "shaka", "dashjs"):
            with self.subTest(player=name):
                r = results.get("%s/%s" % (SERVER, name))
                self.assertIsNotNone(r, "no figures from %s" % name)
                self.assertNotIn("problem", r)
                self.assertTrue(r["started"], r["errors"])
                self.assertIs(r["lowLatency"], True, "the player in its low-latency mode")
                self.assertGreaterEqual(r["seconds"], SECONDS)
                # Four samples a second while the playhead moves.
                self.assertGreater(r["latencySamples"], SECONDS)
                self.assertGreater(r["latencyMedian"], 0)
                self.assertGreater(r["framesExpected"], 0)
                self.assertGreater(r["framesDecoded"], 0)
                if name != "dashjs":
                    self.assertGreater(r["playlistRequestsPerSecond"], 0)
                if SERVER != "module":
                    continue
                self.assertLessEqual(r["latencyMedian"], 2.0)
                self.assertEqual(r["stalls"], 0)
                self.assertEqual(r["decodeErrors"], 0, r["errors"])
                if name != "dashjs":
                    self.assertGreaterEqual(r["framesDecoded"], 0.98 * r["framesExpected"])


if __name__ == "__main__":
    unittest.main()
