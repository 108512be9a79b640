"""The low-latency packager's output, checked by means of its own: the
playlist's grammar and the rules a low-latency playlist must keep, the parts'
durations and keyframes as ffprobe reads them, parts that add up byte for byte
to their segment, and a well-formed LL-DASH manifest whose template names
files that exist. Each way of writing (parts and segments in place or
renamed) runs once over the same recorded encoder output; one paced run
watches the files while they are written."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGER = os.path.join(HERE, "ll_packager.py")
FFPROBE = shutil.which("ffprobe")
MPD_NS = {"d": "urn:mpeg:dash:schema:mpd:2011"}
SERVED_NAME = re.compile(r"^[A-Za-z0-9]+\.(m4s|m3u8|mpd)$")
ATTRIBUTE = re.compile(r'([A-Z0-9-]+)=("[^"\r\n]*"|[^",\s]+)(?:,|$)')


def attributes(text):
    """An attribute list as RFC 8216 writes it; raises on anything else."""
    out = {}
    pos = 0
    while pos < len(text):
        match = ATTRIBUTE.match(text, pos)
        if not match:
            raise AssertionError("bad attribute list at %r" % text[pos:])
        name, value = match.groups()
        if name in out:
            raise AssertionError("attribute %s twice in %r" % (name, text))
        out[name] = value[1:-1] if value.startswith('"') else value
        pos = match.end()
    return out


def parse_playlist(text):
    """The media playlist as a dict of its header tags, its segments (with
    their parts, date and duration) and its preload hints; raises on a line
    that is neither a known tag, a comment-free URI nor empty."""
    lines = text.split("\n")
    assert lines[0] == "#EXTM3U", lines[0]
    assert text.endswith("\n"), "playlist without its last newline"
    header = {}
    segments = []
    hints = []
    current = {"parts": [], "date": None}
    for line in lines[1:]:
        if not line:
            continue
        if not line.startswith("#"):
            assert "duration" in current, "URI %r without EXTINF" % line
            current["uri"] = line
            segments.append(current)
            current = {"parts": [], "date": None}
            continue
        tag, _, value = line.partition(":")
        if tag in ("#EXT-X-VERSION", "#EXT-X-TARGETDURATION", "#EXT-X-MEDIA-SEQUENCE"):
            assert re.fullmatch(r"\d+", value), line
            header[tag] = int(value)
        elif tag in ("#EXT-X-SERVER-CONTROL", "#EXT-X-PART-INF", "#EXT-X-MAP"):
            header[tag] = attributes(value)
        elif tag == "#EXT-X-PROGRAM-DATE-TIME":
            current["date"] = datetime.datetime.strptime(value, "%Y-%m-%dT%H:%M:%S.%fZ")
        elif tag == "#EXT-X-PART":
            current["parts"].append(attributes(value))
        elif tag == "#EXTINF":
            assert re.fullmatch(r"\d+(\.\d+)?,", value), line
            current["duration"] = float(value[:-1])
        elif tag == "#EXT-X-PRELOAD-HINT":
            hints.append(attributes(value))
        elif tag == "#EXT-X-ENDLIST":
            header[tag] = True
        else:
            raise AssertionError("unexpected line %r" % line)
    return header, segments, current, hints


def read(*path):
    with open(os.path.join(*path), "rb") as f:
        return f.read()


def first_video_is_key(init, part):
    """Whether ffprobe reads the first video packet of init+part as a keyframe."""
    result = subprocess.run(
        [FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
         "-of", "csv=p=0", "-"], input=init + part, capture_output=True, check=True)
    return result.stdout.split(b"\n")[0].startswith(b"K")


def video_frames(data):
    result = subprocess.run(
        [FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", "-"], input=data, capture_output=True, check=True)
    assert not result.stderr, result.stderr
    return int(result.stdout.strip())


def record(path, seconds):
    """The encoder's output the packager reads, recorded unpaced."""
    command = subprocess.run([sys.executable, PACKAGER, "--out", os.path.dirname(path), "--fast",
                              "--seconds", str(seconds), "--ffmpeg-command"],
                             capture_output=True, text=True, check=True).stdout.split()
    with open(path, "wb") as f:
        subprocess.run(command, stdout=f, check=True)


