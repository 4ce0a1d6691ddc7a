"""Real mail servers as test peers, on loopback ports chosen at run time.

    from peers import start_dovecot, start_smtp, need_root

    pop = start_dovecot(tmpdir, "joe", "secret", [b"Subject: a\n\nhello\n"])
    pop.port; pop.maildir_messages(); pop.stop()

    smtp = start_smtp(tmpdir, "joe", "secret")
    smtp.port; smtp.messages(); smtp.commands(); smtp.stop()

Each peer runs under its own configuration in the test's temporary directory and is
ended by its PID; no system configuration or system service is touched. dovecot needs
root (it drops to an unprivileged user for the mail and login processes); a test calls
need_root() or skip_unless(...) first, which exit with 77 (skip) when the peer cannot run.
"""

import base64
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's own interpreter: aiosmtpd is a Debian package, found only there.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SKIP = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def needed_by_ci(present, what):
    """Fails the test when what is not present and CI=true: CI must run it."""
    if not present and os.environ.get("CI") == "true":
        print("FAIL: %s is not installed, and CI needs this test to run" % what)
        sys.exit(1)


def dovecot_installed():
    return os.path.exists(DOVECOT) and os.path.exists("/usr/lib/dovecot/pop3")


def need_aiosmtpd():
    """Skips the test (fails it under CI) when the system's Python has no aiosmtpd."""
    have = subprocess.run([SYSTEM_PYTHON, "-c", "import aiosmtpd"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0
    needed_by_ci(have, "aiosmtpd")
    if not have:
        skip("python3-aiosmtpd is not installed")


def need_root():
    if os.geteuid() != 0:
        skip("needs root (the real servers run under their own users)")


def skip_unless(*programs):
    """Skips the test when a program is missing."""
    for p in programs:
        if shutil.which(p) is None and not os.path.exists(p):
            skip("%s is not installed" % p)


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def free_port(host="127.0.0.1"):
    """A loopback port that was free a moment ago: the peer binds it itself."""
    s = socket.socket(family_of(host), socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_net_address(host, port):
    """host:port as /proc/net/tcp or tcp6 writes it: 32-bit words in host byte order."""
    raw = socket.inet_pton(family_of(host), host)
    words = [raw[i:i + 4] for i in range(0, len(raw), 4)]
    return "".join(w[::-1].hex().upper() for w in words) + ":%04X" % port


def listens_on(pid, port, host="127.0.0.1"):
    """True when process pid holds the socket that listens on host:port. Since the
    port was only free a moment ago, another program could have taken it meanwhile; a
    test must never talk to a stranger's server."""
    inodes = set()
    table = "/proc/net/tcp6" if family_of(host) == socket.AF_INET6 else "/proc/net/tcp"
    try:
        with open(table) as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                local, state, inode = parts[1], parts[3], parts[9]
                if state == "0A" and local == proc_net_address(host, port):
                    inodes.add("socket:[%s]" % inode)
        if not inodes:
            return False
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)) in inodes:
                    return True
            except OSError:
                pass
    except OSError:
        return False
    return False


def wait_listening(port, proc, timeout, host="127.0.0.1"):
    """True once proc itself listens on the port and a connection to it is accepted (one
    probe connection, opened and closed: dovecot logs it as a login without auth
    attempts); False when proc ends or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if listens_on(proc.pid, port, host):
            try:
                socket.create_connection((host, port), timeout=1).close()
                return True
            except OSError:
                pass
        time.sleep(0.05)
    return False


def end_process(proc, timeout=10):
    """Ends a peer by its PID: SIGTERM, then SIGKILL when it does not go."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


# ---------------------------------------------------------------- dovecot POP3

DOVECOT = "/usr/sbin/dovecot"
# The mail processes run as this user; dovecot refuses to give mail access to root.
MAIL_USER = "mail"

DOVECOT_CONF = """\
# A private dovecot for one test: POP3 only, on loopback, everything in {root}.
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
info_log_path = {root}/dovecot.log
protocols = pop3
listen = {listen}
ssl = no
disable_plaintext_auth = no
# apop makes the greeting carry a <timestamp> for APOP.
auth_mechanisms = plain apop
auth_verbose = yes
login_greeting = VOSKEL test peer ready.
first_valid_uid = 1
first_valid_gid = 1
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:{root}/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {listen}
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
"""


class Dovecot:
    def __init__(self, root, proc, port):
        self.root = root
        self.proc = proc
        self.pid = proc.pid
        self.port = port
        self.maildir = os.path.join(root, "Maildir")

    def maildir_messages(self):
        """The messages still in the mailbox, in delivery order, as bytes."""
        names = []
        for sub in ("new", "cur"):
            d = os.path.join(self.maildir, sub)
            names.extend((n, os.path.join(d, n)) for n in os.listdir(d))
        names.sort()
        out = []
        for _, path in names:
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def log(self):
        try:
            with open(os.path.join(self.root, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def settled_log(self, seconds=5.0):
        """The log once it tells of the program's connection: a login, or a second
        connection without auth attempts beside the readiness probe's. dovecot writes its
        log in the background, after the client has gone."""
        deadline = time.monotonic() + seconds
        while True:
            log = self.log()
            if "Login:" in log or log.count("no auth attempts") >= 2 or \
                    time.monotonic() > deadline:
                return log
            time.sleep(0.05)

    def stop(self):
        end_process(self.proc)


def start_dovecot(tmpdir, user, password, messages, conf_filter=None, listen="127.0.0.1"):
    """Starts dovecot with one POP3 user and the given messages (bytes, LF line ends, in
    this order) in its mailbox. Returns a Dovecot with .port, .maildir_messages(), .stop().
    conf_filter(text) -> text may change the configuration (TLS settings, say); the text
    is DOVECOT_CONF with its {root} and {port} already filled in. listen: the loopback
    address it listens on (127.0.0.1 or ::1)."""
    need_root()
    skip_unless(DOVECOT, "/usr/lib/dovecot/pop3")
    pw = pwd.getpwnam(MAIL_USER)
    root = os.path.join(os.path.abspath(tmpdir), "dovecot")
    os.makedirs(root)
    # The mail processes (uid mail) must pass through the test's directories.
    for d in (os.path.abspath(tmpdir), root):
        os.chmod(d, os.stat(d).st_mode | 0o711)
    for sub in ("run", "state", "home"):
        os.makedirs(os.path.join(root, sub))
    maildir = os.path.join(root, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    stamp = int(time.time())
    for i, msg in enumerate(messages):
        # Names sort in delivery order, and dovecot numbers new mail in name order.
        name = "%010d.M%06dP%d.voskeltest" % (stamp, i + 1, os.getpid())
        with open(os.path.join(maildir, "tmp", name), "wb") as f:
            f.write(msg)
        os.rename(os.path.join(maildir, "tmp", name), os.path.join(maildir, "new", name))
    for dirpath, dirnames, filenames in os.walk(maildir):
        os.chown(dirpath, pw.pw_uid, pw.pw_gid)
        for n in filenames:
            os.chown(os.path.join(dirpath, n), pw.pw_uid, pw.pw_gid)
    os.chown(os.path.join(root, "home"), pw.pw_uid, pw.pw_gid)
    with open(os.path.join(root, "passwd"), "w") as f:
        # Base64, since a password may hold the colon that separates the file's fields.
        f.write("%s:{PLAIN.b64}%s\n" % (user, base64.b64encode(password.encode()).decode()))
    os.chmod(os.path.join(root, "passwd"), 0o644)
    last = ""
    for attempt in range(5):
        port = free_port(listen)
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w") as f:
            text = DOVECOT_CONF.format(root=root, port=port, uid=pw.pw_uid, gid=pw.pw_gid,
                                       listen=listen)
            f.write(conf_filter(text) if conf_filter else text)
        proc = subprocess.Popen([DOVECOT, "-F", "-c", conf], stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(root, "stdout.log"), "ab"),
                                stderr=subprocess.STDOUT)
        if wait_listening(port, proc, 20, listen):
            return Dovecot(root, proc, port)
        end_process(proc)
        with open(os.path.join(root, "stdout.log"), errors="replace") as f:
            last = f.read()
    raise RuntimeError("dovecot did not start:\n%s\n%s" % (last, Dovecot(root, proc, 0).log()))


# ---------------------------------------------------------------- SMTP (aiosmtpd)


class SmtpPeer:
    def __init__(self, root, proc, port):
        self.root = root
        self.proc = proc
        self.pid = proc.pid
        self.port = port

    def _records(self, name):
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def messages(self):
        """Every accepted message: (mail_from, rcpt_tos, data, authenticated_as). data is the
        exact bytes sent between DATA and the final "." line, dot-stuffing still in."""
        out = []
        for r in self._records("messages.jsonl"):
            out.append((r["mail_from"], r["rcpt_tos"], bytes.fromhex(r["data"]), r["auth"]))
        return out

    def commands(self):
        """The commands the server saw, in order (AUTH lines with their mechanism, the
        outcome of each authentication as "auth-ok MECH user" or "auth-failed MECH")."""
        return [r["line"] for r in self._records("commands.jsonl")]

    def stop(self):
        end_process(self.proc)


def start_smtp(tmpdir, user, password, require_auth=False, refuse=None, pipelining=False,
               token=None, auth_after_tls=False, size_limit=None, smtputf8=False):
    """Starts an aiosmtpd server offering AUTH PLAIN, LOGIN and CRAM-MD5 without TLS and
    checking the one user's password. require_auth: MAIL FROM is refused before AUTH.
    refuse: a text; every recipient whose address holds it is refused (550).
    pipelining: the EHLO reply lists PIPELINING.
    token: XOAUTH2 and OAUTHBEARER are offered too, checked against this token.
    auth_after_tls: AUTH is offered only after STARTTLS (which the peer lacks), so the EHLO
    reply lists none.
    size_limit: SIZE is listed with this limit, and a larger message is refused.
    smtputf8: SMTPUTF8 is listed and taken (RFC 6531).
    Returns an SmtpPeer with .port, .messages(), .commands(), .stop()."""
    root = os.path.join(os.path.abspath(tmpdir), "smtp")
    os.makedirs(root)
    last = ""
    for attempt in range(5):
        port = free_port()
        log = open(os.path.join(root, "server.log"), "ab")
        proc = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(HERE, "smtp_peer.py"), "--port", str(port),
             "--dir", root, "--user", user, "--password", password]
            + (["--require-auth"] if require_auth else [])
            + (["--refuse", refuse] if refuse else [])
            + (["--pipelining"] if pipelining else [])
            + (["--token", token] if token else [])
            + (["--auth-after-tls"] if auth_after_tls else [])
            + (["--size-limit", str(size_limit)] if size_limit else [])
            + (["--smtputf8"] if smtputf8 else []),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if wait_listening(port, proc, 20):
            return SmtpPeer(root, proc, port)
        end_process(proc)
        with open(os.path.join(root, "server.log"), errors="replace") as f:
            last = f.read()
        if "No module named" in last:
            skip("python3-aiosmtpd is not installed")
    raise RuntimeError("the SMTP peer did not start:\n" + last)
