#!/usr/bin/env python3
"""QUIT only once what was stored is safe: when the stored messages cannot be put in
place on the disk (here the mail directory turns immutable during the download, so the
finished file cannot be renamed), the run reports the file, sends no QUIT (the server
keeps the message, though DELE was sent) and ends with the POP3 bit; the next run
removes the temporary file left behind and stores the message. A directory that is
immutable from the start lets no message file be created: the file is reported by its
path, RETR is not sent and the message stays on the server.

    test_pop3_sync_failure.py --voskel PATH

Needs root and chattr (skipped otherwise).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_args, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

HEAD = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT", "< +OK 1 5",
        "> LIST 1", "< +OK 1 5", "> RETR 1", "< +OK"]


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True).returncode == 0


def main():
    voskel = script_args().voskel
    if os.geteuid() != 0 or shutil.which("chattr") is None:
        print("SKIP: needs root and chattr")
        return 77
    failures = []
    tmp = tempfile.mkdtemp(prefix="voskel-sync-")
    mail = os.path.join(tmp, "mail")
    os.mkdir(mail)
    try:
        if not chattr("+i", mail) or not chattr("-i", mail):
            print("SKIP: the file system keeps no immutable flag")
            return 77
        # The text comes only once the directory is immutable: the file exists by then.
        srv = ScriptedServer(HEAD + ["pause 1", "< hello", "< .", "> DELE 1", "< +OK",
                                     "expect-close"]).start()

        def freeze():
            deadline = time.monotonic() + 10
            while not os.listdir(mail) and time.monotonic() < deadline:
                time.sleep(0.01)
            chattr("+i", mail)

        t = threading.Thread(target=freeze)
        t.start()
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/"],
                         tmp)
        t.join()
        chattr("-i", mail)
        srv.stop()
        ok, report = srv.check()
        if not ok:
            failures.append("first run: dialogue (QUIT must not be sent):\n" + report)
        console = res.stdout.decode("latin-1")
        if res.status != 8 or not re.search(r"^Err=File: %s/[0-9a-f]{8}\.msg$" % re.escape(mail),
                                            console, re.M):
            failures.append("first run: exit %s, console:\n%s" % (res.status, console))
        if [n for n in os.listdir(mail) if not n.startswith(".voskel-")]:
            failures.append("first run: a final name appeared: %s" % os.listdir(mail))

        srv = ScriptedServer(HEAD + ["< hello", "< .", "> DELE 1", "< +OK", "> QUIT", "< +OK",
                                     "expect-close"]).start()
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/"],
                         tmp)
        srv.stop()
        ok, report = srv.check()
        names = os.listdir(mail)
        if not ok or res.status != 0:
            failures.append("second run: exit %s:\n%s" % (res.status, report))
        if len(names) != 1 or not re.fullmatch(r"[0-9a-f]{8}\.msg", names[0]) or \
                open(os.path.join(mail, names[0]), "rb").read() != b"hello\r\n":
            failures.append("second run: the directory holds %s" % names)

        # No message file can be created: reported by its path before RETR, QUIT follows.
        srv = ScriptedServer(HEAD[:-2] + ["> QUIT", "< +OK", "expect-close"]).start()
        chattr("+i", mail)
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/"],
                         tmp)
        chattr("-i", mail)
        srv.stop()
        ok, report = srv.check()
        console = res.stdout.decode("latin-1")
        if not ok:
            failures.append("immutable directory: dialogue (no RETR):\n" + report)
        if res.status != 8 or not re.search(r"^Err=File: %s/[0-9a-f]{8}\.msg$" % re.escape(mail),
                                            console, re.M):
            failures.append("immutable directory: exit %s, console:\n%s" % (res.status, console))
        if os.listdir(mail) != names:
            failures.append("immutable directory: the directory holds %s" % os.listdir(mail))
    finally:
        chattr("-i", mail)
        shutil.rmtree(tmp, ignore_errors=True)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
