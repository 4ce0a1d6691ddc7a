#!/usr/bin/env python3
"""Fetching from a real dovecot through real delivery agents (DELIVERY_COMMAND): procmail
and dovecot-lda deliver into a Maildir, which a mail reader (Python's mailbox.Maildir)
finds whole, with LF line ends; every message is deleted on the server once its agent
exited 0. An agent that defers (exit 75) leaves its messages on the server.

    test_delivery_agents.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot, or not root), else fail.
"""

import mailbox
import os
import pwd
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import DOVECOT, MAIL_USER, start_dovecot  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret"
PROCMAIL = "/usr/bin/procmail"
LDA = "/usr/lib/dovecot/dovecot-lda"

MESSAGES = [
    b"From: a@example.org\nSubject: first\n\nhello\n",
    b"Subject: dots\n\n.leading dot\n..two dots\n.\n",
    b"Subject: long\n\n" + b"x" * 3000 + b"\n" + (b"line\n" * 20000),
    "Subject: 8 bit\n\nGr\u00fc\u00dfe\n".encode(),
]

LDA_CONF = """\
protocols =
base_dir = {root}/lda-run
state_dir = {root}/lda-state
log_path = {root}/lda.log
mail_location = maildir:{root}/Maildir
"""


def reader_view(md):
    box = mailbox.Maildir(md, factory=None, create=False)
    return sorted(box.get_bytes(key) for key in box.keys())


def fetch(voskel, tmp, name, command, setup, extra=(), runs=1):
    """One run against a fresh dovecot with command (which setup prepares in the run's
    directory). Returns (result, messages left on the server, the run's directory)."""
    work = os.path.join(tmp, name)
    os.makedirs(work)
    os.chmod(work, 0o755)
    pop = start_dovecot(work, USER, PASSWORD, MESSAGES)
    try:
        setup(work)
        os.makedirs(os.path.join(work, "mail"))
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("DELIVERY_COMMAND = %s\n" % command.format(root=work))
        for _ in range(runs):
            res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p",
                                      "%s:%s" % (USER, PASSWORD), "-m",
                                      os.path.join(work, "mail")] + list(extra),
                             cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        return res, pop.maildir_messages(), work
    finally:
        pop.stop()


def procmail_setup(work):
    with open(os.path.join(work, "procmailrc"), "w") as f:
        f.write("DEFAULT=%s/Maildir/\n" % work)


def lda_setup(work):
    pw = pwd.getpwnam(MAIL_USER)
    for sub in ("lda-run", "lda-state", "home"):
        os.makedirs(os.path.join(work, sub))
    with open(os.path.join(work, "lda.conf"), "w") as f:
        f.write(LDA_CONF.format(root=work))
    for sub in ("lda-run", "lda-state", "home"):
        os.chown(os.path.join(work, sub), pw.pw_uid, pw.pw_gid)
    os.chown(work, pw.pw_uid, pw.pw_gid)


def main():
    with script_frame("voskel-agents-", mode=0o711) as (args, tmp, failures):
        if os.geteuid() != 0 or not os.path.exists(DOVECOT):
            print("SKIP: needs root and dovecot")
            return 77
        voskel = args.voskel
        agents = []
        if os.path.exists(PROCMAIL):
            agents.append(("procmail", PROCMAIL + " -m {root}/procmailrc", procmail_setup))
        if os.path.exists(LDA) and shutil.which("setpriv"):
            # As root the agent wants a user database; as the mail user it delivers into
            # that user's own mail location, as it does when a user runs it.
            agents.append(("dovecot-lda", "HOME={root}/home setpriv --reuid=%s --regid=%s "
                           "--clear-groups %s -c {root}/lda.conf -f joe@example.org"
                           % (MAIL_USER, MAIL_USER, LDA), lda_setup))
        if not agents:
            print("SKIP: neither procmail nor dovecot-lda is installed")
            return 77
        for name, command, setup in agents:
            res, left, work = fetch(voskel, tmp, name, command, setup)
            if res.status != 0:
                failures.append("%s: exit status %r: %r" % (name, res.status, res.stdout))
            view = reader_view(os.path.join(work, "Maildir"))
            if view != sorted(MESSAGES):
                failures.append("%s: the reader finds %.300r" % (name, view))
            if left != []:
                failures.append("%s: %d messages left on the server" % (name, len(left)))
            if [n for n in os.listdir(os.path.join(work, "mail")) if not n.startswith(".")]:
                failures.append("%s: files in the mail directory" % name)
        # With -ul the record of fetched messages counts what the agent took: a second run
        # fetches nothing again.
        res, left, work = fetch(voskel, tmp, "record", "cat >> {root}/delivered", lambda w: None,
                                extra=["-ul"], runs=2)
        delivered = open(os.path.join(work, "delivered"), "rb").read()
        if res.status != 0 or delivered != b"".join(MESSAGES) or left != MESSAGES:
            failures.append("record: status %r, delivered %d bytes" % (res.status, len(delivered)))
        # An agent that defers everything: all stays on the server, bit 8.
        res, left, work = fetch(voskel, tmp, "deferring", "cat > /dev/null && exit 75",
                                lambda work: None)
        if res.status != 8 or left != MESSAGES:
            failures.append("deferring: status %r, %d messages left" % (res.status, len(left)))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
