#!/usr/bin/env python3
"""The fault matrix of both dialogues: at every step of a POP3 fetch and of an SMTP send
the server closes the connection, resets it, stalls, leaves its reply line unfinished,
sends continued lines for ever, or refuses; then a normal run follows against the same
server, mail directory and queue. Also a disk that fills in the middle of a message,
on both sides.

Every case asserts that no message is lost; that none is stored or sent twice, except
where the server never got QUIT (its deletions were not carried out) or never answered
the end of a text; that no file under a final name is partial; that no temporary file
is left after the next run; and the exit status of both runs. With a program that
knows the PIPELINING setting the POP3 cases run once more with it on, and the SMTP
cases once more against a server that lists PIPELINING.

    test_fault_matrix.py --voskel PATH [--only SUBSTRING] [--jobs N]
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_peers import Fault, Pop3Model, SmtpModel, stored_form, unstuff  # noqa: E402
from run_case import clean_env, run_voskel, script_args, script_result  # noqa: E402

ACTIONS = ("close", "reset", "stall", "partial", "endless", "refuse")
TEXT_ACTIONS = ("close", "reset", "stall", "partial")
POP3_STEPS = ("greeting", "USER", "PASS", "STAT", "LIST", "RETR", "retr-text", "DELE", "QUIT")
SMTP_STEPS = ("greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "data-text", "end-of-text",
              "QUIT")
# Waits of one second, so that a stalled server costs a second, not half a minute.
TCP_CFG = "SOCKDELAY = 1\nINACTIVE = 1\n"
RUN_TIMEOUT = 40  # far beyond what any case needs: a run still going then hangs
FINAL_NAME = re.compile(r"^[0-9a-f]{8}\.msg$")


def message(i, size_hint=0):
    """Message i: its own Message-ID, lines with dots, a line of 1022 characters (its
    CR LF straddles a piece of the line reader) and one of 2500."""
    lines = [b"From: sender%d@example.org" % i, b"To: a@example.org, b@example.org",
             b"Subject: matrix %d" % i, b"Message-ID: <matrix-%d@example.org>" % i, b"",
             b"Body of message %d." % i, b".leading dot", b"..two dots", b"a . inside",
             b"x" * 1022, b"y" * 2500, b"From the start of a line"]
    while sum(len(l) + 2 for l in lines) < size_hint:
        lines.append(b"%072d" % len(lines))
    lines.append(b"end of %d" % i)
    return b"".join(l + b"\r\n" for l in lines)


def msg_id(data):
    m = re.search(rb"Message-ID: <matrix-(\d+)@", data)
    return int(m.group(1)) if m else None


def write_cfg(tmp, extra=""):
    path = os.path.join(tmp, "tcp.cfg")
    with open(path, "w") as f:
        f.write(TCP_CFG + extra)
    return path


def knows_pipelining(voskel):
    """Whether the program's stack takes the PIPELINING setting (an unknown setting
    stops it at start-up with status 2)."""
    tmp = tempfile.mkdtemp(prefix="voskel-pipe-")
    try:
        cfg = write_cfg(tmp, "PIPELINING = on\n")
        res = run_voskel(voskel, ["-s", "127.0.0.1:1", "-q", os.path.join(tmp, "*.none")],
                         cwd=tmp, env=clean_env({"VOSKEL_TCP_CFG": cfg}), timeout=20)
        return res.status != 2
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# A run that meets a broken server still ends soon and says little: a few waits of a
# second, and a few lines for the console and the log, however much the server sends.
RUN_MAX_S = 15
OUTPUT_MAX = 64 * 1024


def check_run(label, res, log, fails):
    if res.elapsed > RUN_MAX_S:
        fails.append("%s: the run took %.1f s" % (label, res.elapsed))
    if len(res.stdout) > OUTPUT_MAX:
        fails.append("%s: %d bytes of console output" % (label, len(res.stdout)))
    if os.path.exists(log) and os.path.getsize(log) > OUTPUT_MAX:
        fails.append("%s: the session log grew to %d bytes" % (label, os.path.getsize(log)))


def describe(res):
    out = res.stdout.decode("latin-1", "replace").strip().splitlines()
    return "%s; console tail: %s" % (res.describe(), " | ".join(out[-4:]))


class Tally:
    """The matrix's figures, added to by the cases running side by side."""

    def __init__(self):
        self.lock = threading.Lock()
        self.cases = 0
        self.messages = 0
        self.lost = 0
        self.dups = {}  # why -> count

    def add(self, messages=0, lost=0, dup_why=None, dups=0):
        with self.lock:
            self.messages += messages
            self.lost += lost
            if dup_why:
                self.dups[dup_why] = self.dups.get(dup_why, 0) + dups
            if messages:
                self.cases += 1


