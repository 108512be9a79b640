"""Installation the Debian way: make install's script stages the module and
its mods-available files under a DESTDIR, a2enmod enables them, httpd accepts
them, and the media types of velloq.conf reach clients on both delivery paths.
"""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from velloq_httpd import APACHE, MODULE, Httpd, HttpdTestCase

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

DIRECTIVES = [
    "velloqEnabled", "velloqDebug", "velloqProtected", "velloqHlsProtected", "velloqTtl", "velloqMaxWaiters",
    "velloqWatch", "velloqSettle", "velloqSuspend", "velloqSessionLog", "velloqWaitTimeout", "velloqMaxListeners",
    "velloqHost", "velloqEmail", "velloqLocation", "velloqServer", "velloqCookie",
    "velloqSecret", "velloqSegmentTypes", "velloqProtectedTypes", "velloqConnectionAddress",
]

# The type lists velloq.conf sets: the files of a modern live stream.
ACTIVE = {
    "velloqSegmentTypes": "mp4 m4a m4v aac vtt webvtt cmfv cmfa cmft",
    "velloqProtectedTypes": "key",
}

MEDIA_TYPES = {
    "m3u8": "application/vnd.apple.mpegurl",
    "ts": "video/mp2t",
    "mpd": "application/dash+xml",
    "m4s": "video/iso.segment",
    "mp4": "video/mp4",
    "m4a": "audio/mp4",
    "m4v": "video/mp4",
    "aac": "audio/aac",
    "vtt": "text/vtt",
    "webvtt": "text/vtt",
    "cmfv": "video/mp4",
    "cmfa": "audio/mp4",
    "cmft": "application/mp4",
    "key": "application/octet-stream",
}


def apxs(variable):
    return subprocess.run(["apxs", "-q", variable], stdout=subprocess.PIPE, check=True,
                          timeout=60).stdout.decode().strip()


class InstalledHttpd(Httpd):
    """An Httpd that loads the module through the installed, enabled files
    instead of the harness's own LoadModule line."""

    def __init__(self, enabled_dir, **kwargs):
        super().__init__(**kwargs)
        self.enabled_dir = enabled_dir

    def config_text(self):
        own = "LoadModule velloq_module %s" % os.path.abspath(MODULE)
        text = super().config_text()
        assert own in text
        return text.replace(own, "Include %s/velloq.load\nInclude %s/velloq.conf" % (
            self.enabled_dir, self.enabled_dir))


