#!/usr/bin/env python3
"""A run killed while appending to a UUPC mailbox leaves a note beside the mailbox (its
size before the phase's first entry, its identity, the phase's "From " line). The next
run, under its lock, cuts the mailbox back to that size, since every message of that
phase is still on the server; but only when the mailbox is the same file and nothing
but that phase's entries follows the noted size. The note goes either way.

    test_pop3_mailbox_recovery.py --voskel PATH
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import run_voskel, script_args, script_result, work_dir  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

EMPTY = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT", "< +OK 0 0",
         "> QUIT", "< +OK", "expect-close"]
OLD = b"From old.host Mon, 1 Jan 2024 00:00:00\r\nkept\r\n.\r\n"
FROM = "From pop.example Tue, 22 Dec 2026 05:00:00"
FRAGMENT = FROM.encode() + b"\r\nwhole\r\n.\r\n" + FROM.encode() + b"\r\n>From quoted\r\nhalf a li"
FOREIGN = b"From mda@local Tue, 22 Dec 2026 05:01:00\r\ndelivered meanwhile\r\n"


def main():
    voskel = script_args().voskel
    failures = []
    # name, mailbox after the killed run, whether the note names this very file, kept
    cases = [
        ("fragment cut off", OLD + FRAGMENT, True, OLD),
        ("someone appended behind it", OLD + FRAGMENT + b"\r\n" + FOREIGN, True, None),
        ("another file by now", OLD + FRAGMENT, False, None),
        ("nothing behind the noted size", OLD, True, OLD),
    ]
    for name, before, same, after in cases:
        with work_dir("voskel-recover-") as tmp:
            box = os.path.join(tmp, "mbox")
            with open(box, "wb") as f:
                f.write(before)
            st = os.stat(box)
            inode = st.st_ino if same else st.st_ino + 1
            with open(os.path.join(tmp, ".mbox.voskel-mailbox.len"), "wb") as f:
                f.write(b"%d %d %d %s\r\n" % (len(OLD), st.st_dev, inode, FROM.encode()))
            srv = ScriptedServer(EMPTY).start()
            res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-mu", box,
                                      "-v", "4"], tmp)
            srv.stop()
            ok, report = srv.check()
            if not ok or res.status != 8:
                failures.append("%s: exit %s:\n%s" % (name, res.status, report))
            got = open(box, "rb").read()
            wanted = after if after is not None else before
            if got != wanted:
                failures.append("%s: mailbox holds %r" % (name, got[-80:]))
            console = res.stdout.decode("latin-1")
            cut_line = " Removed unfinished entries of a killed run: %s\n" % box
            if (cut_line in console) != (after is not None and before != after):
                failures.append("%s: console:\n%s" % (name, console))
            if " Removed leftover file: %s/.mbox.voskel-mailbox.len\n" % tmp not in console:
                failures.append("%s: the note's removal not shown:\n%s" % (name, console))
            if sorted(os.listdir(tmp)) != ["mbox"]:
                failures.append("%s: left %s" % (name, sorted(os.listdir(tmp))))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