# ---------------------------------------------------------------- POP3

def pop3_expected_status(fault):
    if fault is None:
        return {0}
    if fault.step == "QUIT":
        # Everything was stored and deleted; only the reply to QUIT is missing or
        # refused, and the server may have kept the messages.
        return {8} if fault.action == "refuse" else {0, 8}
    return {8}


def check_mail_dir(mail, messages, label, fails):
    """Every file has a final name and holds one whole message. Returns {id: count}."""
    counts = {}
    for name in sorted(os.listdir(mail)):
        path = os.path.join(mail, name)
        if not FINAL_NAME.match(name):
            fails.append("%s: file %s is not a message file (a leftover?)" % (label, name))
            continue
        with open(path, "rb") as f:
            data = f.read()
        i = msg_id(data)
        if i is None or data != stored_form(messages[i - 1]):
            fails.append("%s: %s is not a whole message (%d bytes)" % (label, name, len(data)))
            continue
        counts[i] = counts.get(i, 0) + 1
    return counts


def mailbox_entry(message):
    """A message as an entry of the UUPC mailbox, after its "From " line."""
    lines = stored_form(message).split(b"\r\n")[:-1]
    return b"".join((b">" if l.startswith(b"From ") else b"") + l + b"\r\n"
                    for l in lines) + b".\r\n"


def check_mailbox(box, messages, label, fails):
    """Every entry of the mailbox is whole. Returns {id: count}; no message file of the
    download may be left beside the mailbox."""
    counts = {}
    for name in os.listdir(os.path.dirname(box)):
        if re.match(r"^[0-9a-f]{8}\.msg", name):
            fails.append("%s: %s left beside the mailbox" % (label, name))
    if not os.path.exists(box):
        return counts
    with open(box, "rb") as f:
        data = f.read()
    parts = re.split(rb"(?:^|(?<=\r\n))From 127\.0\.0\.1 [^\r\n]*\r\n", data)
    if parts[0] != b"":
        fails.append("%s: the mailbox does not begin with an entry" % label)
    for part in parts[1:]:
        i = msg_id(part)
        if i is None or part != mailbox_entry(messages[i - 1]):
            fails.append("%s: a mailbox entry is not whole (%d bytes)" % (label, len(part)))
            continue
        counts[i] = counts.get(i, 0) + 1
    return counts


def pop3_case(voskel, fault, variant, tally):
    fails = []
    pipelining = variant == "pipelined"
    label = "pop3 %s%s" % (fault, "" if variant == "plain" else " " + variant)
    tmp = tempfile.mkdtemp(prefix="voskel-matrix-")
    messages = [message(i) for i in (1, 2, 3)]
    srv = Pop3Model(messages, fault).start()
    try:
        mail = os.path.join(tmp, "mail")
        os.mkdir(mail)
        env = clean_env({"VOSKEL_TCP_CFG": write_cfg(tmp, "PIPELINING = on\n" if pipelining
                                                     else "")})
        log = os.path.join(tmp, "log.txt")
        box = os.path.join(mail, "box.txt")
        if variant == "mailbox":
            args = ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-mu", box, "-l", log]
            look = lambda what: check_mailbox(box, messages, label + what, fails)  # noqa: E731
        else:
            args = ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", mail + "/", "-l", log]
            look = lambda what: check_mail_dir(mail, messages, label + what, fails)  # noqa: E731
        first = run_voskel(voskel, args, cwd=tmp, env=env, timeout=RUN_TIMEOUT)
        check_run(label, first, log, fails)
        if fault is not None and not fault.fired:
            fails.append("%s: the fault never fired" % label)
        if first.status not in pop3_expected_status(fault):
            fails.append("%s: first run: %s, expected %s" % (
                label, describe(first), sorted(pop3_expected_status(fault))))
        look(" after the first run")
        left = bool(srv.maildrop())
        second = run_voskel(voskel, args, cwd=tmp, env=env, timeout=RUN_TIMEOUT)
        want = 0 if left else 8  # an empty maildrop leaves the POP3 bit set
        if second.status != want:
            fails.append("%s: normal run: %s, expected %d" % (label, describe(second), want))
        counts = look(" after the normal run")
        srv.stop()
        fails.extend("%s: model server: %s" % (label, e) for e in srv.errors)
        if srv.maildrop():
            fails.append("%s: still on the server after the normal run: %s" % (
                label, srv.maildrop()))
        # A message may come twice only from a session whose deletions were not
        # carried out: no QUIT reached the server, or its DELE was refused.
        for i in range(1, len(messages) + 1):
            got = counts.get(i, 0)
            kept = [s for s in srv.sessions if i in s.get("retrieved", ())
                    and not (s.get("committed") and i in {n for n in s["deleted"]})]
            if got == 0:
                fails.append("%s: message %d lost" % (label, i))
                tally.add(lost=1)
            elif got > 1 + len(kept):
                fails.append("%s: message %d stored %d times" % (label, i, got))
            elif got > 1:
                why = "pop3: no QUIT got through" if not kept[0].get("quit") else \
                    "pop3: DELE refused, the server kept it"
                tally.add(dup_why=why, dups=got - 1)
        if fault is not None and fault.action == "endless":
            sent = max([s["endless_lines"] for s in srv.sessions] + [0])
            if sent > 200000:
                fails.append("%s: the client read %d continued lines" % (label, sent))
        tally.add(messages=len(messages))
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return fails


