#!/usr/bin/python3
"""Proves the real test peers with Python's own clients, independent of the program:
dovecot serves and deletes by USER/PASS and by APOP and refuses a wrong password; the
SMTP peer takes PLAIN, LOGIN and CRAM-MD5 with the right password only and keeps each
message's envelope and bytes. Takes --voskel like every test script, but does not use it."""

import base64
import hashlib
import hmac
import poplib
import re
import smtplib
import sys
import os

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import peers  # noqa: E402
from run_case import script_frame, script_result  # noqa: E402

MESSAGES = [b"Subject: one\n\nfirst body\n", b"Subject: two\n\n.dot line\nsecond\n"]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def test_dovecot(tmp):
    pop = peers.start_dovecot(tmp, "joe", "s3cret:x", MESSAGES)
    try:
        c = poplib.POP3("127.0.0.1", pop.port, timeout=10)
        greeting = c.getwelcome()
        check(re.search(rb"<[^>]+@[^>]+>", greeting) is not None, "dovecot greeting has an APOP stamp")
        c.user("joe")
        c.pass_("s3cret:x")
        count, size = c.stat()
        check(count == 2, "dovecot STAT counts both messages")
        _, lines, _ = c.retr(2)
        check(lines == [b"Subject: two", b"", b".dot line", b"second"], "RETR 2 gives the text")
        c.dele(1)
        c.quit()
        left = pop.maildir_messages()
        check(left == [MESSAGES[1]], "DELE 1 and QUIT leave only message 2")

        c = poplib.POP3("127.0.0.1", pop.port, timeout=10)
        c.apop("joe", "s3cret:x")
        check(c.stat()[0] == 1, "APOP login works")
        c.quit()

        c = poplib.POP3("127.0.0.1", pop.port, timeout=10)
        c.user("joe")
        try:
            c.pass_("s3cret")
            check(False, "a wrong password is refused")
        except poplib.error_proto:
            check(True, "a wrong password is refused")
        c.close()
    finally:
        pop.stop()
    check(pop.proc.poll() is not None, "dovecot ends by its PID")


def cram_answer(user, password, challenge_b64):
    challenge = base64.b64decode(challenge_b64)
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    return base64.b64encode(("%s %s" % (user, digest)).encode()).decode()


def test_smtp(tmp):
    srv = peers.start_smtp(tmp, "ann", "pa ss")
    try:
        for mech in ("PLAIN", "LOGIN", "CRAM-MD5"):
            s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
            s.ehlo("client.test")
            check(mech in s.esmtp_features.get("auth", "").split(), "EHLO offers AUTH " + mech)
            if mech == "CRAM-MD5":
                code, ch = s.docmd("AUTH", "CRAM-MD5")
                code, _ = s.docmd(cram_answer("ann", "pa ss", ch))
            elif mech == "PLAIN":
                code, _ = s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0ann\0pa ss").decode())
            else:
                s.docmd("AUTH", "LOGIN")
                s.docmd(base64.b64encode(b"ann").decode())
                code, _ = s.docmd(base64.b64encode(b"pa ss").decode())
            check(code == 235, "AUTH %s with the right password is accepted" % mech)
            s.sendmail("ann@here", ["b@there", "c@there"], b"Subject: %s\r\n\r\n..dot\r\n" % mech.encode())
            s.quit()
        for mech in ("PLAIN", "CRAM-MD5"):
            s = smtplib.SMTP("127.0.0.1", srv.port, timeout=10)
            s.ehlo("client.test")
            if mech == "PLAIN":
                code, _ = s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0ann\0wrong").decode())
            else:
                code, ch = s.docmd("AUTH", "CRAM-MD5")
                code, _ = s.docmd(cram_answer("ann", "wrong", ch))
            check(code == 535, "AUTH %s with a wrong password is refused" % mech)
            s.quit()
        msgs = srv.messages()
        check(len(msgs) == 3, "three messages arrived")
        check(all(m[0] == "ann@here" and m[1] == ["b@there", "c@there"] for m in msgs),
              "each keeps its envelope")
        check(msgs and msgs[2][2] == b"Subject: CRAM-MD5\r\n\r\n..dot\r\n",
              "the text is kept exactly as sent, dot-stuffing in")
        check([m[3] for m in msgs] == ["ann"] * 3, "each was sent as the authenticated user")
        cmds = srv.commands()
        check("auth-ok CRAM-MD5 ann" in cmds and "auth-failed PLAIN" in cmds,
              "the command log holds the AUTH outcomes")
        check("EHLO client.test" in cmds and "RCPT TO:<c@there>" in cmds, "and the commands")
    finally:
        srv.stop()
    check(srv.proc.poll() is not None, "the SMTP peer ends by its PID")


def main():
    with script_frame("voskel-peers-") as (_, tmp, _failures):
        test_smtp(tmp)
        if os.geteuid() == 0 and os.path.exists(peers.DOVECOT):
            test_dovecot(tmp)
        else:
            print("dovecot part skipped: needs root and dovecot")
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
