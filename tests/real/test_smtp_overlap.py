#!/usr/bin/env python3
"""Send runs that overlap or die, against a real SMTP server (aiosmtpd):

- two runs started together on one queue of 200 plain files, and on one of 200 UUPC
  files: every message arrives exactly once, the queue is left empty (no hidden file
  either), both runs end with 0;
- 30 rounds on a fresh queue of 200 plain files (every tenth one refused by the server):
  a run killed (SIGKILL) at a random moment, then a normal run. After the kill every
  queue file is whole, as it was or in its rewritten form; after the normal run no work
  file is left, every accepted message has arrived, a refused one stays rewritten, and a
  message arrived twice only when it was the one whose text the server had taken when
  the kill came. The seed is printed (VOSKEL_SEED=N repeats a run).

    test_smtp_overlap.py --voskel PATH
"""

import collections
import os
import random
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import start_smtp  # noqa: E402
from run_case import clean_env, script_frame, script_result  # noqa: E402

COUNT = 200
ROUNDS = 30
SUBJECT = re.compile(rb"^Subject: (\S+)\r$", re.M)


def plain_file(tag, refused=False):
    to = ("refuse-%s@example.org" % tag) if refused else ("to-%s@example.org" % tag)
    text = ("From: ann@example.org\nTo: %s\nSubject: %s\n\nbody of %s\n" % (to, tag, tag))
    rewritten = ("ann@example.org\r\n%s\r\n\r\n" % to +
                 text.replace("\n", "\r\n"))
    return text.encode(), rewritten.encode()


def uupc_file(tag):
    return ("ann@example.org\nto-%s@example.org\n\nFrom: ann@example.org\n"
            "To: to-%s@example.org\nSubject: %s\n\nbody of %s\n" % (tag, tag, tag, tag)).encode()


def arrivals(smtp, prefix):
    """How often each tag that begins with prefix has arrived, and the tags in order."""
    order = []
    for _, _, data, _ in smtp.messages():
        m = SUBJECT.search(data)
        if m and m.group(1).decode().startswith(prefix):
            order.append(m.group(1).decode())
    return collections.Counter(order), order


def settled(smtp, prefix):
    """The tags arrived so far, once the server has finished what it was given (its count
    stays the same for a while)."""
    _, order = arrivals(smtp, prefix)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.15)
        _, again = arrivals(smtp, prefix)
        if len(again) == len(order):
            break
        order = again
    return order


