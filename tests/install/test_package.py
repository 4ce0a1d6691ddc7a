#!/usr/bin/env python3
"""The Debian package as a user gets it: tools/package builds voskel_VERSION_ARCH.deb from
the program built here; it holds exactly the program, the compressed manual page and, in
/usr/share/doc/voskel/, the README, changelog.Debian.gz (the version's entry first) and
the copyright file (machine-readable, with the MIT licence of LICENSE); the maintainer
is the project; its Depends name the package of every shared library the binary loads
(and no libstdc++ when that is linked in), libssl is recommended, not required; lintian
finds no error in it (its warnings are printed); unpacked into a temporary root, its
program runs (the banner; --version; the usage text and status 7).

    test_package.py --voskel PATH --build-dir DIR
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from run_case import script_frame, script_result  # noqa: E402

DOC = "./usr/share/doc/voskel/"
CONTENTS = {"./usr/bin/voskel", "./usr/share/man/man1/voskel.1.gz", DOC + "copyright",
            DOC + "changelog.Debian.gz", DOC + "README.md.gz"}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=120, **kw)


def needed_packages(binary):
    """The Debian package of every library the binary names as NEEDED, by soname."""
    dump = run(["objdump", "-p", binary]).stdout.decode()
    packages = {}
    for soname in re.findall(r"^\s*NEEDED\s+(\S+)", dump, re.M):
        owner = run(["dpkg", "-S", "*/" + soname]).stdout.decode()
        names = {line.split(":")[0] for line in owner.splitlines() if ":" in line}
        packages[soname] = names
    return packages


def lintian_errors(deb):
    """lintian's errors on the package; its warnings and the rest are only shown."""
    out = run(["lintian", "--tag-display-limit", "0", "-I", deb]).stdout.decode()
    tags = [line for line in out.splitlines() if re.match(r"[EWIPX]: ", line)]
    for line in tags:
        print("lintian:", line)
    return ["lintian: " + line for line in tags if line.startswith("E: ")]


