#!/usr/bin/env python3
"""Fails when a test file lies in its folder but the build does not register it.

    check_registered.py ROOT 'PATTERN=name,name,...' ...

Each name is a registered entry: a path relative to ROOT, or a bare name that is
the file's name without its folder and suffix. Exit 0 when every file matching a
PATTERN is registered and every registered entry names an existing file.
"""

import glob
import os
import sys


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def main():
    root = sys.argv[1]
    bad = []
    for arg in sys.argv[2:]:
        pattern, _, names = arg.partition("=")
        registered = {n for n in names.split(",") if n}
        files = sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, pattern)))
        known = set()
        for f in files:
            if f in registered or stem(f) in registered:
                known.add(f if f in registered else stem(f))
            else:
                bad.append("%s: not registered in the build (tests/tests.cmake or tests/e2e/cases.list)" % f)
        for name in sorted(registered - known):
            bad.append("%s: registered for %s, but no such file" % (name, pattern))
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
