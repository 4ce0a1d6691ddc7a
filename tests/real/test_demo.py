#!/usr/bin/python3
"""The quick start's round trip works: the demo's one run fetches its dovecot mailbox
and sends its queue through its SMTP server, and every file, envelope and text is where
the demo says. Without root the demo does the SMTP half alone."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "tools", "demo_roundtrip.py")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from run_case import script_args  # noqa: E402


def main():
    opts = script_args()
    p = subprocess.run([sys.executable, DEMO, opts.voskel], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=240)
    if p.returncode != 0:
        print(p.stdout + p.stderr)
        return 1 if p.returncode != 77 else 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
