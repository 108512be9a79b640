"""A real Apache httpd on loopback with mod_velloq loaded, for the integration tests.

Each Httpd instance gets a server root of its own under a temporary directory,
a free 127.0.0.1 port and a generated configuration. It is started as root with
User/Group www-data, as production runs it, in a session of its own so that
httpd's shutdown signals reach nothing else, and it is stopped and reaped by
stop(). The live directory is served through SetHandler velloq-handler.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

APACHE = os.environ.get("VELLOQ_APACHE", "/usr/sbin/apache2")
MODULES = os.environ.get("VELLOQ_HTTPD_MODULES", "/usr/lib/apache2/modules")
HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.environ.get(
    "VELLOQ_MODULE", os.path.join(HERE, "..", "..", "build", "mod_velloq.so"))
# A module built under ASan and UBSan needs their runtimes loaded before any
# other library of httpd: VELLOQ_PRELOAD names them, as LD_PRELOAD would.
PRELOAD = os.environ.get("VELLOQ_PRELOAD", "")
# Configuration lines added to every server of a run, after its own (so that
# a directive here wins): e.g. "velloqSuspend Off" runs the tests or a
# benchmark with every wait in its thread.
EXTRA = os.environ.get("VELLOQ_HTTPD_EXTRA", "").replace("\\n", "\n")

# Lines that must never appear in an error log of a healthy run.
FATAL_PATTERNS = [
    r"Segmentation fault",
    r"exit signal",
    r"AH00052",            # child pid ... exit signal
    r"AH00051",            # child process still did not exit
    r"\[[a-z_0-9]+:(emerg|alert|crit)\]",
    r"ERROR: AddressSanitizer",
    r"ERROR: LeakSanitizer",
    r"runtime error:",
    r"terminate called",
    r"\[core:error\]",
    r"\[velloq:error\]",
]

MPM_SETTINGS = {
    "event": """
StartServers 2
ServerLimit 4
ThreadsPerChild 16
MaxRequestWorkers 64
MinSpareThreads 16
MaxSpareThreads 64
""",
    "prefork": """
StartServers 4
MinSpareServers 4
MaxSpareServers 8
ServerLimit 16
MaxRequestWorkers 16
""",
}



def started_pool(mpm, workers, factor=None, backlog=None, min_spare_threads=None):
    """MPM settings for a pool of `workers` all started at once and kept:
    under event, processes of 32 threads (AsyncRequestWorkerFactor `factor`
    where given: the room each process has for suspended connections beyond
    its threads); under prefork, a process each. ListenBacklog `backlog`
    where given."""
    if mpm == "event":
        processes = workers // 32
        lines = ["StartServers %d" % processes, "ServerLimit %d" % processes, "ThreadsPerChild 32",
                 "MaxRequestWorkers %d" % workers, "MinSpareThreads %d" % (min_spare_threads or workers),
                 "MaxSpareThreads %d" % workers]
        if factor is not None:
            lines.append("AsyncRequestWorkerFactor %d" % factor)
    else:
        lines = ["%s %d" % (name, workers) for name in
                 ("StartServers", "MinSpareServers", "MaxSpareServers", "ServerLimit", "MaxRequestWorkers")]
    if backlog is not None:
        lines.append("ListenBacklog %d" % backlog)
    return "\n" + "\n".join(lines) + "\n"


def rename_into_place(h, name, data):
    """Writes a file of the live directory as a packager does: a hidden
    temporary file renamed over the name. Returns the monotonic time of the
    rename."""
    tmp = os.path.join(h.live, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, os.path.join(h.live, name))
    return time.monotonic()



# Debian's event MPM file as the package installs it: StartServers 2,
# ThreadsPerChild 25, MaxRequestWorkers 150, AsyncRequestWorkerFactor at its
# default (2).
STOCK_EVENT = "Include /etc/apache2/mods-available/mpm_event.conf"
# What docs/sizing.md gives for 300 waits at once over HTTP/2: one MPM thread
# for each waiting connection, and three quarters of a process's threads
# may wait.
H2_SIZED = """
ServerLimit 3
ThreadLimit 256
ThreadsPerChild 256
StartServers 3
MinSpareThreads 256
MaxSpareThreads 768
MaxRequestWorkers 768
"""

# mod_status on a location of its own, outside the live directory.
EXTENDED_STATUS = """
ExtendedStatus On
<Location /server-status>
    SetHandler server-status
    Require all granted