# ---------------------------------------------------------------- SMTP

def smtp_expected_status(fault):
    if fault is not None and fault.step == "QUIT":
        return {0}  # every message was accepted; the reply to QUIT is not judged
    return {0} if fault is None else {16}


def queue_text(i, size_hint=0):
    # Lines stay within SMTP's 998 characters: longer ones go out in pieces.
    return message(i, size_hint).replace(b"x" * 1022, b"x" * 998).replace(b"y" * 2500,
                                                                          b".y" * 400)


def write_queue(qdir):
    for i in (1, 2, 3):
        with open(os.path.join(qdir, "m%d.txt" % i), "wb") as f:
            f.write(queue_text(i))


def check_queue_left(qdir, label, fails):
    """What a broken run left in the queue: the queue files, each still whole."""
    for name in sorted(os.listdir(qdir)):
        m = re.match(r"^m(\d)\.txt$", name)
        if not m:
            fails.append("%s: %s left in the queue" % (label, name))
            continue
        with open(os.path.join(qdir, name), "rb") as f:
            data = f.read()
        body = queue_text(int(m.group(1))).split(b"\r\n\r\n", 1)[1]
        if not data.endswith(body):
            fails.append("%s: queue file %s is no longer whole (%d bytes)" % (
                label, name, len(data)))


def smtp_case(voskel, fault, variant, tally):
    fails = []
    pipelining = variant == "pipelined"
    label = "smtp %s%s" % (fault, "" if variant == "plain" else " " + variant)
    tmp = tempfile.mkdtemp(prefix="voskel-matrix-")
    srv = SmtpModel(fault, pipelining=pipelining).start()
    try:
        qdir = os.path.join(tmp, "queue")
        os.mkdir(qdir)
        write_queue(qdir)
        env = clean_env({"VOSKEL_TCP_CFG": write_cfg(tmp)})
        log = os.path.join(tmp, "log.txt")
        args = ["-s", "127.0.0.1:%d" % srv.port, "-ep", "u:p", "-d", "client.test",
                "-q", qdir + "/*.txt", "-l", log]
        first = run_voskel(voskel, args, cwd=tmp, env=env, timeout=RUN_TIMEOUT)
        check_run(label, first, log, fails)
        if fault is not None and not fault.fired:
            fails.append("%s: the fault never fired" % label)
        if first.status not in smtp_expected_status(fault):
            fails.append("%s: first run: %s, expected %s" % (
                label, describe(first), sorted(smtp_expected_status(fault))))
        check_queue_left(qdir, label + " after the first run", fails)
        second = run_voskel(voskel, args, cwd=tmp, env=env, timeout=RUN_TIMEOUT)
        if second.status != 0:
            fails.append("%s: normal run: %s, expected 0" % (label, describe(second)))
        left = os.listdir(qdir)
        if left:
            fails.append("%s: left in the queue after the normal run: %s" % (label, left))
        srv.stop()
        fails.extend("%s: model server: %s" % (label, e) for e in srv.errors)
        confirmed = {}
        unconfirmed = {}
        for data, ok in srv.messages():
            i = msg_id(data)
            if i is None or unstuff(data) != queue_text(i):
                if ok:
                    fails.append("%s: a message arrived changed: %r" % (label, data[:120]))
                continue
            (confirmed if ok else unconfirmed)[i] = (confirmed if ok else unconfirmed).get(i, 0) + 1
        for i in (1, 2, 3):
            if confirmed.get(i, 0) == 0:
                fails.append("%s: message %d lost" % (label, i))
                tally.add(lost=1)
            elif confirmed[i] > 1:
                fails.append("%s: message %d accepted %d times" % (label, i, confirmed[i]))
            if unconfirmed.get(i):
                why = "smtp: the end of its text was never answered"
                tally.add(dup_why=why, dups=unconfirmed[i])
        if fault is not None and fault.action == "endless":
            sent = max([s["endless_lines"] for s in srv.sessions] + [0])
            if sent > 200000:
                fails.append("%s: the client read %d continued lines" % (label, sent))
        tally.add(messages=3)
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return fails


