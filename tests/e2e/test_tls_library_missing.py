#!/usr/bin/env python3
"""A host without the TLS library: --version says that the stack cannot load it, and a
TLS connection fails with "TLS cannot be initialised: libssl not found" (status 8,
nothing sent in the clear), while a run without TLS is not touched. The library is taken
away only inside a private mount namespace of the test (an empty file bound over it), so
nothing else on the host notices. Needs root; skips otherwise.

    test_tls_library_missing.py --voskel PATH
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

INSIDE = "VOSKEL_TLS_LIBRARY_HIDDEN"


def libssl_paths():
    """Every file the dynamic linker would take for libssl.so.3."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True).stdout.decode()
    paths = set(re.findall(r"^\s*libssl\.so\.3 .*=> (\S+)$", listing, re.M))
    return {os.path.realpath(p) for p in paths} | paths


def inside():
    with script_frame("voskel-nolibssl-") as (args, tmp, failures):
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        for path in libssl_paths():
            subprocess.run(["mount", "--bind", empty, path], check=True)

        version = run_voskel(args.voskel, ["--version"], cwd=tmp, timeout=30)
        if version.status != 0 or version.stdout != b"VOSKEL 0.4\nTLS: libssl.so.3 not found\n":
            failures.append("--version: %s %r" % (version.describe(), version.stdout))

        srv = ScriptedServer(["expect-close"]).start()
        cfg = os.path.join(tmp, "tcp.cfg")
        with open(cfg, "w") as f:
            f.write("TLS_IMPLICIT = %d\n" % srv.port)
        os.mkdir(os.path.join(tmp, "mail"))
        res = run_voskel(args.voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m",
                                       "mail/"], cwd=tmp, timeout=30,
                         env=clean_env({"VOSKEL_TCP_CFG": cfg}))
        srv.stop()
        ok, report = srv.check()
        want = b"Err=Connection  TLS cannot be initialised: libssl not found\n"
        if res.status != 8 or not res.stdout.endswith(want) or not ok:
            failures.append("a TLS connection: %s %r\n%s" % (res.describe(), res.stdout, report))

        plain = run_voskel(args.voskel, [], cwd=tmp, timeout=30)
        if plain.status != 0 or plain.stdout != b"VOSKEL 0.4\n":
            failures.append("a run without TLS: %s %r" % (plain.describe(), plain.stdout))
        return script_result(failures, "without libssl: said by --version and by TLS alone")


def main():
    if os.environ.get(INSIDE) == "1":
        return inside()
    if os.geteuid() != 0:
        print("SKIP: needs root (a private mount namespace)")
        return 77
    if not libssl_paths():
        print("SKIP: no libssl.so.3 on this host to take away")
        return 77
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: no private mount namespace: " + probe.stderr.decode().strip())
        return 77
    return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable] +
                          sys.argv, env=dict(os.environ, **{INSIDE: "1"})).returncode


if __name__ == "__main__":
    sys.exit(main())
