#!/usr/bin/env python3
"""What MAIL FROM tells a real SMTP server (aiosmtpd): SIZE= with the size the server then
receives, BODY=8BITMIME for an 8-bit text, SMTPUTF8 for an address that is not ASCII; a
message over the announced SIZE and, to a server without SMTPUTF8, one with such an
address fail before MAIL FROM and stay queued.

    test_smtp_extensions.py --voskel PATH

Exit 0 pass, 77 skip (no aiosmtpd), else fail.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import need_aiosmtpd, start_smtp  # noqa: E402
from run_case import run_voskel, script_frame, script_result  # noqa: E402

LIMIT = 4000

# UUPC queue files: sender, recipients, an empty line, the text (CR LF on disk).
QUEUE = {
    "A.MSG": ("ann@example.org", ["bob@example.org", "jürgen@müller.example"],
              "Subject: Grüße\r\n\r\nSchöne Grüße\r\n"),
    "B.MSG": ("ann@example.org", ["bob@example.org"],
              "Subject: big\r\n\r\n" + ("x" * 70 + "\r\n") * 60),
    "C.MSG": ("ann@example.org", ["bob@example.org"], "Subject: plain\r\n\r\nplain\r\n"),
}


def make_queue(work):
    q = os.path.join(work, "q")
    os.makedirs(q)
    for name, (sender, rcpts, text) in QUEUE.items():
        with open(os.path.join(q, name), "wb") as f:
            f.write(("%s\r\n%s\r\n\r\n%s" % (sender, "\r\n".join(rcpts), text)).encode())
    return q


def run(voskel, tmp, name, smtputf8):
    work = os.path.join(tmp, name)
    os.makedirs(work)
    smtp = start_smtp(work, "joe", "pw", size_limit=LIMIT, smtputf8=smtputf8)
    try:
        q = make_queue(work)
        res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % smtp.port, "-qu", q + "/*.*",
                                  "-e", "joe", "-d", "client.test"], cwd=work, timeout=60)
        return res, smtp.messages(), smtp.commands(), sorted(os.listdir(q))
    finally:
        smtp.stop()


def main():
    with script_frame("voskel-smtpext-") as (args, tmp, failures):
        need_aiosmtpd()
        voskel = args.voskel

        def equal(what, got, wanted):
            if got != wanted:
                failures.append("%s:\n  got    %r\n  wanted %r" % (what, got, wanted))

        big = len(QUEUE["B.MSG"][2].encode())
        for smtputf8 in (True, False):
            name = "smtputf8" if smtputf8 else "ascii-only"
            res, messages, commands, left = run(voskel, tmp, name, smtputf8)
            equal(name + " exit status", res.status, 16)
            sent = ["A.MSG", "C.MSG"] if smtputf8 else ["C.MSG"]
            equal(name + " queue left", left, sorted(set(QUEUE) - set(sent)))
            equal(name + " messages", [(m[0], m[1], m[2]) for m in messages],
                  [(QUEUE[n][0], QUEUE[n][1], QUEUE[n][2].encode()) for n in sent])
            # The size given is the size the server received (no dot lines here).
            mails = ["MAIL FROM:<ann@example.org> SIZE=%d%s" % (
                len(QUEUE[n][2].encode()), " BODY=8BITMIME SMTPUTF8" if n == "A.MSG" else "")
                for n in sent]
            equal(name + " MAIL FROM lines", [c for c in commands if c.startswith("MAIL")],
                  mails)
            errors = [line for line in res.stdout.decode("utf-8", "replace").splitlines() if line.startswith("Err=")]
            wanted = ["Err=Message too large for the server: %d bytes, SIZE limit %d bytes"
                      % (big, LIMIT)]
            if not smtputf8:
                wanted.insert(0, "Err=Address not in ASCII, and the server does not offer "
                              "SMTPUTF8: jürgen@müller.example")
            equal(name + " error lines", errors, wanted)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
