#!/usr/bin/env python3
"""Fails when an include of src/ points up the folder picture of HACKING.md.

    check_includes.py ROOT

The picture is the indented block under "Which folder may include which": one layer
a line, top first, each line beginning with its folders ("pop3/     smtp/", or a file
in one, "run/driver.cpp"). A file may include its own folder and the folders of the
layers below its own, never one above nor another folder of its own layer. Exit 0 when
every include of every file under src/ does, when every folder of src/ is in the
picture and every folder of the picture is in src/.
"""

import os
import re
import sys

FOLDER = re.compile(r"^([a-z0-9_]+)/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(hacking):
    """The folders of each layer of the picture, top first."""
    lines = open(hacking, encoding="utf-8").read().split("\n")
    start = lines.index("## Which folder may include which")
    layers = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("    ") or line[4:5].isspace() or not line[4:].strip():
            continue  # prose, an arrow or the text of a layer's second line
        folders = []
        for word in line.split():
            match = FOLDER.match(word)
            if not match:
                break
            folders.append(match.group(1))
        if folders:
            layers.append(folders)
    return layers


def main():
    root = sys.argv[1]
    src = os.path.join(root, "src")
    layers = read_layers(os.path.join(root, "HACKING.md"))
    rank = {}
    bad = []
    for i, layer in enumerate(layers):
        for f in layer:
            if f in rank:
                bad.append("%s/: twice in the folder picture of HACKING.md" % f)
            rank.setdefault(f, i)
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        if folder not in rank:
            bad.append("src/%s/: not in the folder picture of HACKING.md" % folder)
    for folder in sorted(set(rank) - set(folders)):
        bad.append("%s/: in the folder picture of HACKING.md, but no such folder in src/" % folder)
    for folder in folders:
        for name in sorted(os.listdir(os.path.join(src, folder))):
            path = os.path.join(src, folder, name)
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1).split("/")[0]
                    if target == folder or "/" not in match.group(1):
                        continue
                    if target not in rank or folder not in rank or rank[target] <= rank[folder]:
                        bad.append("src/%s/%s:%d: includes %s, which is not below %s/"
                                   % (folder, name, number, match.group(1), folder))
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
