#!/usr/bin/env python3
"""The stack's waits seen from outside: a wait sleeps (no CPU) until its reply, its
socket delay or a break; SOCKDELAY 0 waits without limit; a break key ends the run by
its signal at once, deleting the message file in progress; a connection still open at
exit is reset, so a POP3 server that got no QUIT keeps every message.

    test_stack_waits.py --voskel PATH
"""

import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import clean_env, run_voskel, script_frame  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

# A sleeping wait costs only the start-up and a few system calls; spinning for the
# two seconds of a wait would cost them whole. The sanitizers' start-up costs more.
MAX_IDLE_CPU = 0.3 if os.environ.get("VOSKEL_SANITIZE") == "1" else 0.1

LOGIN = ["> USER u", "< +OK", "> PASS p", "< +OK"]


class Check:
    def __init__(self):
        self.failures = []

    def that(self, ok, what, detail=""):
        if not ok:
            self.failures.append(what + (": " + detail if detail else ""))
        return ok


def write_cfg(tmp, text):
    path = os.path.join(tmp, "tcp.cfg")
    with open(path, "w") as f:
        f.write(text)
    return clean_env({"VOSKEL_TCP_CFG": path})


def fresh_dir(tmp, name):
    path = os.path.join(tmp, name)
    os.mkdir(path)
    os.mkdir(os.path.join(path, "mail"))
    return path


def pop_args(port, where):
    return ["-r", "127.0.0.1:%d" % port, "-p", "u:p", "-m", os.path.join(where, "mail") + "/"]


def silent_server_times_out_without_cpu(voskel, tmp, check):
    where = fresh_dir(tmp, "silent")
    srv = ScriptedServer(["stall"]).start()
    res = run_voskel(voskel, pop_args(srv.port, where), cwd=where,
                     env=write_cfg(where, "SOCKDELAY = 2\n"), timeout=30)
    srv.stop()
    out = res.stdout.decode("latin-1")
    check.that("Err=Connection  Connection timed out" in out, "silent server: time-out named", out)
    check.that(res.status == 8, "silent server: exit status 8", res.describe())
    check.that(1.8 <= res.elapsed < 5.0, "silent server: ended after the 2 s delay",
               "%.2f s" % res.elapsed)
    check.that(res.cpu < MAX_IDLE_CPU, "silent server: the wait sleeps",
               "%.3f s CPU (user %.3f, sys %.3f)" % (res.cpu, res.user_cpu, res.sys_cpu))


def no_delay_waits_for_a_late_greeting(voskel, tmp, check):
    where = fresh_dir(tmp, "nolimit")
    script = ["pause 3", "< +OK late"] + LOGIN + ["> STAT", "< +OK 0 0", "> QUIT", "< +OK",
                                                  "expect-close"]
    srv = ScriptedServer(script).start()
    res = run_voskel(voskel, pop_args(srv.port, where), cwd=where,
                     env=write_cfg(where, "SOCKDELAY = 0\n"), timeout=60)
    srv.stop()
    ok, report = srv.check()
    check.that(ok, "SOCKDELAY 0: dialogue", report)
    # An empty mailbox leaves the POP3 bit set: 8 is the run's normal end here.
    check.that(res.status == 8, "SOCKDELAY 0: run ends normally", res.describe())
    check.that(res.elapsed >= 2.9, "SOCKDELAY 0: waited for the greeting", "%.2f s" % res.elapsed)
    check.that(res.cpu < MAX_IDLE_CPU, "SOCKDELAY 0: the wait sleeps", "%.3f s CPU" % res.cpu)


def break_ends_a_wait_by_its_signal(voskel, tmp, check):
    for sig in (signal.SIGINT, signal.SIGTERM):
        where = fresh_dir(tmp, "break-%d" % sig)
        srv = ScriptedServer(["stall"]).start()
        res = run_voskel(voskel, pop_args(srv.port, where), cwd=where, timeout=30,
                         break_after=0.5, break_signal=sig)
        srv.stop()
        name = signal.Signals(sig).name
        check.that(res.signal == sig, name + " during a wait: ended by the signal", res.describe())
        check.that(res.elapsed < 1.5, name + " during a wait: at once", "%.2f s" % res.elapsed)
        check.that(res.stderr.count(b"\n") == 1, name + ": one notice on stderr", repr(res.stderr))


def break_in_a_download_deletes_the_message_file(voskel, tmp, check):
    where = fresh_dir(tmp, "break-download")
    script = ["< +OK ready"] + LOGIN + ["> STAT", "< +OK 1 100", "> LIST 1", "< +OK 1 100",
                                        "> RETR 1", "< +OK", "< Subject: cut short", "< ",
                                        "< first line", "stall"]
    srv = ScriptedServer(script).start()
    res = run_voskel(voskel, pop_args(srv.port, where), cwd=where, timeout=30, break_after=1.0)
    srv.stop()
    left = os.listdir(os.path.join(where, "mail"))
    check.that(res.signal == signal.SIGINT, "break in a download: ended by SIGINT", res.describe())
    check.that(left == [], "break in a download: no message file left", repr(left))


def open_connection_is_reset_at_exit(voskel, tmp, check):
    """A refused greeting ends the phase without QUIT; the server must see a reset, never
    an orderly close, or it would take the session as ended and apply its deletions."""
    where = fresh_dir(tmp, "reset")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    seen = {}

    def serve():
        conn, _ = listener.accept()
        conn.settimeout(20)
        conn.sendall(b"-ERR not now\r\n")
        data = b""
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    seen["how"] = "orderly close"
                    break
                data += chunk
        except ConnectionResetError:
            seen["how"] = "reset"
        except socket.timeout:
            seen["how"] = "still open"
        seen["data"] = data
        conn.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    res = run_voskel(voskel, pop_args(port, where), cwd=where, timeout=30)
    t.join(25)
    listener.close()
    check.that(res.status == 8, "refused greeting: exit status 8", res.describe())
    check.that(seen.get("how") == "reset", "refused greeting: connection reset at exit",
               repr(seen))
    check.that(seen.get("data") == b"", "refused greeting: nothing sent", repr(seen.get("data")))


def main():
    with script_frame("voskel-waits-") as (args, tmp, _):
        if not os.path.exists(args.voskel):
            print("no program at", args.voskel)
            return 77
        check = Check()
        silent_server_times_out_without_cpu(args.voskel, tmp, check)
        no_delay_waits_for_a_late_greeting(args.voskel, tmp, check)
        break_ends_a_wait_by_its_signal(args.voskel, tmp, check)
        break_in_a_download_deletes_the_message_file(args.voskel, tmp, check)
        open_connection_is_reset_at_exit(args.voskel, tmp, check)
    for f in check.failures:
        print("FAIL:", f)
    if not check.failures:
        print("all stack waits behave")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