def pack(out, *args, source=None):
    command = [sys.executable, PACKAGER, "--out", out] + list(args)
    if source is not None:
        command += ["--input", source]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


@unittest.skipUnless(FFPROBE and shutil.which("ffmpeg"), "needs ffmpeg and ffprobe")
class PackagedOutput(unittest.TestCase):
    SECONDS = 15

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ll-packager-")
        cls.recording = os.path.join(cls.root, "encoder.mp4")
        record(cls.recording, cls.SECONDS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def check_directory(self, out, part_target=0.5, segment_duration=2.0, window=6, chunked=True):
        names = sorted(os.listdir(out))
        for name in names:
            self.assertRegex(name, SERVED_NAME, "a served name with one dot and a served type")
        with open(os.path.join(out, "llmedia.m3u8")) as f:
            header, segments, growing, hints = parse_playlist(f.read())
        init = read(out, header["#EXT-X-MAP"]["URI"])

        self.assertGreaterEqual(header["#EXT-X-VERSION"], 6)
        control = header["#EXT-X-SERVER-CONTROL"]
        self.assertEqual(control["CAN-BLOCK-RELOAD"], "YES")
        target = float(header["#EXT-X-PART-INF"]["PART-TARGET"])
        self.assertAlmostEqual(target, part_target)
        self.assertGreaterEqual(float(control["PART-HOLD-BACK"]), 2 * target)
        self.assertEqual(len(segments), window)
        # The recording has ended: the last segment is closed as it was and
        # nothing more is hinted.
        self.assertTrue(header.get("#EXT-X-ENDLIST"))
        self.assertEqual(hints, [])
        self.assertEqual(growing["parts"], [])

        msn = header["#EXT-X-MEDIA-SEQUENCE"]
        previous_end = None
        with_parts = 0
        ends = []
        for number, segment in enumerate(segments, msn):
            with self.subTest(segment=number):
                self.assertEqual(segment["uri"], "ll%05d.m4s" % number)
                self.assertLessEqual(int(segment["duration"] + 0.5), header["#EXT-X-TARGETDURATION"])
                if number < msn + len(segments) - 1:
                    self.assertAlmostEqual(segment["duration"], segment_duration, delta=0.001)
                self.assertIsNotNone(segment["date"])
                if previous_end is not None:
                    gap = (segment["date"] - previous_end).total_seconds()
                    self.assertAlmostEqual(gap, 0, delta=0.002, msg="dates follow the durations")
                previous_end = segment["date"] + datetime.timedelta(seconds=segment["duration"])
                data = read(out, segment["uri"])
                self.assertEqual(video_frames(init + data), int(round(30 * segment["duration"])))
                ends.append((segment["date"] - segments[0]["date"]).total_seconds() + segment["duration"])
                if not segment["parts"]:
                    continue
                with_parts += 1
                joined = b""
                for index, part in enumerate(segment["parts"]):
                    self.assertEqual(part["URI"], "ll%05dp%d.m4s" % (number, index))
                    duration = float(part["DURATION"])
                    self.assertLessEqual(duration, target)
                    if index < len(segment["parts"]) - 1:
                        self.assertGreaterEqual(duration, 0.85 * target)
                    body = read(out, part["URI"])
                    self.assertEqual(part.get("INDEPENDENT") == "YES", first_video_is_key(init, body),
                                     part["URI"])
                    joined += body
                self.assertAlmostEqual(sum(float(p["DURATION"]) for p in segment["parts"]),
                                       segment["duration"], delta=0.001)
                self.assertEqual(joined, data, "the parts add up to their segment byte for byte")
        # Parts stay listed for the last three target durations, not longer.
        target_duration = header["#EXT-X-TARGETDURATION"]
        self.assertEqual(with_parts, len([e for e in ends if ends[-1] - e < 3 * target_duration]))
        self.assertGreaterEqual(with_parts, 3)
        self.check_mpd(out, init, msn, len(segments), part_target, segment_duration, chunked)
        # The manifest's clock and the playlist's dates name the same
        # moment for the same segment number.
        root = ElementTree.parse(os.path.join(out, "ll.mpd")).getroot()
        ast = datetime.datetime.strptime(root.get("availabilityStartTime"), "%Y-%m-%dT%H:%M:%S.%fZ")
        period = float(re.fullmatch(r"PT([0-9.]+)S", root.find("d:Period", MPD_NS).get("start")).group(1))
        first = int(root.find("d:Period/d:AdaptationSet/d:SegmentTemplate", MPD_NS).get("startNumber"))
        for number, segment in enumerate(segments, msn):
            offset = (segment["date"] - ast).total_seconds()
            self.assertAlmostEqual(offset, period + (number - first) * segment_duration, delta=0.002)

    def check_mpd(self, out, init, msn, count, part_target, segment_duration, chunked=True):
        root = ElementTree.parse(os.path.join(out, "ll.mpd")).getroot()
        self.assertEqual(root.tag, "{%s}MPD" % MPD_NS["d"])
        self.assertEqual(root.get("type"), "dynamic")
        datetime.datetime.strptime(root.get("availabilityStartTime"), "%Y-%m-%dT%H:%M:%S.%fZ")
        self.assertIsNotNone(root.find("d:UTCTiming", MPD_NS))
        template = root.find("d:Period/d:AdaptationSet/d:SegmentTemplate", MPD_NS)
        timescale = int(template.get("timescale"))
        self.assertEqual(int(template.get("duration")), int(segment_duration * timescale))
        if chunked:
            self.assertAlmostEqual(float(template.get("availabilityTimeOffset")), segment_duration - part_target)
            self.assertEqual(template.get("availabilityTimeComplete"), "false")
        else:
            self.assertIsNone(template.get("availabilityTimeOffset"))
        self.assertEqual(read(out, template.get("initialization")), init)
        media = template.get("media")
        for number in range(msn, msn + count):
            name = re.sub(r"\$Number%05d\$", "%05d" % number, media)
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        representation = root.find("d:Period/d:AdaptationSet/d:Representation", MPD_NS)
        self.assertRegex(representation.get("codecs"), r"^avc1\.[0-9a-f]{6},mp4a\.40\.2$")

    def test_modes(self):
        """Every way of writing gives the same valid stream."""
        for parts in ("inplace", "rename"):
            for segments in ("inplace", "rename"):
                with self.subTest(parts=parts, segments=segments):
                    out = os.path.join(self.root, "%s-%s" % (parts, segments))
                    result = pack(out, "--parts", parts, "--segments", segments, source=self.recording)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.check_directory(out, chunked=segments == "inplace")
                    self.assertFalse([n for n in os.listdir(out) if n.endswith(".tmp")])

    def test_other_timing(self):
        """A second's segments of quarter-second parts, from an encoder set to match."""
        out = os.path.join(self.root, "quarter")
        recording = os.path.join(self.root, "quarter.mp4")
        command = subprocess.run([sys.executable, PACKAGER, "--out", out, "--fast", "--seconds", "10",
                                  "--part-target", "0.25", "--segment-duration", "1", "--ffmpeg-command"],
                                 capture_output=True, text=True, check=True).stdout.split()
        with open(recording, "wb") as f:
            subprocess.run(command, stdout=f, check=True)
        result = pack(out, "--part-target", "0.25", "--segment-duration", "1", "--window", "5",
                      source=recording)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "llmedia.m3u8")) as f:
            header, segments, _, _ = parse_playlist(f.read())
        self.assertEqual(header["#EXT-X-TARGETDURATION"], 1)
        self.assertEqual(len(segments), 5)
        self.assertTrue(all(len(s["parts"]) == 4 for s in segments[-3:]))

    def test_broken_input(self):
        """A stream cut inside a box, and one whose fragments come before
        any moov, end the run with an error that says so."""
        data = read(self.recording)
        moof = data.index(b"moof") - 4
        cases = [
            ("cut", data[:moof + 1000], "ended inside a box"),
            ("no moov", data[moof:], "moof before moov"),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                path = os.path.join(self.root, label.replace(" ", "") + ".mp4")
                with open(path, "wb") as f:
                    f.write(body)
                result = pack(os.path.join(self.root, label.replace(" ", "")), source=path)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


@unittest.skipUnless(FFPROBE and shutil.which("ffmpeg"), "needs ffmpeg and ffprobe")
class LiveWriting(unittest.TestCase):
    """A paced run watched as it is written: the playlist is always whole and
    hints the next part; a hinted part exists ahead of its data when parts are
    written in place and appears only whole when they are renamed; an
    in-place segment grows part by part."""

    def watch(self, mode, seconds=7):
        out = tempfile.mkdtemp(prefix="ll-live-")
        self.addCleanup(shutil.rmtree, out, True)
        proc = subprocess.Popen([sys.executable, PACKAGER, "--out", out, "--seconds", str(seconds),
                                 "--parts", mode], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = {"playlists": 0, "hint_present": 0, "hint_absent": 0, "growing_segment": 0,
                "sizes": {}}
        playlist = os.path.join(out, "llmedia.m3u8")
        try:
            while proc.poll() is None:
                try:
                    with open(playlist) as f:
                        text = f.read()
                except FileNotFoundError:
                    time.sleep(0.01)
                    continue
                header, segments, growing, hints = parse_playlist(text)
                seen["playlists"] += 1
                if header.get("#EXT-X-ENDLIST"):
                    break
                msn = header["#EXT-X-MEDIA-SEQUENCE"]
                self.assertEqual([h["TYPE"] for h in hints], ["PART"])
                self.assertEqual(hints[0]["URI"], "ll%05dp%d.m4s" % (msn + len(segments), len(growing["parts"])))
                hint = os.path.join(out, hints[0]["URI"])
                try:
                    size = os.path.getsize(hint)
                    seen["hint_present"] += 1
                    seen["sizes"].setdefault(hints[0]["URI"], set()).add(size)
                except FileNotFoundError:
                    seen["hint_absent"] += 1
                if growing["parts"]:
                    uri = "ll%05d.m4s" % (int(growing["parts"][0]["URI"][2:7]))
                    total = sum(os.path.getsize(os.path.join(out, p["URI"])) for p in growing["parts"])
                    if os.path.exists(os.path.join(out, uri)) and os.path.getsize(os.path.join(out, uri)) >= total:
                        seen["growing_segment"] += 1
                time.sleep(0.02)
        finally:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, proc.stderr.read())
        proc.stderr.close()
        # A hinted file seen before it was whole: a size it had short of the
        # one it ended with.
        seen["short"] = [name for name, sizes in seen["sizes"].items()
                         if os.path.exists(os.path.join(out, name)) and
                         min(sizes) < os.path.getsize(os.path.join(out, name))]
        return seen

    def test_in_place_and_renamed(self):
        results = {}

        def run(mode):
            try:
                results[mode] = self.watch(mode)
            except BaseException as error:  # the assertion goes to the test's thread
                results[mode] = error

        threads = [threading.Thread(target=run, args=(m,)) for m in ("inplace", "rename")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        for result in results.values():
            if isinstance(result, BaseException):
                raise result
        in_place, renamed = results["inplace"], results["rename"]
        for seen in (in_place, renamed):
            self.assertGreater(seen["playlists"], 50)
            self.assertGreater(seen["growing_segment"], 10)
        self.assertEqual(in_place["hint_absent"], 0, "an in-place part exists once it is hinted")
        self.assertGreater(len(in_place["short"]), 5, "hinted in-place parts are seen before they are whole")
        self.assertEqual(renamed["short"], [], "a renamed part appears whole")
        self.assertGreater(renamed["hint_absent"], 20)


if __name__ == "__main__":
    unittest.main()
