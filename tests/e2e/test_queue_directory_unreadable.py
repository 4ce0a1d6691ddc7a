#!/usr/bin/env python3
"""A queue directory that exists but cannot be read is a file error before connecting
(bit 16), said as such, not an empty queue. Runs the program as nobody against a
directory only root may read; needs root to set that up, and skips otherwise.

    test_queue_directory_unreadable.py --voskel PATH
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, script_frame, script_result  # noqa: E402


def main():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("SKIP: needs root and setpriv (the program runs as nobody)")
        return 77
    with script_frame("voskel-unreadable-queue-", mode=0o755) as (args, tmp, failures):
        program = os.path.join(tmp, "voskel")
        shutil.copy(args.voskel, program)
        queue = os.path.join(tmp, "q")
        os.mkdir(queue, 0o700)
        with open(os.path.join(queue, "1.msg"), "w") as f:
            f.write("From: ann@example.org\nTo: bob@example.org\n\nhi\n")
        # Nothing listens on port 9 of loopback: a run that connected would say so.
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               program, "-s", "127.0.0.1:9", "-q", queue + "/*.msg"],
                              cwd=tmp, env=clean_env(), capture_output=True, timeout=30)
        want = ("VOSKEL 0.4\nErr=File: %s/ (directory cannot be read)\n" % queue).encode()
        if done.returncode != 16 or done.stdout != want:
            failures.append("status %d, %r; expected 16, %r" % (done.returncode, done.stdout,
                                                                  want))
        if not os.path.exists(os.path.join(queue, "1.msg")):
            failures.append("the queue file is gone")
        return script_result(failures, "an unreadable queue directory is a file error")


if __name__ == "__main__":
    sys.exit(main())
