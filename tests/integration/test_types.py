"""The two type-list directives through a real httpd: listed segment types
are served, waited for and counted like ts; a listed protected type like a
playlist, token check included; httpd refuses a type the module knows already
or one in both lists; without the directives nothing changes."""

import unittest

from velloq_httpd import Background, Httpd, HttpdTestCase

SECRET = "k3y-S3cret"
TOKEN = {"Cookie": "tok=" + SECRET}
PROTECTION = "velloqProtected On\nvelloqCookie tok\nvelloqSecret %s\n" % SECRET

# Written as an administrator might: two occurrences, a leading dot, upper case.
LISTS = ("velloqSegmentTypes mp4 M4A m4v aac\n"
         "velloqSegmentTypes .vtt webvtt cmfv cmfa cmft\n"
         "velloqProtectedTypes KEY\n")

# (file name, file type as the dispatcher cuts it); the upper-case names show
# that the request's letter case is ignored too.
SEGMENT_FILES = [("init.mp4", "mp4"), ("audio-00001.m4a", "m4a"), ("video-00001.M4V", "M4V"),
                 ("audio-00001.aac", "aac"), ("subs-00001.vtt", "vtt"), ("subs-00002.WebVTT", "WebVTT"),
                 ("cmaf-00001.cmfv", "cmfv"), ("cmaf-00001.cmfa", "cmfa"), ("cmaf-00001.cmft", "cmft")]


def address(i):
    return "198.51.100.%d" % (10 + i)


class ListedTypesTest(HttpdTestCase):
    """One server with both lists and protection on for every case here."""

    MPM = "event"

    @classmethod
    def setUpClass(cls):
        files = {name: ("ready %s\n" % name).encode() * 50 for name, _ in SEGMENT_FILES}
        files["stream.key"] = bytes(range(16))
        files["stream.m3u8"] = "#EXTM3U\n"
        files["other.mp3"] = "not listed"
        cls.h = cls.class_httpd(mpm=cls.MPM, files=files,
                                directives="velloqEnabled On\nvelloqDebug 1\n" + PROTECTION + LISTS)

    def test_segment_types_are_served_waited_for_and_counted_without_token(self):
        h = self.h
        late = {name: ("late %s\n" % name).encode() * 300 for name, _ in SEGMENT_FILES}
        waiting = {}
        for i, (name, _) in enumerate(SEGMENT_FILES):
            waiting[name] = Background(h.get, "/late-" + name, headers={"X-Forwarded-For": address(i)},
                                       timeout=90)
        for name, _ in SEGMENT_FILES:
            h.write_after_waits("late-" + name, 1, late[name])
        for i, (name, filetype) in enumerate(SEGMENT_FILES):
            with self.subTest(name):
                self.assertIn("velloq filetype " + filetype, h.traces())
                r = h.get("/" + name, headers={"X-Forwarded-For": address(i)})
                self.assertEqual((r.status, r.body), (200, ("ready %s\n" % name).encode() * 50))
                r = waiting[name].result()
                self.assertEqual((r.status, r.body), (200, late[name]))
                # The ready file and the waited one: two registrations.
                self.assertEqual(h.listener_hits(address(i)), 2)

    def test_key_needs_the_token_as_a_manifest_does(self):
        h = self.h
        who = {"X-Forwarded-For": "203.0.113.77"}
        # The playlist is open (velloqHlsProtected is off); its key is not.
        self.assertEqual(h.get("/stream.m3u8", headers=who).status, 200)
        self.assertEqual(h.get("/stream.key", headers=who).status, 401)
        self.assertEqual(h.get("/STREAM.KEY", headers=who).status, 401)
        self.assertEqual(h.get("/stream.key", headers=dict(who, Cookie="tok=guess")).status, 403)
        r = h.get("/stream.key", headers=dict(who, **TOKEN))
        self.assertEqual((r.status, r.body), (200, bytes(range(16))))
        # Refused requests are not listeners: the playlist and the key served.
        self.assertEqual(h.listener_hits("203.0.113.77"), 2)

    def test_key_is_waited_for_once_the_token_passed(self):
        h = self.h
        who = dict(TOKEN, **{"X-Forwarded-For": "203.0.113.78"})
        refused = h.get("/late.key", headers={"X-Forwarded-For": "203.0.113.78"}, timeout=5)
        self.assertEqual(refused.status, 401)
        waiting = Background(h.get, "/late.key", headers=who, timeout=90)
        h.write_after_waits("late.key", 1, b"K" * 16)
        r = waiting.result()
        self.assertEqual((r.status, r.body), (200, b"K" * 16))
        self.assertEqual(h.listener_hits("203.0.113.78"), 1)

    def test_unlisted_types_still_meet_the_check_and_404(self):
        h = self.h
        self.assertEqual(h.get("/other.mp3").status, 401)
        self.assertEqual(h.get("/other.mp3", headers=TOKEN).status, 404)
        # The type is all after the first dot: "a.b.mp4" is "b.mp4", no segment.
        self.assertEqual(h.get("/a.b.mp4", headers=TOKEN).status, 404)


