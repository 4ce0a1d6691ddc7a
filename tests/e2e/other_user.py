"""A second user of the machine for the tests that need one (a neighbour in a shared
directory): a throwaway system user, made only when the tests run as root and removed
again afterwards.

    with throwaway_user() as user:
        if user is None: ...skip: not root...
        subprocess.run(cmd, user=user.uid, group=user.gid, extra_groups=[])
"""

import collections
import contextlib
import os
import pwd
import subprocess
import time

User = collections.namedtuple("User", "name uid gid")


def _retry(cmd):
    """Runs cmd until it succeeds; another useradd may hold the password file's lock."""
    for _ in range(50):
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode == 0:
            return 0
        if r.returncode == 9:  # the name is taken
            return 9
        time.sleep(0.2)
    raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.decode(errors="replace")))


@contextlib.contextmanager
def throwaway_user():
    """Yields a User made for the test, or None when not running as root."""
    if os.geteuid() != 0:
        yield None
        return
    name = None
    for n in range(100):
        candidate = "vkt%d%c" % (os.getpid() % 100000, "abcdefghijklmnopqrstuvwxyz"[n % 26])
        if n >= 26:
            candidate += str(n)
        if _retry(["useradd", "--system", "--no-create-home", "--user-group",
                   "--shell", "/usr/sbin/nologin", candidate]) == 0:
            name = candidate
            break
    if name is None:
        raise RuntimeError("no free name for a throwaway user")
    try:
        pw = pwd.getpwnam(name)
        yield User(name, pw.pw_uid, pw.pw_gid)
    finally:
        _retry(["userdel", name])
