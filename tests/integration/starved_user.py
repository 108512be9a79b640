"""A user made for a run whose inotify instances are all taken but a few:
a helper process of that user holds the rest until the run ends. The
machine's fs.inotify.max_user_instances is never changed, and the instances
taken are nobody else's. The starved-server test and the readiness
benchmark run httpd as such a user.
"""

import contextlib
import os
import pwd
import subprocess

# Takes all but argv[1] of its user's instances, prints how many it holds
# and holds them until its stdin closes.
TAKER = r"""
import ctypes, os, resource, sys
left = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
libc = ctypes.CDLL(None, use_errno=True)
held = []
while True:
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        break
    held.append(fd)
for _ in range(min(left, len(held))):
    os.close(held.pop())
print(len(held), flush=True)
sys.stdin.read()
"""


def max_user_instances():
    with open("/proc/sys/fs/inotify/max_user_instances") as f:
        return int(f.read())


def instances_of(uid):
    """The inotify instances the processes of a user hold now."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != uid:
                continue
            for fd in os.listdir("/proc/%s/fd" % entry):
                if os.readlink("/proc/%s/fd/%s" % (entry, fd)) == "anon_inode:inotify":
                    count += 1
        except OSError:
            continue
    return count


@contextlib.contextmanager
def made_user(name):
    """A system user (and its group) made for the run, removed after it:
    its uid."""
    subprocess.run(["userdel", name], stderr=subprocess.DEVNULL)
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    "--user-group", name], check=True)
    try:
        yield pwd.getpwnam(name).pw_uid
    finally:
        subprocess.run(["userdel", name], stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def instances_taken(user, left):
    """All but LEFT of the user's inotify instances held by a helper process
    of that user until the block ends: how many it holds."""
    taker = subprocess.Popen(["/usr/bin/python3", "-c", TAKER, str(left)], user=user, group=user,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        yield int(taker.stdout.readline())
    finally:
        taker.stdin.close()
        taker.stdout.close()
        taker.wait(30)
