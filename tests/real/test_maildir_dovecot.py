#!/usr/bin/env python3
"""Fetching from a real dovecot into a Maildir, read back as a mail reader does (Python's
mailbox.Maildir): every message whole in new/ with LF line ends, nothing else in the
directory; a run killed during the fetch leaves no partial file in new/ and loses nothing
(the next run removes its leftovers in tmp/ and fetches everything); a disk that fills in
the middle keeps what was stored, and the rest stays on the server.

    test_maildir_dovecot.py --voskel PATH

Exit 0 pass, 77 skip (no dovecot or not root), else fail.
"""

import mailbox
import os
import resource
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import dovecot_installed, needed_by_ci, start_dovecot  # noqa: E402
from run_case import Check, clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret"

MESSAGES = [
    b"From: a@example.org\nSubject: first\n\nhello\n",
    b"Subject: dots\n\n.leading dot\n..two dots\n.\nFrom the start\n",
    b"Subject: long\n\n" + b"x" * 3000 + b"\n" + bytes(range(32, 127)) + b"\n",
    b"Subject: piece ends\n\n" + b"p" * 1022 + b"\n" + b"q" * 2045 + b"\n",
    "Subject: 8 bit\n\nGr\u00fc\u00dfe\n".encode(),
]

# Enough messages that a run is still fetching when the watcher sees its first files.
MANY = [b"Subject: many %d\n\n" % i + (b"line %d of a longer text\n" % i) * 3000
        for i in range(40)]


def reader_view(md):
    """What a mail reader finds: the messages in new/ and cur/, as bytes, sorted."""
    box = mailbox.Maildir(md, factory=None, create=False)
    return sorted(box.get_bytes(key) for key in box.keys())


def maildir(work):
    md = os.path.join(work, "Maildir")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(md, sub))
    return md


def tcp_cfg(work, text):
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("HOSTNAME = box.example\n" + text)
    return clean_env({"VOSKEL_TCP_CFG": cfg})


def plain_fetch(voskel, tmp, name, cfg, check):
    work = os.path.join(tmp, name)
    os.makedirs(work)
    pop = start_dovecot(work, USER, PASSWORD, MESSAGES)
    try:
        md = maildir(work)
        res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p",
                                  "%s:%s" % (USER, PASSWORD), "-m", md],
                         cwd=work, env=tcp_cfg(work, cfg), timeout=60)
        check.equal(name + " exit status", res.status, 0)
        check.equal(name + " reader's view", reader_view(md), sorted(MESSAGES))
        check.equal(name + " Maildir", sorted(os.listdir(md)), ["cur", "new", "tmp"])
        check.equal(name + " tmp/", os.listdir(os.path.join(md, "tmp")), [])
        names = os.listdir(os.path.join(md, "new"))
        if not all(n.endswith("_voskel.box.example") for n in names):
            check.failures.append(name + ": names in new/: %r" % names)
        check.equal(name + " maildrop after the run", pop.maildir_messages(), [])
    finally:
        pop.stop()


def killed_fetch(voskel, tmp, check):
    name = "killed"
    work = os.path.join(tmp, name)
    os.makedirs(work)
    pop = start_dovecot(work, USER, PASSWORD, MANY)
    try:
        md = maildir(work)
        args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD), "-m", md]
        env = tcp_cfg(work, "")

        def kill_when_fetching(pid):
            # Stored messages wait in tmp/ until the phase's batch goes to new/ before
            # QUIT: a kill while tmp/ fills is one in the middle of the fetch.
            def watch():
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    if len(os.listdir(os.path.join(md, "tmp"))) >= 5:
                        os.kill(pid, signal.SIGKILL)
                        return
                    time.sleep(0.0005)
            threading.Thread(target=watch, daemon=True).start()
        res = run_voskel(voskel, args, cwd=work, env=env, timeout=60, on_start=kill_when_fetching)
        check.equal(name + " ended by", res.signal, signal.SIGKILL)
        new = os.listdir(os.path.join(md, "new"))
        for n in new:
            data = open(os.path.join(md, "new", n), "rb").read()
            if data not in MANY:
                check.failures.append(name + ": a partial file in new/: %s" % n)
        check.equal(name + " maildrop after the kill", len(pop.maildir_messages()), len(MANY))
        res = run_voskel(voskel, args + ["-v", "4"], cwd=work, env=env, timeout=60)
        check.equal(name + " next run's exit status", res.status, 0)
        if b" Removed leftover file: " + md.encode() + b"/tmp/" not in res.stdout:
            check.failures.append(name + ": no leftover removed: %r" % res.stdout[-400:])
        # Nothing lost; a message already in new/ before the kill may come twice.
        view = reader_view(md)
        check.equal(name + " every message fetched", sorted(set(view)), sorted(MANY))
        check.equal(name + " tmp/ after the next run", os.listdir(os.path.join(md, "tmp")), [])
        check.equal(name + " maildrop after the next run", pop.maildir_messages(), [])
    finally:
        pop.stop()


