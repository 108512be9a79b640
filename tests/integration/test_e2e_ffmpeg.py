"""End to end with real clients nobody here wrote: ffmpeg encodes a live test
stream into the served directory as HLS (MPEG-TS and fMP4) and DASH while
ffmpeg players read it through httpd and the module, and the reports count
them.
"""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

from velloq_httpd import HttpdTestCase, parse_json_report, parse_xml_report

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"

# One-second segments at 25 frames per second: a keyframe starts each one.
ENCODE = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
          "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "300k",
          "-c:a", "aac", "-b:a", "64k", "-ar", "48000"]
ENCODER_SECONDS = 300    # a bound, should the test never stop it
PLAY_SECONDS = 6


def encoder_command(live):
    # temp_file (HLS) and the DASH muxer's own temp names: a segment appears
    # under its name only once it is complete, as a live origin needs.
    return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error",
            "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
            "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(ENCODER_SECONDS),
            "-map", "0:v", "-map", "1:a"] + ENCODE + [
            "-f", "hls", "-hls_time", "1", "-hls_list_size", "5",
            "-hls_flags", "delete_segments+temp_file",
            "-hls_segment_filename", os.path.join(live, "stream-%05d.ts"),
            os.path.join(live, "stream.m3u8"),
            # fMP4 HLS: an initialisation segment (init.mp4, a type the
            # installed velloq.conf lists as a segment) and fMP4 segments.
            "-map", "0:v", "-map", "1:a"] + ENCODE + [
            "-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_segment_type", "fmp4",
            "-hls_fmp4_init_filename", "fmp4-init.mp4",
            "-hls_flags", "delete_segments+temp_file",
            "-hls_segment_filename", os.path.join(live, "fmp4-%05d.m4s"),
            os.path.join(live, "fmp4.m3u8"),
            "-map", "0:v", "-map", "1:a"] + ENCODE + [
            "-f", "dash", "-seg_duration", "1", "-window_size", "5", "-extra_window_size", "5",
            "-remove_at_exit", "1", "-use_template", "1", "-use_timeline", "1",
            "-adaptation_sets", "id=0,streams=v id=1,streams=a",
            "-init_seg_name", "init-$RepresentationID$.m4s",
            "-media_seg_name", "chunk-$RepresentationID$-$Number%05d$.m4s",
            os.path.join(live, "stream.mpd")]


def agent_hash(agent):
    """The listener identity's user-agent part as the reports print it."""
    total = sum(b - 256 if b >= 128 else b for b in agent.encode())
    return "%x" % (total & 0xffffffff)


def stop_process(proc, log):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)     # ffmpeg ends its outputs cleanly
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)
    log.close()


def next_hls_segment(playlist):
    """The segment after the last one the playlist lists, by its numbering."""
    last = [line for line in playlist.splitlines() if line and not line.startswith("#")][-1]
    m = re.fullmatch(r"(.*?)(\d+)(\.ts)", last)
    return "%s%0*d%s" % (m.group(1), len(m.group(2)), int(m.group(2)) + 1, m.group(3))


def next_dash_segment(manifest):
    """The video segment after the last one in the manifest's timeline."""
    ns = {"d": "urn:mpeg:dash:schema:mpd:2011"}
    root = ElementTree.fromstring(manifest)
    rep = root.find(".//d:AdaptationSet[@contentType='video']/d:Representation", ns)
    template = rep.find("d:SegmentTemplate", ns)
    count = sum(1 + int(s.get("r", "0")) for s in template.findall("d:SegmentTimeline/d:S", ns))
    number = int(template.get("startNumber", "1")) + count
    name = template.get("media").replace("$RepresentationID$", rep.get("id"))
    return re.sub(r"\$Number%0(\d+)d\$", lambda m: "%0*d" % (int(m.group(1)), number), name)


