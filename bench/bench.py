#!/usr/bin/python3
"""Receive and send benchmarks of voskel against real servers on loopback, side by side
with mpop, fetchmail, msmtp and postfix's smtp-source. bench/run is the entry point: it
installs what is missing and builds voskel, then runs this script.

Every server runs under its own configuration in a temporary directory (tmpfs) on a
loopback port chosen at run time, and is stopped by its PID at the end. Each client run
is one child of the small measuring helper built from rusage.c: wall time from the
monotonic clock, CPU time (user + system) and peak RSS from wait4(2), which include the
client's own waited-for children (the MDA processes of fetchmail, the msmtp processes
of the batch loop), as GNU time reports them.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_mail  # noqa: E402
from harness import (HERE, MAIL_UID, PASSWORD, Servers, build_rusage, cpu_model,  # noqa: E402
                     file_sha, fill, find_tool, fresh_dir, fs_type, log, measure, sink_count,
                     table, tail, target, write_private)

PYTHON = "/usr/bin/python3"
SIZES = {"small": ("small_count", "small_size", "runs_small"),
         "large": ("large_count", "large_size", "runs_large"),
         "rtt": ("rtt_count", "small_size", "runs_rtt"),
         "onlynew": ("known_count", "small_size", "runs_only_new"),
         "many": ("many_count", "many_size", "runs_only_new")}


class Bench:
    """One benchmark run: its work directory, servers, mail sets and results."""

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="voskel-bench.", dir=args.tmp)
        os.chmod(self.tmp, 0o755)  # the mail user of dovecot must reach its maildir
        self.srv = Servers(self.tmp, args)
        # What the clients store (mail directories, queue copies) goes to the disk by
        # default, where users keep their mail; servers and mail sets stay on tmpfs.
        if args.medium == "disk":
            self.out_root = tempfile.mkdtemp(prefix="voskel-bench-out.", dir=args.disk_dir)
        else:
            self.out_root = self.tmp
        self.results = {"receive": {}, "send": {}, "rtt": {}}
        build_rusage(self.tmp)
        self.sets = {}

    def cleanup(self):
        self.srv.stop_all()
        if self.args.keep:
            log("kept %s" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
            if self.out_root != self.tmp:
                shutil.rmtree(self.out_root, ignore_errors=True)

    # ---- mail sets ---------------------------------------------------------------

    def make_sets(self, names):
        for name in names:
            count_key, size_key, _ = SIZES[name]
            out = os.path.join(self.tmp, "sets", name)
            t0 = time.time()
            m = gen_mail.generate(out, getattr(self.args, count_key),
                                  getattr(self.args, size_key), self.args.seed, 0.2)
            for dirpath, dirnames, filenames in os.walk(os.path.join(out, "maildir")):
                os.chown(dirpath, MAIL_UID, MAIL_UID)
                for fn in filenames:
                    os.chown(os.path.join(dirpath, fn), MAIL_UID, MAIL_UID)
            self.sets[name] = m
            log("set %-5s %5d messages, %7.1f MB as served, %7.1f MB as queue files"
                " (generated in %.1f s)" % (name, m["count"], m["crlf_total"] / 1e6,
                                           m["queue_total"] / 1e6, time.time() - t0))

    # ---- receive -----------------------------------------------------------------

    def served_order(self, name):
        """One verified pass of the raw client: what the server serves, in its order."""
        m = self.sets[name]
        ver = os.path.join(self.tmp, "served-%s.json" % name)
        s = measure([PYTHON, os.path.join(HERE, "baseline.py"), "retr", "--port",
                     str(self.srv.pop_port), "--user", name, "--password", PASSWORD,
                     "--verify", ver], ver + ".out", timeout=self.args.timeout)
        if s is None or s.rc != 0:
            raise SystemExit("raw POP3 client failed: " + tail(ver + ".out"))
        with open(ver) as f:
            served = json.load(f)
        expected = sorted((e["crlf_size"], e["crlf_sha"]) for e in m["messages"])
        if sorted((e["size"], e["sha"]) for e in served) != expected:
            raise SystemExit("dovecot serves other bytes than the generated mailbox: "
                             "the expected stored text would be wrong")
        return served

    def check_voskel_store(self, out_dir, served):
        """Every message file, every byte, against what the server served."""
        # The record of fetched messages (-ul) is a hidden file of its own.
        names = sorted(n for n in os.listdir(out_dir) if not n.startswith("."))
        if len(names) != len(served):
            return "%d files for %d messages" % (len(names), len(served))
        try:
            values = {int(n[:8], 16): n for n in names}
        except ValueError:
            return "unexpected file name %r" % names[0]
        if any(len(n) != 12 or not n.endswith(".msg") for n in names):
            return "unexpected file name among %r" % names[:3]
        # Names count upward from the run's first name, modulo 2^32.
        first = [v for v in values if (v - 1) % 2**32 not in values]
        if len(first) != 1:
            return "file names are not one consecutive run"
        for i, e in enumerate(served):
            name = values.get((first[0] + i) % 2**32)
            if name is None:
                return "no file for message %d" % (i + 1)
            path = os.path.join(out_dir, name)
            size = os.path.getsize(path)
            if size != e["size"] or file_sha(path) != e["sha"]:
                return "message %d (%s): %d bytes stored, %d expected, content %s" % (
                    i + 1, name, size, e["size"], self.first_diff(path, i, served))
        return None

    def first_diff(self, path, index, served):
        """Where a stored file departs from the expected text, for the report."""
        sha = served[index]["sha"]
        for name, m in self.sets.items():
            for e in m["messages"]:
                if e["crlf_sha"] == sha:
                    # The server may have moved the file from new/ to cur/ and added flags.
                    box = os.path.join(self.tmp, "sets", name, "maildir")
                    src = next(os.path.join(box, sub, f) for sub in ("new", "cur")
                               for f in os.listdir(os.path.join(box, sub))
                               if f.split(":")[0] == e["maildir"])
                    with open(src, "rb") as f:
                        want = f.read().replace(b"\n", b"\r\n")
                    with open(path, "rb") as f:
                        got = f.read()
                    i = next((k for k in range(min(len(got), len(want)))
                              if got[k] != want[k]), min(len(got), len(want)))
                    return "differs from byte %d: got %r, expected %r" % (
                        i, got[max(0, i - 20):i + 20], want[max(0, i - 20):i + 20])
        return "differs"

    def check_maildir(self, out_dir, name):
        m = self.sets[name]
        files = os.listdir(os.path.join(out_dir, "new")) + os.listdir(os.path.join(out_dir, "cur"))
        if len(files) != m["count"]:
            return "%d files for %d messages" % (len(files), m["count"])
        got = sorted(file_sha(os.path.join(out_dir, sub, f))
                     for sub in ("new", "cur") for f in os.listdir(os.path.join(out_dir, sub)))
        if got != sorted(e["lf_sha"] for e in m["messages"]):
            return "stored text differs from the served messages"
        return None

    def check_count(self, out_dir, name):
        n = len(os.listdir(out_dir))
        want = self.sets[name]["count"]
        return None if n == want else "%d files for %d messages" % (n, want)

    def voskel_receive(self, work, name, label, port, env, maildir=False):
        out = os.path.join(work, label.replace(" ", "-"))
        # Into a Maildir (tmp/, new/, cur/) it delivers as mpop does: LF text in new/.
        prepare = (lambda: fresh_dir(out, "new", "cur", "tmp")) if maildir else \
            (lambda: fresh_dir(out))
        check = (lambda: self.check_maildir(out, name)) if maildir else \
            (lambda: self.check_voskel_store(out, self.served[name]))
        return (label, prepare,
                [self.args.voskel, "-r", "127.0.0.1:%d" % port, "-p", "%s:%s" % (name, PASSWORD),
                 "-m", out + "/", "-ul", "-v", "1"], check, env)

    def mpop_receive(self, work, name, label, port, tls, only_new=False):
        tag = label.replace(" ", "-")
        out = os.path.join(work, tag)
        rc = os.path.join(work, tag + ".rc")
        uidls = os.path.join(work, tag + ".uidls")
        write_private(rc, fill("mpoprc.in", {
            "PORT": port, "USER": name, "PASSWORD": PASSWORD, "UIDLS": uidls, "MAILDIR": out,
            "ONLY_NEW": "on" if only_new else "off",
            "TLS": "on\ntls_starttls off\ntls_trust_file %s" % self.srv.ca if tls else "off"}))
        return (label, lambda: (fresh_dir(out, "new", "cur", "tmp"), self.remove(uidls)),
                ["mpop", "-q", "-C", rc], lambda: self.check_maildir(out, name), None)

    def receive_tools(self, name):
        a = self.args
        work = os.path.join(self.out_root, "recv-" + name)
        os.makedirs(work)
        port = self.srv.pop_port
        tools = []
        if a.voskel:
            tools.append(self.voskel_receive(work, name, "voskel", port, None))
            pipe_env = self.voskel_pipelining_env(work)
            if pipe_env:
                tools.append(self.voskel_receive(work, name, "voskel pipelined", port,
                                                 pipe_env))
            if not a.no_maildir:
                tools.append(self.voskel_receive(work, name, "voskel Maildir", port, None,
                                                 maildir=True))
                if pipe_env:
                    tools.append(self.voskel_receive(work, name, "voskel Maildir pipelined", port,
                                                     pipe_env, maildir=True))
        tools.append(self.mpop_receive(work, name, "mpop", port, False))
        if a.tls:
            if a.voskel:
                tools.append(self.voskel_receive(work, name, "voskel TLS", self.srv.pop_tls_port,
                                                 self.srv.tls_env))
                # mpop pipelines: this row is the like-for-like one.
                tls_pipe_env = self.voskel_pipelining_env(work, self.srv.tls_env)
                if tls_pipe_env:
                    tools.append(self.voskel_receive(work, name, "voskel TLS pipelined",
                                                     self.srv.pop_tls_port, tls_pipe_env))
            tools.append(self.mpop_receive(work, name, "mpop TLS", self.srv.pop_tls_port, True))
        if not a.no_fetchmail:
            out_fm = os.path.join(work, "fetchmail")
            home = os.path.join(work, "fetchmail-home")
            os.makedirs(home, mode=0o700)
            mda = os.path.join(work, "mda.sh")
            with open(mda, "w") as f:
                # One file per message; $$ is unique among the MDA processes of a run,
                # since fetchmail runs them one after another.
                f.write("#!/bin/sh\nexec cat > '%s'/m$$\n" % out_fm)
            os.chmod(mda, 0o755)
            rcf = os.path.join(work, "fetchmailrc")
            write_private(rcf, fill("fetchmailrc.in", {"PORT": port, "USER": name,
                                                       "PASSWORD": PASSWORD, "MDA": mda}))
            env = dict(os.environ, FETCHMAILHOME=home)
            tools.append(("fetchmail", lambda: (fresh_dir(out_fm),
                                                self.remove(os.path.join(home, "ids"))),
                          ["fetchmail", "-f", rcf, "-N", "-s", "--pidfile",
                           os.path.join(home, "pid"), "--idfile", os.path.join(home, "ids")],
                          lambda: self.check_count(out_fm, name), env))
        tools.append(("raw RETR (python)", lambda: None,
                      [PYTHON, os.path.join(HERE, "baseline.py"), "retr", "--port", str(port),
                       "--user", name, "--password", PASSWORD], lambda: None, None))
        tools.append(("raw TCP copy", lambda: None,
                      [PYTHON, os.path.join(HERE, "baseline.py"), "copy", "--bytes",
                       str(self.sets[name]["crlf_total"])], lambda: None, None))
        return work, tools

    @staticmethod
    def remove(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    def run_rounds(self, work, tools, runs, timeout=None):
        """Runs every tool once per round, rounds in turn, so drift hits all alike."""
        timeout = timeout or self.args.timeout
        samples = {t[0]: [] for t in tools}
        problems = {t[0]: None for t in tools}
        for r in range(runs):
            for name, prepare, cmd, check, env in tools:
                if problems[name]:
                    continue
                prepare()
                out = os.path.join(work, "%s.%d.out" % (name.split()[0], r))
                s = measure(cmd, out, env=env, cwd=work, timeout=timeout)
                if s is None:
                    problems[name] = "killed after %d s without finishing: %s" % (
                        timeout, tail(out).strip())
                    continue
                if s.rc != 0:
                    problems[name] = "exit status %d: %s" % (s.rc, tail(out).strip())
                    continue
                problem = check()
                if problem:
                    problems[name] = problem
                    continue
                samples[name].append(s)
        return samples, problems

    def receive(self):
        names = [n for n in self.args.sets.split(",") if n]
        self.served = {}
        for name in names:
            self.served[name] = self.served_order(name)
        for name in names:
            m = self.sets[name]
            runs = getattr(self.args, SIZES[name][2])
            log()
            log("== receive %s: %d messages, %.1f MB over POP3 from dovecot, %d runs each"
                % (name, m["count"], m["crlf_total"] / 1e6, runs))
            work, tools = self.receive_tools(name)
            samples, problems = self.run_rounds(work, tools, runs)
            self.results["receive"][name] = table(samples, problems, m["crlf_total"])
        self.receive_targets()

    def receive_targets(self):
        rec = self.results["receive"]
        log()
        log("== receive targets (informational)")
        # On the disk both clients pay for their syncs: the many small files are where
        # batching them shows. On tmpfs the large set shows the cost of moving bytes.
        if self.args.medium == "disk":
            limits = {"large": (None, None), "small": (0.5, 0.5)}
        else:
            limits = {"large": (1.0, 0.3), "small": (None, 0.5)}
        for name in ("large", "small"):
            r = rec.get(name, {})
            v, mp = r.get("voskel"), r.get("mpop")
            if not (v and mp):
                continue
            wall_limit, cpu_limit = limits[name]
            raw = r.get("raw RETR (python)")
            if raw:
                # A client that waits for each reply cannot beat the raw client: this bounds
                # the wall ratio that voskel can reach against this server.
                log("  %-44s %7.3f  (floor of a lock-step client)" % (
                    "%s: raw RETR wall / mpop wall" % name, raw["wall"] / mp["wall"]))
            target("%s: voskel wall / mpop wall" % name, v["wall"] / mp["wall"], wall_limit)
            target("%s: voskel CPU / mpop CPU" % name, v["cpu"] / mp["cpu"], cpu_limit)
            vp = r.get("voskel pipelined")
            if vp:
                target("%s: voskel pipelined wall / mpop wall" % name,
                       vp["wall"] / mp["wall"], wall_limit)
                target("%s: voskel pipelined CPU / mpop CPU" % name, vp["cpu"] / mp["cpu"],
                       cpu_limit)

        # The same delivery as mpop's (a Maildir, LF line ends): at most mpop's time.
        for name in ("large", "small"):
            r = rec.get(name, {})
            mp = r.get("mpop")
            for label in ("voskel Maildir", "voskel Maildir pipelined"):
                v = r.get(label)
                if v and mp:
                    target("%s: %s wall / mpop wall" % (name, label), v["wall"] / mp["wall"], 1.0)
                    target("%s: %s CPU / mpop CPU" % (name, label), v["cpu"] / mp["cpu"], 1.0)

        for name in ("large", "small"):
            r = rec.get(name, {})
            mp = r.get("mpop TLS")
            for label in ("voskel TLS", "voskel TLS pipelined"):
                v = r.get(label)
                if v and mp:
                    what = "%s TLS: %s" % (name, label.replace(" TLS", ""))
                    target("%s wall / mpop wall" % what, v["wall"] / mp["wall"], 0.5)
                    target("%s CPU / mpop CPU" % what, v["cpu"] / mp["cpu"], 0.3)
                    target("%s peak RSS / mpop's" % what, v["rss_kib"] / mp["rss_kib"], 1.0)
        rss = {n: rec[n]["voskel"]["rss_kib"] for n in ("small", "large")
               if rec.get(n, {}).get("voskel")}
        for name, kib in rss.items():
            target("%s: voskel peak RSS, MiB" % name, kib / 1024, 4.0, strict=True)
        if len(rss) == 2:
            lo, hi = min(rss.values()), max(rss.values())
            target("voskel peak RSS, large vs small, spread", hi / lo - 1, 0.10)

    # ---- only new mail -------------------------------------------------------------

    def only_new(self):
        """Fetches of a mailbox whose messages were all fetched before but a few: voskel
        with -ul (its record of fetched messages) against mpop with only_new on. Each
        client is primed once, untimed, on the mailbox without the new messages; each
        timed run starts from that state (the record, mpop's uidls file) and an empty
        mail directory, so it must fetch exactly the new ones."""
        a = self.args
        for name, new in (("onlynew", a.known_new), ("many", 0)):
            m = self.sets[name]
            box = os.path.join(self.tmp, "sets", name, "maildir", "new")
            held = os.path.join(self.tmp, "sets", name, "held")
            os.makedirs(held)
            fresh = sorted(m["messages"], key=lambda e: e["n"])[m["count"] - new:]
            for e in fresh:
                os.rename(os.path.join(box, e["maildir"]), os.path.join(held, e["maildir"]))
            work = os.path.join(self.out_root, "only-new-" + name)
            os.makedirs(work)
            port = self.srv.pop_port
            prime = os.path.join(self.tmp, "prime-" + name)
            tools = []
            log()
            log("== only new: %d messages fetched before, %d new, from dovecot, %d runs each"
                % (m["count"] - new, new, a.runs_only_new))
            if a.voskel:
                fresh_dir(prime)
                s = measure([a.voskel, "-r", "127.0.0.1:%d" % port, "-p", "%s:%s" % (name, PASSWORD),
                             "-m", prime + "/", "-ul", "-v", "1"], prime + ".out", cwd=work,
                            timeout=10 * a.timeout)
                records = [f for f in os.listdir(prime) if f.endswith(".uidl")]
                if s is None or s.rc != 0 or len(records) != 1:
                    raise SystemExit("priming voskel failed: " + tail(prime + ".out"))
                record = os.path.join(self.tmp, "record-" + name)
                shutil.copy(os.path.join(prime, records[0]), record)
                out = os.path.join(work, "voskel")

                def prepare(out=out, record=record, records=records):
                    fresh_dir(out)
                    shutil.copy(record, os.path.join(out, records[0]))
                tools.append(("voskel", prepare,
                              [a.voskel, "-r", "127.0.0.1:%d" % port, "-p",
                               "%s:%s" % (name, PASSWORD), "-m", out + "/", "-ul", "-v", "1"],
                              lambda out=out, fresh=fresh: self.check_new(out, fresh, "crlf_sha"),
                              None))
            label, _, cmd, _, _ = self.mpop_receive(work, name, "mpop", port, False, True)
            out = os.path.join(work, "mpop")
            uidls = os.path.join(work, "mpop.uidls")
            fresh_dir(out, "new", "cur", "tmp")
            self.remove(uidls)
            s = measure(cmd, prime + "-mpop.out", cwd=work, timeout=10 * a.timeout)
            if s is None or s.rc != 0:
                raise SystemExit("priming mpop failed: " + tail(prime + "-mpop.out"))
            saved = uidls + ".primed"
            shutil.copy(uidls, saved)

            def prepare_mpop(out=out, uidls=uidls, saved=saved):
                fresh_dir(out, "new", "cur", "tmp")
                shutil.copy(saved, uidls)
            tools.append(("mpop", prepare_mpop, cmd,
                          lambda out=out, fresh=fresh: self.check_new_maildir(out, fresh), None))
            shutil.rmtree(prime, ignore_errors=True)
            for e in fresh:
                os.rename(os.path.join(held, e["maildir"]), os.path.join(box, e["maildir"]))
            samples, problems = self.run_rounds(work, tools, a.runs_only_new,
                                                timeout=10 * a.timeout)
            self.results["only_new"] = self.results.get("only_new", {})
            self.results["only_new"][name] = table(samples, problems,
                                                   sum(e["crlf_size"] for e in fresh))
        log()
        log("== only-new targets (informational)")
        rows = self.results.get("only_new", {})
        for name in ("onlynew", "many"):
            v, mp = rows.get(name, {}).get("voskel"), rows.get(name, {}).get("mpop")
            if v and mp:
                target("%s: voskel wall / mpop wall" % name, v["wall"] / mp["wall"], 1.0)
                target("%s: voskel CPU / mpop CPU" % name, v["cpu"] / mp["cpu"], 1.0)
            if v:
                target("%s: voskel peak RSS, MiB" % name, v["rss_kib"] / 1024, 4.0, strict=True)
        rss = [rows[n]["voskel"]["rss_kib"] for n in ("onlynew", "many")
               if rows.get(n, {}).get("voskel")]
        if len(rss) == 2:
            target("voskel peak RSS, many vs onlynew, spread", max(rss) / min(rss) - 1, 0.10)

    def check_new(self, out_dir, fresh, key):
        """Exactly the new messages, every byte, and nothing else."""
        names = [n for n in os.listdir(out_dir) if not n.startswith(".")]
        got = sorted(file_sha(os.path.join(out_dir, n)) for n in names)
        if got != sorted(e[key] for e in fresh):
            return "%d files stored, %d new messages expected (or their text differs)" % (
                len(got), len(fresh))
        return None

    def check_new_maildir(self, out_dir, fresh):
        got = sorted(file_sha(os.path.join(out_dir, sub, f))
                     for sub in ("new", "cur") for f in os.listdir(os.path.join(out_dir, sub)))
        if got != sorted(e["lf_sha"] for e in fresh):
            return "%d files stored, %d new messages expected (or their text differs)" % (
                len(got), len(fresh))
        return None

    # ---- send --------------------------------------------------------------------

    def check_dump(self, dump, m):
        """Every message as the sink took it, against the queue file's text."""
        with open(dump, "rb") as f:
            blocks = f.read().split(b"X-Client-Addr: ")[1:]
        got = []
        for b in blocks:
            lines = b.split(b"\n")
            # Sink fields, then its three-line Received field, then the text and one
            # empty line of its own.
            k = next(i for i, x in enumerate(lines) if x.startswith(b"Received: "))
            text = b"\n".join(lines[k + 3:])
            if not text.endswith(b"\n\n"):
                return "dump block without its closing empty line"
            rcpt = sum(1 for x in lines[:k] if x.startswith(b"X-Rcpt-Args: "))
            got.append((hashlib.sha256(text[:-1]).hexdigest(), rcpt))
        if len(got) != m["count"]:
            return "%d messages in the dump for %d queue files" % (len(got), m["count"])
        want = sorted((e["queue_text_lf_sha"], e["rcpt"]) for e in m["messages"])
        if sorted(x[0] for x in got) != [x[0] for x in want]:
            return "message text as received differs from the queue files"
        if sorted(got) != want:
            return "recipients sent differ from the To and Cc addresses of the queue files"
        return None

    def send(self):
        a = self.args
        name = "small"
        m = self.sets[name]
        log()
        rcpt = sum(e["rcpt"] for e in m["messages"]) / m["count"]
        log("== send %s: %d messages, %.1f MB of queue files to smtp-sink, %d runs each"
            % (name, m["count"], m["queue_total"] / 1e6, a.runs_send))
        log("   (queue files: %.2f recipients a message on average; smtp-source: 1)" % rcpt)
        work = os.path.join(self.out_root, "send")
        os.makedirs(work)
        pristine = os.path.join(self.tmp, "sets", name, "queue")
        queue = os.path.join(work, "queue")
        port, sink_out = self.srv.start_sink("smtp-sink")
        tools = []
        checks = {}

        def counted(copy_queue, expect_empty):
            start = {}

            def prepare():
                if copy_queue:
                    shutil.rmtree(queue, ignore_errors=True)
                    shutil.copytree(pristine, queue)
                start["n"] = sink_count(sink_out)

            def check():
                n = sink_count(sink_out, start["n"] + m["count"]) - start["n"]
                if n != m["count"]:
                    return "the sink took %d of %d messages" % (n, m["count"])
                if expect_empty and os.listdir(queue):
                    return "%d files left in the queue" % len(os.listdir(queue))
                return None
            return prepare, check

        def voskel(label, to_port, env, extra=()):
            p, c = counted(True, True)
            return (label, p, [a.voskel, "-s", "127.0.0.1:%d" % to_port, "-q",
                               queue + "/*.*", "-v", "1"] + list(extra), c, env)

        def msmtp_loop(label, to_port, tls):
            rc = os.path.join(work, label.split()[0] + ("-tls" if tls else "") + ".rc")
            write_private(rc, fill("msmtprc.in", {
                "PORT": to_port,
                "TLS": "on\ntls_starttls off\ntls_trust_file %s" % self.srv.ca if tls else "off"}))
            p, c = counted(True, False)
            # As a batch file would do it: one msmtp process per queue file.
            loop = 'for f in "$1"/*; do msmtp -C "$2" -t < "$f" || exit 1; done'
            return (label, p, ["sh", "-c", loop, "sh", queue, rc], c, None)

        # -e without a password: EHLO and no AUTH. smtp-sink lists PIPELINING, so the
        # "voskel EHLO" run pipelines; "voskel" greets with HELO and stays lock-step, as
        # smtp-source does.
        ehlo = ["-e", "bench"]
        if a.voskel:
            verify = self.verify_voskel_send(work, pristine, m)
            if verify:
                checks["voskel"] = verify
            else:
                tools.append(voskel("voskel", port, None))
            verify_ehlo = self.verify_voskel_send(work, pristine, m, ehlo, "ehlo")
            if verify_ehlo:
                checks["voskel EHLO"] = verify_ehlo
            else:
                tools.append(voskel("voskel EHLO", port, None, ehlo))
        if a.tls:
            self.srv.start_stunnel(port)
            if a.voskel and not verify:
                tools.append(voskel("voskel TLS", self.srv.smtps_port, self.srv.tls_env))
        mean = m["queue_total"] // m["count"]

        def source(label, to_port):
            p, c = counted(False, False)
            return (label, p, [a.smtp_source, "-d", "-s", "1", "-l", str(mean), "-m",
                               str(m["count"]), "-f", "bench@example.org", "-t",
                               "user@example.org", "127.0.0.1:%d" % to_port], c, None)
        tools.append(source("smtp-source", port))
        if a.tls:
            # smtp-source speaks no TLS: a client-side stunnel carries it to SMTPS. Its
            # row holds the proxy's wall time, not its CPU time (the proxy runs outside
            # the measured process).
            tools.append(source("smtp-source TLS", self.srv.start_stunnel_client()))
        samples, problems = self.run_rounds(work, tools, a.runs_send)
        problems.update(checks)
        for k in checks:
            samples[k] = []
        slow = []
        if a.msmtp:
            slow.append(msmtp_loop("msmtp (loop)", port, False))
        if a.tls and a.msmtp:
            slow.append(msmtp_loop("msmtp TLS (loop)", self.srv.smtps_port, True))
        if slow:
            log("(msmtp loops: one run each, one process per message; this takes a while)")
            s, pr = self.run_rounds(work, slow, 1, timeout=10 * self.args.timeout)
            samples.update(s)
            problems.update(pr)
        self.results["send"][name] = table(samples, problems, m["queue_total"])
        v, src = self.results["send"][name].get("voskel"), self.results["send"][name].get("smtp-source")
        ve = self.results["send"][name].get("voskel EHLO")
        log()
        log("== send targets (informational)")
        if v and src:
            target("voskel wall / smtp-source wall", v["wall"] / src["wall"], 1.0)
            target("voskel CPU / smtp-source CPU", v["cpu"] / src["cpu"], 1.5)
        if ve and src:
            target("voskel EHLO wall / smtp-source wall", ve["wall"] / src["wall"], 1.0)
            target("voskel EHLO CPU / smtp-source CPU", ve["cpu"] / src["cpu"], 1.5)
        if v:
            target("voskel peak RSS, MiB", v["rss_kib"] / 1024, 4.0, strict=True)
        vt = self.results["send"][name].get("voskel TLS")
        st = self.results["send"][name].get("smtp-source TLS")
        if vt and st:
            target("TLS: voskel wall / smtp-source TLS wall", vt["wall"] / st["wall"], 1.0)

    # ---- round trips ------------------------------------------------------------

    def voskel_pipelining_env(self, work, base=None):
        """VOSKEL_TCP_CFG with PIPELINING = on (after the settings of base's file, when
        given), or None when this voskel does not know the setting (its stack then
        refuses the file at start-up with status 2)."""
        cfg = os.path.join(work, "pipelining%s.cfg" % ("-tls" if base else ""))
        with open(cfg, "w") as f:
            if base:
                with open(base["VOSKEL_TCP_CFG"]) as b:
                    f.write(b.read())
            f.write("PIPELINING = on\n")
        env = dict(os.environ, VOSKEL_TCP_CFG=cfg)
        probe = measure([self.args.voskel, "-s", "127.0.0.1:1", "-q",
                         os.path.join(work, "*.none"), "-v", "0"],
                        os.path.join(work, "probe.out"), env=env, cwd=work, timeout=30)
        return None if probe is None or probe.rc == 2 else env

    def rtt(self):
        """Fetch and send across a delaying proxy: every chunk held half the round trip
        each way."""
        a = self.args
        name = "rtt"
        m = self.sets[name]
        delay = a.rtt_ms / 2.0
        work = os.path.join(self.out_root, "rtt")
        os.makedirs(work)
        pipe_env = self.voskel_pipelining_env(work) if a.voskel else None
        pop_proxy = self.srv.start_proxy(self.srv.pop_port, delay)
        log()
        log("== round trip %g ms: receive %d messages, %.1f MB over POP3 from dovecot "
            "through a delaying proxy, %d runs each" % (a.rtt_ms, m["count"],
                                                       m["crlf_total"] / 1e6, a.runs_rtt))
        tools = []
        if a.voskel:
            tools.append(self.voskel_receive(work, name, "voskel", pop_proxy, None))
            if pipe_env:
                tools.append(self.voskel_receive(work, name, "voskel pipelined", pop_proxy,
                                                 pipe_env))
        tools.append(self.mpop_receive(work, name, "mpop", pop_proxy, False))
        samples, problems = self.run_rounds(work, tools, a.runs_rtt)
        rec = self.results["rtt"]["receive"] = table(samples, problems, m["crlf_total"])
        snd = {}
        if not a.no_rtt_send:
            snd = self.rtt_send(work, m, delay)

        log()
        log("== round trip targets (informational)")
        v = rec.get("voskel pipelined") or rec.get("voskel")
        if v and rec.get("mpop"):
            target("receive: %s wall / mpop wall" % ("voskel pipelined" if rec.get(
                "voskel pipelined") else "voskel"), v["wall"] / rec["mpop"]["wall"], 0.5)
        label = "voskel EHLO" if snd.get("voskel EHLO") else "voskel"
        v = snd.get(label)
        if v and snd.get("smtp-source"):
            target("send: %s wall / smtp-source wall" % label,
                   v["wall"] / snd["smtp-source"]["wall"], 0.5)
        if v and snd.get("msmtp (loop)"):
            target("send: %s wall / msmtp loop wall" % label,
                   v["wall"] / snd["msmtp (loop)"]["wall"], 0.3)

    def rtt_send(self, work, m, delay):
        """The send half of rtt: the queue to smtp-sink through its own delaying proxy."""
        a = self.args
        name = "rtt"
        port, sink_out = self.srv.start_sink("smtp-sink-rtt")
        smtp_proxy = self.srv.start_proxy(port, delay)
        log()
        log("== round trip %g ms: send %d queue files, %.1f MB, to smtp-sink through a "
            "delaying proxy, %d runs each (the msmtp loop once)" % (
                a.rtt_ms, m["count"], m["queue_total"] / 1e6, a.runs_rtt))
        pristine = os.path.join(self.tmp, "sets", name, "queue")
        queue = os.path.join(work, "queue")

        def counted(copy_queue, expect_empty):
            start = {}

            def prepare():
                if copy_queue:
                    shutil.rmtree(queue, ignore_errors=True)
                    shutil.copytree(pristine, queue)
                start["n"] = sink_count(sink_out)

            def check():
                n = sink_count(sink_out, start["n"] + m["count"]) - start["n"]
                if n != m["count"]:
                    return "the sink took %d of %d messages" % (n, m["count"])
                if expect_empty and os.listdir(queue):
                    return "%d files left in the queue" % len(os.listdir(queue))
                return None
            return prepare, check
        tools = []
        if a.voskel:
            p, c = counted(True, True)
            tools.append(("voskel", p, [a.voskel, "-s", "127.0.0.1:%d" % smtp_proxy, "-q",
                                        queue + "/*.*", "-v", "1"], c, None))
            # -e without a password: EHLO and no AUTH. smtp-sink lists PIPELINING, so
            # this run pipelines; the one above greets with HELO and stays lock-step.
            p, c = counted(True, True)
            tools.append(("voskel EHLO", p, [a.voskel, "-s", "127.0.0.1:%d" % smtp_proxy,
                                             "-q", queue + "/*.*", "-e", "bench", "-v", "1"],
                          c, None))
        mean = m["queue_total"] // m["count"]
        p, c = counted(False, False)
        tools.append(("smtp-source", p, [a.smtp_source, "-d", "-s", "1", "-l", str(mean),
                                         "-m", str(m["count"]), "-f", "bench@example.org",
                                         "-t", "user@example.org",
                                         "127.0.0.1:%d" % smtp_proxy], c, None))
        samples, problems = self.run_rounds(work, tools, a.runs_rtt)
        rc = os.path.join(work, "msmtp.rc")
        write_private(rc, fill("msmtprc.in", {"PORT": smtp_proxy, "TLS": "off"}))
        p, c = counted(True, False)
        loop = 'for f in "$1"/*; do msmtp -C "$2" -t < "$f" || exit 1; done'
        s, pr = self.run_rounds(work, [("msmtp (loop)", p, ["sh", "-c", loop, "sh", queue, rc],
                                        c, None)], 1, timeout=10 * a.timeout)
        samples.update(s)
        problems.update(pr)
        snd = self.results["rtt"]["send"] = table(samples, problems, m["queue_total"])
        return snd

    def verify_voskel_send(self, work, pristine, m, extra=(), name="all"):
        """One untimed run (with the extra arguments) into a sink that keeps what it
        takes; checks every message."""
        dump = os.path.join(self.tmp, "sink-dump", name)
        port, out = self.srv.start_sink("smtp-sink-dump-" + name, dump)
        queue = os.path.join(work, "verify-queue-" + name)
        shutil.copytree(pristine, queue)
        s = measure([self.args.voskel, "-s", "127.0.0.1:%d" % port, "-q", queue + "/*.*",
                     "-v", "1"] + list(extra), os.path.join(work, "verify-%s.out" % name),
                    cwd=work, timeout=self.args.timeout)
        if s is None:
            return "killed after %d s without finishing" % self.args.timeout
        if s.rc != 0:
            out_file = os.path.join(work, "verify-%s.out" % name)
            return "exit status %d: %s" % (s.rc, tail(out_file).strip())
        sink_count(out, m["count"])
        left = os.listdir(queue)
        if left:
            return "%d files left in the queue after the run" % len(left)
        return self.check_dump(dump, m)


def main():
    ap = argparse.ArgumentParser(description="voskel receive and send benchmarks")
    ap.add_argument("--voskel", help="the voskel binary (none: the tools alone)")
    ap.add_argument("--runs-small", type=int, default=5)
    ap.add_argument("--runs-large", type=int, default=3)
    ap.add_argument("--runs-send", type=int, default=5)
    ap.add_argument("--sets", default="small,large", help="receive sets to run")
    ap.add_argument("--small-count", type=int, default=2000)
    ap.add_argument("--small-size", type=int, default=20 * 1024)
    ap.add_argument("--large-count", type=int, default=5)
    ap.add_argument("--large-size", type=int, default=20 * 1024 * 1024)
    ap.add_argument("--seed", type=int, default=1939)
    ap.add_argument("--rtt", action="store_true",
                    help="also fetch and send across a delaying proxy (round-trip mode)")
    ap.add_argument("--rtt-ms", type=float, default=20.0,
                    help="the round trip of --rtt, half of it each way (default 20)")
    ap.add_argument("--rtt-count", type=int, default=200, help="messages of the --rtt runs")
    ap.add_argument("--runs-rtt", type=int, default=3)
    ap.add_argument("--no-rtt-send", action="store_true",
                    help="leave out the send half of --rtt (the receive rows alone)")
    ap.add_argument("--only-new", action="store_true",
                    help="also fetch only new mail: the onlynew and many sets (primed once)")
    ap.add_argument("--known-count", type=int, default=2020,
                    help="messages of the onlynew set, the new ones among them")
    ap.add_argument("--known-new", type=int, default=20, help="new messages of the onlynew set")
    ap.add_argument("--many-count", type=int, default=50000,
                    help="messages of the many set, all fetched before")
    ap.add_argument("--many-size", type=int, default=2048)
    ap.add_argument("--runs-only-new", type=int, default=5)
    ap.add_argument("--medium", choices=("disk", "tmpfs"), default="disk",
                    help="where the clients store mail and queue copies (default disk)")
    ap.add_argument("--disk-dir", default="/var/tmp",
                    help="a directory on the disk for --medium disk (default /var/tmp)")
    ap.add_argument("--no-receive", action="store_true")
    ap.add_argument("--no-send", action="store_true")
    ap.add_argument("--no-fetchmail", action="store_true")
    ap.add_argument("--no-maildir", action="store_true",
                    help="leave out voskel's runs into a Maildir")
    ap.add_argument("--msmtp", action="store_true",
                    help="also send through msmtp, one process per message (slow)")
    ap.add_argument("--tls", action="store_true",
                    help="over TLS too (the default): POP3S from dovecot, SMTPS through"
                    " stunnel")
    ap.add_argument("--no-tls", action="store_true", help="leave out the TLS rows")
    ap.add_argument("--timeout", type=int, default=120,
                    help="seconds after which one client run is killed (ten times that for"
                    " the msmtp loops)")
    ap.add_argument("--tmp", default="/dev/shm", help="where the work directory goes (tmpfs)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--json", help="write the medians to this file")
    a = ap.parse_args()
    a.tls = not a.no_tls
    if os.geteuid() != 0:
        sys.exit("bench: run as root (dovecot and smtp-sink drop to their own users)")
    a.smtp_sink, a.smtp_source = find_tool("smtp-sink"), find_tool("smtp-source")
    if not a.no_send and not (a.smtp_sink and a.smtp_source):
        sys.exit("bench: smtp-sink and smtp-source (postfix) not found")
    if a.voskel:
        a.voskel = os.path.abspath(a.voskel)
    bench = Bench(a)

    def on_signal(sig, frame):
        raise SystemExit("bench: interrupted")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        log("voskel benchmark, %s, %d CPUs, %s" % (time.strftime("%Y-%m-%d %H:%M"),
                                                   os.cpu_count(), cpu_model()))
        log("voskel: %s" % (a.voskel or "none (tools only)"))
        kind = fs_type(bench.tmp)
        log("work directory: %s (%s%s)" % (bench.tmp, kind, "" if kind == "tmpfs" else
                                           ": not tmpfs, file system costs are included"))
        log("client output: %s (%s)" % (bench.out_root, fs_type(bench.out_root)))
        wanted = set()
        if not a.no_receive:
            wanted |= set(n for n in a.sets.split(",") if n)
        if not a.no_send:
            wanted.add("small")
        if a.rtt:
            wanted.add("rtt")
        if a.only_new:
            wanted |= {"onlynew", "many"}
        if a.tls:
            bench.srv.setup_tls()
        bench.make_sets(sorted(wanted, key=lambda n: n != "small"))
        if not a.no_receive or a.rtt or a.only_new:
            bench.srv.start_dovecot(sorted(wanted))
        if not a.no_receive:
            bench.receive()
        if not a.no_send:
            bench.send()
        if a.rtt:
            bench.served = getattr(bench, "served", {})
            bench.served["rtt"] = bench.served_order("rtt")
            bench.rtt()
        if a.only_new:
            bench.only_new()
        if a.json:
            with open(a.json, "w") as f:
                json.dump(bench.results, f, indent=1)
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