# ---------------------------------------------------------------- a full disk

def limit_file_size(limit):
    def apply():
        # Past the limit a write fails with EFBIG instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class SmallDisk:
    """A directory that fills after about `size` bytes: a tmpfs of that size as root,
    else a file-size limit on the run (set by preexec)."""

    def __init__(self, path, size):
        self.path = path
        self.size = size
        os.makedirs(path)
        self.mounted = False
        if os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size,
                                "tmpfs", path], capture_output=True)
            self.mounted = r.returncode == 0

    def preexec(self):
        return None if self.mounted else limit_file_size(self.size)

    def grow(self):
        if self.mounted:
            subprocess.run(["mount", "-o", "remount,size=16m", self.path], check=True)

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path])
            self.mounted = False


def run_limited(voskel, args, cwd, env, preexec):
    if preexec is None:
        return run_voskel(voskel, args, cwd=cwd, env=env, timeout=RUN_TIMEOUT)
    # run_voskel has no preexec hook; the limit is set in a shell that execs the program.
    proc = subprocess.run([os.path.abspath(voskel)] + args, cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=RUN_TIMEOUT, preexec_fn=preexec)

    class R:
        status = proc.returncode
        stdout = proc.stdout

        @staticmethod
        def describe():
            return "exit status %d" % proc.returncode
    return R


def disk_full_fetch(voskel, tally):
    """Message 2 of 3 is larger than the room left: message 1 stays stored, nothing of
    message 2 remains, 2 and 3 stay on the server; the next run with room stores them."""
    fails = []
    tmp = tempfile.mkdtemp(prefix="voskel-matrix-")
    messages = [message(1), message(2, 600000), message(3)]
    srv = Pop3Model(messages).start()
    disk = SmallDisk(os.path.join(tmp, "mail"), 256 * 1024)
    try:
        env = clean_env({"VOSKEL_TCP_CFG": write_cfg(tmp)})
        args = ["-r", "127.0.0.1:%d" % srv.port, "-p", "u:p", "-m", disk.path + "/"]
        first = run_limited(voskel, args, tmp, env, disk.preexec())
        if first.status != 8:
            fails.append("fetch, disk full: first run: %s, expected 8" % describe(first))
        counts = check_mail_dir(disk.path, messages, "fetch, disk full", fails)
        if counts != {1: 1}:
            fails.append("fetch, disk full: stored %s, expected message 1 alone" % counts)
        if srv.maildrop() != [2, 3]:
            fails.append("fetch, disk full: left on the server %s, expected [2, 3]" %
                         srv.maildrop())
        if srv.sessions and not srv.sessions[0].get("quit"):
            fails.append("fetch, disk full: no QUIT after the failed message")
        disk.grow()
        second = run_limited(voskel, args, tmp, env, None if disk.mounted else None)
        if second.status != 0:
            fails.append("fetch, disk full: normal run: %s" % describe(second))
        counts = check_mail_dir(disk.path, messages, "fetch, disk full, normal run", fails)
        if counts != {1: 1, 2: 1, 3: 1}:
            fails.append("fetch, disk full: after the normal run %s" % counts)
            tally.add(lost=sum(1 for i in (1, 2, 3) if i not in counts))
        tally.add(messages=3)
    finally:
        srv.stop()
        disk.release()
        shutil.rmtree(tmp, ignore_errors=True)
    return fails


