#!/usr/bin/env python3
"""Fetching from a real dovecot POP3 server: USER/PASS and APOP, with and without -ul,
lock-step and pipelined (PIPELINING = on), into message files and into a UUPC mailbox;
a refused login while pipelined.

    test_dovecot_receive.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot or not root), else fail. With CI=true a missing
dovecot fails instead of skipping.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import dovecot_installed, needed_by_ci, start_dovecot  # noqa: E402
from run_case import Check, clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret"

# What dovecot holds, with LF line ends; dovecot serves them with CR LF and dot-stuffing.
MESSAGES = [
    b"From: a@example.org\nSubject: first\n\nhello\n",
    b"Subject: dots\n\n.leading dot\n..two dots\n.\nFrom the start\n>From quoted\n",
    b"Subject: long\n\n" + b"x" * 3000 + b"\n" + bytes(range(32, 127)) + b"\n",
    # Lines whose CR LF falls at the end of a 1023-character piece of the download.
    b"Subject: piece ends\n\n" + b"p" * 1022 + b"\n" + b"q" * 2045 + b"\nFrom " + b"r" * 1100 + b"\n",
]

STAMP = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]+ [A-Z][a-z]{2} [0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}"


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def mailbox_entry(message):
    lines = message.split(b"\n")[:-1]
    body = b"".join((b">" if x.startswith(b"From ") else b"") + x + b"\r\n" for x in lines)
    return body + b".\r\n"


def fetch(voskel, tmp, name, extra, check):
    """One run against a fresh dovecot; returns the result, the messages left on the
    server and the run's directory."""
    work = os.path.join(tmp, name)
    os.makedirs(work)
    pop = start_dovecot(work, USER, PASSWORD, MESSAGES)
    try:
        login = ("-pa" if "apop" in name else "-p") + " %s:%s" % (USER, PASSWORD)
        log = os.path.join(work, "log.txt")
        args = ["-r", "127.0.0.1:%d" % pop.port] + login.split() + extra(work)
        env = None
        if "pipelined" in name:
            cfg = os.path.join(work, "tcp.cfg")
            with open(cfg, "w") as f:
                f.write("PIPELINING = on\n")
            env = clean_env({"VOSKEL_TCP_CFG": cfg})
        res = run_voskel(voskel, args + ["-v", "4", "-l", log], cwd=work, env=env, timeout=60)
        check.equal(name + " exit status", res.status, 0)
        size = sum(len(crlf(m)) for m in MESSAGES)
        leaving = b" (Leaving server copy)" if "-ul" in args else b""
        console = b"VOSKEL 0.4\n Opening connection to 127.0.0.1:%d  %s\n" % (pop.port, USER.encode())
        console += b" Receive messages: %d (%d bytes)\n" % (len(MESSAGES), size)
        if "-ul" in args:  # the record of fetched messages, empty before the first run
            console += b" Messages fetched before: 0\n"
        for n, m in enumerate(MESSAGES, 1):
            console += b" Transferring message %d (%d bytes)%s\n" % (n, len(crlf(m)), leaving)
        check.equal(name + " console", res.stdout, console)
        logged = open(log, "rb").read()
        login_line = b" APOP joe ****\r\n" if "apop" in name else b" PASS ****\r\n"
        if login_line not in logged or PASSWORD.encode() in logged:
            check.failures.append(name + ": login not logged as expected:\n%r" % logged[:800])
        # Pipelined, STAT goes out with the login line, before its reply.
        ahead = re.search(re.escape(login_line) + rb" *[0-9]+ STAT\r\n", logged) is not None
        check.equal(name + " STAT sent with the login", ahead, "pipelined" in name)
        left = pop.maildir_messages()
        return res, left, work
    finally:
        pop.stop()


def main():
    with script_frame("voskel-dovecot-", mode=0o711) as (args, tmp, _):
        needed_by_ci(dovecot_installed(), "dovecot")
        voskel = args.voskel
        check = Check()
        for name, leave in (("user-pass", False), ("apop-leave", True), ("user-pass-leave", True),
                            ("apop", False), ("user-pass-pipelined", False),
                            ("user-pass-leave-pipelined", True), ("apop-pipelined", False),
                            ("apop-leave-pipelined", True)):
            def files(work):
                os.makedirs(os.path.join(work, "mail"))
                return ["-m", os.path.join(work, "mail") + "/"] + (["-ul"] if leave else [])
            res, left, work = fetch(voskel, tmp, name, files, check)
            mail = os.path.join(work, "mail")
            # The record of fetched messages (with -ul) is a hidden file of its own.
            names = sorted(n for n in os.listdir(mail) if not n.startswith(".voskel-"))
            check.equal(name + " record", len(os.listdir(mail)) - len(names), 1 if leave else 0)
            stored = [open(os.path.join(mail, n), "rb").read() for n in names]
            check.equal(name + " stored files", stored, [crlf(m) for m in MESSAGES])
            check.equal(name + " maildrop after the run", left, MESSAGES if leave else [])

        def mailbox(work):
            return ["-mu", os.path.join(work, "mbox")]
        for name in ("mailbox", "mailbox-pipelined"):
            res, left, work = fetch(voskel, tmp, name, mailbox, check)
            extra = ["tcp.cfg"] if "pipelined" in name else []
            check.equal(name + " directory", sorted(os.listdir(work)),
                        sorted(["dovecot", "log.txt", "mbox"] + extra))
            data = open(os.path.join(work, "mbox"), "rb").read()
            pattern = b"".join(b"From 127\\.0\\.0\\.1 " + STAMP.encode() + b"\r\n" +
                               re.escape(mailbox_entry(m)) for m in MESSAGES)
            if not re.fullmatch(pattern, data):
                check.failures.append(name + " text: %r" % data[:600])
            check.equal(name + " maildrop after the run", left, [])
        refused_login_pipelined(voskel, tmp, check)
    return script_result(check.failures)


def refused_login_pipelined(voskel, tmp, check):
    """A wrong password, pipelined with -ul: dovecot answers STAT and UIDL, which went
    ahead, with errors; the phase ends as in lock-step, and nothing is stored."""
    work = os.path.join(tmp, "refused-pipelined")
    os.makedirs(os.path.join(work, "mail"))
    pop = start_dovecot(work, USER, PASSWORD, MESSAGES,
                        conf_filter=lambda conf: conf + "auth_failure_delay = 0\n")
    try:
        cfg = os.path.join(work, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("PIPELINING = on\n")
        log = os.path.join(work, "log.txt")
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p", USER + ":wrong", "-m",
                                  os.path.join(work, "mail") + "/", "-ul", "-v", "4", "-l", log],
                         cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
        check.equal("refused pipelined exit status", res.status, 8)
        lines = res.stdout.decode("latin-1").splitlines()
        check.equal("refused pipelined console", lines[:2] + [x[:4] for x in lines[2:]],
                    ["VOSKEL 0.4", " Opening connection to 127.0.0.1:%d  %s" % (pop.port, USER),
                     "Err="])
        logged = open(log, "rb").read()
        check.equal("refused pipelined QUIT", re.search(rb" QUIT\r\n *[0-9]+ \+OK", logged)
                    is not None, True)
        check.equal("refused pipelined stored", os.listdir(os.path.join(work, "mail")), [])
        check.equal("refused pipelined maildrop", pop.maildir_messages(), MESSAGES)
    finally:
        pop.stop()


if __name__ == "__main__":
    sys.exit(main())
