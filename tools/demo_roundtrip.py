#!/usr/bin/python3
"""One real VOSKEL run on loopback, shown step by step (started by tools/demo).

A private dovecot holds three sample messages for the POP3 user "demo"; a private
aiosmtpd server takes mail for the SMTP user "demo" (with authentication); a small
outgoing queue holds two plain message files. One run of the program fetches the
mailbox into mail/ and sends the queue. Afterwards the demo shows what the program
printed, where the fetched files went, what is left on the POP3 server, what the SMTP
server received and the session log.

    demo_roundtrip.py VOSKEL [--keep]
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "real"))
import peers  # noqa: E402

USER = "demo"
PASSWORD = "demo-secret"

INBOX = [
    b"From: Alice <alice@example.org>\nTo: demo@example.net\nSubject: Lunch\n\n"
    b"Noon at the usual place?\n",
    b"From: Bob <bob@example.org>\nTo: demo@example.net\nSubject: Minutes\n\n"
    b"Attached are the minutes.\n.\nA line with a single dot, above, survives the trip.\n",
    b"From: Carol <carol@example.org>\nTo: demo@example.net\nSubject: Ping\n\nping\n",
]

OUTBOX = {
    "0001.msg": "From: Demo User <demo@example.net>\r\nTo: Alice <alice@example.org>\r\n"
                "Subject: Re: Lunch\r\n\r\nYes, see you at noon.\r\n",
    "0002.msg": "From: demo@example.net\r\nTo: bob@example.org, Carol <carol@example.org>\r\n"
                "Cc: dave@example.org\r\nSubject: Re: Minutes\r\n\r\nThanks, both.\r\n",
}


def title(text):
    print()
    print("== " + text)


def header_field(data, name):
    for line in data.replace(b"\r\n", b"\n").split(b"\n"):
        if not line:
            break
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.decode("latin-1")
    return "(no %s field)" % name


def indent(data):
    text = data.decode("latin-1").replace("\r\n", "\n").rstrip("\n")
    return "\n".join("    | " + line for line in text.split("\n"))


def show_text(label, path):
    with open(path, "rb") as f:
        print("%s:" % label)
        print(indent(f.read()))


def check_outcome(status, work, pop, smtp):
    """What the run must have done; the demo doubles as a test of the quick start."""
    problems = []
    if status != 0:
        problems.append("exit status %d" % status)
    if pop:
        fetched = []
        for name in sorted(os.listdir(os.path.join(work, "mail"))):
            with open(os.path.join(work, "mail", name), "rb") as f:
                fetched.append(f.read())
        want = [m.replace(b"\n", b"\r\n") for m in INBOX]
        if fetched != want:
            problems.append("the fetched files differ from the mailbox's messages")
        if pop.maildir_messages():
            problems.append("messages are left on the POP3 server")
    sent = smtp.messages()
    envelopes = [(m[0], m[1], m[3]) for m in sent]
    want = [("demo@example.net", ["alice@example.org"], USER),
            ("demo@example.net", ["bob@example.org", "carol@example.org", "dave@example.org"], USER)]
    if envelopes != want:
        problems.append("the SMTP server got %r" % (envelopes,))
    if [m[2] for m in sent] != [OUTBOX[n].encode() for n in sorted(OUTBOX)]:
        problems.append("the sent texts differ from the queue files")
    if os.listdir(os.path.join(work, "outbox")):
        problems.append("files are left in the queue")
    return problems


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: demo_roundtrip.py VOSKEL [--keep]")
    voskel = os.path.abspath(sys.argv[1])
    keep = "--keep" in sys.argv[2:]
    tmp = tempfile.mkdtemp(prefix="voskel-demo-")
    pop = smtp = None
    try:
        can_pop = os.geteuid() == 0 and os.path.exists(peers.DOVECOT)
        if can_pop:
            pop = peers.start_dovecot(tmp, USER, PASSWORD, INBOX)
        smtp = peers.start_smtp(tmp, USER, PASSWORD, require_auth=True)
        work = os.path.join(tmp, "work")
        os.makedirs(os.path.join(work, "mail"))
        os.makedirs(os.path.join(work, "outbox"))
        for name, text in OUTBOX.items():
            with open(os.path.join(work, "outbox", name), "w", newline="") as f:
                f.write(text)

        args = []
        if pop:
            args += ["-r", "127.0.0.1:%d" % pop.port, "-p", "%s:%s" % (USER, PASSWORD),
                     "-m", "mail/"]
        args += ["-s", "127.0.0.1:%d" % smtp.port, "-e", "%s:%s" % (USER, PASSWORD),
                 "-q", "outbox/*.msg", "-d", "demo.example.net", "-l", "session.log"]
        title("the servers")
        if pop:
            print("dovecot POP3 on 127.0.0.1:%d, user %s, %d messages waiting"
                  % (pop.port, USER, len(INBOX)))
        else:
            print("(no POP3 part: dovecot needs root and the dovecot-pop3d package)")
        print("aiosmtpd SMTP on 127.0.0.1:%d, AUTH PLAIN LOGIN CRAM-MD5 required, user %s"
              % (smtp.port, USER))
        print("outgoing queue outbox/: " + ", ".join(sorted(OUTBOX)))

        title("the run (in %s)" % work)
        print("$ voskel " + " ".join(args))
        sys.stdout.flush()
        p = subprocess.run([voskel] + args, cwd=work, stdin=subprocess.DEVNULL, timeout=120)
        meaning = {0: "no error", 8: "the POP3 phase did not complete",
                   16: "the SMTP phase did not complete", 24: "both phases failed"}
        print("exit status %d (%s)" % (p.returncode, meaning.get(p.returncode, "start-up failure")))

        if pop:
            title("fetched into mail/ (text files, CR LF line ends)")
            for name in sorted(os.listdir(os.path.join(work, "mail"))):
                with open(os.path.join(work, "mail", name), "rb") as f:
                    data = f.read()
                print("%-14s %5d bytes  %s" % (name, len(data), header_field(data, "Subject")))
            print("left on the POP3 server: %d messages" % len(pop.maildir_messages()))
            names = sorted(os.listdir(os.path.join(work, "mail")))
            if len(names) >= 2:
                show_text("mail/" + names[1], os.path.join(work, "mail", names[1]))

        title("received by the SMTP server")
        for mail_from, rcpts, data, auth in smtp.messages():
            print("MAIL FROM:<%s>  RCPT TO: %s  (authenticated as %s)"
                  % (mail_from, ", ".join("<%s>" % r for r in rcpts), auth))
            print("    %s, %d bytes of text" % (header_field(data, "Subject"), len(data)))
        auths = [c for c in smtp.commands() if c.startswith("auth-")]
        print("authentication: " + (", ".join(auths) if auths else "none"))
        sent = smtp.messages()
        if len(sent) >= 2:
            print("the text of the second message, as the server received it:")
            print(indent(sent[1][2]))
        left = sorted(os.listdir(os.path.join(work, "outbox")))
        print("left in the queue: " + (", ".join(left) if left else "nothing"))

        title("session.log")
        try:
            with open(os.path.join(work, "session.log"), "rb") as f:
                sys.stdout.write(f.read().decode("latin-1").replace("\r\n", "\n"))
        except OSError:
            print("(no log)")
        problems = check_outcome(p.returncode, work, pop, smtp)
        if problems:
            print()
            for line in problems:
                print("DEMO CHECK FAILED: " + line)
        return 1 if problems else 0
    finally:
        for peer in (pop, smtp):
            if peer:
                peer.stop()
        if keep:
            print("\nkept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