def full_disk(voskel, tmp, check):
    """The Maildir on a small tmpfs (or, where nothing can be mounted, under a file size
    limit): the third message does not fit."""
    name = "full-disk"
    work = os.path.join(tmp, name)
    os.makedirs(work)
    messages = MESSAGES[:2] + [b"Subject: big\n\n" + (b"z" * 70 + b"\n") * 8000] + MESSAGES[2:3]
    pop = start_dovecot(work, USER, PASSWORD, messages)
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    try:
        md = maildir(disk)
        env = tcp_cfg(work, "")

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            if not mounted:
                resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
        proc = subprocess.run([voskel, "-r", "127.0.0.1:%d" % pop.port, "-p",
                               "%s:%s" % (USER, PASSWORD), "-m", md + "/"], cwd=work, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              preexec_fn=limit)
        check.equal(name + " exit status", proc.returncode, 8)
        if b"Err=File: " + md.encode() + b"/new/" not in proc.stdout:
            check.failures.append(name + ": no file error: %r" % proc.stdout)
        check.equal(name + " reader's view", reader_view(md), sorted(messages[:2]))
        check.equal(name + " tmp/", os.listdir(os.path.join(md, "tmp")), [])
        check.equal(name + " maildrop after the run", pop.maildir_messages(), messages[2:])
    finally:
        pop.stop()
        if mounted:
            subprocess.run(["umount", disk])


def size_limit_with_record(voskel, tmp, check):
    """-ul with the record of fetched messages and MAX_MESSAGE_SIZE: the large message is
    not recorded, so it comes once the limit allows it; the record's files stay hidden."""
    name = "size-limit-record"
    work = os.path.join(tmp, name)
    os.makedirs(work)
    large = b"Subject: large\n\n" + (b"y" * 70 + b"\n") * 100
    messages = MESSAGES[:2] + [large] + MESSAGES[2:3]
    pop = start_dovecot(work, USER, PASSWORD, messages)
    try:
        md = maildir(work)
        args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD), "-m", md,
                "-ul"]
        res = run_voskel(voskel, args, cwd=work, env=tcp_cfg(work, "MAX_MESSAGE_SIZE = 4000\n"),
                         timeout=60)
        check.equal(name + " first exit status", res.status, 0)
        if b" Skipping message 3 (" not in res.stdout:
            check.failures.append(name + ": no skipping line: %r" % res.stdout)
        check.equal(name + " first view", reader_view(md), sorted(messages[:2] + messages[3:]))
        res = run_voskel(voskel, args, cwd=work, env=tcp_cfg(work, ""), timeout=60)
        check.equal(name + " second exit status", res.status, 0)
        check.equal(name + " second view", reader_view(md), sorted(messages))
        visible = [n for n in os.listdir(md) if not n.startswith(".")]
        check.equal(name + " Maildir", sorted(visible), ["cur", "new", "tmp"])
        check.equal(name + " maildrop", pop.maildir_messages(), messages)
    finally:
        pop.stop()


def main():
    with script_frame("voskel-maildir-", mode=0o711) as (args, tmp, _):
        needed_by_ci(dovecot_installed(), "dovecot")
        voskel = args.voskel
        check = Check()
        plain_fetch(voskel, tmp, "lock-step", "", check)
        plain_fetch(voskel, tmp, "pipelined", "PIPELINING = on\n", check)
        killed_fetch(voskel, tmp, check)
        full_disk(voskel, tmp, check)
        size_limit_with_record(voskel, tmp, check)
    return script_result(check.failures)


if __name__ == "__main__":
    sys.exit(main())
