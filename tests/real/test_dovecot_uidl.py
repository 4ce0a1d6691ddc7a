#!/usr/bin/env python3
"""Only new mail from a real dovecot: four runs with -ul over three messages store three
files; a fourth message that arrives between runs is the only one the next run fetches;
with UIDL = on and without -ul the messages the record knows are deleted without being
fetched again; with UIDL = off every run fetches everything, as without the record.

    test_dovecot_uidl.py --voskel PATH
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import fault_common as fc  # noqa: E402
from peers import need_root, start_dovecot  # noqa: E402
from run_case import clean_env, run_voskel, script_frame, script_result  # noqa: E402

USER, PASSWORD = "joe", "s3cret"


def main():
    with script_frame("voskel-uidl-", mode=0o755) as (args, tmp, failures):
        need_root()
        voskel = args.voskel
        pop = start_dovecot(os.path.join(tmp, "pop"), USER, PASSWORD, [])
        try:
            fc.deliver(pop, [1, 2, 3])
            cfg = os.path.join(tmp, "tcp.cfg")

            def run(mail, *extra, uidl=None):
                env = clean_env()
                if uidl is not None:
                    with open(cfg, "w") as f:
                        f.write("UIDL = %s\n" % uidl)
                    env = clean_env({"VOSKEL_TCP_CFG": cfg})
                res = run_voskel(voskel, ["-r", "127.0.0.1:%d" % pop.port, "-p",
                                          "%s:%s" % (USER, PASSWORD), "-m", mail + "/"] + list(extra),
                                 cwd=tmp, env=env, timeout=60)
                if res.status != 0:
                    failures.append("%s %s: %s" % (mail, extra, res.describe()))
                return res

            def stored(mail, label, wanted):
                got = fc.stored(mail, failures, label, False)
                if got != wanted:
                    failures.append("%s: stored %r, expected %r" % (label, got, wanted))

            mail = os.path.join(tmp, "mail")
            os.mkdir(mail)
            for r in range(4):
                run(mail, "-ul")
            stored(mail, "four runs with -ul", {1: 1, 2: 1, 3: 1})
            fc.deliver(pop, [4])
            res = run(mail, "-ul", "-v", "4")
            stored(mail, "after the fourth message came", {1: 1, 2: 1, 3: 1, 4: 1})
            if b" Transferring message 4 " not in res.stdout or b" Receive messages: 1 (" not in \
                    res.stdout or b" Messages fetched before: 3" not in res.stdout:
                failures.append("console of the run after the fourth message: %r" % res.stdout)

            plain = os.path.join(tmp, "off")
            os.mkdir(plain)
            for r in range(3):
                run(plain, "-ul", uidl="off")
            stored(plain, "three runs with UIDL = off", {1: 3, 2: 3, 3: 3, 4: 3})
            if os.listdir(plain) and any(n.startswith(".") for n in os.listdir(plain)):
                failures.append("UIDL = off left a file: %r" % sorted(os.listdir(plain)))

            # The record knows all four: UIDL = on deletes them without fetching, and takes
            # only the one that came since.
            fc.deliver(pop, [5])
            res = run(mail, uidl="on")
            stored(mail, "UIDL = on", {1: 1, 2: 1, 3: 1, 4: 1, 5: 1})
            if fc.on_server(pop):
                failures.append("left on the server: %r" % fc.on_server(pop))
        finally:
            pop.stop()
    return script_result(failures, "PASS")


if __name__ == "__main__":
    sys.exit(main())