</Location>
"""


def h2_get_all(port, paths, out_dir, timeout=60):
    """One curl process asks every path over h2c, each on a connection of its
    own (a host name of its own, all resolved to 127.0.0.1), all at once.
    Returns {index: (status, retry_after, body)}."""
    args = ["curl", "-sS", "--http2-prior-knowledge", "--parallel", "--parallel-immediate",
            "--parallel-max", str(max(1, len(paths))), "--max-time", str(timeout),
            "-w", "%{urlnum} %{http_code} [%header{retry-after}]\\n"]
    for i, path in enumerate(paths):
        args += ["--resolve", "c%d:%d:127.0.0.1" % (i, port), "-o", os.path.join(out_dir, str(i)),
                 "http://c%d:%d%s" % (i, port, path)]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 30)
    out = {}
    for line in p.stdout.decode().splitlines():
        m = re.match(r"(\d+) (\d+) \[(.*)\]$", line)
        if not m:
            continue
        i = int(m.group(1))
        try:
            with open(os.path.join(out_dir, str(i)), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            body = b""
        out[i] = (int(m.group(2)), m.group(3), body)
    return out


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, reason, headers, body, raw_body, version):
        self.status = status
        self.reason = reason
        self.headers = headers          # list of (name, value)
        self.body = body                # decoded body (chunks removed)
        self.raw_body = raw_body        # the body bytes exactly as sent
        self.version = version

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def text(self):
        return self.body.decode("latin-1")

    def __repr__(self):
        return "<Response %d %r>" % (self.status, self.headers)


def decode_chunked(data):
    """Returns the payload of a complete chunked body, or raises ValueError."""
    out = b""
    pos = 0
    while True:
        end = data.find(b"\r\n", pos)
        if end < 0:
            raise ValueError("truncated chunk size line")
        size = int(data[pos:end].split(b";")[0], 16)
        pos = end + 2
        if size == 0:
            if data[pos:pos + 2] != b"\r\n":
                raise ValueError("missing end of trailer")
            return out
        out += data[pos:pos + size]
        if len(data) < pos + size + 2 or data[pos + size:pos + size + 2] != b"\r\n":
            raise ValueError("truncated chunk")
        pos += size + 2


def _read_until_close(sock, limit):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            break
        chunks.append(data)
        if limit and sum(map(len, chunks)) > limit:
            break
    return b"".join(chunks)


def raw_request(port, method, path, headers=None, version="HTTP/1.1",
                timeout=60, host="127.0.0.1"):
    """Sends one request on a fresh connection and reads the whole response.

    The response is read until the server closes the connection when it has
    no length; with Content-Length or chunked coding it stops at the end of
    the body, so keep-alive connections are not waited on.
    """
    lines = ["%s %s %s" % (method, path, version)]
    hdrs = [("Host", "127.0.0.1")]
    if headers:
        hdrs += list(headers.items()) if isinstance(headers, dict) else list(headers)
    for name, value in hdrs:
        lines.append("%s: %s" % (name, value))
    if version == "HTTP/1.1" and not any(n.lower() == "connection" for n, _ in hdrs):
        lines.append("Connection: close")
    payload = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if isinstance(path, bytes):
        payload = payload  # pragma: no cover
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(payload)
        return read_response(sock, method)


def request_bytes(method, path, headers=None, version="HTTP/1.1"):
    """The bytes of one request, with a Host header first and no Connection
    header added: the caller chooses how the connection goes on."""
    lines = ["%s %s %s" % (method, path, version), "Host: 127.0.0.1"]
    hdrs = list(headers.items()) if isinstance(headers, dict) else list(headers or ())
    for name, value in hdrs:
        lines.append("%s: %s" % (name, value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def read_response(sock, method="GET"):
    """Reads one response from a connected socket, as raw_request does: up to
    the end of its body when it has a length or chunked coding, else until the
    server closes the connection. The socket stays usable for the next request
    when the body had a length."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise ConnectionError("connection closed before the response header: %r" % data)
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    head_lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"(HTTP/\d\.\d) (\d{3}) ?(.*)", head_lines[0])
    if not m:
        raise ValueError("bad status line %r" % head_lines[0])
    resp_headers = []
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        resp_headers.append((name.strip(), value.strip()))
    status = int(m.group(2))
    r = Response(status, m.group(3), resp_headers, b"", b"", m.group(1))
    te = r.header("Transfer-Encoding")
    cl = r.header("Content-Length")
    if method.upper() == "HEAD" or status in (204, 304):
        return r
    if te and "chunked" in te.lower():
        raw = rest
        while True:
            try:
                r.body = decode_chunked(raw)
                # stop once the complete body (last chunk included) is here
                break
            except (ValueError, IndexError):
                more = sock.recv(65536)
                if not more:
                    r.body = None
                    break
                raw += more
        r.raw_body = raw
    elif cl is not None:
        want = int(cl)
        raw = rest
        while len(raw) < want:
            more = sock.recv(65536)
            if not more:
                break
            raw += more
        r.raw_body = r.body = raw
    else:
        raw = rest + _read_until_close(sock, 0)
        r.raw_body = r.body = raw
    return r


