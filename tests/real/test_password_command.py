#!/usr/bin/env python3
"""Secrets from a command: a token helper prints an OAuth 2.0 token of 3000 characters,
more than the argument files of a run can hold, and the program logs in with it through
XOAUTH2 to dovecot (POP3) and to the aiosmtpd peer (SMTP), given only -p joe and -e joe.
The token shows nowhere but on the wire: not on the console, not in the log (at -v 5),
not in the program's command line or environment while it logs in. A stack file that
names a command and that others can write stops the run at its start (status 2)
without running the command.

    test_password_command.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot or not root), else fail.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import DOVECOT, free_port, need_root, skip_unless, start_smtp  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402
from test_auth_servers import Introspection, MESSAGES, USER, oauth2_dovecot  # noqa: E402

# A JSON Web Token's shape, of a length the largest provider hands out.
TOKEN = "eyJ0eXAiOiJKV1QiLCJub25jZSI6Ij." + "".join(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[i % 64]
    for i in range(2965)) + ".sig"


def token_helper(work):
    """A helper as a user would write one: prints the token, notes each run."""
    path = os.path.join(work, "token-helper")
    with open(os.path.join(work, "token.txt"), "w") as f:
        f.write(TOKEN + "\n")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho run >> %s/helper-runs\ncat %s/token.txt\n" % (work, work))
    os.chmod(path, 0o700)
    return path


def stack_file(work, text, mode=0o600):
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write(text)
    os.chmod(cfg, mode)
    return cfg


def proc_text(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def main():
    with script_frame("voskel-password-command-", mode=0o711) as (args, tmp, failures):
        need_root()
        skip_unless(DOVECOT)
        assert len(TOKEN) == 3000
        # What the program's process shows while the server checks the token.
        pid = []
        shown = []

        def sample():
            if pid:
                shown.append(proc_text(pid[0], "cmdline") + proc_text(pid[0], "environ"))

        def that(ok, what, detail=""):
            if not ok:
                failures.append(what + (": " + str(detail)[-1500:] if detail else ""))

        def nowhere(name, res, log):
            out = res.stdout + res.stderr
            that(TOKEN.encode() not in out, name + ": the token is not on the console")
            that(TOKEN not in log, name + ": the token is not in the log")
            that(shown and all(TOKEN.encode() not in s for s in shown),
                 name + ": the token is not in the command line or environment", len(shown))

        check = Introspection(good=(TOKEN,), on_check=sample)
        pop, _ = oauth2_dovecot(tmp, check.port, free_port())
        try:
            work = os.path.join(tmp, "pop")
            os.makedirs(os.path.join(work, "mail"))
            helper = token_helper(work)
            cfg = stack_file(work, "AUTH_OAUTH2 = xoauth2\nPOP3_PASSWORD_COMMAND = %s %s\n"
                             % (helper, USER))
            log = os.path.join(work, "log.txt")
            res = run_voskel(args.voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p", USER, "-m",
                                           os.path.join(work, "mail") + "/", "-ul", "-v", "5",
                                           "-l", log],
                             cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60,
                             on_start=pid.append)
            logged = open(log, errors="replace").read()
            stored = [n for n in os.listdir(os.path.join(work, "mail")) if n.endswith(".msg")]
            that(res.status == 0 and len(stored) == len(MESSAGES),
                 "POP3: fetched with the token from the command",
                 res.describe() + res.stdout.decode(errors="replace") + logged)
            that(check.seen == ["Bearer " + TOKEN], "POP3: dovecot checked the whole token",
                 [len(s) for s in check.seen])
            that(" AUTH XOAUTH2\n" in logged and " ****\n" in logged,
                 "POP3: the token's line masked in the log", logged)
            nowhere("POP3", res, logged)

            # Others may write the file: refused before the command runs or anything is sent.
            os.remove(os.path.join(work, "helper-runs"))
            before = len(check.seen)
            cfg = stack_file(work, open(cfg).read(), 0o664)
            res = run_voskel(args.voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p", USER, "-m",
                                           os.path.join(work, "mail") + "/", "-ul"],
                             cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60)
            err = res.stderr.decode(errors="replace")
            that(res.status == 2 and "names a password command but can be written by others "
                 "(mode 0664)" in err, "writable file: refused at the start", res.describe() + err)
            that(not os.path.exists(os.path.join(work, "helper-runs")) and len(check.seen) == before,
                 "writable file: the command not run, nothing sent")
        finally:
            pop.stop()
            check.stop()

        work = os.path.join(tmp, "smtp")
        os.makedirs(os.path.join(work, "q"))
        with open(os.path.join(work, "q", "A.MSG"), "wb") as f:
            f.write(b"ann@example.org\r\nbob@example.org\r\n\r\nSubject: t\r\n\r\ntext\r\n")
        smtp = start_smtp(work, USER, "unused", require_auth=True, token=TOKEN)
        try:
            helper = token_helper(work)
            cfg = stack_file(work, "AUTH_OAUTH2 = xoauth2\nSMTP_PASSWORD_COMMAND = %s\n" % helper)
            log = os.path.join(work, "log.txt")
            pid.clear()
            shown.clear()
            res = run_voskel(args.voskel, ["-s", "127.0.0.1:%d" % smtp.port, "-qu",
                                           os.path.join(work, "q", "*.*"), "-e", USER, "-d",
                                           "client.example", "-v", "5", "-l", log],
                             cwd=work, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=60,
                             on_start=pid.append)
            sample()  # the run is over: what is left of it, if anything
            logged = open(log, errors="replace").read()
            that(res.status == 0 and os.listdir(os.path.join(work, "q")) == [],
                 "SMTP: sent with the token from the command",
                 res.describe() + res.stdout.decode(errors="replace") + logged)
            that("auth-ok XOAUTH2 " + USER in smtp.commands(), "SMTP: the token accepted",
                 smtp.commands())
            that(" AUTH XOAUTH2 ****\n" in logged, "SMTP: the token's line masked", logged)
            out = res.stdout + res.stderr
            that(TOKEN.encode() not in out and TOKEN not in logged,
                 "SMTP: the token neither on the console nor in the log")
        finally:
            smtp.stop()
    return script_result(failures, "password commands: long tokens from a helper, shown nowhere")


if __name__ == "__main__":
    sys.exit(main())
