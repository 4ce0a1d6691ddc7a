#!/usr/bin/env python3
"""Every shell example of README.md and doc/voskel.1, run as it is written, against test
servers that answer under the examples' own names and ports.

The test enters a private network and mount namespace of its own (unshare): there the
loopback interface is the only network, /etc/hosts names every host the examples use
(pop.example.net, smtp.example.net, ...) as 127.0.0.1, and /usr/local/bin holds the
program under test, where README installs it. A small POP3 server (110 with STLS, 995
with TLS) and SMTP server (25, 465 with TLS, 587 with STARTTLS) answer there, with a
certificate for those names from a CA of the run that the examples' runs trust through
SSL_CERT_FILE (their "system store"). HOME is a fresh directory holding what the
examples take for granted: ~/mail/in/, a queue message in ~/mail/out/ and out/, the
argument files ~/.voskel/joe.args and ~/joe.args, company-ca.pem.

The examples are the indented (or fenced) blocks of README.md and the .nf blocks of the
manual page, split at blank lines. Each is taken by its form:

- "$ " lines: a transcript; its commands run in order in one shell (sh and bash, with
  set -e); the output shown after "$ cat FILE" is written to FILE first.
- "#!": a script; a second line "# PATH: ..." names the file it is saved as.
- a crontab line: its command runs as cron runs it (sh, PATH=/usr/bin:/bin), once with
  mail waiting and once with an empty mailbox, and must print nothing.
- "# NAME.cfg": a stack configuration file, saved in HOME; the program must start on it.
- lines whose first word is a command: run in one shell (sh and bash, with set -e).
- anything else (console output, the usage text) is text, not an example.

A run must end with status 0 and print no "Err=" line and no usage text. An example that
cannot run here is listed in NOT_RUNNABLE below, with the reason: the one place where
examples are left out.

    test_doc_examples.py --voskel PATH [--list]
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from peers import need_root, skip_unless  # noqa: E402
from run_case import script_args, script_frame, script_result  # noqa: E402

DOCUMENTS = [os.path.join(ROOT, "README.md"), os.path.join(ROOT, "doc", "voskel.1")]

# Examples that cannot run on loopback, by their first line: why not.
NOT_RUNNABLE = {
    "tools/demo": "installs packages and runs its own servers (tests/real/test_demo.py)",
    "apt install g++ cmake make libssl-dev": "installs packages and builds the tree",
    "voskel {arguments}": "the synopsis and the usage text, not a command",
    "bench/run            # as root: receive (2000 x 20 KB, 5 x 20 MB) and send (2000 queue files)":
        "a benchmark of minutes",
}

USER, PASSWORD, TOKEN = "joe", "secret", "ya29.doc-example-token"
MESSAGE = b"From: joe@example.net\r\nTo: ann@example.org\r\nSubject: hello\r\n\r\nHello.\r\n"
QUEUED = "From: joe@example.net\nTo: ann@example.org\nSubject: queued\n\nHi.\n"
ARGS = "-p %s:%s\n-ep %s:%s\n" % (USER, PASSWORD, USER, PASSWORD)
HOSTS = {"pop.example.net", "smtp.example.net", "outlook.office365.com"}
CRON = re.compile(r"^(@\w+|([0-9*/,-]+\s+){5})\s*(\S.*)$")
RUN_TIMEOUT = 60


# ---- the documents' examples ------------------------------------------------------------

class Example:
    def __init__(self, doc, line, lines):
        self.doc, self.line, self.lines = os.path.basename(doc), line, lines
        self.kind = classify(lines)

    def where(self):
        return "%s:%d" % (self.doc, self.line)


def markdown_blocks(text):
    """(line number, lines) of each indented or fenced code block."""
    blocks, lines = [], text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^\s*```", line)
        if fence:
            start, i = i + 1, i + 1
            while i < len(lines) and not re.match(r"^\s*```", lines[i]):
                i += 1
            blocks.append((start + 1, lines[start:i]))
        elif line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = lines[start:i]
            while body and not body[-1].strip():
                body.pop()
            indent = min(len(x) - len(x.lstrip(" ")) for x in body if x.strip())
            blocks.append((start + 1, [x[indent:] for x in body]))
            continue
        i += 1
    return blocks


def roff_text(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, char in (("\\(aq", "'"), ("\\(dq", '"'), ("\\(ti", "~"), ("\\(em", "-"),
                         ("\\-", "-"), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, char)
    return line


def manual_blocks(text):
    blocks, block, start = [], None, 0
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith(".nf"):
            block, start = [], number + 1
        elif line.startswith(".fi") and block is not None:
            blocks.append((start, block))
            block = None
        elif block is not None and not line.startswith("."):
            block.append(roff_text(line))
    return blocks


def split_parts(number, lines):
    """A block split at its blank lines; a script takes the rest of its block."""
    parts, current, start = [], [], number
    for offset, line in enumerate(lines):
        if not line.strip() and current and not current[0].startswith("#!"):
            parts.append((start, current))
            current = []
            continue
        if not current:
            if not line.strip():
                continue
            start = number + offset
        current.append(line)
    if current:
        parts.append((start, current))
    return parts


def examples():
    found = []
    for doc in DOCUMENTS:
        text = open(doc, encoding="utf-8").read()
        blocks = manual_blocks(text) if doc.endswith(".1") else markdown_blocks(text)
        for number, lines in blocks:
            for start, part in split_parts(number, lines):
                found.append(Example(doc, start, part))
    return found


def first_word(line):
    line = re.sub(r"^(\s*[A-Za-z_][A-Za-z0-9_]*=\S*\s+)+", "", line)
    return line.split()[0] if line.split() else ""


def classify(lines):
    first = lines[0].strip()
    if first in NOT_RUNNABLE:
        return "not runnable"
    if first.startswith("#!"):
        return "script"
    if first.startswith("$ "):
        return "transcript"
    if re.match(r"^#\s*\S+\.cfg\b", first):
        return "config"
    commands = [x for x in lines if x.strip() and not x.lstrip().startswith("#")]
    if commands and CRON.match(commands[0]):
        return "cron"
    if commands and command_exists(first_word(commands[0])):
        return "commands"
    return "text"


def command_exists(word):
    if word in ("cd", "umask", "export", "printf", "echo", "set", "test", "["):
        return True
    return bool(word) and shutil.which(word, path=RUN_PATH) is not None


# ---- test servers -----------------------------------------------------------------------

class Conn:
    def __init__(self, sock):
        self.sock, self.buffer = sock, b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def start_tls(self, context):
        self.sock = context.wrap_socket(self.sock, server_side=True)


class Servers:
    """POP3 and SMTP on the examples' ports; every POP3 session offers one message (none
    while empty is set); every SMTP message is taken."""

    def __init__(self, context):
        self.context, self.empty = context, False
        self.logins, self.received = 0, 0  # POP3 logins and SMTP messages taken
        self.sockets = []
        for port, talk, tls in ((110, self.pop3, False), (995, self.pop3, True),
                                (25, self.smtp, False), (465, self.smtp, True),
                                (587, self.smtp, False)):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(8)
            self.sockets.append(s)
            threading.Thread(target=self.accept, args=(s, port, talk, tls), daemon=True).start()

    def accept(self, s, port, talk, tls):
        while True:
            try:
                sock, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock, port, talk, tls),
                             daemon=True).start()

    def serve(self, sock, port, talk, tls):
        sock.settimeout(RUN_TIMEOUT)
        conn = Conn(sock)
        try:
            if tls:
                conn.start_tls(self.context)
            talk(conn, port, tls)
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass

    def pop3(self, c, port, tls):
        stamp = "<1.2@pop.example.net>"
        c.send("+OK ready " + stamp)
        count = 0 if self.empty else 1
        logged_in = False
        while True:
            words = c.line().split(" ")
            verb = words[0].upper()
            if verb == "CAPA":
                c.send("+OK")
                for capability in ["USER", "SASL XOAUTH2 OAUTHBEARER"] + ([] if tls else ["STLS"]):
                    c.send(capability)
                c.send(".")
            elif verb == "STLS" and not tls:
                c.send("+OK begin TLS")
                c.start_tls(self.context)
                tls = True
            elif verb == "USER":
                user = words[1] if len(words) > 1 else ""
                c.send("+OK")
            elif verb == "PASS":
                logged_in = user == USER and " ".join(words[1:]) == PASSWORD
                self.logins += logged_in
                c.send("+OK" if logged_in else "-ERR [AUTH] Authentication failed.")
            elif verb == "APOP":
                digest = hashlib.md5((stamp + PASSWORD).encode()).hexdigest()
                logged_in = words[1:] == [USER, digest]
                self.logins += logged_in
                c.send("+OK" if logged_in else "-ERR [AUTH] Authentication failed.")
            elif verb == "AUTH" and len(words) > 1 and words[1].upper() in ("XOAUTH2",
                                                                          "OAUTHBEARER"):
                response = words[2] if len(words) > 2 else None
                if response is None:
                    c.send("+ ")
                    response = c.line()
                logged_in = ("Bearer " + TOKEN).encode() in base64.b64decode(response + "==")
                self.logins += logged_in
                c.send("+OK" if logged_in else "-ERR [AUTH] Authentication failed.")
            elif verb in ("STAT", "LIST", "RETR", "DELE") and not logged_in:
                c.send("-ERR not logged in")
            elif verb == "STAT":
                c.send("+OK %d %d" % (count, count * len(MESSAGE)))
            elif verb == "LIST":
                c.send("+OK 1 %d" % len(MESSAGE))
            elif verb == "RETR":
                c.sock.sendall(b"+OK\r\n" + MESSAGE + b".\r\n")
            elif verb == "DELE":
                c.send("+OK")
            elif verb == "QUIT":
                c.send("+OK bye")
                return
            else:
                c.send("-ERR unknown command")

    def smtp(self, c, port, tls):
        c.send("220 smtp.example.net ready")
        while True:
            line = c.line()
            verb = line.split(" ")[0].upper()
            if verb == "EHLO":
                offers = ["smtp.example.net", "PIPELINING", "8BITMIME"]
                if port == 587 and not tls:
                    offers.append("STARTTLS")
                else:
                    offers.append("AUTH PLAIN LOGIN XOAUTH2")
                for n, offer in enumerate(offers):
                    c.send("250%s%s" % (" " if n == len(offers) - 1 else "-", offer))
            elif verb == "HELO":
                c.send("250 smtp.example.net")
            elif verb == "STARTTLS" and port == 587 and not tls:
                c.send("220 go ahead")
                c.start_tls(self.context)
                tls = True
            elif verb == "AUTH":
                c.send("235 accepted" if self.auth(c, line.split(" ")[1:]) else
                       "535 5.7.8 Authentication credentials invalid")
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                c.send("250 ok")
            elif verb == "DATA":
                c.send("354 go ahead")
                while c.line() != ".":
                    pass
                self.received += 1
                c.send("250 queued")
            elif verb == "QUIT":
                c.send("221 bye")
                return
            else:
                c.send("500 unknown command")

    def auth(self, c, words):
        mechanism = words[0].upper() if words else ""
        if mechanism == "PLAIN":
            response = words[1] if len(words) > 1 else None
            if response is None:
                c.send("334 ")
                response = c.line()
            return base64.b64decode(response) == ("\0%s\0%s" % (USER, PASSWORD)).encode()
        if mechanism == "LOGIN":
            c.send("334 VXNlcm5hbWU6")
            user = base64.b64decode(c.line()).decode()
            c.send("334 UGFzc3dvcmQ6")
            return user == USER and base64.b64decode(c.line()).decode() == PASSWORD
        if mechanism == "XOAUTH2":
            return ("Bearer " + TOKEN).encode() in base64.b64decode(words[1] + "==")
        return False


def make_certificate(where, names):
    """A CA of the run and a server certificate for names, signed by it."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=where, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=VOSKEL examples CA")
    with open(os.path.join(where, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % ",".join("DNS:" + n for n in sorted(names)))
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=pop.example.net")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(where, "server.crt"), os.path.join(where, "server.key"))
    return os.path.join(where, "ca.pem"), context


# ---- running them -----------------------------------------------------------------------

RUN_PATH = "/usr/local/bin:/usr/bin:/bin"


class Runner:
    def __init__(self, tmp, ca, servers):
        self.tmp, self.ca, self.servers = tmp, ca, servers
        self.home = os.path.join(tmp, "home")
        helpers = os.path.join(tmp, "helpers")
        os.makedirs(helpers)
        # The OAuth example's "helper of your choice".
        helper = os.path.join(helpers, "my-token-helper")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\necho %s\n" % TOKEN)
        os.chmod(helper, 0o755)
        # The password manager of the password command's example: "pass show NAME"
        # prints the password, then the entry's further lines.
        store = os.path.join(helpers, "pass")
        with open(store, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = show ] || exit 1\necho %s\necho login: %s\n"
                    % (PASSWORD, USER))
        os.chmod(store, 0o755)
        self.path = helpers + ":" + RUN_PATH
        os.makedirs(self.home)
        for name in (".voskel/joe.args", "joe.args"):
            self.write(name, ARGS, 0o600)
        shutil.copy(ca, os.path.join(self.home, "company-ca.pem"))

    def write(self, name, text, mode=0o644):
        for home in ("~/", "$HOME/"):
            if name.startswith(home):
                name = name[len(home):]
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def restock(self):
        for d in ("mail/in", "mail/out", "out", "mail", ".voskel"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        for q in ("mail/out/1.msg", "out/1.msg"):
            if not os.path.exists(os.path.join(self.home, q)):
                self.write(q, QUEUED)
        self.servers.empty = False

    def env(self, cron=False):
        env = {"HOME": self.home, "LOGNAME": "root", "USER": "root", "SHELL": "/bin/sh",
               "PATH": "/usr/bin:/bin" if cron else self.path, "SSL_CERT_FILE": self.ca,
               "TZ": "UTC", "LANG": "C"}
        return env

    def shell(self, shell, script, cron=False):
        """Status, then standard output and standard error in one text, then the error
        output alone."""
        done = subprocess.run([shell, "-c", script], cwd=self.home, env=self.env(cron),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=RUN_TIMEOUT)
        err = done.stderr.decode("utf-8", "replace")
        return done.returncode, done.stdout.decode("utf-8", "replace") + err, err

    def run(self, example):
        """Problems of one example ([] when it ran as written)."""
        self.restock()
        runs = getattr(self, "run_" + example.kind.replace(" ", "_"))(example)
        problems = []
        for what, status, output, err, quiet in runs:
            # quiet: nothing at all may be printed ("all"), or nothing on standard error.
            # An empty mailbox is exit bit 8: a script that ends with the run's status may
            # pass it on.
            allowed = (0, 8) if what.endswith("empty mailbox") else (0,)
            wrong = status not in allowed or re.search(r"^Err=|usage:  VOSKEL", output, re.M)
            if (quiet == "all" and output) or (quiet == "errors" and err):
                wrong = True
            if wrong:
                must = {"all": ", must print nothing", "errors": ", must print no error"}
                problems.append("%s (%s): status %d%s\n%s\n  --- its output:\n%s" % (
                    example.where(), what, status, must.get(quiet, ""),
                    "\n".join("  | " + x for x in example.lines),
                    "\n".join("  > " + x for x in output.rstrip("\n").split("\n"))))
        return problems

    def both_shells(self, script):
        return [(shell, *self.shell(shell, "set -e\n" + script), None)
                for shell in ("sh", "bash")]

    def run_commands(self, example):
        return self.both_shells("\n".join(example.lines) + "\n")

    def run_transcript(self, example):
        commands, lines, i = [], example.lines, 0
        while i < len(lines):
            if not lines[i].startswith("$ "):
                i += 1
                continue
            command = [lines[i][2:]]
            while command[-1].endswith("\\") and i + 1 < len(lines):
                i += 1
                command.append(lines[i])
            i += 1
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            cat = re.match(r"^cat\s+(\S+)$", command[0])
            if cat and shown:
                self.write(cat.group(1), "\n".join(shown) + "\n")
            commands.append("\n".join(command))
        return self.both_shells("\n".join(commands) + "\n")

    def run_script(self, example):
        named = re.match(r"^#\s*(~?[\w./-]+)(:|$)", example.lines[1]) if \
            len(example.lines) > 1 else None
        name = named.group(1) if named else "example-script"
        path = self.write(name, "\n".join(example.lines) + "\n", 0o700)
        # A script reports trouble on standard error: with an empty mailbox too there is none.
        runs = []
        for empty in (False, True):
            self.restock()
            self.servers.empty = empty
            what = "script, %s" % ("empty mailbox" if empty else "mail waiting")
            runs.append((what, *self.shell("sh", path), "errors"))
        return runs

    def run_cron(self, example):
        runs = []
        for line in example.lines:
            if line.lstrip().startswith("#"):
                continue
            match = CRON.match(line)
            if not match:
                runs.append(("cron joins no lines: this one stands alone", 1, line, "", None))
                continue
            for empty in (False, True):
                self.restock()
                self.servers.empty = empty
                what = "cron, %s" % ("empty mailbox" if empty else "mail waiting")
                runs.append((what, *self.shell("/bin/sh", match.group(3), cron=True), "all"))
        return runs

    def run_config(self, example):
        name = re.match(r"^#\s*(\S+\.cfg)\b", example.lines[0]).group(1)
        path = self.write(name, "\n".join(example.lines) + "\n")
        env = self.env()
        env["VOSKEL_TCP_CFG"] = path
        done = subprocess.run(["voskel"], cwd=self.home, env=env, capture_output=True,
                              timeout=RUN_TIMEOUT)
        err = done.stderr.decode("utf-8", "replace")
        output = done.stdout.decode("utf-8", "replace") + err
        return [("the program started on it", done.returncode, output, err, "errors")]

    def run_text(self, example):
        return []

    def run_not_runnable(self, example):
        return []


def inside(args, tmp, failures):
    """The test proper, in the namespace that main made, in the work directory tmp; adds
    to failures and returns what a pass shows."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    names = set(HOSTS)
    for doc in DOCUMENTS:
        names.update(re.findall(r"\\?-[rs]\s+([A-Za-z][A-Za-z0-9.-]*\.[A-Za-z]+)",
                                open(doc, encoding="utf-8").read()))
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost %s\n::1 localhost\n" % " ".join(sorted(names)))
    installed = os.path.join(tmp, "usr-local-bin")
    os.makedirs(installed)
    shutil.copy(args.voskel, os.path.join(installed, "voskel"))
    for source, target in ((hosts, "/etc/hosts"), (installed, "/usr/local/bin")):
        subprocess.run(["mount", "--bind", source, target], check=True)
    # Taken only now that the program stands where the examples look for it.
    found = examples()
    ca, context = make_certificate(tmp, names)
    servers = Servers(context)
    runner = Runner(tmp, ca, servers)
    counts = {}
    for e in found:
        counts[e.kind] = counts.get(e.kind, 0) + 1
        if args.list:
            print("%-14s %-16s %s" % (e.where(), e.kind, e.lines[0]))
        failures += runner.run(e)
    listed = {e.lines[0].strip() for e in found}
    for first in NOT_RUNNABLE:
        if first not in listed:
            failures.append("NOT_RUNNABLE names an example that no document holds: %r"
                            % first)
    if counts.get("transcript", 0) + counts.get("commands", 0) + counts.get("script", 0) < 10:
        failures.append("found too few examples to run: %s" % counts)
    if servers.logins == 0 or servers.received == 0:
        failures.append("the examples reached the servers too little: %d POP3 logins, %d "
                        "messages sent" % (servers.logins, servers.received))
    return "every example ran as written: %s (%d POP3 logins, %d messages sent)" % (
        ", ".join("%d %s" % (n, kind) for kind, n in sorted(counts.items())),
        servers.logins, servers.received)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true", help="print how each example is taken")
    if os.environ.get("VOSKEL_DOC_EXAMPLES_INSIDE") == "1":
        with script_frame("voskel-doc-examples-", parser=ap) as (args, tmp, failures):
            passed = inside(args, tmp, failures)
        status = script_result(failures, passed)
        if failures:
            print("An example that cannot run on loopback goes into NOT_RUNNABLE of %s, with "
                  "the reason." % os.path.relpath(__file__, ROOT))
        return status
    script_args(ap)
    need_root()
    skip_unless("unshare", "ip", "mount", "openssl", "bash")
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: this host gives no private network and mount namespace: " +
              probe.stderr.decode().strip())
        return 77
    env = dict(os.environ, VOSKEL_DOC_EXAMPLES_INSIDE="1")
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                           sys.executable] + sys.argv, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
