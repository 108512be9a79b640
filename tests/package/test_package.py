"""The Debian package: scripts/deb.sh builds libapache2-mod-velloq with
dpkg-buildpackage; its files, control fields and maintainer scripts are the
ones Debian's httpd modules have, lintian finds nothing to object to, and,
where this machine lets the test install packages, apt installs it, the
maintainer script enables it, the system's own configuration serves a live
directory through it on a test port, an upgrade keeps an edited velloq.conf,
and a purge leaves nothing of it.

Installing touches the machine's /etc/apache2, /usr/lib/apache2/modules and
dpkg's database, which are shared with everything else on it. So that part
runs only when nothing of velloq is there before (no package, no make
install), when the system's httpd is not running (the maintainer scripts
would restart it), and under a machine-wide lock; it never binds the
system's ports, and it purges what it installed even when it fails. A run
killed halfway leaves a marker, and the next run purges what that one left.
"""

import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

from velloq_httpd import free_port, parse_json_report, raw_request  # noqa: E402

PACKAGE = "libapache2-mod-velloq"
MODULE_DIR = "/usr/lib/apache2/modules"
CONFDIR = "/etc/apache2"
STATEDIR = "/var/lib/apache2"
SHIPPED = {
    MODULE_DIR + "/mod_velloq.so",
    CONFDIR + "/mods-available/velloq.load",
    CONFDIR + "/mods-available/velloq.conf",
    "/usr/share/doc/%s/copyright" % PACKAGE,
    "/usr/share/doc/%s/changelog.gz" % PACKAGE,
    "/usr/lib/sysctl.d/30-%s.conf" % PACKAGE,
    "/usr/bin/velloq-token",
    "/usr/share/man/man1/velloq-token.1.gz",
}
PROGRAMS = {"/usr/bin/velloq-token"}
# The inotify limit the package's sysctl file and maintainer script set.
INOTIFY_INSTANCES = 1024
INOTIFY_LIMIT = "/proc/sys/fs/inotify/max_user_instances"
CONFFILES = [CONFDIR + "/mods-available/velloq.conf", CONFDIR + "/mods-available/velloq.load"]
LOCK_PATH = "/run/lock/velloq-package-test.lock"
# Written while the package installed by this test is on the machine.
MARKER = "/run/lock/velloq-package-test.installed"
POLICY = "/usr/sbin/policy-rc.d"

APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
# Waits for dpkg's lock instead of failing while another apt runs.
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def run(cmd, timeout=300, check=True, **kwargs):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                       **kwargs)
    out = p.stdout.decode("utf-8", "replace")
    if check and p.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s" % (" ".join(cmd), p.returncode, out))
    return p.returncode, out


def package_status():
    rc, out = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return out.strip() if rc == 0 else ""


def source_version():
    with open(os.path.join(REPO, "src", "mod_velloq.cpp")) as f:
        m = re.search(r'"([0-9][^"]*)",\s*// version', f.read())
    assert m, "no version string in src/mod_velloq.cpp"
    return m.group(1)


def snapshot(*roots):
    """Every path under the roots, with a symlink's target or a file's hash:
    what a purge must give back exactly."""
    seen = {}
    for root in roots:
        for d, dirs, files in os.walk(root):
            for name in dirs + files:
                p = os.path.join(d, name)
                if os.path.islink(p):
                    seen[p] = "-> " + os.readlink(p)
                elif os.path.isdir(p):
                    seen[p] = "dir"
                else:
                    with open(p, "rb") as f:
                        seen[p] = hashlib.sha256(f.read()).hexdigest()
    return seen


