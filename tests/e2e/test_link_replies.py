#!/usr/bin/env python3
"""Replies that never end properly. A reply line that the closing connection leaves
without its line end is no reply: after a message text the queue file stays and the run
ends with 16. A reply is bounded as a whole: a server that sends continued lines for ever
(fast or slowly), or one line that never ends, is given up within the socket delay or
after a few hundred lines, and the console and the log stay small.

    test_link_replies.py --voskel PATH
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

QUEUE_FILE = b"ann@example.org\r\nbob@example.org\r\n\r\nSubject: a\r\n\r\nbody\r\n"

SEND_UNTIL_TEXT = [
    "< 220 ready", "> HELO client.example", "< 250 hello",
    "> MAIL FROM:<ann@example.org>", "< 250 ok", "> RCPT TO:<bob@example.org>", "< 250 ok",
    "> DATA", "< 354 go ahead", "> Subject: a", ">", "> body", "> .",
]


def cut_reply_to_text_keeps_the_file(voskel, tmp, failures):
    # The reply to the end of the text, cut short by the server's close at each point.
    for n, raw in enumerate(["2", "25", "250", "250-first\\r\\n25"]):
        where = os.path.join(tmp, "cut-%d" % n)
        os.makedirs(os.path.join(where, "q"))
        with open(os.path.join(where, "q", "A.MSG"), "wb") as f:
            f.write(QUEUE_FILE)
        srv = ScriptedServer(SEND_UNTIL_TEXT + ["<raw " + raw, "close"]).start()
        res = run_voskel(voskel, ["-s", "127.0.0.1:%d" % srv.port, "-qu", where + "/q/*.*",
                                  "-d", "client.example"], cwd=where, timeout=30)
        srv.stop()
        what = "reply %r cut by the close" % raw
        ok, report = srv.check()
        if not ok:
            failures.append("%s: dialogue (no RSET, no QUIT)\n%s" % (what, report))
        if res.status != 16:
            failures.append("%s: %s, expected exit status 16" % (what, res.describe()))
        left = os.listdir(os.path.join(where, "q"))
        if left != ["A.MSG"]:
            failures.append("%s: queue holds %r, expected the file kept" % (what, left))
        if not res.stdout.endswith(b"\nErr=Connection  \n"):
            failures.append("%s: console %r, expected the lost link last" % (what, res.stdout))


class EndlessServer(threading.Thread):
    """Sends a greeting that never ends: chunk after chunk, every interval seconds, until
    the client goes away."""

    def __init__(self, chunk, interval):
        super().__init__(daemon=True)
        self.chunk, self.interval = chunk, interval
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.sent = 0

    def run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(30)
        try:
            while True:
                conn.sendall(self.chunk)
                self.sent += len(self.chunk)
                if self.interval:
                    time.sleep(self.interval)
        except OSError:
            pass  # the client gave up: reset or closed
        finally:
            conn.close()
            self.listener.close()


def endless_reply_is_given_up(voskel, tmp, failures):
    cases = [
        # what, chunk, interval, the console's last line, most seconds
        ("rejected continued lines as fast as they go", b"-ER-never ends\r\n" * 64, 0,
         b"Err=Connection  Reply too long", 4.0),
        ("accepted continued lines, slowly", b"+OK-slow\r\n", 0.05,
         b"Err=Connection  Connection timed out", 4.5),
        ("one line that never ends", b"+OK " + b"x" * 65536, 0,
         b"Err=Connection  Connection timed out", 4.5),
    ]
    for n, (what, chunk, interval, last, most) in enumerate(cases):
        where = os.path.join(tmp, "endless-%d" % n)
        os.makedirs(os.path.join(where, "mail"))
        cfg = os.path.join(where, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("SOCKDELAY = 2\n")
        srv = EndlessServer(chunk, interval)
        srv.start()
        log = os.path.join(where, "log.txt")
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m",
                                  where + "/mail/", "-l", log, "-v", "4"], cwd=where,
                         env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=30)
        srv.join(10)
        if res.status != 8:
            failures.append("%s: %s, expected exit status 8" % (what, res.describe()))
        lines = res.stdout.splitlines()
        if not lines or lines[-1] != last:
            failures.append("%s: console ends %r, expected %r" % (what, lines[-1:], last))
        if len(lines) > 310:
            failures.append("%s: %d console lines" % (what, len(lines)))
        if res.elapsed > most:
            failures.append("%s: given up after %.1f s" % (what, res.elapsed))
        size = os.path.getsize(log) if os.path.exists(log) else 0
        if size > 20000:
            failures.append("%s: the log holds %d bytes" % (what, size))


def main():
    with script_frame("voskel-replies-") as (args, tmp, failures):
        cut_reply_to_text_keeps_the_file(args.voskel, tmp, failures)
        endless_reply_is_given_up(args.voskel, tmp, failures)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