class LiveStreamTest(HttpdTestCase):

    @classmethod
    def setUpClass(cls):
        cls.h = cls.class_httpd(
            directives="velloqEnabled On\nvelloqDebug 1\nvelloqTtl 120",
            extra="Include %s/packaging/velloq.conf\n"
                  "LogFormat \"%%{User-Agent}i|%%>s|%%U\" agents\n"
                  "CustomLog logs/agents.log agents\n" % REPO)
        live = cls.h.live
        # The module cuts the file type at the first dot of the whole path.
        assert "." not in live, live
        cls.encoder_log = open(os.path.join(cls.h.root, "logs", "encoder.log"), "wb")
        cls.encoder = subprocess.Popen(
            encoder_command(live), stdin=subprocess.DEVNULL, stdout=cls.encoder_log,
            stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=lambda: os.umask(0o022))
        cls.addClassCleanup(stop_process, cls.encoder, cls.encoder_log)
        deadline = time.time() + 60
        while not all(os.path.exists(os.path.join(live, n)) for n in ("stream.m3u8", "fmp4.m3u8", "stream.mpd")):
            if cls.encoder.poll() is not None or time.time() > deadline:
                raise RuntimeError("the encoder wrote no playlists:\n" + cls.encoder_output())
            time.sleep(0.1)

    @classmethod
    def encoder_output(cls):
        with open(os.path.join(cls.h.root, "logs", "encoder.log"), "rb") as f:
            return f.read().decode("latin-1")

    def setUp(self):
        super().setUp()
        self.assertIsNone(self.encoder.poll(), "the encoder stopped:\n" + self.encoder_output())

    # -- helpers --------------------------------------------------------------

    def play(self, playlist, agent):
        """ffmpeg as a player: reads PLAY_SECONDS of the stream at its own pace."""
        return subprocess.Popen(
            [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
             "-user_agent", agent, "-i", self.h.url("/" + playlist),
             "-t", str(PLAY_SECONDS), "-f", "null", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)

    def finish_player(self, player):
        """(exit status, error output) of a player; one that overruns is killed."""
        try:
            _, err = player.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            player.kill()
            _, err = player.communicate()
            err = b"player killed after 120 s\n" + err
        return player.returncode, err.decode("latin-1")

    def json_report(self):
        r = self.h.get("/live.json")
        self.assertEqual(r.status, 200)
        return parse_json_report(r.body)

    def listener_connections(self):
        r = self.h.get("/live.stats")
        self.assertEqual(r.status, 200)
        return parse_xml_report(r.body)["listener_connections"]

    def live_listener(self, agent):
        """The agent's slot in the json report while it is live, else None."""
        ip = "127.0.0.1:" + agent_hash(agent)
        for slot in self.json_report()["addresses"]:
            if slot["ip"] == ip and slot["state"] == 1:
                return slot
        return None

    def agent_requests(self, agent):
        """(status, path) of every request the agent made, from httpd's log."""
        path = os.path.join(self.h.root, "logs", "agents.log")
        with open(path, encoding="latin-1") as f:
            rows = [line.rstrip("\n").split("|") for line in f]
        return [(int(status), url) for ua, status, url in rows if ua == agent]

    def wait_until(self, condition, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.2)
        self.fail("timed out waiting for " + what)

    # -- tests ----------------------------------------------------------------

    def test_players_read_the_stream_and_are_counted(self):
        # (label, playlist, segment suffix, agent, files the player must get)
        cases = [("HLS", "stream.m3u8", ".ts", "velloq-e2e hls player", ()),
                 ("fMP4 HLS", "fmp4.m3u8", ".m4s", "velloq-e2e fmp4 player", ("/fmp4-init.mp4",)),
                 ("DASH", "stream.mpd", ".m4s", "velloq-e2e dash player", ())]
        for label, playlist, segment, agent, needed in cases:
            with self.subTest(label):
                before = self.listener_connections()
                player = self.play(playlist, agent)
                try:
                    slot = self.wait_until(lambda: self.live_listener(agent), 60,
                                           "%s player in the json report" % label)
                    during = self.listener_connections()
                finally:
                    rc, err = self.finish_player(player)
                self.assertEqual((rc, err), (0, ""), "%s player failed" % label)
                after = self.listener_connections()

                requests = self.agent_requests(agent)
                served = [url for status, url in requests if status in (200, 206)]
                self.assertTrue(any(url == "/" + playlist for url in served), requests)
                self.assertGreaterEqual(len([u for u in served if u.endswith(segment)]), 2, requests)
                for url in needed:
                    self.assertIn(url, served, requests)
                # Every request of the player that found its file registers it.
                self.assertGreater(during, before)
                self.assertGreater(after, during)
                self.assertGreaterEqual(after - before, len(served))
                final = self.live_listener(agent)
                self.assertIsNotNone(final)
                self.assertGreaterEqual(final["hits"], len(served))
                self.assertGreaterEqual(final["hits"], slot["hits"])

    def test_fmp4_initialisation_segment_is_served_whole_and_counted(self):
        # The player above cannot play without it; here its bytes are compared.
        path = os.path.join(self.h.live, "fmp4-init.mp4")
        with open(path, "rb") as f:
            on_disk = f.read()
        agent = "velloq-e2e init reader"
        before = self.listener_connections()
        r = self.h.get("/fmp4-init.mp4", headers={"User-Agent": agent})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "video/mp4")
        self.assertEqual(r.body, on_disk)
        self.assertEqual(on_disk[4:8], b"ftyp")
        self.assertGreater(self.listener_connections(), before)
        self.assertIsNotNone(self.live_listener(agent))

    def test_player_with_another_agent_is_a_second_listener(self):
        agents = ["velloq-e2e first", "velloq-e2e second player"]
        self.assertNotEqual(agent_hash(agents[0]), agent_hash(agents[1]))
        players = [self.play("stream.m3u8", agent) for agent in agents]
        try:
            def both_live():
                live = {s["ip"] for s in self.json_report()["addresses"] if s["state"] == 1}
                return all("127.0.0.1:" + agent_hash(a) in live for a in agents)
            self.wait_until(both_live, 60, "both players in the json report")
            report = self.json_report()
        finally:
            results = [self.finish_player(p) for p in players]
        self.assertEqual(results, [(0, "")] * len(players))
        self.assertGreaterEqual(report["velloq"]["source"]["listeners"], 2)
        ips = [s["ip"] for s in report["addresses"]]
        for agent in agents:
            self.assertEqual(ips.count("127.0.0.1:" + agent_hash(agent)), 1, ips)

    def test_next_segment_is_held_until_written_then_sent_whole(self):
        cases = [("HLS", "stream.m3u8", next_hls_segment),
                 ("DASH", "stream.mpd", next_dash_segment)]
        for label, playlist, next_segment in cases:
            with self.subTest(label):
                self.assertTrue(self.held_segment(playlist, next_segment), "%s: the request for "
                                "the next segment was never held" % label)

    def held_segment(self, playlist, next_segment):
        """Asks for the segment after the newest one listed, just after the
        playlist changed, so the encoder is a segment's length away from it.
        True once such a request was held and then sent whole; an attempt in
        which the encoder won the race is repeated."""
        previous = self.h.get("/" + playlist).body
        for _ in range(5):
            def changed():
                r = self.h.get("/" + playlist)
                return r.body if r.status == 200 and r.body != previous else None
            previous = self.wait_until(changed, 30, "the encoder to update " + playlist)
            name = next_segment(previous.decode())
            path = os.path.join(self.h.live, name)
            if os.path.exists(path):
                continue
            mark = self.h.log_mark()
            r = self.h.get("/" + name, timeout=90)
            self.assertEqual(r.status, 200, name)
            with open(path, "rb") as f:
                on_disk = f.read()
            if r.header("Transfer-Encoding") is None:
                # Written between the look on disk and the module's first check.
                self.assertEqual(r.body, on_disk)
                continue
            self.assertEqual(r.header("Transfer-Encoding"), "chunked")
            self.assertIn("segment final wait over must send  " + path, self.h.traces_since(mark))
            self.assertGreater(len(on_disk), 1000)
            self.assertEqual(r.body, on_disk)
            return True
        return False


if __name__ == "__main__":
    unittest.main()
