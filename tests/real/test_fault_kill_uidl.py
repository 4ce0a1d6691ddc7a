#!/usr/bin/env python3
"""SIGKILL at random moments with the record of fetched messages: rounds of a fetch of
200 new messages from dovecot, each run killed at a random moment and followed by a
normal run, in six kinds: message files and a UUPC mailbox (-mu), each with -ul (the
messages stay on the server) and with UIDL = on (they are deleted), and two of them with
PIPELINING = on (the login, and with -ul the window of messages, ahead of the replies).

After each normal run every message of the round is stored exactly once (none lost,
none twice, also where the killed run had stored it and did not get as far as QUIT),
every stored message is whole, no temporary file or journal is left, and with
UIDL = on the server is empty. Between rounds the messages that stayed on the server
are deleted there (as from a phone), so the record must drop their ids.

    test_fault_kill_uidl.py --voskel PATH [--rounds N] [--seed S] [--kinds K,...]

The short run is 2 rounds of each kind (VOSKEL_UIDL_KILL_ROUNDS); the long soak:

    tests/real/test_fault_kill_uidl.py --voskel build/voskel --rounds 100

A failing round prints its seed; --seed S --rounds N replays it.
"""

import argparse
import os
import random
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fault_common as fc  # noqa: E402
from peers import need_root, start_dovecot  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

COUNT = 200
USER, PASSWORD = "joe", "s3cret"
KINDS = ("files -ul", "files UIDL=on", "mailbox -ul", "mailbox UIDL=on", "files -ul pipelined",
         "mailbox UIDL=on pipelined")
ENTRY_START = re.compile(rb"^From 127\.0\.0\.1 [^\r\n]*\r\n", re.M)


def mailbox_entry(message):
    lines = message.split(b"\n")[:-1]
    return b"".join((b">" if x.startswith(b"From ") else b"") + x + b"\r\n" for x in lines) + \
        b".\r\n"


def mailbox_ids(path, fails, label):
    """{id: count} of the entries of the mailbox; each must be a whole entry."""
    if not os.path.exists(path):
        return {}
    data = open(path, "rb").read()
    starts = [m.end() for m in ENTRY_START.finditer(data)]
    heads = [m.start() for m in ENTRY_START.finditer(data)]
    if data and (not heads or heads[0] != 0):
        fails.append("%s: the mailbox does not begin with an entry" % label)
    counts = {}
    for k, start in enumerate(starts):
        end = heads[k + 1] if k + 1 < len(heads) else len(data)
        body = data[start:end]
        i = fc.msg_id(body)
        if i is None or body != mailbox_entry(fc.message(i)):
            fails.append("%s: entry %d is not a whole message: %r" % (label, k, body[:80]))
            continue
        counts[i] = counts.get(i, 0) + 1
    return counts


def leftovers(directory):
    """Names the runs must not leave: temporary files, journals, scratch files."""
    return [n for n in os.listdir(directory)
            if n.startswith(".voskel-") and not n.endswith(".uidl")]


def kind_rounds(voskel, tmp, kind, rounds, rng, figures):
    fails = []
    work = os.path.join(tmp, kind.replace(" ", "_").replace("=", ""))
    os.mkdir(work)
    os.chmod(work, 0o755)
    pop = start_dovecot(os.path.join(work, "pop"), USER, PASSWORD, [])
    mail = os.path.join(work, "mail")
    os.mkdir(mail)
    box = os.path.join(mail, "inbox")
    leave = "-ul" in kind
    cfg = os.path.join(work, "tcp.cfg")
    with open(cfg, "w") as f:
        f.write("UIDL = on\n" + ("PIPELINING = on\n" if "pipelined" in kind else ""))
    args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD), "-v", "1"]
    args += ["-mu", box] if kind.startswith("mailbox") else ["-m", mail + "/"]
    args += ["-ul"] if leave else []
    env = clean_env({"VOSKEL_TCP_CFG": cfg})
    span = 0.3  # seconds a whole fetch takes, measured again by every run not killed
    try:
        for r in range(rounds):
            label = "%s round %d" % (kind, r)
            ids = list(range(r * 1000 + 1, r * 1000 + 1 + COUNT))
            fc.deliver(pop, ids)
            res = run_voskel(voskel, args, cwd=work, env=env, timeout=120,
                             break_after=rng.uniform(0.0, 1.1 * span), break_signal=signal.SIGKILL)
            figures["kills"] += res.signal == signal.SIGKILL
            if res.signal is None:
                span = res.elapsed
            if not kind.startswith("mailbox"):
                fc.stored(mail, fails, label + " after the kill", False)
            time.sleep(0.2)  # a QUIT that reached dovecot before the kill takes effect
            waiting = fc.on_server(pop)
            normal = run_voskel(voskel, args, cwd=work, env=env, timeout=120)
            # An empty mailbox sets bit 8: the killed run may have got as far as QUIT.
            if normal.status != (0 if waiting else 8):
                fails.append("%s: normal run: %s" % (label, normal.describe()))
            if kind.startswith("mailbox"):
                got = mailbox_ids(box, fails, label)
            else:
                got = fc.stored(mail, fails, label + " after the normal run", False)
            for i in ids:
                n = got.get(i, 0)
                if n == 0:
                    fails.append("%s: message %d lost" % (label, i))
                    figures["lost"] += 1
                elif n > 1:
                    fails.append("%s: message %d stored %d times" % (label, i, n))
                    figures["twice"] += n - 1
            others = sorted(set(got) - set(ids))
            if others:
                fails.append("%s: messages of earlier rounds stored again: %r" % (label, others[:5]))
            left = leftovers(mail)
            if left:
                fails.append("%s: left in the mail directory: %r" % (label, left))
            on_server = fc.on_server(pop)
            if not leave and on_server:
                fails.append("%s: %d messages still on the server" % (label, len(on_server)))
            figures["messages"] += COUNT
            # The next round starts with an empty mailbox and no messages stored; the
            # record stays, and must lose the ids of the messages deleted on the server.
            for name in os.listdir(mail):
                if not name.startswith(".voskel-"):
                    os.remove(os.path.join(mail, name))
            for sub in ("new", "cur"):
                d = os.path.join(pop.maildir, sub)
                for name in os.listdir(d):
                    os.remove(os.path.join(d, name))
    finally:
        pop.stop()
    return fails


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int,
                    default=int(os.environ.get("VOSKEL_UIDL_KILL_ROUNDS", 2)))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--kinds", default=",".join(KINDS))
    with script_frame("voskel-kill-uidl-", parser=ap, mode=0o755) as (args, tmp, failures):
        need_root()
        seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
        lines = []
        for k, kind in enumerate(args.kinds.split(",")):
            figures = dict.fromkeys(["kills", "messages", "lost", "twice"], 0)
            failures += kind_rounds(args.voskel, tmp, kind, args.rounds,
                                    random.Random(seed + k), figures)
            lines.append("%s: %s" % (kind, ", ".join("%s %d" % kv for kv in figures.items())))
    print("seed %d, %d rounds of each kind" % (seed, args.rounds))
    for line in lines:
        print("  " + line)
    if failures:
        print("replay with --seed %d --rounds %d" % (seed, args.rounds))
    return script_result(failures[:50], "PASS")


if __name__ == "__main__":
    sys.exit(main())
