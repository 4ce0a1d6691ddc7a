#!/usr/bin/env python3
"""The lock on the mail directory (or the mailbox's directory) between runs: a run whose
directory another run holds waits for it up to the socket delay; when it stays held,
the run ends its POP3 phase with one "Err=" line and the POP3 bit, having connected to
no server and touched nothing; when it is let go in time, the run goes on as usual.

    test_pop3_lock.py --voskel PATH
"""

import fcntl
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

ONE_MESSAGE = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT",
               "< +OK 1 5", "> LIST 1", "< +OK 1 5", "> RETR 1", "< +OK", "< hello", "< .",
               "> DELE 1", "< +OK", "> QUIT", "< +OK", "expect-close"]
LEFTOVER = ".voskel-0badcafe.tmp"


def hold(path):
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def main():
    with script_frame("voskel-lock-") as (args, tmp, failures):
        voskel = args.voskel
        cfg = os.path.join(tmp, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("SOCKDELAY = 1\n")
        env = clean_env({"VOSKEL_TCP_CFG": cfg})
        mail = os.path.join(tmp, "mail")
        box_dir = os.path.join(tmp, "box")
        for d in (mail, box_dir):
            os.mkdir(d)
            open(os.path.join(d, LEFTOVER), "w").close()

        # Held for the whole wait: no connection (the port has no server), nothing touched.
        for where, option, target, what in (
                (mail, "-m", mail + "/", "Mail directory"),
                (box_dir, "-mu", os.path.join(box_dir, "mbox"), "Mailbox")):
            fd = hold(where)
            try:
                t0 = time.monotonic()
                res = run_voskel(voskel, ["-r", "127.0.0.1:1", "-p", "u:p", option, target],
                                 tmp, env=env)
                waited = time.monotonic() - t0
            finally:
                os.close(fd)
            wanted = "VOSKEL 0.4\nErr=%s in use by another run: %s\n" % (what, target)
            if res.status != 8 or res.stdout.decode() != wanted:
                failures.append("%s held: exit %s, console %r" % (what, res.status, res.stdout))
            if waited < 0.9:
                failures.append("%s held: gave up after %.2f s, not the socket delay" % (what, waited))
            if os.listdir(where) != [LEFTOVER]:
                failures.append("%s held: the directory changed: %s" % (what, os.listdir(where)))

        # Let go during the wait: the run goes on, with the directory to itself.
        with open(cfg, "w") as f:
            f.write("SOCKDELAY = 10\n")
        srv = ScriptedServer(ONE_MESSAGE).start()
        fd = hold(mail)
        timer = threading.Timer(0.5, os.close, [fd])
        timer.start()
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/"],
                         tmp, env=env)
        timer.join()
        srv.stop()
        ok, report = srv.check()
        if not ok or res.status != 0:
            failures.append("let go: exit %s, dialogue:\n%s" % (res.status, report))
        names = os.listdir(mail)
        if len(names) != 1 or not names[0].endswith(".msg"):
            failures.append("let go: the directory holds %s" % names)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
