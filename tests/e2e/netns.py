"""A private network namespace, for tests whose server must stand beyond loopback.

    import netns
    rc = netns.reenter(sys.argv)     # outside: runs this script again inside, returns
    if rc is not None:               # its exit status (77 when no namespace can be made)
        sys.exit(rc)
    ... inside: servers listen on netns.REMOTE, the program connects to it ...

The program treats 127.0.0.0/8 and ::1 as this machine and everything else as remote.
A namespace of the test's own has a loopback device of its own, brought up with the
test addresses REMOTE (192.0.2.1, TEST-NET-1, RFC 5737) and REMOTE6 (2001:db8::1,
RFC 3849) on it beside 127.0.0.1: a connection to them never leaves the namespace,
yet its peer is not a loopback address. Nothing outside the namespace is touched, and
the namespace is deleted when the inner run ends. Making one needs root and `ip`.
"""

import os
import shutil
import subprocess
import sys

REMOTE = "192.0.2.1"
REMOTE6 = "2001:db8::1"
# Set in the inner run's environment to the namespace's name.
INSIDE = "VOSKEL_NETNS"
SKIP = 77


def inside():
    return os.environ.get(INSIDE) is not None


def _ip(*args):
    return subprocess.run(["ip"] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def make(name):
    """Makes the namespace with its addresses; None, or why it cannot be made."""
    if os.geteuid() != 0:
        return "a network namespace needs root"
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    made = _ip("netns", "add", name)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stderr.strip()
    for step in (("link", "set", "lo", "up"),
                 ("addr", "add", REMOTE + "/24", "dev", "lo"),
                 ("-6", "addr", "add", REMOTE6 + "/64", "dev", "lo", "nodad")):
        done = _ip("-n", name, *step)
        if done.returncode != 0:
            _ip("netns", "delete", name)
            return "ip %s failed: %s" % (" ".join(step), done.stderr.strip())
    return None


def reenter(argv, python=None):
    """Runs argv (this script and its arguments) again inside a fresh namespace and
    returns its exit status; None when already inside. 77 (skip) with a message when no
    namespace can be made."""
    if inside():
        return None
    name = "voskel-test-%d" % os.getpid()
    why = make(name)
    if why is not None:
        print("SKIP: no private network namespace for a remote address (%s)" % why)
        sys.stdout.flush()
        return SKIP
    try:
        env = dict(os.environ)
        env[INSIDE] = name
        cmd = ["ip", "netns", "exec", name, python or sys.executable] + list(argv)
        return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        _ip("netns", "delete", name)
