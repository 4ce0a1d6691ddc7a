"""Shared pieces of the real-server fault tests: numbered messages that can be told
apart by their text, delivery into dovecot's maildir between runs, plain queue files,
and the checks of a mail directory and a queue.
"""

import os
import pwd
import re
import time

FINAL_NAME = re.compile(r"^[0-9a-f]{8}\.msg$")


def message(i):
    """Message i with LF line ends, as dovecot holds it: a few KB, dot lines, and
    "From " at a line start."""
    lines = [b"From: s%d@example.org" % i, b"To: a@example.org, b@example.org",
             b"Subject: fault %d" % i, b"Message-ID: <fault-%d@example.org>" % i, b"",
             b".dot %d" % i, b"..", b"From the start"]
    lines += [b"%d line %04d %s" % (i, n, b"z" * (n % 90)) for n in range(40 + i % 30)]
    return b"".join(l + b"\n" for l in lines)


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def msg_id(data):
    m = re.search(rb"Message-ID: <fault-(\d+)@", data)
    return int(m.group(1)) if m else None


def deliver(pop, ids):
    """Puts messages into dovecot's maildir as new mail, owned by its mail user."""
    pw = pwd.getpwnam("mail")
    stamp = int(time.time())
    for i in ids:
        name = "%010d.M%07dP%d.fault" % (stamp, i, os.getpid())
        tmp = os.path.join(pop.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(message(i))
        os.chown(tmp, pw.pw_uid, pw.pw_gid)
        os.rename(tmp, os.path.join(pop.maildir, "new", name))


def on_server(pop):
    """The ids of the messages dovecot still holds. A file that dovecot moves from new/
    to cur/ while it is listed is looked for again."""
    for attempt in range(20):
        try:
            return sorted(msg_id(m) for m in pop.maildir_messages())
        except FileNotFoundError:
            time.sleep(0.05)
    return sorted(msg_id(m) for m in pop.maildir_messages())


def stored(mail, fails, label, final_only):
    """{id: count} of the message files in mail. Every file under a final name must be
    a whole message; with final_only, any other file is a leftover."""
    counts = {}
    for name in sorted(os.listdir(mail)):
        if not FINAL_NAME.match(name):
            if final_only:
                fails.append("%s: %s left in the mail directory" % (label, name))
            continue
        with open(os.path.join(mail, name), "rb") as f:
            data = f.read()
        i = msg_id(data)
        if i is None or data != crlf(message(i)):
            fails.append("%s: %s under a final name is not a whole message" % (label, name))
            continue
        counts[i] = counts.get(i, 0) + 1
    return counts


def write_queue(qdir, ids):
    for i in ids:
        with open(os.path.join(qdir, "q%05d.txt" % i), "wb") as f:
            f.write(crlf(message(i)))


def stuffed(data):
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n"
                    for l in data.split(b"\r\n")[:-1])


def delivered(smtp, fails, label):
    """{id: count} of the messages the SMTP peer took, each checked against its file."""
    counts = {}
    for _, _, data, _ in smtp.messages():
        i = msg_id(data)
        # The text as sent, with its doubled dots or (as aiosmtpd keeps it) without.
        if i is None or data not in (crlf(message(i)), stuffed(crlf(message(i)))):
            fails.append("%s: a message arrived changed: %r" % (label, data[:100]))
            continue
        counts[i] = counts.get(i, 0) + 1
    return counts


def queue_left(qdir, fails, label, ids):
    """Checks what a run left in the queue: only queue files, each still whole."""
    for name in sorted(os.listdir(qdir)):
        m = re.match(r"^q(\d{5})\.txt$", name)
        if not m:
            continue  # a work file of a killed run; the next run must remove it
        with open(os.path.join(qdir, name), "rb") as f:
            data = f.read()
        body = crlf(message(int(m.group(1)))).split(b"\r\n\r\n", 1)[1]
        if not data.endswith(body):
            fails.append("%s: queue file %s is no longer whole" % (label, name))
