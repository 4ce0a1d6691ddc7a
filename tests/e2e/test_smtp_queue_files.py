#!/usr/bin/env python3
"""What a send run does to the files of its queue, beyond the dialogue:

- a refused plain message stays in its rewritten form with the permission bits it had;
- a plain message with more recipients than the envelope held in memory takes (the
  text otherwise goes from the queue file itself) is sent whole through the work file,
  which then goes;
- a file that could not be deleted once sent is not sent: a file error (exit 16)
  naming it, on every run, for a plain, a UUPC and a FreeEmacs queue, in a read-only
  directory and in a sticky one whose files belong to root (run as an unprivileged user);
  the directory is looked at once, and again after a deletion in it failed;
- a queue file swapped after the search for a FIFO or a symlink to /dev/zero is passed
  over with a file error naming it, within the run's waits, and the others are sent;
- work files that a killed run left are removed under their queue file's lock, said at
  verbosity 4 and in the log; one whose queue file another run holds stays, and that
  queue file is passed over silently, as is one deleted after the search.

    test_smtp_queue_files.py --voskel PATH
"""

import fcntl
import os
import re
import stat
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import run_voskel, script_frame, script_result  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

NOBODY = 65534


def plain(to, text="body"):
    return ("From: ann@example.org\nTo: %s\n\n%s\n" % (to, text)).encode()


def rewritten(to, text="body"):
    return ("ann@example.org\r\n%s\r\n\r\nFrom: ann@example.org\r\nTo: %s\r\n\r\n%s\r\n"
            % (to, to, text)).encode()


def sent(to, text="body"):
    """The client's lines of one accepted message."""
    return ["> MAIL FROM:<ann@example.org>", "< 250 ok", "> RCPT TO:<%s>" % to, "< 250 ok",
            "> DATA", "< 354 go", "> From: ann@example.org", "> To: %s" % to, ">",
            "> " + text, "> .", "< 250 queued"]


def refused(to):
    return ["> MAIL FROM:<ann@example.org>", "< 250 ok", "> RCPT TO:<%s>" % to,
            "< 550 no", "> RSET", "< 250 reset"]