class Httpd:
    """One httpd instance. Use as a context manager or call start()/stop()."""

    def __init__(self, mpm="event", directives="", extra="", modules=(),
                 log_level="notice", files=None, mpm_settings=None, handler=True,
                 wrapper=None, live_directives="", listen6=False, user="www-data"):
        self.mpm = mpm
        # The account the children run as (User and Group).
        self.user = user
        # Also listen on [::1] at the same port, for clients that connect over IPv6.
        self.listen6 = listen6
        # Extra lines inside the <Directory> section of the live directory
        # (per-directory context, whose path is only known at start).
        self.live_directives = live_directives
        self.directives = directives
        self.extra = extra
        self.modules = list(modules)
        self.log_level = log_level
        self.files = files or {}
        self.mpm_settings = mpm_settings if mpm_settings is not None else MPM_SETTINGS[mpm]
        self.handler = handler
        # A command prefix that ends by exec'ing the httpd command line it is
        # given as its last arguments (e.g. unshare ... sh -c '...; exec "$@"' sh),
        # so that the process started is httpd's parent itself.
        self.wrapper = list(wrapper or ())
        self.proc = None
        self.port = None
        self.root = None

    # -- layout ---------------------------------------------------------------

    @property
    def live(self):
        return os.path.join(self.root, "live")

    @property
    def error_log_path(self):
        return os.path.join(self.root, "logs", "error.log")

    @property
    def access_log_path(self):
        return os.path.join(self.root, "logs", "access.log")

    @property
    def sanitizer_log_dir(self):
        return os.path.join(self.root, "logs", "sanitizer")

    @property
    def conf_path(self):
        return os.path.join(self.root, "httpd.conf")

    def write(self, name, data, mode=0o644):
        """Writes a file into the live directory, atomically."""
        path = os.path.join(self.live, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        tmp = path + ".part~"
        with open(tmp, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.rename(tmp, path)
        return path

    def config_text(self):
        loads = ["mpm_%s" % self.mpm, "authz_core", "mime"] + self.modules
        load_lines = "\n".join(
            "LoadModule %s_module %s/mod_%s.so" % (m, MODULES, m) for m in loads)
        handler = "SetHandler velloq-handler" if self.handler else ""
        return f"""
ServerRoot {self.root}
Listen 127.0.0.1:{self.port}
{"Listen [::1]:%d" % self.port if self.listen6 else ""}
{load_lines}
LoadModule velloq_module {os.path.abspath(MODULE)}
User {self.user}
Group {self.user}
PidFile {self.root}/httpd.pid
Mutex file:{self.root}/run default
ErrorLog {self.error_log_path}
LogLevel {self.log_level}
LogFormat "%h \\"%r\\" %>s %B pid=%P" velloq
CustomLog {self.access_log_path} velloq
ServerName 127.0.0.1
TypesConfig /etc/mime.types
DocumentRoot {self.live}
KeepAliveTimeout 2
Timeout 60
{self.mpm_settings}
<Directory {self.live}>
    Require all granted
    {handler}
    {self.live_directives}
</Directory>
{self.directives}
{self.extra}
{EXTRA}
"""

    # -- life -----------------------------------------------------------------

    def prepare(self):
        if self.root is None:
            self.root = tempfile.mkdtemp(prefix="velloq-it-")
            os.chmod(self.root, 0o755)
            for d in ("live", "logs", "run"):
                os.makedirs(os.path.join(self.root, d), exist_ok=True)
            os.chmod(self.live, 0o755)
            # The children run as www-data and write their own reports.
            os.makedirs(self.sanitizer_log_dir, exist_ok=True)
            os.chmod(self.sanitizer_log_dir, 0o1777)
            for name, data in self.files.items():
                self.write(name, data)
        if self.port is None:
            self.port = free_port()
        with open(self.conf_path, "w") as f:
            f.write(self.config_text())

    def environment(self):
        """The environment httpd runs in: this one, and with VELLOQ_PRELOAD the
        sanitizer runtimes. ASan reports into one file per process in
        sanitizer_log_dir; UBSan, sharing the process with ASan, ignores
        log_path and writes to stderr, which is the error log once httpd has
        opened it and the console log before. httpd leaves its pools to the end
        of the process instead of freeing them, so leak checking would report
        only that."""
        env = dict(os.environ)
        if PRELOAD:
            env["LD_PRELOAD"] = PRELOAD
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                "detect_leaks=0", "abort_on_error=0", "print_stacktrace=1",
                "log_path=" + os.path.join(self.sanitizer_log_dir, "asan"),
                os.environ.get("ASAN_OPTIONS")]))
            env["UBSAN_OPTIONS"] = ":".join(filter(None, [
                "print_stacktrace=1", "halt_on_error=0", os.environ.get("UBSAN_OPTIONS")]))
        return env

    def syntax_check(self):
        """Runs apache2 -t on the generated configuration; returns (rc, output)."""
        self.prepare()
        p = subprocess.run([APACHE, "-t", "-f", self.conf_path], env=self.environment(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return p.returncode, p.stdout.decode("latin-1")

    def start(self, timeout=20):
        self.prepare()
        open(self.error_log_path, "a").close()
        # httpd's own output before it opens its logs goes to a file, never to
        # a pipe nobody reads.
        self._console = open(os.path.join(self.root, "logs", "console.log"), "ab")
        self.proc = subprocess.Popen(
            self.wrapper + [APACHE, "-f", self.conf_path, "-DFOREGROUND"],
            stdin=subprocess.DEVNULL, stdout=self._console, stderr=subprocess.STDOUT,
            start_new_session=True, env=self.environment())
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                out = self.console()
                raise RuntimeError("httpd exited at start-up (%s):\n%s\n%s" % (
                    self.proc.returncode, out, self.error_log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
                if self.children() or self.mpm_settings == "":
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("httpd did not start listening in time:\n" + self.error_log())

    def children(self):
        """Process ids of the current worker processes."""
        if self.proc is None:
            return []
        try:
            out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)],
                                 stdout=subprocess.PIPE, timeout=10).stdout.decode()
        except subprocess.TimeoutExpired:
            return []
        return [int(x) for x in out.split()]

    def generation_count(self):
        return self.error_log().count("resuming normal operations")

    def workers(self):
        """Process ids of the live httpd worker processes, read from /proc:
        a worker that has exited and waits to be reaped serves nothing, and
        no other child of the parent (a piped logger) is one."""
        if self.proc is None:
            return set()
        name = os.path.basename(APACHE)[:15]
        out = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            if int(ppid) == self.proc.pid and comm == name and state not in ("Z", "X"):
                out.add(int(entry))
        return out

    def wait_exited(self, pids, timeout=30):
        """Waits until none of pids is a live worker any more."""
        deadline = time.time() + timeout
        while self.workers() & set(pids):
            if time.time() > deadline:
                raise RuntimeError("workers %r of the old generation did not exit" %
                                   sorted(self.workers() & set(pids)))
            time.sleep(0.05)

    def graceful(self, timeout=30, wait_old=True):
        """Graceful restart; returns once the new generation is running and,
        with wait_old, once every worker of the old one has exited. Until
        then httpd may still hand a new connection to an old worker: one
        that sat in accept() when it was told to stop, and has not run since
        (a loaded machine), takes the connection queued meanwhile before it
        sees the signal, and serves it with its own generation's table.
        Returns the old generation's worker ids."""
        old = self.workers()
        before = self.generation_count()
        os.kill(self.proc.pid, signal.SIGUSR1)
        self._wait_generation(before, timeout)
        if wait_old:
            self.wait_exited(old, timeout)
        return old

    def restart(self, timeout=30):
        """Full restart (SIGHUP); returns once the new generation is running."""
        before = self.generation_count()
        os.kill(self.proc.pid, signal.SIGHUP)
        self._wait_generation(before, timeout)

    def _wait_generation(self, before, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.generation_count() > before:
                # wait for the port and a child to take requests
                try:
                    self.get("/__velloq_ready_probe__", timeout=5, headers={})
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("httpd did not come back from a restart:\n" + self.error_log())

    def stop(self, timeout=30):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self._console.close()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.root and os.environ.get("VELLOQ_KEEP") is None:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- requests -------------------------------------------------------------

    def get(self, path, headers=None, version="HTTP/1.1", timeout=60, method="GET"):
        return raw_request(self.port, method, path, headers=headers, version=version,
                           timeout=timeout)

    def listener_hits(self, address):
        """Registrations the table holds for a client address (any user agent),
        read from an infos report; 0 when no slot holds it."""
        r = self.get("/velloq.infos")
        if r.status != 200:
            raise AssertionError("infos report answered %d" % r.status)
        slots = parse_xml_report(r.body)["addresses"] or []
        return sum(s["hits"] for s in slots if s["ip"].rsplit(":", 1)[0] == address)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    # -- logs -----------------------------------------------------------------

    def error_log(self):
        try:
            with open(self.error_log_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def console(self):
        try:
            with open(os.path.join(self.root, "logs", "console.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def access_log(self):
        try:
            with open(self.access_log_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def traces(self):
        """The module's traces as (label, value) pairs, in log order."""
        out = []
        for line in self.error_log().splitlines():
            m = re.search(r"\[velloq:notice\] \[pid \d+(?::tid \d+)?\] (.*)$", line)
            if m:
                out.append(m.group(1))
        return out

    def log_mark(self):
        """A position in the error log; traces_since() reads from there."""
        return len(self.error_log())

    def traces_since(self, mark):
        text = self.error_log()[mark:]
        out = []
        for line in text.splitlines():
            m = re.search(r"\[velloq:notice\] \[pid \d+(?::tid \d+)?\] (.*)$", line)
            if m:
                out.append(m.group(1))
        return out

    def trace_count(self, trace):
        """How many traces so far read exactly trace ("label value")."""
        # A plain substring count: cheap enough to poll from many threads.
        return self.error_log().count("] %s\n" % trace)

    def wait_for_trace_count(self, trace, count, timeout=60):
        """Polls until trace was written at least count times; False on timeout."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.trace_count(trace) >= count:
                return True
            time.sleep(0.05)
        return False

    def write_after_waits(self, name, waits, data, mode=0o644):
        """Writes a live file once a request for it has been through `waits`
        checks that did not find it ready (needs velloqDebug 1 or more), so
        that it appears while the request sleeps before its next check."""
        path = os.path.join(self.live, name)
        if not self.wait_for_trace_count("segment wait  " + path, waits, timeout=90):
            raise AssertionError("%s: the request never reached wait %d" % (name, waits))
        return self.write(name, data, mode=mode)

    def wait_for_log(self, needle, timeout=10, mark=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.error_log()[mark:]:
                return True
            time.sleep(0.05)
        return False

    def sanitizer_logs(self):
        """The sanitizer reports written so far, as {file name: text}, with the
        console log among them when the runtimes are preloaded."""
        out = {}
        if PRELOAD and self.root:
            out["console.log"] = self.console()
        try:
            names = sorted(os.listdir(self.sanitizer_log_dir))
        except (FileNotFoundError, TypeError):
            return out
        for name in names:
            with open(os.path.join(self.sanitizer_log_dir, name), "rb") as f:
                out[name] = f.read().decode("latin-1")
        return out

    def assert_clean_log(self, allowed=()):
        """Fails on crashes, sanitizer reports and unexpected errors."""
        problems = []
        for line in self.error_log().splitlines():
            if any(re.search(a, line) for a in allowed):
                continue
            for pattern in FATAL_PATTERNS:
                if re.search(pattern, line):
                    problems.append(line)
                    break
        for name, text in self.sanitizer_logs().items():
            lines = [line for line in text.splitlines()
                     if not any(re.search(a, line) for a in allowed)]
            if any(re.search(p, line) for line in lines
                   for p in FATAL_PATTERNS + [r"Sanitizer"]):
                problems.append("%s:\n%s" % (name, text[:20000]))
        if problems:
            raise AssertionError("error log shows problems:\n" + "\n".join(problems))


class HttpdTestCase(unittest.TestCase):
    """Base class: self.httpd() starts an instance that is checked and stopped at the end."""

    allowed_log_lines = ()

    def setUp(self):
        self._servers = []

    def httpd(self, **kwargs):
        h = Httpd(**kwargs)
        h.start()
        self._servers.append(h)
        self.addCleanup(self._finish, h)
        return h

    def _finish(self, h):
        h.stop()
        try:
            h.assert_clean_log(self.allowed_log_lines)
        finally:
            h.cleanup()

    @classmethod
    def class_httpd(cls, **kwargs):
        """An instance shared by every test of the class (call it from
        setUpClass); it is stopped and its log checked after the last test."""
        h = Httpd(**kwargs)
        h.start()
        cls.addClassCleanup(cls._finish_shared, h)
        return h

    @classmethod
    def _finish_shared(cls, h):
        h.stop()
        try:
            h.assert_clean_log(cls.allowed_log_lines)
        finally:
            h.cleanup()


def socket_count(pids):
    """The sockets the processes hold (listeners and every connection); a
    process that is gone counts none."""
    count = 0
    for pid in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            except OSError:
                pass
    return count


def payload(size, seed=0):
    """Recognisable file contents: a byte pattern that differs per seed."""
    pattern = bytes((i * 7 + seed) % 256 for i in range(256))
    return (pattern * (size // 256 + 1))[:size]


class Background:
    """Runs fn(*args) in a thread at once; result() joins it and returns its
    value or raises what it raised. For requests that wait on the server."""

    def __init__(self, fn, *args, **kwargs):
        self._value = None
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(fn, args, kwargs), daemon=True)
        self._thread.start()

    def _run(self, fn, args, kwargs):
        try:
            self._value = fn(*args, **kwargs)
        except BaseException as e:  # handed to the joining test
            self._error = e

    def result(self, timeout=120):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError("background call still running after %ss" % timeout)
        if self._error is not None:
            raise self._error
        return self._value


def require_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the integration tests start httpd as root")


# -- reports ------------------------------------------------------------------

_REPORT_TEXT_FIELDS = ("admin", "host", "location", "server", "version")


def parse_xml_report(body):
    """A stats or infos body as a dict: numbers as ints, the configured strings
    as text, and "addresses" a list of slot dicts (ip, ctime, ltime, hits,
    state) for infos, None for stats. Raises on a body that is not XML."""
    root = ElementTree.fromstring(body)
    if root.tag != "velloq":
        raise ValueError("report root is <%s>" % root.tag)
    out = {"addresses": None}
    for child in root:
        if child.tag == "addresses":
            out["addresses"] = [
                {f.tag: (f.text if f.tag == "ip" else int(f.text)) for f in address}
                for address in child]
        elif child.tag in _REPORT_TEXT_FIELDS:
            out[child.tag] = child.text or ""
        else:
            out[child.tag] = int(child.text)
    return out


def parse_json_report(body):
    """A probe or json body as the parsed object. Raises on a body that is not JSON."""
    if isinstance(body, bytes):
        body = body.decode("utf-8")
    return json.loads(body)