def doc_problems(doc, changelog):
    """What /usr/share/doc/voskel lacks: the README and the changelog as in the tree,
    and a copyright file in Debian's machine-readable format with the MIT licence."""
    problems = []
    readme = open(os.path.join(ROOT, "README.md"), "rb").read()
    if gzip.open(os.path.join(doc, "README.md.gz")).read() != readme:
        problems.append("README.md.gz is not the README")
    if gzip.open(os.path.join(doc, "changelog.Debian.gz")).read() != changelog:
        problems.append("changelog.Debian.gz is not doc/changelog")
    copyright = open(os.path.join(doc, "copyright")).read()
    if not copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                "copyright-format/1.0/\n"):
        problems.append("the copyright file is not in the machine-readable format")
    if not re.search(r"^Files: \*\nCopyright: 2026 The VOSKEL developers\nLicense: Expat$",
                     copyright, re.M):
        problems.append("the copyright file's Files paragraph does not give the licence")
    # The licence text, as the copyright file holds it (one blank, "." for an empty line).
    licence = open(os.path.join(ROOT, "LICENSE")).read().split("\n\n", 2)[2].strip()
    held = "\n".join(" " + line if line else " ." for line in licence.split("\n"))
    if "\nLicense: Expat\n" + held + "\n" not in copyright:
        problems.append("the copyright file does not hold the licence text of LICENSE")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    with script_frame("voskel-package-", parser=ap) as (args, tmp, failures):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "objdump", "objcopy", "cmake", "lintian"):
            if shutil.which(tool) is None:
                print(tool, "is not installed")
                return 77
        built = run([os.path.join(ROOT, "tools", "package"), "--build-dir", args.build_dir,
                     "--out", os.path.join(tmp, "out")])
        if built.returncode != 0:
            failures.append("tools/package failed (status %d):\n%s%s" % (
                built.returncode, built.stdout.decode(), built.stderr.decode()))
            return script_result(failures)
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        upstream = re.search(r"project\(voskel VERSION ([0-9.]+)",
                             open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
        changelog = open(os.path.join(ROOT, "doc", "changelog"), "rb").read()
        version = re.match(rb"voskel \(([^)]+)\)", changelog).group(1).decode()
        if not version.startswith(upstream + "-"):
            failures.append("the changelog's version %s is not %s and a revision" % (
                version, upstream))
        deb = os.path.join(tmp, "out", "voskel_%s_%s.deb" % (version, arch))
        if built.stdout.decode().strip() != deb or not os.path.isfile(deb):
            failures.append("expected %s, tools/package gave %r and the folder holds %s" % (
                deb, built.stdout.decode(), os.listdir(os.path.join(tmp, "out"))))
            return script_result(failures)

        listing = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
        files = {line.split()[-1] for line in listing if not line.startswith("d")}
        if files != CONTENTS:
            failures.append("the package holds %s, expected %s" % (sorted(files),
                                                                   sorted(CONTENTS)))
        owners = {line.split()[1] for line in listing}
        if owners != {"root/root"}:
            failures.append("owners in the package: %s" % sorted(owners))

        field = lambda name: run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()
        for name, want in (("Package", "voskel"), ("Version", version),
                           ("Architecture", arch)):
            if field(name) != want:
                failures.append("%s is %r, expected %r" % (name, field(name), want))
        if not field("Maintainer").startswith("The VOSKEL developers <"):
            failures.append("Maintainer %r does not name the project" % field("Maintainer"))
        failures += lintian_errors(deb)
        depends = field("Depends")
        declared = {re.split(r"[\s(]", alt.strip())[0]
                    for group in depends.split(",") for alt in group.split("|")}
        if not re.search(r"(^|, )libc6 \(>= [0-9.]+\)", depends):
            failures.append("Depends %r does not name libc6 with a version" % depends)
        if "libssl3" not in field("Recommends"):
            failures.append("Recommends %r does not name libssl3" % field("Recommends"))
        if "ssl" in depends:
            failures.append("Depends %r requires libssl, which is loaded only for TLS"
                            % depends)

        root = os.path.join(tmp, "root")
        unpack = run(["dpkg-deb", "-x", deb, root])
        if unpack.returncode != 0:
            failures.append("dpkg-deb -x failed: " + unpack.stderr.decode())
            return script_result(failures)
        binary = os.path.join(root, "usr", "bin", "voskel")
        for soname, packages in needed_packages(binary).items():
            if packages and not packages & declared:
                failures.append("the binary loads %s (package %s), which Depends %r misses"
                                % (soname, sorted(packages), depends))
        if "libstdc++.so.6" not in needed_packages(binary) and "libstdc++6" in declared:
            failures.append("Depends %r names libstdc++6, which the binary does not load"
                            % depends)

        banner = run([binary])
        if banner.returncode != 0 or banner.stdout != b"VOSKEL 0.4\n":
            failures.append("unpacked program without arguments: status %d, %r" %
                            (banner.returncode, banner.stdout))
        usage = run([binary, "-r", "pop.example.net"])
        lines = usage.stdout.decode().splitlines()
        if usage.returncode != 7 or lines[1:2] != ["usage:  VOSKEL  {arguments}"] or \
                lines[-1:] != ["Err=Argument: required"]:
            failures.append("unpacked program with -r alone: status %d, %r" %
                            (usage.returncode, usage.stdout))
        version_out = run([binary, "--version"]).stdout.decode().splitlines()
        if version_out[:1] != ["VOSKEL 0.4"] or not version_out[1:2] or \
                not version_out[1].startswith("TLS: "):
            failures.append("unpacked program with --version: %r" % version_out)
        failures += doc_problems(os.path.join(root, DOC), changelog)
        page = gzip.open(os.path.join(root, "usr/share/man/man1/voskel.1.gz")).read()
        if not page.startswith(b".TH VOSKEL 1"):
            failures.append("the packed manual page does not begin with its title line")
    return script_result(failures, "package built, unpacked and run")


if __name__ == "__main__":
    sys.exit(main())
