#!/usr/bin/env python3
"""A message file that fills the disk (the file size limit stands in for a full disk):
the rest of the text is still read to its end line, the file error names the message
file, nothing of that message remains, it is not deleted on the server, and QUIT follows.

    test_pop3_write_failure.py --voskel PATH
"""

import os
import re
import resource
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LIMIT = 256 * 1024  # bytes a file may grow to
BIG_LINES = 8000    # 8000 lines of 72 bytes: far beyond the limit


def limit_file_size():
    # Past the limit a write then fails with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def main():
    with script_frame("voskel-full-") as (args, tmp, failures):
        mail = os.path.join(tmp, "mail")
        os.mkdir(mail)
        script = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK", "> STAT",
                  "< +OK 2 600000", "> LIST 1", "< +OK 1 10", "> RETR 1", "< +OK",
                  "< small", "< .", "> DELE 1", "< +OK", "> LIST 2", "< +OK 2 600000",
                  "> RETR 2", "< +OK"]
        script += ["< " + "%070d" % i for i in range(BIG_LINES)]
        script += ["< .", "> QUIT", "< +OK", "expect-close"]
        srv = ScriptedServer(script).start()
        proc = subprocess.run(
            [os.path.abspath(args.voskel), "-r", "127.0.0.1:%d" % srv.port, "-p", "u:p",
             "-m", mail + "/"],
            cwd=tmp, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
            timeout=60, preexec_fn=limit_file_size)
        srv.stop()
        ok, report = srv.check()
        if not ok:
            failures.append("dialogue:\n" + report)
        if proc.returncode != 8:
            failures.append("exit status %d, expected 8" % proc.returncode)
        expected = re.escape(
            "VOSKEL 0.4\n Opening connection to 127.0.0.1:%d  u\n"
            " Receive messages: 2 (600000 bytes)\n Transferring message 1 (10 bytes)\n"
            " Transferring message 2 (600000 bytes)\nErr=File: %s/" % (srv.port, mail))
        expected += r"[0-9a-f]{8}\.msg\n"
        if not re.fullmatch(expected, proc.stdout.decode("latin-1")):
            failures.append("console:\n" + proc.stdout.decode("latin-1"))
        names = os.listdir(mail)
        if len(names) != 1 or open(os.path.join(mail, names[0]), "rb").read() != b"small\r\n":
            failures.append("mail directory holds %s, expected message 1 alone" % names)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
