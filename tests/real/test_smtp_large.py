#!/usr/bin/env python3
"""Large message texts: a queue of big messages reaches a real SMTP server (aiosmtpd)
byte for byte without costing much CPU, and a server that drops the connection in the
middle of a big text leaves the queue file in place, with no RSET or QUIT after it, and
one that answers early and then stops reading costs no CPU while it is waited for.

    test_smtp_large.py --voskel PATH

Exit 0 pass, 77 skip (no aiosmtpd), else fail. With CI=true a missing aiosmtpd fails
instead of skipping.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import need_aiosmtpd, start_smtp  # noqa: E402
from run_case import run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

# 8 MiB of text in lines of every length from 0 to 1200, some starting with dots.
def big_body():
    lines = []
    size = 0
    n = 0
    while size < 8 << 20:
        length = n % 1201
        line = (b"." if n % 7 == 0 else b"") + bytes(33 + (n + i) % 94 for i in range(length))
        lines.append(line)
        size += len(line) + 1
        n += 1
    return lines


def wire_lines(line):
    """The line as the server stores it: pieces of at most 998 characters, 997 for one
    that begins with a dot (its doubled dot makes it 998 on the wire)."""
    if line == b"":
        return [b""]
    pieces = []
    while line:
        n = 997 if line[:1] == b"." else 998
        pieces.append(line[:n])
        line = line[n:]
    return pieces


def main():
    with script_frame("voskel-smtp-large-") as (args, tmp, failures):
        need_aiosmtpd()
        voskel = args.voskel
        lines = big_body()
        text = b"Subject: big\r\n\r\n" + b"".join(x + b"\r\n" for x in lines)
        stored = b"Subject: big\r\n\r\n" + b"".join(
            p + b"\r\n" for x in lines for p in wire_lines(x))
        # The server undoes the dot-stuffing; a piece that begins with a dot is stuffed
        # and unstuffed alike, so what it stores is the pieces as they were.
        work = os.path.join(tmp, "sent")
        os.makedirs(os.path.join(work, "q"))
        for name in ("A.MSG", "B.MSG"):
            with open(os.path.join(work, "q", name), "wb") as f:
                f.write(b"ann@example.org\r\nbob@example.org\r\n\r\n" + text)
        smtp = start_smtp(work, "joe", "secret")
        try:
            res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % smtp.port, "-qu",
                                      os.path.join(work, "q", "*.*"), "-d", "client.test"],
                             cwd=work, timeout=120)
            messages = smtp.messages()
        finally:
            smtp.stop()
        if res.status != 0:
            failures.append("big queue: exit status %r, output %r" % (res.status, res.stdout))
        if [m[2] == stored for m in messages] != [True, True]:
            failures.append("big queue: %d messages, equal to the text: %r"
                            % (len(messages), [m[2] == stored for m in messages]))
        if os.listdir(os.path.join(work, "q")):
            failures.append("big queue: files left: %r" % os.listdir(os.path.join(work, "q")))
        # 16 MiB in lines: a line-at-a-time send loop would cost far more than this.
        if res.cpu > 2.0:
            failures.append("big queue: %.2f s of CPU for 16 MiB" % res.cpu)

        work = os.path.join(tmp, "dropped")
        os.makedirs(os.path.join(work, "q"))
        with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
            f.write(b"ann@example.org\r\nbob@example.org\r\n\r\n" + text)
        srv = ScriptedServer(["< 220 ready", "> HELO client.test", "< 250 hello",
                              "> MAIL FROM:<ann@example.org>", "< 250 ok",
                              "> RCPT TO:<bob@example.org>", "< 250 ok", "> DATA",
                              "< 354 go ahead", "close"])
        srv.start()
        try:
            log = os.path.join(work, "log.txt")
            res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % srv.port, "-qu",
                                      os.path.join(work, "q", "*.*"), "-d", "client.test",
                                      "-l", log, "-v", "4"], cwd=work, timeout=120)
        finally:
            srv.stop()
        if res.status != 16:
            failures.append("dropped: exit status %r" % res.status)
        if not res.stdout.endswith(b"Err=Connection  \n"):
            failures.append("dropped: console %r" % res.stdout)
        if os.listdir(os.path.join(work, "q")) != ["A.MSG"]:
            failures.append("dropped: queue %r" % os.listdir(os.path.join(work, "q")))
        logged = open(log, "rb").read()
        # Whether " {eom}" is logged depends on timing: with large socket buffers the whole
        # text may already be handed over when the close arrives, and the loss then shows
        # in the wait for the reply. Either way the file stays and nothing follows.
        for command in (b" RSET\r\n", b" QUIT\r\n"):
            if command in logged:
                failures.append("dropped: %r in the log" % command)

        # A server that replies in the middle of the text and then reads no more: the
        # held reply must not turn the wait for room into a busy loop, and the stack's
        # inactivity limit ends the wait.
        work = os.path.join(tmp, "stalled")
        os.makedirs(os.path.join(work, "q"))
        with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
            f.write(b"ann@example.org\r\nbob@example.org\r\n\r\n" + text)
        with open(os.path.join(work, "tcp.cfg"), "w") as f:
            f.write("INACTIVE = 2\n")
        srv = ScriptedServer(["< 220 ready", "> HELO client.test", "< 250 hello",
                              "> MAIL FROM:<ann@example.org>", "< 250 ok",
                              "> RCPT TO:<bob@example.org>", "< 250 ok", "> DATA",
                              "< 354 go ahead", "< 451 giving up early", "stall"])
        srv.start()
        try:
            res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % srv.port, "-qu",
                                      os.path.join(work, "q", "*.*"), "-d", "client.test"],
                             cwd=work, timeout=60,
                             env=dict(os.environ, VOSKEL_TCP_CFG=os.path.join(work, "tcp.cfg")))
        finally:
            srv.stop()
        if res.status != 16:
            failures.append("stalled: exit status %r, console %r" % (res.status, res.stdout))
        if res.cpu > 1.0 or res.elapsed > 30:
            failures.append("stalled: %.2f s CPU in %.1f s" % (res.cpu, res.elapsed))
        if os.listdir(os.path.join(work, "q")) != ["A.MSG"]:
            failures.append("stalled: queue %r" % os.listdir(os.path.join(work, "q")))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
