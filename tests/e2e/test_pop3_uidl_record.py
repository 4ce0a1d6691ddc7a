#!/usr/bin/env python3
"""The record of fetched messages (UIDL) against a model POP3 maildrop that keeps its
messages between runs: only new messages are fetched, each once; a message the record
knows is deleted without being fetched when the messages do not stay on the server; a
server without UIDL, an id listed twice, ids that change, a record that is damaged,
truncated, missing or of another mailbox, two accounts in one directory, the mailbox
mode, and the journal that a killed run leaves.

    test_pop3_uidl_record.py --voskel PATH
"""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_peers import Pop3Model, stored_form  # noqa: E402
from run_case import clean_env, run_voskel, script_args, script_result  # noqa: E402

FINAL = re.compile(r"^[0-9a-f]{8}\.msg$")


def message(i):
    return b"Subject: m%d\nMessage-ID: <m%d@example.org>\n\nbody of %d\n" % (i, i, i)


def fnv32(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def fnv64(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


class Account:
    """One POP3 account on a model server, fetched into a directory."""

    def __init__(self, voskel, tmp, srv, user="u"):
        self.voskel, self.tmp, self.srv, self.user = voskel, tmp, srv, user
        self.identity = b"127.0.0.1 %d %s" % (srv.port, user.encode())
        self.header = b"voskel-uidl 1 " + self.identity

    def record_name(self, identity=None):
        return ".voskel-%016x.uidl" % fnv64(identity or self.identity)

    def check(self, text):
        return b"%08x" % fnv32(text, fnv32(self.header + b"\n"))

    def run(self, target, *extra, cfg=None, mailbox=False):
        env = clean_env()
        if cfg is not None:
            path = os.path.join(self.tmp, "tcp.cfg")
            with open(path, "w") as f:
                f.write(cfg + "\n")
            env = clean_env({"VOSKEL_TCP_CFG": path})
        args = ["-r", "127.0.0.1:%d" % self.srv.port, "-p", "%s:p" % self.user,
                "-mu" if mailbox else "-m", target, "-l", os.path.join(self.tmp, "log.txt")]
        return run_voskel(self.voskel, args + list(extra), cwd=self.tmp, env=env, timeout=60)


def ids_in(directory):
    """{message number: count} of the message files in directory."""
    counts = {}
    for name in os.listdir(directory):
        if FINAL.match(name):
            m = re.search(rb"Subject: m(\d+)", open(os.path.join(directory, name), "rb").read())
            counts[int(m.group(1))] = counts.get(int(m.group(1)), 0) + 1
    return counts


def record_ids(path):
    lines = open(path, "rb").read().split(b"\r\n")
    return [l.split(b" ")[0] for l in lines[1:] if l and not l.startswith(b"end ")]


class Case:
    def __init__(self, voskel, name, failures, messages=3, **model):
        self.name, self.failures = name, failures
        self.tmp = tempfile.mkdtemp(prefix="voskel-uidl-")
        self.mail = os.path.join(self.tmp, "mail")
        os.mkdir(self.mail)
        self.srv = Pop3Model([message(i) for i in range(1, messages + 1)], user="u", **model)
        self.srv.start()
        self.acct = Account(voskel, self.tmp, self.srv)
        self.record = os.path.join(self.mail, self.acct.record_name())

    def run(self, *extra, status=0, cfg=None, target=None, mailbox=False):
        res = self.acct.run(target or self.mail + "/", *extra, cfg=cfg, mailbox=mailbox)
        if res.status != status:
            self.fail("%s, expected status %d: %s" % (res.describe(), status, res.stdout))
        return res

    def fail(self, text):
        self.failures.append("%s: %s" % (self.name, text))

    def expect(self, what, got, wanted):
        if got != wanted:
            self.fail("%s: %r, expected %r" % (what, got, wanted))

    def log(self):
        path = os.path.join(self.tmp, "log.txt")
        return open(path, "rb").read() if os.path.exists(path) else b""

    def retrieved(self):
        return self.srv.sessions[-1]["retrieved"]

    def close(self):
        self.srv.stop()
        self.failures += ["%s: model: %s" % (self.name, e) for e in self.srv.errors]
        shutil.rmtree(self.tmp, ignore_errors=True)


def only_new(voskel, failures):
    c = Case(voskel, "four runs with -ul", failures)
    for r in range(3):
        res = c.run("-ul")
    c.expect("files after three runs", ids_in(c.mail), {1: 1, 2: 1, 3: 1})
    c.expect("console of a run with nothing new", res.stdout.split(b"\n")[2:],
             [b" Receive messages: 0 (0 bytes)", b""])
    c.srv.add([message(4)])
    res = c.run("-ul", "-v", "4")
    c.expect("fetched by the fourth run", c.retrieved(), [4])
    c.expect("files", ids_in(c.mail), {1: 1, 2: 1, 3: 1, 4: 1})
    want = b" Receive messages: 1 (%d bytes)" % len(stored_form(message(4)))
    if want not in res.stdout or b" Messages fetched before: 3" not in res.stdout:
        c.fail("console %r" % res.stdout)
    c.expect("record", record_ids(c.record), [b"uid-1", b"uid-2", b"uid-3", b"uid-4"])
    if os.stat(c.record).st_mode & 0o777 != 0o600:
        c.fail("record mode %o" % (os.stat(c.record).st_mode & 0o777))
    # UIDL = off: the dialogue of a run without the record, every message again.
    c.run("-ul", cfg="UIDL = off")
    c.expect("files with UIDL = off", ids_in(c.mail), {1: 2, 2: 2, 3: 2, 4: 2})
    if any(l.startswith("UIDL") for l in c.srv.sessions[-1]["log"]):
        c.fail("UIDL sent with UIDL = off")
    c.close()


def delete_known(voskel, failures):
    c = Case(voskel, "UIDL = on without -ul", failures)
    c.run("-ul")
    c.srv.add([message(4)])
    res = c.run(cfg="UIDL = on")
    c.expect("fetched", c.retrieved(), [4])
    c.expect("left on the server", c.srv.maildrop(), [])
    c.expect("files", ids_in(c.mail), {1: 1, 2: 1, 3: 1, 4: 1})
    if b" Receive messages: 1 (" not in res.stdout:
        c.fail("console %r" % res.stdout)
    c.expect("record after QUIT", record_ids(c.record), [])
    # Nothing new: every message known, all deleted, and the phase completes.
    c.srv.add([message(5)])
    c.run("-ul")
    c.run(cfg="UIDL = on")
    c.expect("fetched when all are known", c.retrieved(), [])
    c.expect("deleted", sorted(c.srv.sessions[-1]["deleted"]), [1])
    c.close()


def without_uidl(voskel, failures):
    c = Case(voskel, "server without UIDL", failures, uidl=False)
    c.run("-ul")
    res = c.run("-ul")
    c.expect("files", ids_in(c.mail), {1: 2, 2: 2, 3: 2})
    c.expect("console", res.stdout.split(b"\n")[2], b" Receive messages: 3 (%d bytes)" %
             sum(len(stored_form(message(i))) for i in (1, 2, 3)))
    if b" UIDL refused: every message is fetched" not in c.log():
        c.fail("no note of the refusal in the log")
    if os.path.exists(c.record):
        c.fail("a record without UIDL")
    c.close()


def duplicate_ids(voskel, failures):
    c = Case(voskel, "an id listed twice", failures)
    c.run("-ul")
    # Now messages 1 and 3 share the id of 1, which the record holds: neither may be
    # passed over (one of them was never stored under that id).
    c.srv.uid = lambda mid: b"uid-1" if mid == 3 else b"uid-%d" % mid
    c.srv.add([message(4)])
    c.run("-ul")
    c.expect("fetched", c.retrieved(), [1, 2, 3, 4])
    if b" UIDL lists an id twice: every message is fetched" not in c.log():
        c.fail("no note of the id listed twice")
    c.close()


def changed_ids(voskel, failures):
    c = Case(voskel, "ids that change between runs", failures)
    c.run("-ul")
    c.srv.uid = lambda mid: b"v2.%d" % mid
    c.run("-ul")
    c.expect("fetched again", c.retrieved(), [1, 2, 3])
    c.expect("record", record_ids(c.record), [b"v2.1", b"v2.2", b"v2.3"])
    c.run("-ul")
    c.expect("fetched by the third run", c.retrieved(), [])
    # Ids no longer on the server leave the record.
    with c.srv.lock:
        c.srv.drop = [d for d in c.srv.drop if d[0] != 2]
    c.run("-ul")
    c.expect("record after a deletion elsewhere", record_ids(c.record), [b"v2.1", b"v2.3"])
    c.close()


def untrusted_records(voskel, failures):
    """Each damage of the record after a first run, the messages the next run fetches,
    and the line it shows at verbosity 3."""
    def forged(c, data):  # id 2's line claims message 4
        return data.replace(b"uid-2 ", b"uid-4 ")

    def truncated_in_line(c, data):
        return data[:data.index(b"uid-3") + 3]

    def without_end(c, data):
        return data[:data.index(b"end ")]

    def other_account(c, data):
        # A record of another user, under this account's name.
        other = Account(c.acct.voskel, c.tmp, c.srv, user="v")
        body = b"".join(b"uid-%d %s\r\n" % (i, other.check(b"uid-%d" % i)) for i in (1, 2, 3))
        return other.header + b"\r\n" + body + b"end 3\r\n"

    def unreadable(c, data):
        os.unlink(c.record)
        os.mkdir(c.record)
        return None

    def foreign_owner(c, data):
        os.chmod(c.record, 0o666)  # anyone may have written it
        return None

    cases = [
        ("writable by others", foreign_owner, [1, 2, 3, 4],
         b"not trusted (not a private file of this user)"),
        ("forged line", forged, [2, 4], b"damaged (bad lines not trusted)"),
        ("truncated in a line", truncated_in_line, [3, 4], b"truncated"),
        ("end line missing", without_end, [4], b"truncated"),
        ("another account's record", other_account, [1, 2, 3, 4], b"not trusted (another mailbox's)"),
        ("missing", lambda c, d: os.unlink(c.record), [1, 2, 3, 4], None),
        ("unreadable", unreadable, [1, 2, 3, 4], b"unreadable"),
    ]
    for name, damage, fetched, line in cases:
        c = Case(voskel, "record " + name, failures)
        c.run("-ul")
        c.srv.add([message(4)])
        data = open(c.record, "rb").read()
        new = damage(c, data)
        if new is not None:
            with open(c.record, "wb") as f:
                f.write(new)
        res = c.run("-ul", status=0)
        c.expect("fetched", c.retrieved(), fetched)
        shown = [l for l in res.stdout.split(b"\n") if l.startswith(b" Record of")]
        want = [] if line is None else [b" Record of fetched messages %s: %s" %
                                        (line, c.record.encode())]
        c.expect("console", shown, want)
        if line is not None and line not in c.log():
            c.fail("not in the log")
        c.close()


def swapped_listing(voskel, failures):
    """The listing of the UIDL reply that the run keeps beside the record is swapped while
    the first message comes in: for a FIFO, whose open would wait for a writer for ever,
    and for a forged listing of another user that names ids of messages never stored.
    The run neither hangs nor records a forged id: every message is stored once, and the
    next run fetches what it did not record, never less."""
    def fifo(path):
        os.mkfifo(path, 0o600)

    def forged(path):
        with open(path, "wb") as f:
            f.write(b"".join(b"%d uid-%d\r\n" % (n, n + 10) for n in (1, 2, 3)))
        os.chown(path, 65534, 65534)

    for name, swap in (("FIFO", fifo), ("forged by another user", forged)):
        if name != "FIFO" and os.geteuid() != 0:
            print("skipped: the swapped listing of another user needs root")
            continue
        c = Case(voskel, "listing swapped for a " + name, failures)
        model_retr = c.srv.retr

        def retr(conn, s, number, mid, text, c=c, swap=swap):
            if number == 1:
                for entry in os.listdir(c.mail):
                    if entry.endswith(".uidl-list"):
                        path = os.path.join(c.mail, entry)
                        os.unlink(path)
                        swap(path)
            model_retr(conn, s, number, mid, text)

        c.srv.retr = retr
        c.run("-ul")
        c.expect("files", ids_in(c.mail), {1: 1, 2: 1, 3: 1})
        if os.path.exists(c.record) and set(record_ids(c.record)) - {b"uid-1", b"uid-2",
                                                                      b"uid-3"}:
            c.fail("forged ids recorded: %r" % record_ids(c.record))
        c.srv.retr = model_retr
        c.run("-ul")
        known = set(record_ids(c.record)) if os.path.exists(c.record) else set()
        c.expect("fetched again", sorted(c.retrieved()),
                 sorted(i for i in (1, 2, 3) if b"uid-%d" % i not in known))
        c.close()


def two_accounts(voskel, failures):
    c = Case(voskel, "two accounts into one directory", failures)
    other_srv = Pop3Model([message(i) for i in (11, 12)], user="w").start()
    other = Account(voskel, c.tmp, other_srv, user="w")
    for r in range(2):
        c.run("-ul")
        res = other.run(c.mail + "/", "-ul")
        if res.status != 0:
            c.fail("second account: %s" % res.describe())
    c.expect("files", ids_in(c.mail), {1: 1, 2: 1, 3: 1, 11: 1, 12: 1})
    records = sorted(n for n in os.listdir(c.mail) if n.endswith(".uidl"))
    c.expect("records", records, sorted([c.acct.record_name(), other.record_name()]))
    other_srv.stop()
    c.close()


def mailbox_mode(voskel, failures):
    c = Case(voskel, "mailbox mode", failures)
    box = os.path.join(c.mail, "inbox")
    for r in range(3):
        c.run("-ul", target=box, mailbox=True)
    data = open(box, "rb").read()
    c.expect("entries", data.count(b"\r\nSubject: m"), 3)
    c.expect("record beside the mailbox", record_ids(c.record), [b"uid-1", b"uid-2", b"uid-3"])
    c.close()


def maildir_mode(voskel, failures):
    c = Case(voskel, "maildir", failures)
    for sub in ("tmp", "new", "cur"):
        os.mkdir(os.path.join(c.mail, sub))
    for r in range(3):
        c.run("-ul")
    new = os.path.join(c.mail, "new")
    got = sorted(re.search(rb"Subject: m(\d+)", open(os.path.join(new, n), "rb").read()).group(1)
                 for n in os.listdir(new))
    c.expect("new/", got, [b"1", b"2", b"3"])
    c.expect("record", record_ids(c.record), [b"uid-1", b"uid-2", b"uid-3"])
    c.close()


def pipelined(voskel, failures):
    """PIPELINING = on: UIDL goes out with STAT, the window skips the known messages, and
    the DELE of known messages keeps its turn."""
    c = Case(voskel, "pipelined", failures)
    c.run("-ul", cfg="PIPELINING = on")
    c.srv.add([message(4), message(5)])
    c.run("-ul", cfg="PIPELINING = on")
    c.expect("fetched", c.retrieved(), [4, 5])
    first = c.srv.sessions[-1]["log"]
    if first[first.index("STAT") + 1] != "UIDL" or c.srv.pipelined_reads == 0:
        c.fail("not pipelined: %r" % first[:8])
    c.srv.add([message(6)])
    c.run(cfg="PIPELINING = on\nUIDL = on")
    c.expect("fetched without -ul", c.retrieved(), [6])
    c.expect("left on the server", c.srv.maildrop(), [])
    c.expect("files", ids_in(c.mail), {i: 1 for i in range(1, 7)})
    c.close()


def pipelined_window_of_new_messages(voskel, failures):
    """PIPELINING = on, -ul: the window's bytes are judged by the mean size of the messages
    still to fetch, not by STAT's mean over the many small ones the record knows: of two
    new messages of 2.5 MB, the second's LIST and RETR go only once the first is in."""
    c = Case(voskel, "window of the new messages", failures, messages=200)
    c.run("-ul")
    big = [message(i) + b"x" * 2500000 + b"\n" for i in (201, 202)]
    c.srv.add(big)
    c.run("-ul", cfg="PIPELINING = on")
    c.expect("fetched", c.retrieved(), [201, 202])
    log, behind = c.srv.sessions[-1]["log"], c.srv.sessions[-1]["behind"]
    if "RETR 201" not in log:
        c.fail("no RETR 201: %r" % log[-8:])
    else:
        c.expect("lines sent ahead of RETR 201's text", behind[log.index("RETR 201")], 0)
    c.expect("files", len(ids_in(c.mail)), 202)
    c.close()


def server_order(voskel, failures):
    """The walk over the record in the listing's order: many messages deleted in the
    middle (more than the walk looks ahead), then the order reversed."""
    c = Case(voskel, "deleted in the middle, then reversed", failures, messages=300)
    c.run("-ul")
    with c.srv.lock:
        c.srv.drop = [d for d in c.srv.drop if not 50 <= d[0] < 200]
    c.srv.add([message(301)])
    c.run("-ul")
    c.expect("fetched after deletions", c.retrieved(), [301])
    c.expect("record", len(record_ids(c.record)), 151)
    with c.srv.lock:
        c.srv.drop.reverse()
    c.srv.add([message(302)])
    c.run("-ul")
    c.expect("fetched after reversal", c.retrieved(), [302])
    c.close()


def large_listing(voskel, failures):
    """More ids than one pass of the classification takes: a record of 9000 ids in the
    reverse order of the listing, and an id listed twice in chunks far apart."""
    c = Case(voskel, "large listing", failures, messages=9001)
    lines = [b"uid-%d %s" % (i, c.acct.check(b"uid-%d" % i)) for i in range(9000, 0, -1)]
    with open(c.record, "wb") as f:
        f.write(c.acct.header + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"end 9000\r\n")
    c.run("-ul")
    c.expect("fetched", c.retrieved(), [9001])
    c.expect("record", len(record_ids(c.record)), 9001)
    c.close()
    c = Case(voskel, "id twice far apart", failures, messages=4200)
    c.srv.uid = lambda mid: b"uid-2" if mid == 4150 else b"uid-%d" % mid
    lines = [b"uid-%d %s" % (i, c.acct.check(b"uid-%d" % i)) for i in range(1, 4200)]
    with open(c.record, "wb") as f:
        f.write(c.acct.header + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"end 4199\r\n")
    c.run("-ul")
    c.expect("fetched", len(c.retrieved()), 4200)
    c.close()


def killed_run_journals(voskel, failures):
    """Journals as a killed run leaves them. Plain mode: the message file under its
    temporary name whose line comes before the last "S" is put in place and counted; one
    after it is a leftover, fetched again. Mailbox mode: the entries of a journal whose
    note is still there are cut off and the journal dropped; without a note it counts."""
    c = Case(voskel, "plain journal", failures)
    journal = c.record + "-journal"
    lines = [c.acct.header]
    for value, uid in ((0x1234abc0, b"uid-1"), (0x1234abc1, b"uid-2")):
        with open(os.path.join(c.mail, ".voskel-%08x.tmp" % value), "wb") as f:
            f.write(stored_form(message(int(uid[4:]))))
        text = b"P .voskel-%08x.tmp %08x.msg %s" % (value, value, uid)
        lines.append(text + b" " + c.acct.check(text))
        if uid == b"uid-1":
            lines.append(b"S")
    with open(journal, "wb") as f:
        f.write(b"".join(l + b"\r\n" for l in lines))
    c.run("-ul", "-v", "4")
    c.expect("fetched", c.retrieved(), [2, 3])
    if not os.path.exists(os.path.join(c.mail, "1234abc0.msg")):
        c.fail("the counted message file was not put in place")
    c.expect("files", ids_in(c.mail), {1: 1, 2: 1, 3: 1})
    c.expect("journal left", os.path.exists(journal), False)
    c.close()

    for name, noted, fetched in (("mailbox journal, note left", True, [1, 2, 3]),
                                 ("mailbox journal, no note", False, [2, 3])):
        c = Case(voskel, name, failures)
        box = os.path.join(c.mail, "inbox")
        entry = b"From 127.0.0.1 Tue, 22 Dec 2026 05:00:00\r\n" + stored_form(message(1)) + b".\r\n"
        with open(box, "wb") as f:
            f.write(entry)
        if noted:
            st = os.stat(box)
            with open(os.path.join(c.mail, ".voskel-mailbox.len"), "wb") as f:
                f.write(b"0 %d %d From 127.0.0.1 Tue, 22 Dec 2026 05:00:00\r\n" %
                        (st.st_dev, st.st_ino))
        text = b"M uid-1"
        with open(c.record + "-journal", "wb") as f:
            f.write(c.acct.header + b"\r\n" + text + b" " + c.acct.check(text) + b"\r\nS\r\n")
        c.run("-ul", target=box, mailbox=True)
        c.expect("fetched", c.retrieved(), fetched)
        c.expect("entries", open(box, "rb").read().count(b"\r\nSubject: m"), 3)
        c.close()


def main():
    voskel = script_args().voskel
    failures = []
    for test in (only_new, delete_known, without_uidl, duplicate_ids, changed_ids,
                 untrusted_records, swapped_listing, two_accounts, mailbox_mode, maildir_mode,
                 pipelined, pipelined_window_of_new_messages, server_order, large_listing,
                 killed_run_journals):
        test(voskel, failures)
    return script_result(failures, "PASS")


if __name__ == "__main__":
    sys.exit(main())
