#!/usr/bin/env python3
"""Two real runs with the same session log: the first creates it, the second appends an
empty line, its own header and its own entries; every entry is "%3ld %s" with the seconds
since that run's start, every line ends in CR LF, and nothing of the first run changes.

    test_log_two_runs.py --voskel PATH
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import run_voskel, script_frame, script_result, start_stamps  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402


def pop_run(voskel, tmp, log):
    """An empty maildrop at -v 4, the greeting 2.2 seconds late: the entries after it carry
    an elapsed time of 2 or 3 (4 on a loaded machine)."""
    srv = ScriptedServer(["pause 2.2", "< +OK ready", "> USER u", "< +OK", "> PASS p",
                          "< +OK", "> STAT", "< +OK 0 0", "> QUIT", "< +OK bye",
                          "expect-close"]).start()
    res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", "mail/",
                              "-l", log, "-v", "4"], cwd=tmp, timeout=60)
    srv.stop()
    ok, report = srv.check()
    return res, ok, report, srv.port


def header(res):
    # time(2) reads the coarse clock, which may lag behind ours by a tick.
    stamps = "|".join(re.escape(s) for s in sorted(start_stamps(res.start - 0.05, res.end, None)))
    return r"\r\nVOSKEL 0\.4  (?:%s)\r\n" % stamps


def main():
    with script_frame("voskel-log-") as (args, tmp, failures):
        os.mkdir(os.path.join(tmp, "mail"))
        log = os.path.join(tmp, "session.log")
        res1, ok, report, port = pop_run(args.voskel, tmp, log)
        if not ok:
            failures.append("first run's dialogue differed:\n" + report)
        if res1.status != 8:
            failures.append("first run: %s, expected exit status 8" % res1.describe())
        first = open(log, "rb").read()

        # The second run fails its argument check: header, then the one entry.
        res2 = run_voskel(args.voskel, ["-v", "0", "-l", log, "-s", "smtp.example"], cwd=tmp,
                          timeout=30)
        if res2.status != 7:
            failures.append("second run: %s, expected exit status 7" % res2.describe())
        if res2.stdout != b"":
            failures.append("second run printed %r at level 0" % res2.stdout)
        whole = open(log, "rb").read()

        # Entries written at once may still fall into the next second.
        soon = r"  [01] "
        late = r"  [2-4] "
        run1 = (header(res1) +
                soon + r" Opening connection to 127\.0\.0\.1:%d  u\r\n" % port +
                late + r"\+OK ready\r\n" + late + r"USER u\r\n" + late + r"\+OK\r\n" +
                late + r"PASS \*\*\*\*\r\n" + late + r"\+OK\r\n" + late + r"STAT\r\n" +
                late + r"\+OK 0 0\r\n" + late + r" Receive messages: 0 \(0 bytes\)\r\n" +
                late + r"QUIT\r\n" + late + r"\+OK bye\r\n")
        run2 = header(res2) + soon + r"Err=Argument: required\r\n"
        if not re.fullmatch(run1.encode(), first):
            failures.append("first run's log differs:\n%r" % first)
        if not whole.startswith(first):
            failures.append("the second run changed the first run's part of the log")
        elif not re.fullmatch(run2.encode(), whole[len(first):]):
            failures.append("second run's part of the log differs:\n%r" % whole[len(first):])
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