def disk_full_send(voskel, tally):
    """The queue's disk is full. A plain file is sent from where it stands, so every
    message goes; one that the server refuses (the large one's text) cannot get its
    rewritten form on the disk and stays whole as it was. The next run sends it."""
    fails = []
    tmp = tempfile.mkdtemp(prefix="voskel-matrix-")
    srv = SmtpModel(Fault("end-of-text", "refuse", nth=2)).start()
    texts = {1: queue_text(1), 2: queue_text(2, 300000), 3: queue_text(3)}
    disk = SmallDisk(os.path.join(tmp, "queue"), 400 * 1024)
    try:
        for i, t in texts.items():
            with open(os.path.join(disk.path, "m%d.txt" % i), "wb") as f:
                f.write(t)
        env = clean_env({"VOSKEL_TCP_CFG": write_cfg(tmp)})
        args = ["-s", "127.0.0.1:%d" % srv.port, "-q", disk.path + "/*.txt"]
        first = run_limited(voskel, args, tmp, env, disk.preexec())
        if first.status != 16:
            fails.append("send, disk full: first run: %s, expected 16" % describe(first))
        left = sorted(os.listdir(disk.path))
        if left != ["m2.txt"]:
            fails.append("send, disk full: left in the queue %s, expected m2.txt" % left)
        else:
            with open(os.path.join(disk.path, "m2.txt"), "rb") as f:
                data = f.read()
            if not data.endswith(texts[2].split(b"\r\n\r\n", 1)[1]):
                fails.append("send, disk full: m2.txt is no longer whole")
        disk.grow()
        second = run_limited(voskel, args, tmp, env, None)
        if second.status != 0 or os.listdir(disk.path):
            fails.append("send, disk full: normal run: %s, left %s" % (
                describe(second), os.listdir(disk.path)))
        srv.stop()
        got = {}
        for data, ok in srv.messages():
            i = msg_id(data)
            if ok and i is not None and unstuff(data) == texts[i]:
                got[i] = got.get(i, 0) + 1
        if got != {1: 1, 2: 1, 3: 1}:
            fails.append("send, disk full: accepted %s, expected each once" % got)
        tally.add(messages=3)
    finally:
        srv.stop()
        disk.release()
        shutil.rmtree(tmp, ignore_errors=True)
    return fails


# ---------------------------------------------------------------- the matrix

# The UUPC mailbox under the faults that meet it: in the text, around the append and
# the deletions.
MAILBOX_FAULTS = [("retr-text", a) for a in TEXT_ACTIONS] + [
    ("RETR", "close"), ("DELE", "close"), ("DELE", "refuse"), ("QUIT", "close"),
    ("QUIT", "refuse")]


def cases(pipelining_known):
    out = [(pop3_case, None, "plain"), (smtp_case, None, "plain"),
           (pop3_case, None, "mailbox")]
    for step in POP3_STEPS:
        for action in (TEXT_ACTIONS if step == "retr-text" else ACTIONS):
            nth = 2 if step in ("LIST", "RETR", "retr-text", "DELE") else 1
            out.append((pop3_case, (step, action, nth), "plain"))
            if pipelining_known and step not in ("greeting", "USER", "PASS"):
                out.append((pop3_case, (step, action, nth), "pipelined"))
            if (step, action) in MAILBOX_FAULTS:
                out.append((pop3_case, (step, action, nth), "mailbox"))
    for step in SMTP_STEPS:
        actions = ACTIONS
        if step == "data-text":
            actions = ("close", "reset", "stall")
        for action in actions:
            nth = 2 if step in ("RCPT", "MAIL", "DATA", "data-text", "end-of-text") else 1
            if step == "RCPT":
                nth = 4  # the second recipient of the second message
            out.append((smtp_case, (step, action, nth), "plain"))
            if step not in ("greeting", "EHLO", "AUTH"):
                out.append((smtp_case, (step, action, nth), "pipelined"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="", help="run only the cases whose name holds this")
    ap.add_argument("--jobs", type=int, default=6, help="cases at once (they mostly wait)")
    args = script_args(ap)
    pipelining = knows_pipelining(args.voskel)
    tally = Tally()
    jobs = []
    for fn, fault_args, pipe in cases(pipelining):
        name = "%s %s %s" % (fn.__name__, fault_args, pipe)
        if args.only in name:
            jobs.append((fn, fault_args, pipe))
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(fn, args.voskel, Fault(*fault_args) if fault_args else None,
                               pipe, tally)
                   for fn, fault_args, pipe in jobs]
        if not args.only or "disk" in args.only:
            futures.append(pool.submit(disk_full_fetch, args.voskel, tally))
            futures.append(pool.submit(disk_full_send, args.voskel, tally))
        for f in futures:
            failures.extend(f.result())
    dups = ", ".join("%d (%s)" % (n, why) for why, n in sorted(tally.dups.items())) or "none"
    print("fault matrix: %d cases, %d messages, %d lost, duplicates: %s%s" % (
        tally.cases, tally.messages, tally.lost, dups,
        "" if pipelining else "; no PIPELINING setting in the stack: POP3 lock-step only"))
    return script_result(failures, "PASS")


if __name__ == "__main__":
    sys.exit(main())