def system_httpd_running():
    for pidfile in ("/run/apache2/apache2.pid", "/var/run/apache2/apache2.pid"):
        try:
            with open(pidfile) as f:
                pid = int(f.read().split()[0])
            if os.readlink("/proc/%d/exe" % pid).startswith("/usr/sbin/apache2"):
                return True
        except (OSError, ValueError, IndexError):
            pass
    return False


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velloq-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        rc, out = run(["bash", os.path.join(REPO, "scripts", "deb.sh"), os.path.join(cls.tmp, "deb")],
                      timeout=900, check=False)
        if rc != 0:
            raise AssertionError("scripts/deb.sh failed:\n" + out)
        cls.deb = out.strip().splitlines()[-1]
        assert os.path.isfile(cls.deb), out
        cls.contents = os.path.join(cls.tmp, "contents")
        run(["dpkg-deb", "-x", cls.deb, cls.contents])
        cls.control = os.path.join(cls.tmp, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control])

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name])[1].strip()

    def control_file(self, name):
        with open(os.path.join(self.control, name)) as f:
            return f.read()

    def test_control_fields(self):
        version = source_version()
        arch = run(["dpkg", "--print-architecture"])[1].strip()
        for name, expected in (("Package", PACKAGE), ("Source", "velloq"), ("Version", version),
                               ("Architecture", arch), ("Section", "httpd")):
            with self.subTest(field=name):
                self.assertEqual(self.field(name), expected)
        self.assertEqual(os.path.basename(self.deb), "%s_%s_%s.deb" % (PACKAGE, version, arch))

        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = [d.split()[0] for d in depends]
        # The httpd ABI the module was built against, as dh_apache2 names it,
        # and the one the httpd of this machine provides.
        api = [n for n in names if n.startswith("apache2-api-")]
        self.assertEqual(len(api), 1, depends)
        provides = run(["dpkg-query", "-W", "-f=${Provides}", "apache2-bin"])[1]
        self.assertIn(api[0], [p.strip().split()[0] for p in provides.split(",") if p.strip()])
        for needed in ("apache2-bin", "libc6", "libstdc++6"):
            self.assertIn(needed, names)
        # Built without the test tree: nothing of GoogleTest, Benchmark, clang.
        self.assertFalse([n for n in names if re.search(r"gtest|benchmark|clang|asan|ubsan", n)],
                         depends)

    def test_file_list(self):
        listing = run(["dpkg-deb", "-c", self.deb])[1].splitlines()
        files = {}
        for line in listing:
            mode, owner = line.split()[:2]
            path = line.split()[-1].lstrip(".")
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        self.assertEqual(set(files), SHIPPED)
        for path, (mode, owner) in files.items():
            with self.subTest(path=path):
                self.assertEqual((mode, owner), ("-rwxr-xr-x" if path in PROGRAMS else "-rw-r--r--", "root/root"))

        with open(os.path.join(self.contents, "etc/apache2/mods-available/velloq.load")) as f:
            lines = [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
        self.assertEqual(lines, ["LoadModule velloq_module %s/mod_velloq.so" % MODULE_DIR])
        with open(os.path.join(self.contents, "etc/apache2/mods-available/velloq.conf"), "rb") as f, \
                open(os.path.join(REPO, "packaging", "velloq.conf"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        # The shipped module exports its module record and nothing of the test tree.
        so = os.path.join(self.contents, MODULE_DIR.lstrip("/"), "mod_velloq.so")
        dynsym = run(["nm", "-D", "--defined-only", so])[1]
        self.assertEqual(re.findall(r"^\S+ [A-TV-Z] (\S+)$", dynsym, re.M), ["velloq_module"])

    def test_conffiles_and_maintainer_scripts(self):
        self.assertEqual(sorted(self.control_file("conffiles").split()), CONFFILES)
        # Enabled on installation and disabled again on purge by Debian's
        # helper, the way every packaged httpd module is.
        for script, action in (("postinst", "enmod"), ("prerm", "dismod"), ("postrm", "dismod")):
            with self.subTest(script=script):
                text = self.control_file(script)
                self.assertIn(". /usr/share/apache2/apache2-maintscript-helper", text)
                self.assertRegex(text, r"for conf in velloq\s*; do\s+apache2_invoke %s \$conf" % action)
        self.assertRegex(self.control_file("postrm"), r'if \[ "\$1" = "purge" \]')
        # Every process of Debian's prefork (150, twice over in a graceful
        # restart) gets an inotify instance: the limit is raised at boot and
        # now, and never lowered.
        with open(os.path.join(self.contents, "usr/lib/sysctl.d/30-%s.conf" % PACKAGE)) as f:
            settings = [l.split("=") for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
        self.assertEqual([(k.strip(), int(v)) for k, v in settings],
                         [("fs.inotify.max_user_instances", INOTIFY_INSTANCES)])
        postinst = self.control_file("postinst")
        self.assertIn('-lt "$wanted"', postinst)
        self.assertIn("wanted=%d" % INOTIFY_INSTANCES, postinst)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_errors_or_warnings(self):
        changes = [f for f in os.listdir(os.path.dirname(self.deb)) if f.endswith(".changes")]
        self.assertEqual(len(changes), 1, changes)
        rc, out = run(["lintian", "--fail-on", "error,warning", os.path.join(os.path.dirname(self.deb),
                                                                          changes[0])],
                      timeout=600, check=False)
        tags = [l for l in out.splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual(tags, [], out)
        self.assertEqual(rc, 0, out)

    # -- installed on this machine ------------------------------------------------

    def install_refusal(self):
        """Why this machine is not one to install the package on, or None."""
        if os.geteuid() != 0:
            return "not root"
        for tool in ("apt-get", "dpkg", "a2query", "apache2ctl"):
            if not shutil.which(tool):
                return "%s is not installed" % tool
        if system_httpd_running():
            return "the system's httpd is running; installing the package would restart it"
        with open(INOTIFY_LIMIT) as f:
            if int(f.read()) < INOTIFY_INSTANCES:
                return "installing the package would raise this machine's fs.inotify.max_user_instances"
        if package_status() and not os.path.exists(MARKER):
            return "%s is installed on this machine already" % PACKAGE
        if not package_status():
            for path in SHIPPED:
                if path.startswith((MODULE_DIR, CONFDIR)) and os.path.exists(path):
                    return "%s exists (a make install?); the package would replace it" % path
        return None

    def take_machine_lock(self):
        fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        deadline = time.time() + 900
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES) or time.time() > deadline:
                    raise
                time.sleep(1)
        self.addCleanup(fcntl.flock, fd, fcntl.LOCK_UN)

    def purge(self):
        run(APT + ["purge", PACKAGE], env=APT_ENV, timeout=900)

    def without_service_starts(self):
        """A policy-rc.d that refuses every start, as setup.sh uses, unless
        the machine has one of its own."""
        if os.path.exists(POLICY):
            return
        with open(POLICY, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(POLICY, 0o755)
        self.addCleanup(os.unlink, POLICY)

    def test_install_enable_serve_purge(self):
        refusal = self.install_refusal()
        if refusal:
            self.skipTest("not installing the package: " + refusal)
        self.take_machine_lock()
        self.without_service_starts()
        if package_status() and os.path.exists(MARKER):
            # Left by a run of this test that was killed before its cleanup.
            self.purge()
            os.unlink(MARKER)
        # Checked again under the lock: another run may have gone first.
        refusal = self.install_refusal()
        if refusal:
            self.skipTest("not installing the package: " + refusal)

        before = snapshot(CONFDIR, STATEDIR)
        self.addCleanup(self.cleanup_install)
        with open(MARKER, "w") as f:
            f.write("%s installed by %s\n" % (PACKAGE, __file__))
        deb_dir, deb_name = os.path.split(self.deb)
        run(APT + ["install", "--no-install-recommends", "./" + deb_name], cwd=deb_dir, env=APT_ENV,
            timeout=900)
        self.assertEqual(package_status(), "install ok installed")
        installed = run(["dpkg-query", "-L", PACKAGE])[1].split()

        with self.subTest("enabled by the maintainer script"):
            rc, out = run(["a2query", "-m", "velloq"], check=False)
            self.assertEqual(rc, 0, out)
            self.assertIn("enabled by maintainer script", out)
            for name in ("velloq.load", "velloq.conf"):
                link = os.path.join(CONFDIR, "mods-enabled", name)
                self.assertEqual(os.readlink(link), "../mods-available/" + name)
        with self.subTest("apache2ctl -t"):
            rc, out = run(["apache2ctl", "-t"], check=False)
            self.assertEqual(rc, 0, out)
            self.assertIn("Syntax OK", out)
            rc, out = run(["apache2ctl", "-M"], check=False)
            self.assertEqual(rc, 0, out)
            self.assertRegex(out, r"(?m)^\s*velloq_module \(shared\)$")
        with self.subTest("serves through the system's configuration"):
            self.serve_through_system_config()
        with self.subTest("an upgrade keeps an edited velloq.conf"):
            self.upgrade_keeps_edited_conf()

        self.purge()
        os.unlink(MARKER)
        self.assertEqual(package_status(), "")
        rc, out = run(["a2query", "-m", "velloq"], check=False)
        self.assertNotEqual(rc, 0, out)
        left = [p for p in installed if os.path.isfile(p) or os.path.islink(p)]
        left = [p for p in left if p.startswith((MODULE_DIR, CONFDIR, "/usr/share/doc/" + PACKAGE))]
        self.assertEqual(left, [])
        after = snapshot(CONFDIR, STATEDIR)
        changed = {p: v for p, v in after.items() if before.get(p) != v}
        # a2dismod makes its empty bookkeeping directories on first use; they
        # belong to apache2, not to this package.
        changed = {p: v for p, v in changed.items()
                   if not (v == "dir" and re.fullmatch(STATEDIR + r"/module/(en|dis)abled_by_(admin|maint)", p)
                           and not os.listdir(p))}
        self.assertEqual(changed, {}, "left behind or changed by the package")
        self.assertEqual(sorted(set(before) - set(after)), [], "removed by the package")

    def upgrade_keeps_edited_conf(self):
        # The same package under a higher version: dpkg treats it as an
        # upgrade whose velloq.conf is unchanged, so the edit must survive.
        tree = os.path.join(self.tmp, "upgrade")
        run(["dpkg-deb", "-R", self.deb, tree])
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        version = source_version() + "+upgrade1"
        with open(control, "w") as f:
            f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, text))
        deb = os.path.join(self.tmp, "%s_%s_upgrade.deb" % (PACKAGE, version))
        run(["dpkg-deb", "--root-owner-group", "-b", tree, deb])

        conf = CONFDIR + "/mods-available/velloq.conf"
        with open(conf, "a") as f:
            f.write("# edited by the package test\n")
        with open(conf, "rb") as f:
            edited = f.read()
        run(APT + ["install", "./" + os.path.basename(deb)], cwd=self.tmp, env=APT_ENV, timeout=900)
        self.assertEqual(run(["dpkg-query", "-W", "-f=${Version}", PACKAGE])[1], version)
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), edited)
        self.assertEqual(run(["a2query", "-m", "velloq"], check=False)[0], 0)

    def cleanup_install(self):
        if package_status() and os.path.exists(MARKER):
            self.purge()
        if os.path.exists(MARKER):
            os.unlink(MARKER)

    def serve_through_system_config(self):
        """The system's apache2.conf, with the modules and configuration that
        are enabled in /etc/apache2, but listening on a free loopback port,
        with a test site and its run files in a directory of its own."""
        root = tempfile.mkdtemp(prefix="velloq-pkg-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        confdir = os.path.join(root, "apache2")
        os.makedirs(os.path.join(confdir, "sites-enabled"))
        for name in ("apache2.conf", "magic", "mods-available", "mods-enabled",
                     "conf-available", "conf-enabled"):
            if os.path.exists(os.path.join(CONFDIR, name)):
                os.symlink(os.path.join(CONFDIR, name), os.path.join(confdir, name))
        for d in ("run", "lock", "log"):
            os.makedirs(os.path.join(root, d))
        # The module's file type runs from the first dot of the path: none here.
        live = os.path.join(root, "live")
        self.assertNotIn(".", live)
        os.makedirs(live)
        os.chmod(live, 0o755)
        port = free_port()
        with open(os.path.join(confdir, "envvars"), "w") as f:
            f.write(". %s/envvars\n" % CONFDIR)
            for var, d in (("APACHE_RUN_DIR", "run"), ("APACHE_LOCK_DIR", "lock"),
                           ("APACHE_LOG_DIR", "log")):
                f.write("export %s=%s\n" % (var, os.path.join(root, d)))
            f.write("export APACHE_PID_FILE=%s\n" % os.path.join(root, "run", "apache2.pid"))
        with open(os.path.join(confdir, "ports.conf"), "w") as f:
            f.write("Listen 127.0.0.1:%d\n" % port)
        with open(os.path.join(confdir, "sites-enabled", "velloq-test.conf"), "w") as f:
            f.write("""<VirtualHost 127.0.0.1:{port}>
    ServerName 127.0.0.1
    DocumentRoot {root}
    # The module's traces are notices; the system's LogLevel is warn.
    LogLevel notice
    velloqEnabled On
    velloqDebug 1
    velloqLocation package-test
    <Directory {live}>
        Require all granted
        SetHandler velloq-handler
    </Directory>
</VirtualHost>
""".format(port=port, root=root, live=live))
        with open(os.path.join(live, "stream.m3u8"), "w") as f:
            f.write("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg-00001.ts\n")
        os.chmod(os.path.join(live, "stream.m3u8"), 0o644)

        env = dict(os.environ, APACHE_CONFDIR=confdir)
        rc, out = run(["apache2ctl", "-t"], env=env, check=False)
        self.assertEqual(rc, 0, out)
        console = open(os.path.join(root, "log", "console.log"), "wb")
        self.addCleanup(console.close)
        proc = subprocess.Popen(
            ["bash", "-c", '. "$APACHE_CONFDIR/envvars" && exec /usr/sbin/apache2 -d "$APACHE_CONFDIR" -DFOREGROUND'],
            env=env, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(self.stop_httpd, proc)
        error_log = os.path.join(root, "log", "error.log")
        deadline = time.time() + 30
        while True:
            self.assertIsNone(proc.poll(), "httpd exited; see %s" % root)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                self.assertLess(time.time(), deadline, "httpd does not answer on %d" % port)
                time.sleep(0.1)

        r = raw_request(port, "GET", "/live/stream.m3u8", headers={"User-Agent": "pkg-test"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/vnd.apple.mpegurl")

        # A segment written while its request waits is sent by the module.
        late = {}
        fetch = threading.Thread(target=lambda: late.update(r=raw_request(
            port, "GET", "/live/seg-00001.ts", headers={"User-Agent": "pkg-test"}, timeout=90)))
        fetch.start()
        segment = os.path.join(live, "seg-00001.ts")
        deadline = time.time() + 60
        while "segment wait  " + segment not in self.read(error_log):
            self.assertLess(time.time(), deadline, self.read(error_log))
            time.sleep(0.1)
        with open(segment + ".tmp", "wb") as f:
            f.write(b"\x47" * 188 * 100)
        os.chmod(segment + ".tmp", 0o644)
        os.rename(segment + ".tmp", segment)
        fetch.join(90)
        self.assertEqual(late["r"].status, 200)
        self.assertEqual(late["r"].header("Content-Type"), "video/mp2t")
        self.assertEqual(late["r"].body, b"\x47" * 188 * 100)

        report = parse_json_report(raw_request(port, "GET", "/live/x.json").body)
        self.assertEqual(report["velloq"]["location"], "package-test")
        self.assertEqual(report["velloq"]["source"]["listeners"], 1)

        self.stop_httpd(proc)
        log = self.read(error_log)
        self.assertNotRegex(log, r"Segmentation fault|exit signal|AH00052|\[\w+:(error|crit|alert|emerg)\]")

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    @staticmethod
    def stop_httpd(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        try:
            # httpd leads its own session; nothing of it may outlive the test.
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


if __name__ == "__main__":
    unittest.main()
