#!/usr/bin/env python3
"""A UUPC mailbox entry that cannot be completed leaves the mailbox exactly as it was:
an entry cut off by a full disk (a file-size limit stands in for it) is cut back, and a
message file that failed gives no entry at all. The message stays on the server, and the
next run appends its entry behind the old ones, not behind a fragment.

    test_pop3_mailbox_failure.py --voskel PATH
"""

import os
import re
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, script_args, script_result, work_dir  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LIMIT = 256 * 1024  # bytes a file may grow to
OLD_ENTRY = b"From old.host Mon, 1 Jan 2024 00:00:00\r\nkept\r\n.\r\n"


def lines(count):
    return ["%070d" % i for i in range(count)]


def script_for(body, delete):
    script = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT",
              "< +OK 1 9999", "> LIST 1", "< +OK 1 9999", "> RETR 1", "< +OK"]
    script += ["< " + line for line in body] + ["< ."]
    if delete:
        script += ["> DELE 1", "< +OK"]
    return script + ["> QUIT", "< +OK", "expect-close"]


def run(voskel, tmp, box, script, limit):
    srv = ScriptedServer(script).start()

    def limit_file_size():
        # SIGXFSZ keeps its default action here: the program itself must ignore it.
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    proc = subprocess.run(
        [voskel, "-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-mu", box],
        cwd=tmp, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
        timeout=60, preexec_fn=limit_file_size if limit else None)
    srv.stop()
    return proc, srv.check()


def main():
    voskel = script_args().voskel
    failures = []
    # name, mailbox bytes before, message lines, what the console must name
    cases = [
        # the message file fits, the entry does not: cut back to the old size
        ("entry past the limit", OLD_ENTRY + b"x" * (LIMIT - len(OLD_ENTRY) - 4000),
         lines(200), "mailbox"),
        # the message file itself fails, near the limit or far beyond it: no entry
        ("message file just past the limit", OLD_ENTRY, lines(LIMIT // 72 + 1), "message"),
        ("message file far past the limit", OLD_ENTRY, lines(8000), "message"),
    ]
    for name, before, body, named in cases:
        with work_dir("voskel-mbox-") as tmp:
            box = os.path.join(tmp, "mbox")
            with open(box, "wb") as f:
                f.write(before)
            proc, (ok, report) = run(voskel, tmp, box, script_for(body, False), LIMIT)
            if not ok:
                failures.append("%s: dialogue (no DELE):\n%s" % (name, report))
            if proc.returncode != 8:
                failures.append("%s: exit status %d, expected 8" % (name, proc.returncode))
            console = proc.stdout.decode("latin-1")
            errors = re.findall(r"^Err=File: (.*)$", console, re.M)
            if named == "mailbox":
                good = errors == [box]
            else:
                good = len(errors) == 1 and errors[0] != box and \
                    os.path.dirname(errors[0]) == tmp
            if not good:
                failures.append("%s: file errors %s, expected the %s" % (name, errors, named))
            if open(box, "rb").read() != before:
                failures.append("%s: the mailbox changed" % name)
            if sorted(os.listdir(tmp)) != ["mbox"]:
                failures.append("%s: left %s" % (name, sorted(os.listdir(tmp))))

            # Without the limit the message is appended right behind the old entries.
            proc, (ok, report) = run(voskel, tmp, box, script_for(body, True), 0)
            if not ok or proc.returncode != 0:
                failures.append("%s: second run %d:\n%s" % (name, proc.returncode, report))
            after = open(box, "rb").read()
            entry = after[len(before):]
            text = b"".join(line.encode() + b"\r\n" for line in body)
            if not after.startswith(before) or \
                    not re.fullmatch(rb"From 127\.0\.0\.1 [^\r\n]+\r\n" + re.escape(text) +
                                     rb"\.\r\n", entry):
                failures.append("%s: second run appended %r..." % (name, entry[:80]))
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
