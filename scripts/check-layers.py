#!/usr/bin/env python3
"""Checks the layer order of the whole tree and of the common library.

The tree: the libraries and agents stand in layers, listed in the top
README.md under "Architecture" ("1. `lib/cmn`", "2. `lib/parse`, ..."), with
the folders that stand apart (the catalogue library, the platform stand-ins)
on a line "Apart: ..." that also names the interface headers of theirs that
the layers may include.  A file of a layered folder includes headers of its
own folder and of folders of lower layers, never of a folder of its own
layer or a higher one (so no agent includes another agent's folder), and of
an apart folder only the headers listed; an apart folder includes nothing of
the layers.  No library or agent includes from tests/, bench/ or scripts/.
Every folder below lib/, da/ and platform/ must be listed.

The common library: lib/cmn is grouped into folders that stand in layers.  A
module may include headers of its own folder and of the folders below it; an
include of a folder above is allowed only when lib/cmn/README.md lists it
under "Allowed upward includes".  Besides the order the check keeps three
rules:
  - an include of a common-library header names its folder ("cmn/text/str.h");
  - the common library includes no header of another project library;
  - an allowed include that no file uses any more is an error (the list stays
    short and true).
The umbrella header lib/cmn/cmn.h stands above every folder.

Both layer lists are read from the READMEs, so the documentation and the
check cannot drift apart.  Test code may include anything: tests
(*_test.cpp), test helpers (headers whose name ends in "test.h",
"testdata.h" or "testenv.h", the folders testing/ and testprovider/), and the
folders tests/ and bench/.

Exit status 0 when every include keeps the rules, 1 otherwise (each offending
file and include is named), 2 when a README cannot be read.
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


def read_readme(path):
    """The text of a README; exit status 2 when it cannot be read."""
    try:
        return open(path, encoding="utf-8").read()
    except OSError as e:
        print(f"check-layers: cannot read {path}: {e.strerror}", file=sys.stderr)
        sys.exit(2)


def read_rules():
    text = read_readme(README)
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


def check_cmn():
    """The problems of the common library's folders, one text each."""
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
    return problems


# ---- the whole tree ---------------------------------------------------------

TOP_README = os.path.join(TOP, "README.md")
# The folders whose sub-folders are libraries or agents (platform/ is one
# folder apart as a whole).
PARENTS = ("lib", "da")
# Folders of test code and tools: they may include anything, nothing of the
# libraries includes them.
FREE = ("tests", "bench", "scripts")
SOURCE = (".h", ".c", ".cpp")


def is_test_code(rel):
    name = os.path.basename(rel)
    parts = rel.split("/")
    return (name.endswith("_test.cpp") or name.endswith(("test.h", "testdata.h", "testenv.h"))
            or "testing" in parts[:-1] or "testprovider" in parts[:-1] or parts[0] in FREE)


def read_tree_rules():
    """(rank of each layered folder, apart folders, interface headers of the
    apart folders) from the top README's "Architecture" section."""
    text = read_readme(TOP_README)
    arch = section(text, "Architecture")
    if arch is None:
        print(f'check-layers: {TOP_README} lacks the section "Architecture"', file=sys.stderr)
        sys.exit(2)
    rank = {}
    for m in re.finditer(r"^(\d+)\.\s+(.*)$", arch, re.M):
        # The folders come before the dash that starts their description.
        for folder in re.findall(r"`([a-z0-9_/]+)`", m.group(2).split("\u2014")[0]):
            rank[folder.rstrip("/")] = int(m.group(1))
    apart = re.search(r"^Apart:(.*?)(?:\n\s*\n|\Z)", arch, re.M | re.S)
    if not rank or apart is None:
        print(f'check-layers: no layer list ("1. `lib/cmn`" ...) or no "Apart:" line in the "Architecture" section '
              f"of {TOP_README}", file=sys.stderr)
        sys.exit(2)
    names = re.findall(r"`([^`]+)`", apart.group(1))
    folders = {n.rstrip("/") for n in re.findall(r"`([^`]+)`", apart.group(1).split("\u2014")[0])}
    interfaces = {n for n in names if n.endswith(".h")}
    return rank, folders, interfaces


def folder_of(rel):
    """The library, agent or tool folder that holds a file ("lib/ipc",
    "da/shared", "platform", "tests" ...)."""
    parts = rel.split("/")
    if parts[0] in PARENTS and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def include_roots():
    """The folders the build puts on the include path, in the order a name
    is looked for."""
    roots = ["lib", "da", "platform/include"]
    roots += sorted(os.path.join("platform", d) for d in os.listdir(os.path.join(TOP, "platform"))
                    if os.path.isdir(os.path.join(TOP, "platform", d)) and d != "include")
    roots += ["tests/support", "tests/peers", "scripts"]
    return roots


def resolve(rel, inc, roots):
    """The file (relative to the top) that `#include "inc"` in `rel` names,
    or None."""
    for base in [os.path.dirname(rel)] + roots:
        cand = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(os.path.join(TOP, cand)):
            return cand
    return None


def check_tree():
    """The problems of the whole tree's layer order, one text each."""
    rank, apart, interfaces = read_tree_rules()
    problems = []
    present = set()
    for parent in PARENTS:
        for d in sorted(os.listdir(os.path.join(TOP, parent))):
            if os.path.isdir(os.path.join(TOP, parent, d)):
                present.add(f"{parent}/{d}")
    present.add("platform")
    for f in sorted(present):
        if f not in rank and f not in apart:
            problems.append(f'{f}/: folder missing from the layers of README.md ("Architecture")')
    for f in sorted(set(rank) | apart):
        if f not in present:
            problems.append(f'README.md ("Architecture"): {f} is not a folder')
    for h in sorted(interfaces):
        if not os.path.isfile(os.path.join(TOP, h)) or folder_of(h) not in apart:
            problems.append(f'README.md ("Architecture"): {h} is not a header of a folder that stands apart')

    roots = include_roots()
    for top in PARENTS + ("platform",):
        for dirpath, dirnames, filenames in os.walk(os.path.join(TOP, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), TOP)
                if is_test_code(rel):
                    continue
                own = folder_of(rel)
                if own not in rank and own not in apart:
                    continue  # reported above
                text = open(os.path.join(TOP, rel), encoding="utf-8", errors="replace").read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    where = f"{rel}:{text.count(chr(10), 0, m.start()) + 1}"
                    target = resolve(rel, inc, roots)
                    if target is None:
                        problems.append(f'{where}: includes "{inc}", which is no file of the tree')
                        continue
                    other = folder_of(target)
                    if other == own or (other not in rank and other not in apart and other not in FREE):
                        continue
                    if other in FREE:
                        problems.append(f'{where}: includes "{inc}": a library includes nothing of {other}/')
                    elif own in apart:
                        problems.append(f'{where}: includes "{inc}": {own}/ stands apart and includes nothing of '
                                        f"{other}/")
                    elif other in apart:
                        if target not in interfaces:
                            problems.append(f'{where}: includes "{inc}": of {other}/ only its interface headers '
                                            f'may be included (README.md, "Architecture", "Apart:")')
                    elif rank[other] >= rank[own]:
                        why = "stands in the same layer as" if rank[other] == rank[own] else "stands above"
                        problems.append(f'{where}: includes "{inc}": {other}/ {why} {own}/ '
                                        f'(README.md, "Architecture")')
    return problems


def main():
    problems = check_tree()
    problems += check_cmn()
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
