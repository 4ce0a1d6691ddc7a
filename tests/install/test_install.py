#!/usr/bin/env python3
"""What `cmake --install` gives a user: into an empty prefix it puts exactly the program
(bin/voskel, executable, runs) and its manual page (share/man/man1/voskel.1); the page
renders without a warning, and it documents every option of the usage text and every
setting the stack's configuration parser accepts. A build of the program alone
(VOSKEL_TESTS=OFF, as README's "Installing" gives it) configures without GoogleTest.

    test_install.py --voskel PATH --build-dir DIR
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from run_case import script_frame, script_result  # noqa: E402

PAGE = os.path.join(ROOT, "doc", "voskel.1")
SETTINGS_SOURCE = os.path.join(ROOT, "src", "platform", "stack_config_posix.cpp")


def tree(prefix):
    """Every file and link below prefix, relative, with its mode."""
    found = {}
    for top, dirs, files in os.walk(prefix):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, prefix)] = os.lstat(path).st_mode
    return found


def lint(page):
    """Warnings of the formatters over the page, one string each ([] when clean)."""
    problems = []
    groff = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True)
    if groff.returncode != 0 or groff.stderr:
        problems.append("groff -man -ww -z: status %d\n%s" %
                        (groff.returncode, groff.stderr.decode(errors="replace")))
    if shutil.which("mandoc"):
        mandoc = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                                capture_output=True)
        if mandoc.returncode != 0 or mandoc.stdout or mandoc.stderr:
            problems.append("mandoc -T lint: status %d\n%s%s" %
                            (mandoc.returncode, mandoc.stdout.decode(errors="replace"),
                             mandoc.stderr.decode(errors="replace")))
    return problems


def usage_options(voskel):
    """The options the usage text names (-r, -mu, -f, +), from the program itself."""
    out = subprocess.run([voskel, "-R"], capture_output=True, timeout=30).stdout.decode()
    if "usage:" not in out:
        return None
    names = set(re.findall(r"(?<![\w\[])(-[a-z]{1,2})(?=[\s\[])", out))
    if "+argfilespec" in out:
        names.add("+")
    return names


def page_options(text):
    """Options the page describes: the tags of its tagged paragraphs (.TP or .TQ, then
    .BI \\-r or .BR \\-o [ bd ] or .BI + argfile)."""
    found = set()
    for tag in re.findall(r"^\.T[PQ]\n(.*)$", text, re.M):
        m = re.match(r"\.B[IR]?\s+(?:\\-([a-z]{1,2})\b|(\+)\s)", tag)
        if m:
            found.add("-" + m.group(1) if m.group(1) else "+")
    return found


def configure_problems():
    """Configures the tree with GoogleTest hidden: it must work without the tests and
    fail with them (so that hiding it is shown to work)."""
    problems = []
    for tests, want in (("OFF", 0), ("ON", 1)):
        where = tempfile.mkdtemp(prefix="voskel-configure-")
        try:
            done = subprocess.run(["cmake", "-S", ROOT, "-B", where, "-DVOSKEL_TESTS=" + tests,
                                   "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                                  capture_output=True, timeout=120)
            if (done.returncode != 0) != bool(want):
                problems.append("configured with VOSKEL_TESTS=%s and no GoogleTest: status %d"
                                "\n%s" % (tests, done.returncode, done.stderr.decode()[-2000:]))
        finally:
            shutil.rmtree(where, ignore_errors=True)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    with script_frame("voskel-install-", parser=ap) as (args, prefix, failures):
        if shutil.which("groff") is None:
            print("groff is not installed")
            return 77
        inst = subprocess.run(["cmake", "--install", args.build_dir, "--prefix", prefix],
                              capture_output=True, timeout=120)
        if inst.returncode != 0:
            failures.append("cmake --install failed:\n" + inst.stdout.decode() +
                            inst.stderr.decode())
            return script_result(failures)
        files = tree(prefix)
        expected = {"bin/voskel", "share/man/man1/voskel.1"}
        if set(files) != expected:
            failures.append("the prefix holds %s, expected exactly %s" %
                            (sorted(files), sorted(expected)))
        binary = os.path.join(prefix, "bin", "voskel")
        if "bin/voskel" in files:
            mode = files["bin/voskel"]
            if not stat.S_ISREG(mode) or mode & 0o111 != 0o111:
                failures.append("bin/voskel has mode %o, expected an executable file" % mode)
            run = subprocess.run([binary], capture_output=True, timeout=30)
            if run.returncode != 0 or run.stdout != b"VOSKEL 0.4\n":
                failures.append("the installed program without arguments: status %d, %r" %
                                (run.returncode, run.stdout))
        page = os.path.join(prefix, "share", "man", "man1", "voskel.1")
        if "share/man/man1/voskel.1" in files:
            if files["share/man/man1/voskel.1"] & 0o777 != 0o644:
                failures.append("voskel.1 has mode %o, expected 644" %
                                (files["share/man/man1/voskel.1"] & 0o777))
            failures.extend(lint(page))

        text = open(PAGE, encoding="utf-8").read()
        wanted = usage_options(args.voskel)
        if not wanted:
            failures.append("no usage text to take the options from")
        else:
            missing = sorted(wanted - page_options(text))
            if missing:
                failures.append("options of the usage text the page does not describe: %s"
                                % missing)
        source = open(SETTINGS_SOURCE, encoding="utf-8").read()
        settings = set(re.findall(r'name_is\(\s*name,\s*"([A-Z0-9_]+)"\)', source))
        if not settings:
            failures.append("found no setting names in %s" % SETTINGS_SOURCE)
        part = text.split(".SH STACK CONFIGURATION", 1)[-1].split("\n.SH ", 1)[0]
        described = set(re.findall(r"^\.BR?I?\s+([A-Z][A-Z0-9_]+)\b", part, re.M))
        missing = sorted(settings - described)
        if missing:
            failures.append("stack settings the page does not describe: %s" % missing)
        failures.extend(configure_problems())
    return script_result(failures, "install tree and manual page as expected")


if __name__ == "__main__":
    sys.exit(main())