class InstallTest(HttpdTestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velloq-install-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.destdir = os.path.join(cls.tmp, "dest")
        env = dict(os.environ, DESTDIR=cls.destdir,
                   VELLOQ_BUILD_DIR=os.path.join(cls.tmp, "build"))
        run = subprocess.run(["bash", os.path.join(REPO, "scripts", "install.sh")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        cls.install_output = run.stdout.decode("latin-1")
        if run.returncode != 0:
            raise AssertionError("install.sh failed:\n" + cls.install_output)

        cls.moddir = apxs("LIBEXECDIR")
        cls.available = os.path.join(cls.destdir, apxs("SYSCONFDIR").lstrip("/"), "mods-available")

        # A confdir of our own, so that a2enmod runs exactly as on a real
        # system without touching this machine's /etc/apache2. The staged
        # velloq.load names the real module directory; here it must load the
        # staged module.
        cls.confdir = os.path.join(cls.tmp, "apache2")
        available = os.path.join(cls.confdir, "mods-available")
        os.makedirs(available)
        os.makedirs(os.path.join(cls.confdir, "mods-enabled"))
        for name in ("mime.load", "mime.conf"):
            shutil.copy(os.path.join("/etc/apache2/mods-available", name), available)
        shutil.copy(os.path.join(cls.available, "velloq.conf"), available)
        with open(os.path.join(cls.available, "velloq.load")) as f:
            load = f.read()
        with open(os.path.join(available, "velloq.load"), "w") as f:
            f.write(load.replace(cls.moddir + "/", os.path.join(cls.destdir, cls.moddir.lstrip("/")) + "/"))
        cls.a2enmod = subprocess.run(
            ["a2enmod", "velloq"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
            env=dict(os.environ, APACHE_CONFDIR=cls.confdir,
                     APACHE_STATE_DIRECTORY=os.path.join(cls.tmp, "state")))
        cls.enabled = os.path.join(cls.confdir, "mods-enabled")

    def read_installed(self, name):
        with open(os.path.join(self.available, name)) as f:
            return f.read()

    def test_files_are_where_debian_keeps_them(self):
        self.assertIn("staged under %s" % self.destdir, self.install_output)
        module = os.path.join(self.destdir, self.moddir.lstrip("/"), "mod_velloq.so")
        for path in (module, os.path.join(self.available, "velloq.load"),
                     os.path.join(self.available, "velloq.conf")):
            self.assertTrue(os.path.isfile(path), path)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644, path)
        # Nothing but these three files, the token command and its manual page is installed.
        installed = sorted(os.path.relpath(os.path.join(d, f), self.destdir)
                           for d, _, files in os.walk(self.destdir) for f in files)
        self.assertEqual(len(installed), 5, installed)
        command = [p for p in installed if p.endswith("bin/velloq-token")]
        self.assertEqual(len(command), 1, installed)
        self.assertTrue([p for p in installed if p.endswith("share/man/man1/velloq-token.1")], installed)
        command = os.path.join(self.destdir, command[0])
        self.assertEqual(os.stat(command).st_mode & 0o777, 0o755)
        # The installed command mints a token of the module's form.
        key = os.path.join(self.tmp, "token.key")
        with open(key, "w") as f:
            f.write("an-installed-key-0123456789\n")
        out = subprocess.run([command, "--key-file", key, "--prefix", "/live", "--ttl", "60"],
                             stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()
        self.assertRegex(out, r"^harnook=k1\.\d+\.\d+\.L2xpdmU\.\.[A-Za-z0-9_-]{43}\n$")

        # The load file names the module where it lands without DESTDIR.
        lines = [l for l in self.read_installed("velloq.load").splitlines()
                 if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, ["LoadModule velloq_module %s/mod_velloq.so" % self.moddir])

    def test_a2enmod_enables_module_and_its_dependency(self):
        self.assertEqual(self.a2enmod.returncode, 0, self.a2enmod.stdout)
        for name in ("velloq.load", "velloq.conf", "mime.load"):
            link = os.path.join(self.enabled, name)
            self.assertTrue(os.path.islink(link), name)
            self.assertEqual(os.readlink(link), "../mods-available/" + name)

    def test_velloq_conf_documents_every_directive_commented_out(self):
        # Every directive but the type lists is documented with its default,
        # commented out; the type lists alone are active.
        conf = self.read_installed("velloq.conf")
        documented = re.findall(r"^\s*#\s*(velloq\w+)\s+\S+", conf, re.M)
        self.assertEqual(sorted(documented + list(ACTIVE)), sorted(DIRECTIVES))
        active = dict(re.findall(r"(?m)^\s*(velloq\w+)\s+(.*?)\s*$", conf))
        self.assertEqual(active, ACTIVE, "an installed directive other than the type lists is active")
        self.assertRegex(conf, r"(?m)^\s*#\s*SetHandler velloq-handler\s*$")
        for ext, mime in MEDIA_TYPES.items():
            self.assertRegex(conf, r"(?m)^\s*AddType %s \.%s\s*$" % (re.escape(mime), ext))

    def test_apache2_accepts_the_installed_files(self):
        self.assertEqual(self.a2enmod.returncode, 0, self.a2enmod.stdout)
        cases = [("as installed", None), ("every directive uncommented", "uncomment")]
        for label, change in cases:
            with self.subTest(label):
                enabled = self.enabled
                if change:
                    # The documented lines, made active, must be valid too:
                    # names, argument counts, the example <Directory> and
                    # the status <Location>.
                    enabled = os.path.join(self.tmp, "uncommented")
                    os.makedirs(enabled, exist_ok=True)
                    shutil.copy(os.path.join(self.enabled, "velloq.load"), enabled)
                    with open(os.path.join(self.enabled, "velloq.conf")) as f:
                        text = re.sub(r"(?m)^(\s*)#(\s*(velloq\w+|</?Directory|</?Location|Require|SetHandler)\b)",
                                      r"\1\2", f.read())
                    self.assertEqual(len(re.findall(r"(?m)^\s*velloq\w+ ", text)), len(DIRECTIVES))
                    with open(os.path.join(enabled, "velloq.conf"), "w") as f:
                        f.write(text)
                # authz_host, for the example's Require ip, is among the
                # modules Debian enables on installation.
                h = InstalledHttpd(enabled, modules=["authz_host"])
                self.addCleanup(h.cleanup)
                rc, out = h.syntax_check()
                self.assertEqual(rc, 0, out)
                self.assertIn("Syntax OK", out)
                with open(h.conf_path) as f:
                    self.assertIn("Include %s/velloq.load" % enabled, f.read())

    def test_media_types_on_both_delivery_paths(self):
        self.assertEqual(self.a2enmod.returncode, 0, self.a2enmod.stdout)
        # every type waits at once, more than one process lets wait by default
        h = InstalledHttpd(self.enabled, directives="velloqEnabled On\nvelloqDebug 1\nvelloqMaxWaiters off")
        h.start()
        self._servers.append(h)
        self.addCleanup(self._finish, h)

        ready = {ext: ("ready.%s" % ext, b"ready %s\n" % ext.encode()) for ext in MEDIA_TYPES}
        late = {ext: ("late.%s" % ext, b"late %s\n" % ext.encode() * 100) for ext in MEDIA_TYPES}
        for name, data in ready.values():
            h.write(name, data)

        responses = {}

        def fetch(ext):
            responses[ext] = h.get("/" + late[ext][0], timeout=90)

        threads = [threading.Thread(target=fetch, args=(ext,)) for ext in MEDIA_TYPES]
        for t in threads:
            t.start()
        # Each file appears only once its request is seen waiting for it.
        for ext in MEDIA_TYPES:
            name, data = late[ext]
            self.assertTrue(h.wait_for_log("segment wait  " + os.path.join(h.live, name), 60))
            h.write(name, data)
        for t in threads:
            t.join(120)

        for ext, mime in MEDIA_TYPES.items():
            with self.subTest(ext=ext, path="served by httpd"):
                r = h.get("/" + ready[ext][0])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), mime)
                self.assertEqual(r.header("Content-Length"), str(len(ready[ext][1])))
                self.assertIsNone(r.header("Transfer-Encoding"))
                self.assertEqual(r.body, ready[ext][1])
            with self.subTest(ext=ext, path="sent by the module after a wait"):
                r = responses[ext]
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), mime)
                self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                self.assertEqual(r.body, late[ext][1])

        # The defaults that velloq.conf documents are the ones in force.
        documented = dict(re.findall(r"(?m)^\s*#\s*(velloq\w+)\s+(\S+)\s*$",
                                     self.read_installed("velloq.conf")))
        stats = h.get("/any.stats").text()
        for directive, element in (("velloqHost", "host"), ("velloqEmail", "admin"),
                                   ("velloqLocation", "location"), ("velloqServer", "server"),
                                   ("velloqTtl", "ttl")):
            with self.subTest(directive=directive):
                self.assertIn("<%s>%s</%s>" % (element, documented[directive], element), stats)


if __name__ == "__main__":
    unittest.main()
