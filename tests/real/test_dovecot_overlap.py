#!/usr/bin/env python3
"""Runs that overlap or die, fetching from a real dovecot into one mail directory:
two runs started together on one maildrop of 200 messages store every message exactly
once (the second waits for the first's lock on the directory), and a fetch killed with
SIGKILL at random moments (seeded; each kill followed by a normal run) loses no
message, leaves no temporary file and no partial file under a final name, also into a
UUPC mailbox (no fragment of an entry stays in it).

    test_dovecot_overlap.py --voskel PATH [--seed N] [--rounds N]

Exit 0 pass, 77 skip (no dovecot or not root).
"""

import argparse
import os
import pwd
import random
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import MAIL_USER, start_dovecot  # noqa: E402
from run_case import clean_env, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret"
COUNT = 200


def message(tag, i):
    # Sizes vary from one line to a few kilobytes, so kills land inside texts too.
    body = "".join("line %d of message %s-%d\n" % (j, tag, i) for j in range(1 + (i * 37) % 150))
    return ("Message-ID: <%s-%d@test>\nSubject: %s %d\n\n%s" % (tag, i, tag, i, body)).encode()


def stored_text(msg):
    return msg.replace(b"\n", b"\r\n")


def deliver(pop, messages):
    """Puts more messages into dovecot's maildir, as a delivery agent would."""
    pw = pwd.getpwnam(MAIL_USER)
    stamp = int(time.time())
    for i, msg in enumerate(messages):
        name = "%010d.M%06dR%d.voskeltest" % (stamp, i + 1, random.getrandbits(30))
        tmp = os.path.join(pop.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(msg)
        os.chown(tmp, pw.pw_uid, pw.pw_gid)
        os.rename(tmp, os.path.join(pop.maildir, "new", name))


def fetch_args(pop, mail):
    # A mail path that names a file (not a directory) is a UUPC mailbox.
    where = ["-mu", mail] if mail.endswith("mbox") else ["-m", mail + "/"]
    return [os.path.abspath(ARGS.voskel), "-r", "127.0.0.1:%d" % pop.port,
            "-p", "%s:%s" % (USER, PASSWORD)] + where + ["-v", "2"]


def start(pop, mail, cwd, env):
    return subprocess.Popen(fetch_args(pop, mail), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def census(mail, wanted, failures, what):
    """Counts each wanted message among the files; reports strays, partial files and
    leftover temporary files. Returns (lost, duplicates)."""
    counts = {k: 0 for k in wanted}
    for name in os.listdir(mail):
        if not re.fullmatch(r"[0-9a-f]{8}\.msg", name):
            failures.append("%s: file %s left in the mail directory" % (what, name))
            continue
        with open(os.path.join(mail, name), "rb") as f:
            data = f.read()
        if data not in counts:
            failures.append("%s: %s is no whole message (%d bytes)" % (what, name, len(data)))
            continue
        counts[data] += 1
    lost = sum(1 for c in counts.values() if c == 0)
    dups = sum(c - 1 for c in counts.values() if c > 1)
    return lost, dups


def mailbox_census(box, wanted, failures, what):
    """The same for a UUPC mailbox: every entry must be one whole wanted message, and
    nothing but the mailbox may stand beside it."""
    counts = {k: 0 for k in wanted}
    data = open(box, "rb").read() if os.path.exists(box) else b""
    if data and not data.startswith(b"From "):
        failures.append("%s: the mailbox begins with %r" % (what, data[:60]))
    # The program puts a '>' before every line of a message that begins with "From ",
    # so each such line starts an entry.
    for entry in re.split(rb"(?m)^(?=From )", data)[1:]:
        m = re.fullmatch(rb"From 127\.0\.0\.1 [^\r\n]+\r\n(.*)\.\r\n", entry, re.S)
        if m is None or m.group(1) not in counts:
            failures.append("%s: an entry is no whole message: %r" % (what, entry[:60]))
            continue
        counts[m.group(1)] += 1
    for name in os.listdir(os.path.dirname(box)):
        if name != os.path.basename(box):
            failures.append("%s: file %s left beside the mailbox" % (what, name))
    lost = sum(1 for c in counts.values() if c == 0)
    dups = sum(c - 1 for c in counts.values() if c > 1)
    return lost, dups


def two_runs(tmp, failures):
    msgs = [message("pair", i) for i in range(COUNT)]
    pop = start_dovecot(os.path.join(tmp, "pair"), USER, PASSWORD, msgs)
    try:
        mail = os.path.join(tmp, "pair-mail")
        os.mkdir(mail)
        env = clean_env()
        runs = [start(pop, mail, tmp, env) for _ in range(2)]
        for p in runs:
            out, _ = p.communicate(timeout=120)
            if p.returncode != 0 and p.returncode != 8:
                failures.append("two runs: exit status %d: %s" % (p.returncode, out))
        lost, dups = census(mail, {stored_text(m) for m in msgs}, failures, "two runs")
        if lost or dups:
            failures.append("two runs: %d lost, %d stored twice" % (lost, dups))
        if pop.maildir_messages():
            failures.append("two runs: %d left on the server" % len(pop.maildir_messages()))
        print("two runs: %d messages, %d lost, %d stored twice, exit %s"
              % (COUNT, lost, dups, [p.returncode for p in runs]))
    finally:
        pop.stop()


def kills(tmp, failures, seed, rounds, mailbox):
    rng = random.Random(seed)
    kind = "mailbox" if mailbox else "directory"
    pop = start_dovecot(os.path.join(tmp, "kill-" + kind), USER, PASSWORD, [])
    try:
        mail_dir = os.path.join(tmp, "kill-%s-mail" % kind)
        os.mkdir(mail_dir)
        mail = os.path.join(mail_dir, "mbox") if mailbox else mail_dir
        env = clean_env()
        # How long a whole fetch takes here, so that the kills spread over all of it.
        deliver(pop, [message("probe", i) for i in range(COUNT)])
        t0 = time.monotonic()
        subprocess.run(fetch_args(pop, mail), cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
        span = max(time.monotonic() - t0, 0.05)
        for name in os.listdir(mail_dir):
            os.remove(os.path.join(mail_dir, name))
        total_dups = 0
        for r in range(rounds):
            msgs = [message("r%d" % r, i) for i in range(COUNT)]
            wanted = {stored_text(m) for m in msgs}
            deliver(pop, msgs)
            p = start(pop, mail, tmp, env)
            time.sleep(rng.uniform(0, span * 1.2))
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=60)
            after = subprocess.run(fetch_args(pop, mail), cwd=tmp, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            what = "%s kill round %d (seed %d)" % (kind, r, seed)
            # 8 with nothing waiting: the killed run had finished (an empty maildrop is 8).
            empty = after.returncode == 8 and b"Receive messages: 0 (" in after.stdout \
                and b"Err=" not in after.stdout
            if after.returncode != 0 and not empty:
                failures.append("%s: the normal run ended %d: %s"
                                % (what, after.returncode, after.stdout.decode(errors="replace")))
            if mailbox:
                lost, dups = mailbox_census(mail, wanted, failures, what)
            else:
                lost, dups = census(mail, wanted, failures, what)
            if lost:
                failures.append("%s: %d messages lost" % (what, lost))
            total_dups += dups
            if pop.maildir_messages():
                failures.append("%s: %d left on the server" % (what, len(pop.maildir_messages())))
            if failures:
                break
            for name in os.listdir(mail_dir):
                os.remove(os.path.join(mail_dir, name))
        print("%s kills: seed %d, %d rounds of %d messages, %d stored twice (killed once "
              "they were safe on the disk, before the server had done QUIT)"
              % (kind, seed, rounds, COUNT, total_dups))
    finally:
        pop.stop()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--mailbox-rounds", type=int, default=15)
    # The mail processes of dovecot pass through the work directory.
    with script_frame("voskel-overlap-", parser=ap, mode=0o711) as (ARGS, tmp, failures):
        seed = ARGS.seed if ARGS.seed is not None else random.randrange(1 << 30)
        two_runs(tmp, failures)
        kills(tmp, failures, seed, ARGS.rounds, False)
        kills(tmp, failures, seed, ARGS.mailbox_rounds, True)
    if failures:
        failures.append("seed %d" % seed)
    return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
