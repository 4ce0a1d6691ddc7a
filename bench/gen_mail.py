#!/usr/bin/python3
"""Deterministic benchmark mail: a POP3 maildir, the bytes a client must store, and an
outgoing queue.

For one message set (a count and a mean size) it writes, under OUT:

  maildir/{new,cur,tmp}/   the mailbox as the POP3 server keeps it (LF line ends)
  queue/NNNNN.txt          the same bodies under an outgoing header, CR LF line ends
  manifest.json            per message: sizes and SHA-256 of the maildir file (LF),
                           of the stored text a client must leave (CR LF) and of the
                           queue file's text

The same seed always gives the same bytes. Every message has realistic headers
(Received chain, folded DKIM signature, MIME), text with dot-led lines ("." alone,
"..", ".sig") and lines that begin with "From ", quoted text, some long lines (up to
998 characters, the SMTP limit) and a base64 attachment that makes up the size.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import sys

MAX_LINE = 998  # RFC 5322 line limit; longer lines are split by SMTP clients

FIRST = ["Anna", "Bernd", "Chloe", "Dmitri", "Elif", "Farid", "Greta", "Hiro", "Ines",
         "Jonas", "Katja", "Luis", "Mira", "Nils", "Olga", "Pavel", "Quinn", "Rosa",
         "Sven", "Tara", "Uwe", "Vera", "Wim", "Xenia", "Yusuf", "Zora"]
LAST = ["Abel", "Brandt", "Costa", "Dunn", "Eriksen", "Fischer", "Garcia", "Horvat",
        "Ito", "Jansen", "Kowalski", "Lindqvist", "Moreau", "Novak", "Okafor", "Petrov",
        "Quist", "Rossi", "Schmidt", "Tanaka", "Ueda", "Varga", "Weber", "Young"]
DOMAINS = ["example.org", "example.net", "example.com", "mail.example.org",
           "lists.example.net", "corp.example.com"]


def make_words(rng, count):
    syll = ["ka", "lo", "min", "tra", "vel", "sor", "pi", "que", "dan", "er", "ul",
            "ost", "ri", "ne", "mar", "tu", "ble", "ix", "on", "sa", "ter", "qua"]
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(syll) for _ in range(rng.randint(1, 4))))
    return sorted(words)


class Pools:
    """Pre-built lines so that 140 MB of text is assembled, not generated word by word."""

    def __init__(self, rng):
        self.words = make_words(rng, 3000)
        self.text = [self.sentence_line(rng) for _ in range(6000)]
        self.quoted = ["> " + self.sentence_line(rng, 70) for _ in range(1500)]
        self.dotted = [".", "..", "...", ". " + self.sentence_line(rng, 60),
                       ".signature follows", ".hidden-file in the home directory",
                       "..double dotted line", ".\t."]
        self.from_lines = ["From the desk of " + rng.choice(FIRST) + " " + rng.choice(LAST),
                           "From " + rng.choice(FIRST).lower() + "@example.org Mon Dec 21",
                           "From here on the schedule changes.",
                           "From: (quoted in the body, not a header)"]
        self.long = [self.sentence_line(rng, rng.randint(300, MAX_LINE))
                     for _ in range(40)]

    def sentence_line(self, rng, width=None):
        width = width or rng.randint(40, 76)
        out = []
        n = 0
        while n < width:
            w = rng.choice(self.words)
            out.append(w)
            n += len(w) + 1
        line = " ".join(out)[:width].rstrip()
        return line[:1].upper() + line[1:]


def person(rng):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    return first, last, "%s.%s@%s" % (first.lower(), last.lower(), rng.choice(DOMAINS))


def date_text(rng, n):
    day = 1 + n % 28
    return "Mon, %02d Dec 2026 %02d:%02d:%02d +0000" % (
        day, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))


def folded_b64(rng, chars, indent="\t"):
    raw = base64.b64encode(rng.randbytes(chars * 3 // 4)).decode()
    return ["%s%s" % (indent, raw[i:i + 70]) for i in range(0, len(raw), 70)]


def body_lines(rng, pools, n, target, boundary):
    """The MIME body: a text part, then a base64 part that brings it to about target bytes."""
    lines = ["This is a multi-part message in MIME format.", "",
             "--" + boundary, "Content-Type: text/plain; charset=utf-8",
             "Content-Transfer-Encoding: 8bit", ""]
    size = sum(len(x) + 1 for x in lines)
    text_goal = min(target // 2, 12000)
    while size < text_goal:
        r = rng.random()
        if r < 0.06:
            chunk = [rng.choice(pools.dotted)]
        elif r < 0.09:
            chunk = [rng.choice(pools.from_lines)]
        elif r < 0.10:
            chunk = [rng.choice(pools.long)]
        elif r < 0.22:
            chunk = rng.choices(pools.quoted, k=rng.randint(2, 6)) + [""]
        else:
            chunk = rng.choices(pools.text, k=rng.randint(3, 9)) + [""]
        lines.extend(chunk)
        size += sum(len(x) + 1 for x in chunk)
    # Every message holds each trap at least once: a lone dot, a double dot, "From ".
    lines += [".", "..", "From the archive, message %d." % n, "-- ", ".sig line", ""]
    lines += ["--" + boundary, "Content-Type: application/octet-stream",
              "Content-Transfer-Encoding: base64",
              'Content-Disposition: attachment; filename="part%05d.bin"' % n, ""]
    size = sum(len(x) + 1 for x in lines)
    left = max(0, target - size - len(boundary) - 8)
    raw = rng.randbytes(left * 57 // 77)
    lines += base64.encodebytes(raw).decode().splitlines()
    lines += ["--" + boundary + "--", ""]
    return lines


def trace_header(rng, n, sender, rcpt, date):
    """The fields that delivery puts in front of the header its author wrote."""
    first, last, addr = sender
    h = ["Return-Path: <%s>" % addr]
    for hop in range(rng.randint(2, 5)):
        h += ["Received: from mx%d.%s (mx%d.%s [192.0.2.%d])" % (
                  hop, rng.choice(DOMAINS), hop, rng.choice(DOMAINS), rng.randint(1, 254)),
              "\tby mail.example.org (Postfix) with ESMTPS id %08X" % rng.getrandbits(32),
              "\tfor <%s>; %s" % (rcpt, date)]
    h += ["DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s;" % addr.split("@")[1],
          "\ts=sel%d; t=%d; h=from:to:subject:date:message-id;" % (n % 7, 1766000000 + n),
          "\tbh=" + base64.b64encode(rng.randbytes(32)).decode() + ";",
          "\tb="]
    h += folded_b64(rng, 344)
    return h


def outgoing_header(rng, n, sender, rcpt, subject, msgid, date):
    first, last, addr = sender
    h = ["Message-ID: <%s>" % msgid, "Date: " + date,
         'From: "%s %s" <%s>' % (first, last, addr), "To: Mailbox User <%s>" % rcpt]
    if n % 3 == 0:
        cc = [person(rng) for _ in range(rng.randint(1, 3))]
        h.append("Cc: " + ",\n    ".join("%s %s <%s>" % c for c in cc))
    h += ["Subject: " + subject, "MIME-Version: 1.0",
          'Content-Type: multipart/mixed; boundary="%s"' % msgid.split("@")[0],
          "X-Mailer: Bench Mailer 4.%d" % (n % 10), "X-Priority: 3", ""]
    return h


def message(rng, pools, n, target):
    """One message as (incoming header lines, outgoing header lines, body lines)."""
    sender = person(rng)
    rcpt = "user@example.org"
    subject = rng.choice(pools.text)[:60]
    msgid = "%016x.%05d@%s" % (rng.getrandbits(64), n, sender[2].split("@")[1])
    date = date_text(rng, n)
    out = outgoing_header(rng, n, sender, rcpt, subject, msgid, date)
    inc = trace_header(rng, n, sender, rcpt, date) + out
    body = body_lines(rng, pools, n, max(2000, target - sum(len(x) + 1 for x in inc)),
                      msgid.split("@")[0])
    return inc, out, body


def sha(data):
    return hashlib.sha256(data).hexdigest()


def generate(out, count, mean_size, seed, spread):
    rng = random.Random(seed)
    pools = Pools(rng)
    for sub in ("maildir/new", "maildir/cur", "maildir/tmp", "queue"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    entries = []
    for n in range(1, count + 1):
        target = int(mean_size * (1 + spread * (2 * rng.random() - 1)))
        inc, outh, body = message(rng, pools, n, target)
        for line in inc + outh + body:
            if len(line) > MAX_LINE:
                sys.exit("generator bug: line over %d characters" % MAX_LINE)
        lf = ("\n".join(inc + body) + "\n").encode()
        crlf = lf.replace(b"\n", b"\r\n")
        queue = ("\r\n".join(outh + body) + "\r\n").encode()
        # Maildir names in the usual time.unique.host form, with the sizes dovecot reads
        # from them (S= the file, W= the CR LF size) so it need not open every file.
        name = "%d.M%06dP1.bench,S=%d,W=%d" % (1766300000 + n, n, len(lf), len(crlf))
        with open(os.path.join(out, "maildir/new", name), "wb") as f:
            f.write(lf)
        qname = "%05d.txt" % n
        with open(os.path.join(out, "queue", qname), "wb") as f:
            f.write(queue)
        # Envelope recipients of the queue file: the To address and each Cc address.
        rcpt = sum(field.count("<") for field in outh if field.startswith(("To:", "Cc:")))
        entries.append({"n": n, "maildir": name, "queue": qname, "rcpt": rcpt,
                        "lf_size": len(lf), "lf_sha": sha(lf),
                        "crlf_size": len(crlf), "crlf_sha": sha(crlf),
                        "queue_size": len(queue), "queue_sha": sha(queue),
                        "queue_text_lf_sha": sha(queue.replace(b"\r\n", b"\n"))})
    manifest = {"seed": seed, "count": count, "mean_size": mean_size,
                "crlf_total": sum(e["crlf_size"] for e in entries),
                "queue_total": sum(e["queue_size"] for e in entries),
                "messages": entries}
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return manifest


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--size", type=int, required=True, help="mean message size in bytes")
    ap.add_argument("--seed", type=int, default=1939)
    ap.add_argument("--spread", type=float, default=0.2,
                    help="sizes vary uniformly by this fraction around the mean")
    a = ap.parse_args()
    m = generate(a.out, a.count, a.size, a.seed, a.spread)
    print("%d messages, %d bytes as served" % (m["count"], m["crlf_total"]))


if __name__ == "__main__":
    main()
