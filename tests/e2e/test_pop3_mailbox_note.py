#!/usr/bin/env python3
"""The note beside a UUPC mailbox (".NAME.voskel-mailbox.len") in a directory that a
neighbour may write: a symlink planted at its name while a run goes on is replaced, never
followed; a note that this user's own run cannot have written (another owner, writable by
others) cuts nothing and is removed, shown at -v 4; two mailboxes in one directory each
keep their own note, so a run into one never takes away what the other needs.

Symlinks and forged notes are also put at the name that earlier versions shared for the
whole directory, which a run still reads.

    test_pop3_mailbox_note.py --voskel PATH
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from other_user import throwaway_user  # noqa: E402
from run_case import run_voskel, script_args, script_result, when_seen, work_dir  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LOGIN = ["< +OK ready", "> USER u", "< +OK", "> PASS p", "< +OK"]
EMPTY = LOGIN + ["> STAT", "< +OK 0 0", "> QUIT", "< +OK", "expect-close"]
ONE = ["> STAT", "< +OK 1 7", "> LIST 1", "< +OK 1 7", "> RETR 1", "< +OK", "< hello", "< .",
       "> DELE 1", "< +OK", "> QUIT", "< +OK", "expect-close"]
OLD = b"From old.host Mon, 1 Jan 2024 00:00:00\r\nkept\r\n.\r\n"
SHARED = ".voskel-mailbox.len"


def note_of(box):
    return os.path.join(os.path.dirname(box), "." + os.path.basename(box) + SHARED)


def fetch(voskel, srv, box, cwd, on_start=None):
    srv.start()
    res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-mu", box, "-v", "4"],
                     cwd, on_start=on_start)
    srv.stop()
    return res


def symlink_planted(voskel, failures):
    """The symlinks go in once the run has done its start-up (it sees USER)."""
    with work_dir("voskel-note-") as tmp:
        victim = os.path.join(tmp, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious\n")
        box = os.path.join(tmp, "mbox")
        srv = ScriptedServer(LOGIN[:2] + ["pause 0.3"] + LOGIN[2:] + ONE)

        def plant():
            for name in (note_of(box), os.path.join(tmp, SHARED)):
                os.symlink(victim, name)
        watcher = when_seen(srv, b"USER u\r\n", plant)
        res = fetch(voskel, srv, box, tmp)
        watcher.join()
        ok, report = srv.check()
        if not ok or res.status != 0:
            failures.append("symlink: %s:\n%s" % (res.describe(), report))
        if open(victim, "rb").read() != b"precious\n":
            failures.append("symlink: the file it points to was written: %r"
                            % open(victim, "rb").read())
        if os.path.lexists(note_of(box)):
            failures.append("symlink: something left at the note's name")
        if b"hello" not in open(box, "rb").read():
            failures.append("symlink: the message is not in the mailbox")


def forged_notes(voskel, failures, user):
    """A note naming the mailbox itself at its first "From " line would cut it to nothing."""
    cases = [("mode 0666", "chmod")]
    if user is None:
        print("SKIP: a note of another owner, and one written by another user: not root, "
              "so no second user can be made")
    else:
        cases += [("another owner", "chown"), ("written by another user", "write")]
    for what, how in cases:
        with work_dir("voskel-note-") as tmp:
            box = os.path.join(tmp, "mbox")
            with open(box, "wb") as f:
                f.write(OLD)
            st = os.stat(box)
            text = b"0 %d %d %s\r\n" % (st.st_dev, st.st_ino, OLD.split(b"\r\n")[0])
            notes = [note_of(box), os.path.join(tmp, SHARED)]
            for note in notes:
                if how == "write":
                    os.chmod(tmp, 0o777)  # a directory shared with the neighbour
                    subprocess.run(["/bin/sh", "-c", 'printf "%s" "$1" > "$2"', "sh",
                                    text.decode(), note], user=user.uid, group=user.gid,
                                   extra_groups=[], check=True)
                    continue
                with open(note, "wb") as f:
                    f.write(text)
                if how == "chmod":
                    os.chmod(note, 0o666)
                else:
                    os.chown(note, user.uid, user.gid)
            srv = ScriptedServer(EMPTY)
            res = fetch(voskel, srv, box, tmp)
            ok, report = srv.check()
            if not ok or res.status != 8:
                failures.append("%s: %s:\n%s" % (what, res.describe(), report))
            if open(box, "rb").read() != OLD:
                failures.append("%s: the mailbox was cut: %r" % (what, open(box, "rb").read()))
            console = res.stdout.decode("latin-1")
            for note in notes:
                if " Removed untrusted file: %s\n" % note not in console:
                    failures.append("%s: the removal of %s not shown:\n%s" % (what, note, console))
            if sorted(os.listdir(tmp)) != ["mbox"]:
                failures.append("%s: left %s" % (what, sorted(os.listdir(tmp))))


def two_mailboxes(voskel, failures):
    """A kill in box1 after its entry is written, a run into box2, box1 again."""
    with work_dir("voskel-note-") as tmp:
        box1 = os.path.join(tmp, "box1")
        box2 = os.path.join(tmp, "box2")
        killed = ScriptedServer(LOGIN + ONE[:9] + ["stall"])
        watcher = []

        def kill_at_dele(pid):
            watcher.append(when_seen(killed, b"DELE 1\r\n", lambda: os.kill(pid, signal.SIGKILL)))
        res = fetch(voskel, killed, box1, tmp, on_start=kill_at_dele)
        watcher[0].join()
        if res.signal != signal.SIGKILL:
            failures.append("two mailboxes: the first run was not killed: %s" % res.describe())
        res = fetch(voskel, ScriptedServer(EMPTY), box2, tmp)
        if res.status != 8:
            failures.append("two mailboxes: the run into box2: %s" % res.describe())
        srv = ScriptedServer(LOGIN + ONE)
        res = fetch(voskel, srv, box1, tmp)
        ok, report = srv.check()
        if not ok or res.status != 0:
            failures.append("two mailboxes: box1 again: %s:\n%s" % (res.describe(), report))
        count = open(box1, "rb").read().count(b"hello")
        if count != 1:
            failures.append("two mailboxes: box1 holds the message %d times" % count)
        if sorted(os.listdir(tmp)) != ["box1"]:
            failures.append("two mailboxes: left %s" % sorted(os.listdir(tmp)))


def main():
    voskel = script_args().voskel
    failures = []
    symlink_planted(voskel, failures)
    with throwaway_user() as user:
        forged_notes(voskel, failures, user)
    two_mailboxes(voskel, failures)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
