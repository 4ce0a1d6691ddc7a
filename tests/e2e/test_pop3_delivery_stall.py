#!/usr/bin/env python3
"""A delivery command that makes no progress for INACTIVE seconds is killed (with its
whole process group) and fails its message: one that hangs after reading the text, and
one that never reads a text larger than a pipe holds. A run that is broken off (SIGINT)
or killed outright (SIGKILL) while the command still waits for the rest of a text takes
the command with it, so that nothing cut short is delivered. No DELE in any case.

    test_pop3_delivery_stall.py --voskel PATH
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LOGIN = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK"]
BIG = 300000  # bytes of text: more than a pipe takes while nobody reads


def text_lines(size):
    line = "x" * 98
    return ["< " + line] * (size // 100)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return True


def ends_soon(pid):
    """A SIGKILL takes effect a moment after it is sent: wait for it a little."""
    deadline = time.monotonic() + 5
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def run(voskel, tmp, name, command, script, inactive=1, **kw):
    work = os.path.join(tmp, name)
    os.makedirs(os.path.join(work, "mail"))
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("INACTIVE = %d\nDELIVERY_COMMAND = %s\n" % (inactive, command.format(dir=work)))
    srv = ScriptedServer(script).start()
    res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p",
                              "-m", os.path.join(work, "mail") + "/"],
                     cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=30, **kw)
    srv.stop()
    return work, srv, res


def command_pid(work):
    with open(os.path.join(work, "pid")) as f:
        return int(f.read())


def main():
    with script_frame("voskel-delivery-stall-") as (args, tmp, failures):
        stalled = b"Err=Delivery command stopped: no progress for 1 s\n"
        # 1. Reads the text, then hangs.
        script = LOGIN + ["> STAT", "< +OK 1 20", "> LIST 1", "< +OK 1 20", "> RETR 1",
                          "< +OK", "< Subject: one", "< .", "> QUIT", "< +OK bye"]
        work, srv, res = run(args.voskel, tmp, "hangs-after-reading",
                             "echo $$ > {dir}/pid && cat > /dev/null && exec sleep 30", script)
        ok, report = srv.check()
        if not ok:
            failures.append("hangs after reading: dialogue:\n" + report)
        if res.status != 8 or not res.stdout.endswith(stalled):
            failures.append("hangs after reading: %r %r" % (res.status, res.stdout))
        if res.elapsed > 10:
            failures.append("hangs after reading: the run took %.1f s" % res.elapsed)
        if not ends_soon(command_pid(work)):
            failures.append("hangs after reading: the command still runs")

        # 2. Never reads a text larger than the pipe: the rest is read and dropped.
        script = LOGIN + ["> STAT", "< +OK 1 %d" % BIG, "> LIST 1", "< +OK 1 %d" % BIG,
                          "> RETR 1", "< +OK"] + text_lines(BIG) + ["< .", "> QUIT", "< +OK bye"]
        work, srv, res = run(args.voskel, tmp, "never-reads",
                             "echo $$ > {dir}/pid && exec sleep 30", script)
        ok, report = srv.check()
        if not ok:
            failures.append("never reads: dialogue:\n" + report)
        if res.status != 8 or not res.stdout.endswith(stalled):
            failures.append("never reads: %r %r" % (res.status, res.stdout[-300:]))
        if not ends_soon(command_pid(work)):
            failures.append("never reads: the command still runs")

        # 3. The run ends while the command waits for the rest of the text.
        half = LOGIN + ["> STAT", "< +OK 1 100", "> LIST 1", "< +OK 1 100", "> RETR 1",
                        "< +OK", "< Subject: half", "pause 20"]
        deliver = "echo $$ > {dir}/pid && cat > {dir}/partial && mv {dir}/partial {dir}/delivered"
        for sig in (signal.SIGINT, signal.SIGKILL):
            name = "run-ended-by-%s" % sig.name
            # The server's pause must not end the transfer (INACTIVE) before the signal.
            work, srv, res = run(args.voskel, tmp, name, deliver, half, inactive=30,
                                 break_after=1.0, break_signal=sig)
            if res.signal != sig:
                failures.append("%s: the run ended with %r" % (name, res.status))
            if not ends_soon(command_pid(work)):
                failures.append(name + ": the command still runs")
            if os.path.exists(os.path.join(work, "delivered")):
                failures.append(name + ": a message cut short was delivered")
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