def start(voskel, port, option, queue, cwd):
    return subprocess.Popen(
        [os.path.abspath(voskel), "-s", "127.0.0.1:%d" % port, option, queue + "/*.TXT",
         "-d", "client.example"], cwd=cwd, env=clean_env(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finish(proc, timeout=120):
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()  # by its PID: the run we started
        out, _ = proc.communicate()
        return None, out.decode("latin-1")
    return proc.returncode, out.decode("latin-1")


def two_runs(voskel, smtp, tmp, failures, kind):
    q = os.path.join(tmp, "two-" + kind)
    os.mkdir(q)
    tags = ["%s%03d" % (kind, i) for i in range(COUNT)]
    for tag in tags:
        data = plain_file(tag)[0] if kind == "plain" else uupc_file(tag)
        with open(os.path.join(q, tag + ".TXT"), "wb") as f:
            f.write(data)
    option = "-q" if kind == "plain" else "-qu"
    runs = [start(voskel, smtp.port, option, q, tmp) for _ in range(2)]
    results = [finish(p) for p in runs]
    counts, _ = arrivals(smtp, kind)
    for n, (status, out) in enumerate(results):
        if status != 0:
            failures.append("two runs, %s: run %d ended with %s\n%s" % (kind, n + 1, status, out))
    missing = [t for t in tags if counts[t] == 0]
    twice = [t for t in tags if counts[t] > 1]
    if missing or twice:
        failures.append("two runs, %s: %d missing %s, %d more than once %s" % (
            kind, len(missing), missing[:5], len(twice), twice[:5]))
    if os.listdir(q):
        failures.append("two runs, %s: left in the queue %s" % (kind, sorted(os.listdir(q))[:5]))
    sent = [len(re.findall(r"Transferring message", out)) for _, out in results]
    print("two runs, %s: %d messages, %d missing, %d more than once; the runs tried %d "
          "and %d" % (kind, len(tags), len(missing), len(twice), sent[0], sent[1]))


def kills(voskel, smtp, tmp, failures, seed):
    rng = random.Random(seed)
    duplicates = []
    moments = []
    for r in range(ROUNDS):
        q = os.path.join(tmp, "kill%02d" % r)
        os.mkdir(q)
        prefix = "k%02d-" % r
        files = {}
        for i in range(COUNT):
            tag = "%s%03d" % (prefix, i)
            files[tag + ".TXT"] = plain_file(tag, refused=i % 10 == 9)
            with open(os.path.join(q, tag + ".TXT"), "wb") as f:
                f.write(files[tag + ".TXT"][0])
        moment = rng.uniform(0.0, 0.3)
        moments.append(moment)
        proc = start(voskel, smtp.port, "-q", q, tmp)
        time.sleep(moment)
        proc.kill()  # SIGKILL, by the PID of the run we started
        proc.communicate()
        order = settled(smtp, prefix)
        in_flight = order[-1] if order else None
        what = "kill round %d (seed %d, %.3f s)" % (r, seed, moment)
        for name in os.listdir(q):
            if name.startswith("."):
                continue
            data = open(os.path.join(q, name), "rb").read()
            if name not in files:
                failures.append("%s: a file of the run's own in the queue: %s" % (what, name))
            elif data not in files[name]:
                failures.append("%s: %s is neither whole nor rewritten: %r" % (
                    what, name, data[:80]))
        status, out = finish(start(voskel, smtp.port, "-q", q, tmp))
        if status != 16:
            failures.append("%s: the normal run ended with %s\n%s" % (what, status, out))
        counts, _ = arrivals(smtp, prefix)
        left = sorted(os.listdir(q))
        refused = sorted(n for n in files if "refuse-" in files[n][1].decode())
        if left != refused:
            failures.append("%s: queue holds %s, expected the %d refused files" % (
                what, [n for n in left if n not in refused][:5], len(refused)))
        for name in refused:
            path = os.path.join(q, name)
            if os.path.exists(path) and open(path, "rb").read() != files[name][1]:
                failures.append("%s: refused %s is not in its rewritten form" % (what, name))
        for name in files:
            tag = name[:-4]
            if name in refused:
                if counts[tag]:
                    failures.append("%s: refused %s arrived" % (what, tag))
                continue
            if counts[tag] == 0:
                failures.append("%s: %s lost" % (what, tag))
            elif counts[tag] > 1:
                if tag != in_flight or counts[tag] > 2:
                    failures.append("%s: %s arrived %d times" % (what, tag, counts[tag]))
                else:
                    duplicates.append(tag)
        shutil.rmtree(q)
    print("kills: seed %d, %d rounds of %d files, kills at %.3f to %.3f s; %d duplicates, "
          "each the message whose text the server had taken at the kill" % (
              seed, ROUNDS, COUNT, min(moments), max(moments), len(duplicates)))


def main():
    seed = int(os.environ.get("VOSKEL_SEED", str(int(time.time()) % 100000)))
    with script_frame("voskel-overlap-") as (args, tmp, failures):
        smtp = start_smtp(tmp, "joe", "secret", refuse="refuse-")
        try:
            two_runs(args.voskel, smtp, tmp, failures, "plain")
            two_runs(args.voskel, smtp, tmp, failures, "uupc")
            kills(args.voskel, smtp, tmp, failures, seed)
        finally:
            smtp.stop()
        if failures:
            print("seed %d (VOSKEL_SEED=%d repeats it)" % (seed, seed))
        return script_result(failures)


if __name__ == "__main__":
    sys.exit(main())