def put(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def read(path):
    """The file's bytes; None when it is gone."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Run:
    """One run against a scripted server; collects what differs."""

    def __init__(self, voskel, tmp, failures):
        self.voskel, self.tmp, self.failures = voskel, tmp, failures

    def __call__(self, what, args, script, status, console=None, user=None, during=None,
                 pause=None, timeout=60, ehlo=False):
        head = ["pause %s" % pause] if pause else []
        greeting = (["< 220 ready", "> EHLO c.example", "< 250-smtp.example", "< 250 SIZE 1000000"]
                    if ehlo else ["< 220 ready", "> HELO c.example", "< 250 hi"])
        srv = ScriptedServer(head + greeting + script +
                             ["> QUIT", "< 221 bye", "expect-close"]).start()
        if during:
            threading.Thread(target=during, args=(srv,), daemon=True).start()
        env = dict(os.environ)
        env.pop("VOSKEL_TCP_CFG", None)
        argv = ["-s", "127.0.0.1:%d" % srv.port, "-d", "c.example"] + args
        if user is not None:
            # The program under test as another user: a wrapper that drops to it.
            argv = ["-c", "import os,sys; os.setgroups([]); os.setgid(%d); os.setuid(%d); "
                    "os.execv(sys.argv[1], sys.argv[1:])" % (user, user),
                    os.path.abspath(self.voskel)] + argv
            res = run_voskel(sys.executable, argv, cwd=self.tmp, env=env, timeout=timeout)
        else:
            res = run_voskel(self.voskel, argv, cwd=self.tmp, env=env, timeout=timeout)
        self.last = res
        srv.stop()
        ok, report = srv.check()
        if not ok:
            self.failures.append("%s: dialogue\n%s" % (what, report))
        if res.status != status:
            self.failures.append("%s: exit %s (signal %s), expected %d\n%s" % (
                what, res.status, res.signal, status, res.stdout.decode("latin-1")))
        out = res.stdout.decode("latin-1")
        if console is not None and not re.fullmatch(console, out):
            self.failures.append("%s: console\n%s" % (what, out))
        return out

    def expect(self, what, cond, detail=""):
        if not cond:
            self.failures.append("%s %s" % (what, detail))


def kept_mode(run, tmp):
    q = os.path.join(tmp, "mode")
    os.mkdir(q)
    put(os.path.join(q, "A.TXT"), plain("a@x"), 0o644)
    put(os.path.join(q, "B.TXT"), plain("b@x"), 0o640)
    run("kept mode", ["-q", q + "/*.TXT"], refused("a@x") + refused("b@x"), 16)
    for name, to, mode in (("A.TXT", "a@x", 0o644), ("B.TXT", "b@x", 0o640)):
        path = os.path.join(q, name)
        run.expect("kept mode: %s" % name, read(path) == rewritten(to), "not rewritten")
        got = stat.S_IMODE(os.stat(path).st_mode)
        run.expect("kept mode: %s" % name, got == mode, "mode %o, expected %o" % (got, mode))
    run.expect("kept mode:", sorted(os.listdir(q)) == ["A.TXT", "B.TXT"], str(os.listdir(q)))


def long_envelope(run, tmp):
    q = os.path.join(tmp, "long")
    os.mkdir(q)
    rcpts = ["r%04d@example.org" % i for i in range(1100)]  # some 20 KB of envelope
    to = ",\n ".join(rcpts)
    put(os.path.join(q, "A.TXT"), plain(to, ".dotted"))
    put(os.path.join(q, "B.TXT"), plain("b@x"))
    script = ["> MAIL FROM:<ann@example.org>", "< 250 ok"]
    for r in rcpts:
        script += ["> RCPT TO:<%s>" % r, "< 250 ok"]
    script += ["> DATA", "< 354 go", "> From: ann@example.org", "> To: %s," % rcpts[0]]
    script += [">  %s," % r for r in rcpts[1:-1]] + [">  %s" % rcpts[-1]]
    script += [">", "> ..dotted", "> .", "< 250 queued"]
    run("long envelope", ["-q", q + "/*.TXT"], script + sent("b@x"), 0)
    run.expect("long envelope:", os.listdir(q) == [], str(os.listdir(q)))


def undeletable(run, tmp):
    """A file that the run could not delete once sent is not sent: a sticky directory whose
    files belong to root (the run as an unprivileged user), and a read-only directory
    (as that user when root, else as this one). Each run names the file and leaves bit
    16; the second run does the same, and nothing reaches the server."""
    root = os.geteuid() == 0
    user = NOBODY if root else None
    uupc = b"ann@example.org\nb@x\n\nFrom: ann@example.org\nTo: b@x\n\nbody\n"
    # name, option, directory mode, {file: (bytes, owner)}, the file named
    cases = [
        ("read-only plain", "-q", 0o555, {"M.TXT": (plain("b@x"), None)}, "M.TXT"),
        ("read-only uupc", "-qu", 0o555, {"M.TXT": (uupc, None)}, "M.TXT"),
    ]
    if root:
        cases += [
            ("sticky plain", "-q", 0o1777, {"M.TXT": (plain("b@x"), 0)}, "M.TXT"),
            ("sticky uupc", "-qu", 0o1777, {"M.TXT": (uupc, 0)}, "M.TXT"),
            # The text could go, its twin could not: neither is sent.
            ("sticky freeemacs", "-qe", 0o1777,
             {"M.TXT": (b"From: ann@example.org\nTo: b@x\n\nbody\n", NOBODY),
              "M.wrk": (b"first\nann@example.org\nb@x\n", 0)}, "M.wrk"),
        ]
        os.chmod(tmp, 0o755)
    else:
        print("note: not root, the sticky directories are not tried")
    for what, option, mode, files, named in cases:
        q = os.path.join(tmp, what.replace(" ", "-"))
        os.mkdir(q)
        for name, (data, owner) in files.items():
            put(os.path.join(q, name), data, 0o644)
            if owner is not None:
                os.chown(os.path.join(q, name), owner, owner)
        os.chmod(q, mode)
        console = (r"VOSKEL 0\.4\n Send messages: 1 \(\d+ bytes\)\n Opening connection to "
                   r"127\.0\.0\.1:\d+  \n Transferring message 1 \(\d+ bytes\)\n"
                   r"Err=File: %s\n" % re.escape(os.path.join(q, named)))
        for attempt in ("first run", "second run"):
            run("undeletable %s, %s" % (what, attempt), [option, q + "/*.TXT"], [], 16, console,
                user=user)
        left = sorted(os.listdir(q))
        run.expect("undeletable %s:" % what, left == sorted(files), "left %s" % left)
        for name, (data, _) in files.items():
            run.expect("undeletable %s:" % what, read(os.path.join(q, name)) == data,
                       "%s changed" % name)
        os.chmod(q, 0o755)


def rights_changed(run, tmp):
    """The queue directory's rights are looked at once, and again after a deletion in it
    failed: the directory turns read-only while the server holds the reply to A's text.
    A and B (prepared with A's text on its way) are sent and stay, each named in a file
    error; C is looked at anew and not sent."""
    root = os.geteuid() == 0
    q = os.path.join(tmp, "rights")
    os.mkdir(q)
    for name in "ABC":
        put(os.path.join(q, "%s.TXT" % name), plain(name.lower() + "@x"), 0o644)
        if root:
            os.chown(os.path.join(q, "%s.TXT" % name), NOBODY, NOBODY)
    if root:
        os.chmod(tmp, 0o755)
        os.chown(q, NOBODY, NOBODY)

    def lock_down(srv):
        while b"\r\n.\r\n" not in bytes(srv.transcript):
            time.sleep(0.005)
        os.chmod(q, 0o555)

    script = sent("a@x")
    script.insert(script.index("> .") + 1, "pause 0.3")
    out = run("rights changed", ["-q", q + "/*.TXT"], script + sent("b@x"), 16,
              user=NOBODY if root else None, during=lock_down)
    os.chmod(q, 0o755)
    for name in "ABC":
        line = "Err=File: %s\n" % os.path.join(q, name + ".TXT")
        run.expect("rights changed:", line in out, "no %r in\n%s" % (line, out))
    left = sorted(os.listdir(q))
    run.expect("rights changed:", left == ["A.TXT", "B.TXT", "C.TXT"], "left %s" % left)


def swapped(run, tmp):
    """B and C are swapped once the server sees HELO (the search is done by then): B for a
    FIFO, whose open would wait for a writer for ever, C for a symlink to /dev/zero, which
    never ends. Each is named in a file error; A and D go out."""
    layouts = [
        ("plain", "-q", lambda to: {"TXT": plain(to)}, []),
        ("uupc", "-qu", lambda to: {"TXT": b"ann@example.org\n%s\n\nFrom: ann@example.org\n"
                                           b"To: %s\n\nbody\n" % (to.encode(), to.encode())}, []),
        # The envelope is read from the twin; the text then cannot be opened.
        ("freeemacs", "-qe", lambda to: {"TXT": b"From: ann@example.org\nTo: %s\n\nbody\n"
                                                % to.encode(),
                                         "wrk": b"first\nann@example.org\n%s\n" % to.encode()},
         ["b@x", "c@x"]),
    ]
    # With SIZE listed the text is looked at before MAIL FROM, from its own file.
    layouts.append(("freeemacs with SIZE", ["-qe", "-e", "joe"], layouts[2][2], ["b@x", "c@x"]))
    for what, option, files, begun in layouts:
        q = os.path.join(tmp, "swapped-" + what.replace(" ", "-"))
        os.mkdir(q)
        for name in "ABCD":
            for ext, data in files(name.lower() + "@x").items():
                put(os.path.join(q, "%s.%s" % (name, ext)), data)

        def swap(srv, q=q):
            while b"HELO" not in bytes(srv.transcript) and b"EHLO" not in bytes(srv.transcript):
                time.sleep(0.005)
            os.remove(os.path.join(q, "B.TXT"))
            os.mkfifo(os.path.join(q, "B.TXT"))
            os.remove(os.path.join(q, "C.TXT"))
            os.symlink("/dev/zero", os.path.join(q, "C.TXT"))

        sized = isinstance(option, list)
        options = option if sized else [option]
        script = ["pause 0.3"] + sent("a@x")
        for to in ("b@x", "c@x"):
            if to in begun:
                script += ["> MAIL FROM:<ann@example.org>", "< 250 ok", "> RCPT TO:<%s>" % to,
                           "< 250 ok", "> RSET", "< 250 reset"]
        script += sent("d@x")
        if sized:
            script = [">~ MAIL FROM:<ann@example\\.org> SIZE=\\d+" if line.startswith("> MAIL")
                      else line for line in script]
        out = run("swapped " + what, options[:1] + [q + "/*.TXT"] + options[1:], script, 16,
                  during=swap, timeout=20, ehlo=sized)
        run.expect("swapped %s:" % what, run.last.elapsed < 10,
                   "took %.1f s" % run.last.elapsed)
        for name in ("B.TXT", "C.TXT"):
            line = "Err=File: %s\n" % os.path.join(q, name)
            run.expect("swapped %s:" % what, line in out, "no %r in\n%s" % (line, out))
        left = sorted(os.listdir(q))
        wanted = sorted(["B.TXT", "C.TXT"] + (["B.wrk", "C.wrk"] if begun else []))
        run.expect("swapped %s:" % what, left == wanted, "left %s" % left)


def leftovers(run, tmp):
    q = os.path.join(tmp, "left")
    os.mkdir(q)
    put(os.path.join(q, "A.TXT"), plain("a@x"))
    put(os.path.join(q, "B.TXT"), plain("b@x"))
    put(os.path.join(q, "C.TXT"), plain("c@x"))
    put(os.path.join(q, "D.TXT"), plain("d@x"))
    for name in (".A.TXT.voskel-send", ".gone.TXT.voskel-send", ".B.TXT.voskel-send",
                 ".other", "x.voskel-send"):
        put(os.path.join(q, name), b"half a message")
    log = os.path.join(tmp, "left.log")
    # B.TXT is held by another run (this test) for the whole run; D.TXT is deleted
    # once the search has listed it (the server waits before its greeting).
    holder = open(os.path.join(q, "B.TXT"), "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)

    def delete_d(srv):
        while not srv.connected:
            time.sleep(0.01)
        os.remove(os.path.join(q, "D.TXT"))

    script = sent("a@x") + sent("c@x")
    removed = [os.path.join(q, ".A.TXT.voskel-send"), os.path.join(q, ".gone.TXT.voskel-send")]
    console = (r"VOSKEL 0\.4\n" + "".join(
        r" Removed leftover file: %s\n" % re.escape(p) for p in removed) +
        r" Send messages: 4 \(\d+ bytes\)\n Opening connection to 127\.0\.0\.1:\d+  \n"
        r" Transferring message 1 \(\d+ bytes\)\n Transferring message 2 \(\d+ bytes\)\n")
    run("leftovers", ["-q", q + "/*.TXT", "-v", "4", "-l", log], script, 0, console,
        during=delete_d, pause=0.5)
    holder.close()
    with open(log, encoding="latin-1") as f:
        logged = f.read()
    for p in removed:
        run.expect("leftovers: log", (" Removed leftover file: " + p) in logged,
                   "lacks " + p)
    left = sorted(os.listdir(q))
    expected = [".B.TXT.voskel-send", ".other", "B.TXT", "x.voskel-send"]
    run.expect("leftovers:", left == expected, "left %s, expected %s" % (left, expected))
    run.expect("leftovers: B.TXT", read(os.path.join(q, "B.TXT")) == plain("b@x"), "changed")


def main():
    with script_frame("voskel-queue-") as (args, tmp, failures):
        run = Run(args.voskel, tmp, failures)
        kept_mode(run, tmp)
        long_envelope(run, tmp)
        undeletable(run, tmp)
        rights_changed(run, tmp)
        swapped(run, tmp)
        leftovers(run, tmp)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
