#!/usr/bin/env python3
"""SIGKILL at random moments: rounds of a fetch of 200 messages from dovecot and of a
send of 200 plain queue files to the aiosmtpd peer, each killed at a random moment and
followed by a normal run.

After each kill no file under a final name is partial; after each normal run no
temporary file is left, nothing is lost, the mailbox and the queue are empty, and a
message comes twice only where the killed run could not have finished it with the
server: stored and still on the server (no QUIT reached dovecot), or at most the one
message whose text was in flight when the send was killed.

    test_fault_kill.py --voskel PATH [--rounds N] [--seed S]

The rounds are seeded (the seed is printed, and a failure can be replayed with
--seed); --rounds 30 or more is the longer soak.
"""

import argparse
import os
import random
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fault_common as fc  # noqa: E402
from peers import need_root, start_dovecot, start_smtp  # noqa: E402
from run_case import run_voskel, script_frame, script_result  # noqa: E402

COUNT = 200
USER, PASSWORD = "joe", "s3cret"


def killed_run(voskel, args, cwd, delay):
    """Runs the program and kills it with SIGKILL after delay seconds (if still running)."""
    res = run_voskel(voskel, args, cwd=cwd, timeout=120, break_after=delay,
                     break_signal=signal.SIGKILL)
    return res


def fetch_rounds(voskel, tmp, rounds, rng, figures):
    fails = []
    pop = start_dovecot(os.path.join(tmp, "fetch"), USER, PASSWORD, [])
    mail = os.path.join(tmp, "mail")
    os.mkdir(mail)
    args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD), "-m",
            mail + "/", "-v", "1"]
    span = 0.3  # seconds a whole fetch takes, measured again by every run not killed
    try:
        for r in range(rounds):
            ids = list(range(r * 1000 + 1, r * 1000 + 1 + COUNT))
            fc.deliver(pop, ids)
            label = "fetch round %d" % r
            delay = rng.uniform(0.0, span)
            res = killed_run(voskel, args, tmp, delay)
            figures["fetch kills"] += res.signal == signal.SIGKILL
            if res.signal is None:
                span = res.elapsed
            before = fc.stored(mail, fails, label + " after the kill", False)
            still = set(fc.on_server(pop))
            normal = run_voskel(voskel, args, cwd=tmp, timeout=120)
            if normal.status not in (0, 8):
                fails.append("%s: normal run: %s" % (label, normal.describe()))
            after = fc.stored(mail, fails, label + " after the normal run", True)
            if fc.on_server(pop):
                fails.append("%s: %d messages still on the server" % (label, len(fc.on_server(pop))))
            for i in ids:
                n = after.get(i, 0)
                if n == 0:
                    fails.append("%s: message %d lost" % (label, i))
                    figures["lost"] += 1
                elif n > 1:
                    # Only a message stored by the killed run and kept by the server may
                    # come again, and only once.
                    if n > 2 or before.get(i, 0) != 1 or i not in still:
                        fails.append("%s: message %d stored %d times" % (label, i, n))
                    figures["fetch dups"] += n - 1
            figures["fetch messages"] += COUNT
            for name in os.listdir(mail):  # the next round starts empty
                os.remove(os.path.join(mail, name))
    finally:
        pop.stop()
    return fails


def send_rounds(voskel, tmp, rounds, rng, figures):
    fails = []
    # The server lists PIPELINING, so each text goes with the next message's commands.
    smtp = start_smtp(os.path.join(tmp, "send"), USER, PASSWORD, pipelining=True)
    qdir = os.path.join(tmp, "queue")
    os.mkdir(qdir)
    args = ["-s", "127.0.0.1:%d" % smtp.port, "-q", qdir + "/*.txt", "-v", "1"]
    span = 0.5
    seen = {}
    try:
        for r in range(rounds):
            ids = list(range(r * 1000 + 1, r * 1000 + 1 + COUNT))
            fc.write_queue(qdir, ids)
            label = "send round %d" % r
            delay = rng.uniform(0.0, span)
            res = killed_run(voskel, args, tmp, delay)
            figures["send kills"] += res.signal == signal.SIGKILL
            if res.signal is None:
                span = res.elapsed
            fc.queue_left(qdir, fails, label + " after the kill", ids)
            normal = run_voskel(voskel, args, cwd=tmp, timeout=120)
            if normal.status != 0:
                fails.append("%s: normal run: %s" % (label, normal.describe()))
            left = os.listdir(qdir)
            if left:
                fails.append("%s: left in the queue: %s" % (label, sorted(left)[:5]))
                for name in left:
                    os.remove(os.path.join(qdir, name))
            counts = fc.delivered(smtp, fails, label)
            dups = 0
            for i in ids:
                n = counts.get(i, 0) - seen.get(i, 0)
                if n == 0:
                    fails.append("%s: message %d lost" % (label, i))
                    figures["lost"] += 1
                dups += max(0, n - 1)
            # One text at a time waits for its acceptance: a kill can catch at most that
            # one accepted and not yet deleted.
            if dups > 1:
                fails.append("%s: %d messages sent twice" % (label, dups))
            figures["send dups"] += dups
            figures["send messages"] += COUNT
            seen = counts
    finally:
        smtp.stop()
    return fails


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("VOSKEL_KILL_ROUNDS", 6)))
    ap.add_argument("--seed", type=int, default=None)
    with script_frame("voskel-kill-", parser=ap, mode=0o755) as (args, tmp, failures):
        need_root()
        seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
        figures = dict.fromkeys(["fetch kills", "fetch messages", "fetch dups", "send kills",
                                 "send messages", "send dups", "lost"], 0)
        failures += fetch_rounds(args.voskel, tmp, args.rounds, random.Random(seed), figures)
        failures += send_rounds(args.voskel, tmp, args.rounds, random.Random(seed + 1), figures)
    print("seed %d, %d rounds: %s" % (seed, args.rounds,
                                      ", ".join("%s %d" % kv for kv in figures.items())))
    if failures:
        print("replay with --seed %d --rounds %d" % (seed, args.rounds))
    return script_result(failures, "PASS")


if __name__ == "__main__":
    sys.exit(main())
