#!/usr/bin/env python3
"""Sending a queue through a real SMTP server (aiosmtpd) with each AUTH choice, and
without AUTH; a wrong password under a single mechanism sends nothing.

    test_smtp_send.py --voskel PATH

Exit 0 pass, 77 skip (no aiosmtpd), else fail. With CI=true a missing aiosmtpd fails
instead of skipping.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import need_aiosmtpd, start_smtp  # noqa: E402
from run_case import Check, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret:with colon"

# Plain queue files (LF line ends, as an editor might leave them) and what must reach
# the server for each: envelope, and the text between DATA and the end line as the
# server stores it (its dot-stuffing undone by the server).
QUEUE = [
    ("MSG1.TXT",
     b"From: Ann <ann@example.org>\n"
     b"To: bob@example.org, \"Doe, Cy\" <cy@example.net>\n"
     b"Bcc: hidden@example.org,\n  also@example.org\n"
     b"Subject: one\n\n.dot line\n..two\nbody\n",
     "ann@example.org", ["bob@example.org", "cy@example.net", "hidden@example.org",
                         "also@example.org"],
     b"From: Ann <ann@example.org>\r\n"
     b"To: bob@example.org, \"Doe, Cy\" <cy@example.net>\r\n"
     b"Subject: one\r\n\r\n.dot line\r\n..two\r\nbody\r\n"),
    ("MSG2.TXT",
     b"From: dee@example.org\nTo: eve@example.org\nSubject: long\n\n"
     + b"x" * 2000 + b"\n" + b"y" * 998 + b"\r\nlast line without end",
     "dee@example.org", ["eve@example.org"],
     b"From: dee@example.org\r\nTo: eve@example.org\r\nSubject: long\r\n\r\n"
     + (b"x" * 998 + b"\r\n") * 2 + b"xxxx\r\n" + b"y" * 998 + b"\r\n"
     + b"last line without end\r\n"),
]

# -e forms and the AUTH outcome the server must record (None: no AUTH at all).
LOGINS = [
    ("-ep", "auth-ok PLAIN " + USER),
    ("-el", "auth-ok LOGIN " + USER),
    ("-ec", "auth-ok CRAM-MD5 " + USER),
    ("-e", "auth-ok CRAM-MD5 " + USER),  # any mechanism: CRAM-MD5 comes first
    (None, None),
]


def make_queue(work):
    q = os.path.join(work, "q")
    os.makedirs(q)
    for name, data, *_ in QUEUE:
        with open(os.path.join(q, name), "wb") as f:
            f.write(data)
    return q


def send(voskel, tmp, name, option, password, require_auth, check, pipelining=False):
    """One run against a fresh server; returns (result, server messages, commands, queue)."""
    work = os.path.join(tmp, name)
    os.makedirs(work)
    smtp = start_smtp(work, USER, PASSWORD, require_auth=require_auth, pipelining=pipelining)
    try:
        q = make_queue(work)
        args = ["-s", "127.0.0.1:%d" % smtp.port, "-q", q + "/*.*", "-d", "client.test",
                "-l", os.path.join(work, "log.txt"), "-v", "4"]
        if option is not None:
            args += [option, "%s:%s" % (USER, password)]
        res = run_voskel(voskel, args, cwd=work, timeout=60)
        log = open(os.path.join(work, "log.txt"), "rb").read()
        if password.encode() in log:
            check.failures.append(name + ": the password is in the log")
        # The log shows each command as it goes out: pipelined, the one-recipient
        # message's MAIL FROM, RCPT TO and DATA stand together before their replies.
        group = re.search(rb"MAIL FROM:<dee@example.org>\r\n.{4}RCPT TO:<eve@example.org>"
                          rb"\r\n.{4}DATA\r\n", log) is not None
        if group != pipelining:
            check.failures.append(name + ": MAIL, RCPT and DATA %s together in the log"
                                  % ("not" if pipelining else "wrongly"))
        return res, smtp.messages(), smtp.commands(), sorted(os.listdir(q))
    finally:
        smtp.stop()


def main():
    with script_frame("voskel-smtp-") as (args, tmp, _):
        need_aiosmtpd()
        voskel = args.voskel
        check = Check()
        for option, outcome in LOGINS:
            name = "auth%s" % (option or "-none")
            res, messages, commands, left = send(voskel, tmp, name, option, PASSWORD,
                                                 option is not None, check)
            check.equal(name + " exit status", res.status, 0)
            check.equal(name + " queue left", left, [])
            auth = [c for c in commands if c.startswith("auth-")]
            check.equal(name + " authentication", auth, [outcome] if outcome else [])
            check.equal(name + " greeting", commands[0],
                        "EHLO client.test" if option else "HELO client.test")
            got = [(m[0], m[1], m[2]) for m in messages]
            wanted = [(q[2], q[3], q[4]) for q in QUEUE]
            check.equal(name + " messages", got, wanted)

        name = "pipelined"
        res, messages, commands, left = send(voskel, tmp, name, "-ep", PASSWORD, True, check,
                                             pipelining=True)
        check.equal(name + " exit status", res.status, 0)
        check.equal(name + " queue left", left, [])
        got = [(m[0], m[1], m[2]) for m in messages]
        check.equal(name + " messages", got, [(q[2], q[3], q[4]) for q in QUEUE])
        check.equal(name + " commands", [c for c in commands if c.split()[0] in
                                         ("MAIL", "RCPT", "DATA", "RSET", "QUIT")],
                    ["MAIL FROM:<ann@example.org>"] + ["RCPT TO:<%s>" % r for r in QUEUE[0][3]]
                    + ["DATA", "MAIL FROM:<dee@example.org>", "RCPT TO:<eve@example.org>",
                       "DATA", "QUIT"])

        for option in ("-ep", "-el", "-ec"):
            name = "wrong-password%s" % option
            res, messages, commands, left = send(voskel, tmp, name, option, "wrong", False,
                                                 check)
            check.equal(name + " exit status", res.status, 16)
            check.equal(name + " messages", messages, [])
            check.equal(name + " queue left", left, [q[0] for q in QUEUE])
            check.equal(name + " last command", commands[-1:], ["QUIT"])
            if not any(c.startswith("auth-failed") for c in commands):
                check.failures.append(name + ": no failed AUTH seen: %r" % commands)
    return script_result(check.failures)


if __name__ == "__main__":
    sys.exit(main())
