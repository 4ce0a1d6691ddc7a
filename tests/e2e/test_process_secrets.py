#!/usr/bin/env python3
"""The run's secrets are not readable from outside the process: it is non-dumpable (its
/proc files belong to root, a debugger of the same user cannot attach, and no core file
is written), and once the login line has gone no
copy of the password stays anywhere in its memory (read through /proc/PID/mem as root):
given on the command line, with a session log at -v 4, in an argument file, with the
login pipelined, and the SMTP password with AUTH PLAIN (also in its base64 form).

    test_process_secrets.py --voskel PATH
"""

import base64
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_args, script_result, when_seen  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

NOBODY = 65534
SECRET = "Zq7-secret-Pw"
POP_LOGIN = ["< +OK ready", "> USER joe", "< +OK", "> PASS " + SECRET, "< +OK", "> STAT", "stall"]
# Pipelined, PASS and STAT leave before USER's reply: looked at once the replies came.
POP_PIPELINED = ["< +OK ready", "> USER joe", ">& PASS " + SECRET, ">& STAT", "< +OK", "< +OK",
                 "< +OK 0 0", "> QUIT", "stall"]
PLAIN = base64.b64encode(b"\0joe\0" + SECRET.encode()).decode()
SMTP_LOGIN = ["< 220 ready", "> EHLO c.example", "< 250-smtp.example", "< 250 AUTH PLAIN",
              "> AUTH PLAIN " + PLAIN, "< 235 ok", "> MAIL FROM:<ann@example.org>", "stall"]


# Attaches to the PID given and says whether the kernel let it (then lets go again).
ATTACH = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
pid = int(sys.argv[1])
if libc.ptrace(16, pid, None, None) != 0:  # PTRACE_ATTACH
    print("refused")
else:
    os.waitpid(pid, 0)
    libc.ptrace(17, pid, None, None)  # PTRACE_DETACH
    print("attached")
"""


def memory_holds(pid, needles):
    """The needles found in the process's readable memory, with where."""
    found = []
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read().splitlines()
    with open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            if "r" not in fields[1]:
                continue
            try:
                mem.seek(lo)
                data = mem.read(hi - lo)
            except OSError:
                continue
            for needle in needles:
                if needle in data:
                    found.append("%r in %s" % (needle, fields[5] if len(fields) > 5 else "anon"))
    return found


def run_until(voskel, args, tmp, srv, seen, look, user=None, env=None):
    """Runs the program until the server has seen seen, calls look(pid), then kills it."""
    srv.start()
    watcher = []
    argv = list(args)
    program = voskel
    if user is not None:
        program = sys.executable
        argv = ["-c", "import os,sys; os.setgroups([]); os.setgid(%d); os.setuid(%d); "
                "os.execv(sys.argv[1], sys.argv[1:])" % (user, user), voskel] + argv

    def on_start(pid):
        def act():
            try:
                look(pid)
            finally:
                os.kill(pid, signal.SIGKILL)
        watcher.append(when_seen(srv, seen, act))
    res = run_voskel(program, argv, tmp, env=env, on_start=on_start, timeout=30)
    watcher[0].join()
    srv.stop()
    return res


