#!/usr/bin/env python3
"""Two runs a second apart, 20 messages each, into one mail directory: 40 files, each
holding its own message, none overwritten, the names counting up from each start time.

    test_pop3_names.py --voskel PATH
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

COUNT = 20


def message(run, n):
    """The server's text of message n of a run (dot-stuffed), and the bytes stored."""
    served = ["Subject: run %d message %d" % (run, n), "", "..dot line %d" % n, "end"]
    stored = b"".join(x.replace("..", ".", 1).encode() + b"\r\n" for x in served)
    return served, stored


def script(run):
    lines = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK",
             "> STAT", "< +OK %d %d" % (COUNT, COUNT * 50)]
    for n in range(1, COUNT + 1):
        served, _ = message(run, n)
        lines += ["> LIST %d" % n, "< +OK %d 50" % n, "> RETR %d" % n, "< +OK"]
        lines += ["< " + x for x in served] + ["< .", "> DELE %d" % n, "< +OK"]
    return lines + ["> QUIT", "< +OK", "expect-close"]


def one_run(voskel, tmp, mail, run):
    srv = ScriptedServer(script(run)).start()
    res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/",
                              "-v", "0"], cwd=tmp, timeout=60)
    srv.stop()
    ok, report = srv.check()
    if not ok:
        print(report)
    return res, ok


def main():
    with script_frame("voskel-names-") as (args, tmp, failures):
        mail = os.path.join(tmp, "mail")
        os.mkdir(mail)
        # Start the first run early in a second, so the second run can start in the next.
        time.sleep(1.0 - time.time() % 1.0 + 0.02)
        first_second = int(time.time())
        res1, ok1 = one_run(args.voskel, tmp, mail, 1)
        after_first = {n: open(os.path.join(mail, n), "rb").read() for n in os.listdir(mail)}
        time.sleep(max(0.0, first_second + 1.02 - time.time()))
        res2, ok2 = one_run(args.voskel, tmp, mail, 2)
        if not (ok1 and ok2):
            failures.append("the dialogue differed")
        if res1.status != 0 or res2.status != 0:
            failures.append("exit statuses %s and %s, expected 0" % (res1.status, res2.status))

        names = sorted(os.listdir(mail))
        if len(names) != 2 * COUNT:
            failures.append("%d files, expected %d: %s" % (len(names), 2 * COUNT, names))
        for n in names:
            if len(n) != 12 or not n.endswith(".msg"):
                failures.append("unexpected name %s" % n)
        numbers = [int(n[:8], 16) for n in names]
        # Each run's names are consecutive; the second continues above the first's.
        expected = [(first_second * 16 + i) % 2 ** 32 for i in range(COUNT)]
        if numbers[:COUNT] != expected:
            failures.append("first run's names %s, expected %s" % (names[:COUNT], expected))
        if numbers[COUNT:] != list(range(numbers[COUNT], numbers[COUNT] + COUNT)):
            failures.append("second run's names are not consecutive: %s" % names[COUNT:])
        # Started one second later, the second run meets the first's last four names.
        if int(res2.start) == first_second + 1 and int(res2.end) == first_second + 1:
            if numbers[COUNT] != (first_second * 16 + COUNT) % 2 ** 32:
                failures.append("second run began at %s, not above the taken names" % names[COUNT])
        else:
            print("note: the second run did not start in the next second; overlap untested")
            failures.append("the runs were too slow to overlap their names")
        contents = [open(os.path.join(mail, n), "rb").read() for n in names]
        wanted = [message(r, i)[1] for r in (1, 2) for i in range(1, COUNT + 1)]
        if contents != wanted:
            failures.append("stored texts differ from the messages, in name order")
        for n, data in after_first.items():
            if open(os.path.join(mail, n), "rb").read() != data:
                failures.append("%s was overwritten by the second run" % n)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