class ListedTypesPreforkTest(ListedTypesTest):
    MPM = "prefork"


class WithoutTheDirectivesTest(HttpdTestCase):
    """The same files without the lists: every extra type is "any other type"."""

    FILES = {"init.mp4": "fmp4 init", "subs.vtt": "WEBVTT\n", "audio.aac": "aac", "stream.key": "k" * 16}

    def test_other_types_are_refused_as_before(self):
        for label, directives, status in (("unprotected", "", 404), ("protected", PROTECTION, 401)):
            with self.subTest(label):
                h = self.httpd(directives="velloqEnabled On\nvelloqDebug 1\n" + directives,
                               files=self.FILES)
                for name in self.FILES:
                    self.assertEqual(h.get("/" + name, headers={"X-Forwarded-For": "192.0.2.9"}).status,
                                     status, name)
                self.assertEqual(h.listener_hits("192.0.2.9"), 0)
                if status == 404:
                    self.assertIn("incorrect type mp4", h.traces())


class RefusalsTest(unittest.TestCase):
    """What httpd's configuration test says of the lists."""

    def syntax(self, directives):
        h = Httpd(directives=directives)
        try:
            return h.syntax_check()
        finally:
            h.cleanup()

    def test_refused_with_a_message_naming_the_type(self):
        both = 'is already listed by %s; a file type belongs to one list only'
        known = 'is a file type the module already serves by itself (ts m4s m3u8 mpd stats infos probe json)'
        cases = [
            ("segment, then protected", "velloqSegmentTypes mp4 key\nvelloqProtectedTypes key\n",
             'velloqProtectedTypes: "key" ' + both % "velloqSegmentTypes"),
            ("protected, then segment in other case", "velloqProtectedTypes key\nvelloqSegmentTypes vtt KEY\n",
             'velloqSegmentTypes: "KEY" ' + both % "velloqProtectedTypes"),
            ("with a leading dot", "velloqProtectedTypes key\nvelloqSegmentTypes .key\n",
             'velloqSegmentTypes: ".key" ' + both % "velloqProtectedTypes"),
            # httpd itself ends the words at an empty quoted one; a dot alone reaches the module.
            ("a dot alone", "velloqSegmentTypes mp4 .\n", 'velloqSegmentTypes: "." names no file type'),
            ("empty word first", 'velloqSegmentTypes "" mp4\n', "velloqSegmentTypes requires at least one argument"),
            ("a path", "velloqProtectedTypes live/x.key\n",
             'velloqProtectedTypes: "live/x.key" is no file type: it holds a "/", a blank or a control character'),
            ("no word", "velloqSegmentTypes\n",
             "velloqSegmentTypes requires at least one argument, File types served as segments: "
             "waited for, counted, never token-checked"),
            ("per-directory section", "<Location /live>\n    velloqProtectedTypes key\n</Location>\n",
             "velloqProtectedTypes not allowed in <Location> context"),
        ]
        lists = ("velloqSegmentTypes", "velloqProtectedTypes")
        for i, builtin in enumerate(("ts", "M4S", "m3u8", "mpd", "stats", "infos", "probe", "JSON")):
            directive = lists[i % 2]
            cases.append(("known " + builtin, "%s mp4x %s\n" % (directive, builtin),
                          '%s: "%s" %s' % (directive, builtin, known)))
        for label, directives, message in cases:
            with self.subTest(label):
                rc, out = self.syntax(directives)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(message, out)

    def test_accepted(self):
        for label, directives in (
                ("the modern list", "velloqSegmentTypes mp4 m4a m4v aac vtt webvtt cmfv cmfa cmft\n"
                                    "velloqProtectedTypes key\n"),
                ("a type twice in its own list", "velloqSegmentTypes mp4 MP4\nvelloqSegmentTypes .mp4\n")):
            with self.subTest(label):
                rc, out = self.syntax(directives)
                self.assertEqual(rc, 0, out)
                self.assertIn("Syntax OK", out)


if __name__ == "__main__":
    unittest.main()