def non_dumpable(voskel, failures):
    tmp = tempfile.mkdtemp(prefix="voskel-secret-")
    try:
        os.chmod(tmp, 0o777)
        # As root the files of any process belong to root: the run goes as nobody then.
        user = NOBODY if os.geteuid() == 0 else None
        srv = ScriptedServer(["< +OK ready", "> USER joe", "stall"])
        owners = []
        attached = []

        def look(pid):
            owners.append(os.stat("/proc/%d/status" % pid).st_uid)
            if user is not None:
                # A debugger of the same user: PTRACE_ATTACH from a process running as it.
                r = subprocess.run([sys.executable, "-c", ATTACH, str(pid)], user=user, group=user,
                                   extra_groups=[], capture_output=True, text=True, timeout=20)
                attached.append(r.stdout.strip() or r.stderr.strip())
        run_until(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "joe:" + SECRET, "-m", tmp + "/"],
                  tmp, srv, b"USER", look, user=user)
        if owners != [0]:
            failures.append("non-dumpable: /proc/PID/status belongs to uid %s" % owners)
        if user is not None and attached != ["refused"]:
            failures.append("non-dumpable: a debugger of the same user: %s" % attached)

        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|"):
            print("SKIP: the core sub-case: core files go to a program (%s)" % pattern)
            return
        # SIGQUIT would write a core file into the working directory of a dumpable process.
        srv = ScriptedServer(["< +OK ready", "> USER joe", "stall"]).start()
        proc = subprocess.Popen(
            [voskel, "-r", "127.0.0.1:%d" % srv.port, "-p", "joe:" + SECRET, "-m", tmp + "/"],
            cwd=tmp, env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                                         resource.RLIM_INFINITY)))
        deadline = time.monotonic() + 20
        while b"USER" not in bytes(srv.transcript) and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGQUIT)
        proc.wait(timeout=30)
        srv.stop()
        cores = [n for n in os.listdir(tmp) if n.startswith("core")]
        if proc.returncode != -signal.SIGQUIT or cores:
            failures.append("core: ended %s, left %s" % (proc.returncode, cores))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def no_copy_left(voskel, failures):
    if os.geteuid() != 0:
        print("SKIP: the memory of the run: only root reads a non-dumpable process")
        return
    if os.environ.get("VOSKEL_SANITIZE"):
        print("SKIP: the memory of the run: the sanitizers keep copies of their own")
        return
    needles = [SECRET.encode(), PLAIN.encode()]
    cases = [
        ("command line", lambda tmp: ["-p", "joe:" + SECRET], POP_LOGIN, b"STAT"),
        ("session log at -v 4", lambda tmp: ["-p", "joe:" + SECRET, "-l", tmp + "/log", "-v", "4"],
         POP_LOGIN, b"STAT"),
        ("argument file", lambda tmp: ["+" + tmp + "/args"], POP_LOGIN, b"STAT"),
        ("smtp auth plain", lambda tmp: ["-e", "joe:" + SECRET, "-ep", "joe:" + SECRET],
         SMTP_LOGIN, b"MAIL FROM"),
        ("pipelined login", lambda tmp: ["-p", "joe:" + SECRET, "-l", tmp + "/log", "-v", "4"],
         POP_PIPELINED, b"QUIT"),
    ]
    for what, extra, script, seen in cases:
        tmp = tempfile.mkdtemp(prefix="voskel-secret-")
        try:
            with open(os.path.join(tmp, "args"), "w") as f:
                f.write("-v 3\n-p joe:%s\n" % SECRET)
            os.mkdir(os.path.join(tmp, "q"))
            with open(os.path.join(tmp, "q", "m.msg"), "w") as f:
                f.write("From: ann@example.org\nTo: bob@example.org\n\nbody\n")
            srv = ScriptedServer(script)
            if script is SMTP_LOGIN:
                args = ["-s", "127.0.0.1:%d" % srv.port, "-q", tmp + "/q/*.msg", "-d", "c.example"]
            else:
                args = ["-r", "127.0.0.1:%d" % srv.port, "-m", tmp + "/"]
            env = None
            if script is POP_PIPELINED:
                with open(os.path.join(tmp, "tcp.cfg"), "w") as f:
                    f.write("PIPELINING = on\n")
                env = clean_env({"VOSKEL_TCP_CFG": os.path.join(tmp, "tcp.cfg")})
            found = []
            run_until(voskel, args + extra(tmp), tmp, srv, seen,
                      lambda pid: found.extend(memory_holds(pid, needles)), env=env)
            ok, report = srv.check()
            if not ok:
                failures.append("%s: dialogue\n%s" % (what, report))
            if found:
                failures.append("%s: a copy of the secret after the login: %s" % (what, found))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    voskel = script_args().voskel
    failures = []
    non_dumpable(voskel, failures)
    no_copy_left(voskel, failures)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
