#!/usr/bin/env python3
"""Checks the layer order of the common library.

lib/cmn is grouped into folders that stand in layers.  A module may include
headers of its own folder and of the folders below it; an include of a folder
above is allowed only when lib/cmn/README.md lists it under "Allowed upward
includes".  The layer order and the allowed includes are read from that
README, so the documentation and the check cannot drift apart.

Besides the order the check keeps three rules:
  - an include of a common-library header names its folder ("cmn/text/str.h");
  - the common library includes no header of another project library;
  - an allowed include that no file uses any more is an error (the list stays
    short and true).

Tests (*_test.cpp) may include any folder: they are not part of the library.
The umbrella header lib/cmn/cmn.h stands above every folder.

Exit status 0 when every include keeps the rules, 1 otherwise (each offending
file and include is named), 2 when the README cannot be read.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB = os.path.join(TOP, "lib", "cmn")
README = os.path.join(LIB, "README.md")
EVERY = "*"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def section(text, title):
    """The text of the "## <title>..." section up to the next "## " heading."""
    m = re.search(r"^## " + re.escape(title) + r".*?$(.*?)(?=^## |\Z)", text, re.M | re.S)
    return m.group(1) if m else None


def read_rules():
    try:
        text = open(README, encoding="utf-8").read()
    except OSError as e:
        print(f"check-layers: cannot read {README}: {e.strerror}", file=sys.stderr)
        sys.exit(2)
    layers = section(text, "Layers")
    allowed = section(text, "Allowed upward includes")
    if layers is None or allowed is None:
        print(f"check-layers: {README} lacks the sections \"Layers\" and \"Allowed upward includes\"",
              file=sys.stderr)
        sys.exit(2)
    order = re.findall(r"^\d+\.\s+`([a-z0-9_]+)/`", layers, re.M)
    rules = []  # (from: EVERY, "folder/" or "folder/file", [headers])
    for line in allowed.splitlines():
        if not line.startswith("|") or re.match(r"^\|[\s|:-]+$", line):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or cells[0].lower() == "from":
            continue
        source = re.findall(r"`([^`]+)`", cells[0])
        headers = re.findall(r"`([^`]+)`", cells[1])
        if not headers:
            continue
        rules.append((source[0] if source else EVERY, headers))
    if not order:
        print(f"check-layers: no layer list (\"1. `core/` ...\") in {README}", file=sys.stderr)
        sys.exit(2)
    return order, rules


def main():
    order, rules = read_rules()
    rank = {folder: i for i, folder in enumerate(order)}
    problems = []
    used = set()

    folders = sorted(d for d in os.listdir(LIB) if os.path.isdir(os.path.join(LIB, d)))
    for d in folders:
        if d not in rank:
            problems.append(f"lib/cmn/{d}/: folder missing from the layer list of lib/cmn/README.md")
    for d in order:
        if d not in folders:
            problems.append(f"lib/cmn/README.md: layer {d}/ has no folder")

    # Every header of the library by name, to catch includes without a folder.
    headers = {}
    for d in folders:
        for name in os.listdir(os.path.join(LIB, d)):
            if name.endswith(".h"):
                headers.setdefault(name, f"{d}/{name}")
    others = set()
    for parent in ("lib", "da"):
        p = os.path.join(TOP, parent)
        if os.path.isdir(p):
            others.update(d for d in os.listdir(p) if os.path.isdir(os.path.join(p, d)) and d != "cmn")

    for d in folders:
        for name in sorted(os.listdir(os.path.join(LIB, d))):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = f"{d}/{name}"
            is_test = name.endswith("_test.cpp")
            text = open(os.path.join(LIB, d, name), encoding="utf-8", errors="replace").read()
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                line = text.count("\n", 0, m.start()) + 1
                where = f"lib/cmn/{rel}:{line}"
                if inc in headers:
                    problems.append(f'{where}: includes "{inc}": name the folder, "cmn/{headers[inc]}"')
                    continue
                first = inc.split("/", 1)[0]
                if first in others:
                    problems.append(f'{where}: includes "{inc}": the common library includes no other project library')
                    continue
                if not inc.startswith("cmn/"):
                    continue
                target = inc[len("cmn/"):]
                parts = target.split("/")
                if len(parts) != 2 or parts[0] not in rank:
                    problems.append(f'{where}: includes "{inc}": not a header of a folder of the common library')
                    continue
                if is_test or d not in rank or rank[parts[0]] <= rank[d]:
                    continue
                rule = next((r for r in rules if (r[0] == EVERY or r[0] == rel or r[0] == d + "/") and target in r[1]),
                            None)
                if rule is None:
                    problems.append(f'{where}: includes "{inc}": {parts[0]}/ stands above {d}/ '
                                    f'(lib/cmn/README.md, "Layers"; allowed exceptions: "Allowed upward includes")')
                else:
                    used.add((rule[0], target))

    for source, targets in rules:
        if source == EVERY:
            continue
        for target in targets:
            if (source, target) not in used:
                problems.append(f'lib/cmn/README.md: allowed include {source} -> {target} is used by no file any '
                                f'more: remove it')

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
