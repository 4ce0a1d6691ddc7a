#!/usr/bin/env python3
"""A file system that gives no locks (flock fails with ENOLCK, as on some network file
systems): the run goes on, fetching and sending as usual, and says once per phase, at
verbosity 2 and in the log, that runs on that directory are not kept apart. The
failure is made by a small preloaded library that answers every flock with ENOLCK.

    test_lock_unsupported.py --voskel PATH
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

SHIM = r"""
#include <errno.h>
#include <sys/file.h>
int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
"""
POP = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT", "< +OK 1 7",
       "> LIST 1", "< +OK 1 7", "> RETR 1", "< +OK", "< hello", "< .", "> DELE 1", "< +OK",
       "> QUIT", "< +OK", "expect-close"]
SMTP = ["< 220 ready", "> HELO c.example", "< 250 hi", "> MAIL FROM:<ann@example.org>",
        "< 250 ok", "> RCPT TO:<bob@example.org>", "< 250 ok", "> DATA", "< 354 go",
        "> From: ann@example.org", "> To: bob@example.org", ">", "> body", "> .", "< 250 ok",
        "> RCPT TO:<cy@example.org>"]


def main():
    with script_frame("voskel-nolock-") as (args, tmp, failures):
        voskel = args.voskel
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None:
            print("SKIP: no C compiler for the preloaded library")
            return 77
        with open(os.path.join(tmp, "shim.c"), "w") as f:
            f.write(SHIM)
        shim = os.path.join(tmp, "enolck.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, os.path.join(tmp, "shim.c")],
                       check=True)
        # The sanitizers' runtime wants to come first; the library only replaces flock.
        env = clean_env({"LD_PRELOAD": shim, "ASAN_OPTIONS": "verify_asan_link_order=0"})
        mail = os.path.join(tmp, "mail")
        queue = os.path.join(tmp, "q")
        os.mkdir(mail)
        os.mkdir(queue)
        for name, to in (("a.msg", "bob@example.org"), ("b.msg", "bob@example.org")):
            with open(os.path.join(queue, name), "w") as f:
                f.write("From: ann@example.org\nTo: %s\n\nbody\n" % to)
        smtp_script = SMTP[:-1] + SMTP[3:-1] + ["> QUIT", "< 221 bye", "expect-close"]
        for level, shown in (("2", True), ("1", False)):
            for name in ("a.msg", "b.msg"):
                with open(os.path.join(queue, name), "w") as f:
                    f.write("From: ann@example.org\nTo: bob@example.org\n\nbody\n")
            log = os.path.join(tmp, "log%s" % level)
            pop = ScriptedServer(POP).start()
            smtp = ScriptedServer(smtp_script).start()
            res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p", "u:p", "-m", mail + "/",
                                      "-s", "127.0.0.1:%d" % smtp.port, "-d", "c.example",
                                      "-q", queue + "/*.msg", "-v", level, "-l", log], tmp, env=env)
            pop.stop()
            smtp.stop()
            for srv in (pop, smtp):
                ok, report = srv.check()
                if not ok:
                    failures.append("-v %s: dialogue\n%s" % (level, report))
            if res.status != 0:
                failures.append("-v %s: %s\n%s" % (level, res.describe(), res.stderr.decode()))
            console = res.stdout.decode("latin-1")
            with open(log, encoding="latin-1") as f:
                logged = f.read()
            for where in (mail + "/", queue + "/"):
                line = " No locks on this file system; runs are not kept apart: %s\n" % where
                if (console.count(line) == 1) != shown:
                    failures.append("-v %s: %r on the console:\n%s" % (level, line, console))
                if logged.count(line) != 1:
                    failures.append("-v %s: %r in the log:\n%s" % (level, line, logged))
            if os.listdir(queue):
                failures.append("-v %s: queue left %s" % (level, os.listdir(queue)))
            stored = [n for n in os.listdir(mail) if not n.startswith(".")]
            if len(stored) != 1:
                failures.append("-v %s: mail directory holds %s" % (level, os.listdir(mail)))
            for n in stored:
                os.remove(os.path.join(mail, n))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
