#!/usr/bin/env python3
"""Two runs at once: two fetches of one dovecot maildrop of 200 messages into one mail
directory, and two sends of one queue of 200 plain files to the aiosmtpd peer, each pair
started together. Every message is stored, or sent, exactly once; both runs end (the
one that finds the place busy may report it as its failure); nothing is left behind.

    test_fault_two_runs.py --voskel PATH [--pairs N]
"""

import argparse
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fault_common as fc  # noqa: E402
from peers import need_root, start_dovecot, start_smtp  # noqa: E402
from run_case import run_voskel, script_frame, script_result  # noqa: E402

COUNT = 200
USER, PASSWORD = "joe", "s3cret"


def together(voskel, args, cwd):
    """Starts two runs of the same arguments at the same moment; returns both results."""
    results = [None, None]
    go = threading.Barrier(2)

    def one(k):
        go.wait()
        results[k] = run_voskel(voskel, args, cwd=cwd, timeout=120)
    threads = [threading.Thread(target=one, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def fetch_pairs(voskel, tmp, pairs, figures):
    fails = []
    pop = start_dovecot(os.path.join(tmp, "fetch"), USER, PASSWORD, [])
    mail = os.path.join(tmp, "mail")
    os.mkdir(mail)
    args = ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD), "-m",
            mail + "/", "-v", "1"]
    try:
        for p in range(pairs):
            label = "fetch pair %d" % p
            ids = list(range(p * 1000 + 1, p * 1000 + 1 + COUNT))
            fc.deliver(pop, ids)
            runs = together(voskel, args, tmp)
            statuses = sorted(r.status for r in runs)
            if None in statuses or 0 not in statuses or not set(statuses) <= {0, 8}:
                fails.append("%s: %s" % (label, ", ".join(r.describe() for r in runs)))
            counts = fc.stored(mail, fails, label, True)
            twice = [i for i in ids if counts.get(i, 0) > 1]
            lost = [i for i in ids if counts.get(i, 0) == 0]
            if twice or lost:
                fails.append("%s: %d stored twice, %d missing" % (label, len(twice), len(lost)))
            if fc.on_server(pop):
                fails.append("%s: %d left on the server" % (label, len(fc.on_server(pop))))
            figures["fetch dups"] += len(twice)
            figures["lost"] += len(lost)
            figures["fetch messages"] += COUNT
            for name in os.listdir(mail):
                os.remove(os.path.join(mail, name))
    finally:
        pop.stop()
    return fails


def send_pairs(voskel, tmp, pairs, figures):
    fails = []
    smtp = start_smtp(os.path.join(tmp, "send"), USER, PASSWORD)
    qdir = os.path.join(tmp, "queue")
    os.mkdir(qdir)
    args = ["-s", "127.0.0.1:%d" % smtp.port, "-q", qdir + "/*.txt", "-v", "1"]
    try:
        for p in range(pairs):
            label = "send pair %d" % p
            ids = list(range(p * 1000 + 1, p * 1000 + 1 + COUNT))
            fc.write_queue(qdir, ids)
            runs = together(voskel, args, tmp)
            statuses = sorted(r.status for r in runs)
            if None in statuses or 0 not in statuses or not set(statuses) <= {0, 16}:
                fails.append("%s: %s" % (label, ", ".join(r.describe() for r in runs)))
            if os.listdir(qdir):
                fails.append("%s: left in the queue: %s" % (label, sorted(os.listdir(qdir))[:5]))
                for name in os.listdir(qdir):
                    os.remove(os.path.join(qdir, name))
            counts = fc.delivered(smtp, fails, label)
            twice = [i for i in ids if counts.get(i, 0) > 1]
            lost = [i for i in ids if counts.get(i, 0) == 0]
            if twice or lost:
                fails.append("%s: %d sent twice, %d missing" % (label, len(twice), len(lost)))
            figures["send dups"] += len(twice)
            figures["lost"] += len(lost)
            figures["send messages"] += COUNT
    finally:
        smtp.stop()
    return fails


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=2)
    with script_frame("voskel-two-", parser=ap, mode=0o755) as (args, tmp, failures):
        need_root()
        figures = dict.fromkeys(["fetch messages", "fetch dups", "send messages", "send dups",
                                 "lost"], 0)
        failures += fetch_pairs(args.voskel, tmp, args.pairs, figures)
        failures += send_pairs(args.voskel, tmp, args.pairs, figures)
    print("%d pairs: %s" % (args.pairs, ", ".join("%s %d" % kv for kv in figures.items())))
    return script_result(failures, "PASS")


if __name__ == "__main__":
    sys.exit(main())
