#!/usr/bin/env python3
"""Checks that every catalogue message the sources report is listed.

A report names a catalogue message by set and number: NlsPackMessage(81, 95,
path), a wrapper such as BDA_REPORT(fn, severity, BDA_MSG_PATH_TOO_LONG, path),
an error code marked with ErhMark (a number of set 12), a keyword of set 11.
The messages of each set are listed once, with the kinds of their arguments,
in a list file (*.def, see platform/nls/README.md); the catalogue source
platform/nls/zelt.msg gives each listed message its text, and the catalogue
test checks texts against lists.  This script closes the circle on the
source side:

  - every (set, number) that a call site packs, renders, looks up or marks is
    in the list of its set, whether the call site names it (BDA_MSG_OPEN), uses
    a local constant or a bare number;
  - a call site that passes its arguments one by one passes as many as the
    list gives the message;
  - in the folders that must name their messages (NAMED_ONLY), no call site
    uses a bare number;
  - every list file is included by the catalogue test's registry.

How call sites are found: the sinks below are the calls that take a set and
a number.  A function or macro that hands its own parameter on as the set or
the number of a sink is a wrapper (file-local when defined in a .cpp file);
its call sites are sinks in turn, found until nothing new turns up, so that a
new Report(...) helper needs no entry here.  A number is resolved from an
integer literal, a name of a list, or a constant of the source (#define NAME
n, const/constexpr int NAME = n); both branches of "c ? a : b" are taken;
"BASE + offset" checks BASE (the first of a range).  A number that comes from
data (a marked code passed on) is allowed only where DYNAMIC names it.

Exit status 0 when everything holds, 1 otherwise (each problem is named);
--list prints every call site found with its set and number; --top DIR scans
another tree than this one (the scan's own tests use small trees).
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIRS = ("lib", "da", "platform")
# Folders whose call sites must use the names of the lists.
NAMED_ONLY = ("lib/", "platform/")
# The translation unit that includes every list file.
REGISTRY = "tests/catalogue/msglists.cpp"

# Sinks: name -> (set: int or argument index as "@n", number index, index of
# the first message argument or None when they are not passed one by one).
SINKS = {
    "NlsPackMessage": ("@0", 1, 2),
    "NlsGetMessage": ("@0", 1, 2),
    "NlsGetMessageA": ("@0", 1, 2),
    "NlsGetMessageVA": ("@0", 1, None),
    "NlsPackMessageVA": ("@0", 1, None),
    "NlsGetRawMessage": ("@0", 1, None),
    "NlsGetRawMessageText": ("@0", 1, None),
    "NlsMessageToBuffer": ("@3", 4, None),
    "NlsMessageToBufferA": ("@2", 3, 4),
    "NlsPackMessageToBuffer": ("@2", 3, 4),
    "NlsPackMessageRef": (11, 0, None),
    "NlsGetKeyword11": (11, 0, None),
    "NlsGetKeyword149": (149, 0, None),
    "NlsGetDefine": (149, 1, None),
    "ErhMark": (12, 0, None),
    "ErhPromoteError": (12, 0, None),
}

# Numbers that come from data: (file, number expression, or "*" for every
# expression of the file that cannot be resolved) -> (why, a pattern of the
# names in that file whose numbers the expression takes, or None).  The
# numbers of the names the pattern matches are checked like any call site.
DYNAMIC = {
    ("lib/cmn/report/erh.cpp", "e->code"): ("the marked code, rendered as its own text", None),
    ("lib/cmn/report/erh.cpp", "code"): ("a code a peer sent, marked here", None),
    ("lib/cmn/report/nls.cpp", "base + i"): ("the entries of a keyword list, from its base", None),
    ("lib/cmn/report/nlspack.cpp", "static_cast<int>(a)"): ("a reference read from a packed message", None),
    ("lib/cmn/report/nlspack.cpp", "static_cast<int>(b)"): ("a reference read from a packed message", None),
    ("lib/cmn/report/nlspack.cpp", "n"): ("the keyword a packed message names", None),
    ("lib/cmn/report/trb.cpp", "n"): ("the rows of the troubleshooting index", None),
    ("lib/cmn/app/cliperiod.cpp", "*"): ("period texts of the caller's set and base", None),
    ("lib/ipc/seccert.cpp", "id"): ("the code IpcSslVerifyNlsId chose", r"IPC_ERR_CERT\w+"),
    ("da/bda/enhincr.cpp", "number"): ("the message of a library status, from its table", r"EI_MSG_\w+"),
}

# Sets whose numbers are a keyword list that starts at the number: the base
# entry is listed, and so are its following entries up to the empty one.
LIST_SETS = (149,)

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)\s+\(?\s*(-?\d+)[uUlL]*\s*\)?\s*$", re.M)
ALIAS = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)\s+([A-Za-z_]\w*)\s*$", re.M)
CONST = re.compile(r"\b(?:static\s+)?(?:inline\s+)?(?:const|constexpr)\s+(?:int|int32_t|unsigned|uint32_t)\s+"
                   r"([A-Za-z_]\w*)\s*=\s*(-?\d+)\s*;")
LIST_SET = re.compile(r"^\s*NLS_SET\(\s*([A-Za-z_]\w*)\s*,\s*(\d+)\s*\)", re.M)
LIST_MSG = re.compile(r'^\s*NLS_MSG\(\s*([A-Za-z_]\w*)\s*,\s*(\d+)\s*,\s*"([a-zA-Z]*)"\s*\)', re.M)
MACRO = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)", re.M)
FUNC = re.compile(r"\b([A-Za-z_]\w*)\s*\(([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{")
IDENT = re.compile(r"[A-Za-z_]\w*")
DECL = re.compile(r"^(?:const\s+)?[A-Za-z_][\w:]*(?:\s*<[^<>]*>)?[\s*&]+(?:\.\.\.\s*)?[A-Za-z_]\w*(?:\s*=.*)?$", re.S)
KEYWORDS = {"return", "sizeof", "case", "new", "delete", "throw", "static_cast", "reinterpret_cast", "const_cast"}


def strip(text):
    """The text with comments blanked and string contents replaced, same length."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))

    def quote(m):
        s = m.group(0)
        return s[0] + "S" * (len(s) - 2) + s[-1]
    out = []
    i = 0
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    for m in pattern.finditer(text):
        out.append(text[i:m.start()])
        out.append(blank(m) if m.group(0)[0] == "/" else quote(m))
        i = m.end()
    out.append(text[i:])
    return "".join(out)


def split_args(text, start):
    """Arguments of the call whose "(" is at start: (list of texts, end index)."""
    depth = 0
    args = []
    cur = start + 1
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[cur:i])
                return [a.strip() for a in args], i
        elif c == "," and depth == 1:
            args.append(text[cur:i])
            cur = i + 1
        i += 1
    return None, len(text)


def split_top(expr, sep):
    """expr split at top-level occurrences of the character sep."""
    parts, depth, cur = [], 0, 0
    for i, c in enumerate(expr):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(expr[cur:i])
            cur = i + 1
    parts.append(expr[cur:])
    return [p.strip() for p in parts]


def param_names(params):
    names = []
    for p in split_top(params, ","):
        p = p.split("=")[0].strip()
        ids = IDENT.findall(p)
        names.append(ids[-1] if ids else "")
    return names


class Source:
    def __init__(self, rel):
        self.rel = rel
        self.raw = open(os.path.join(TOP, rel), encoding="utf-8", errors="replace").read()
        self.text = strip(self.raw)
        self.constants = {m.group(1): int(m.group(2)) for m in DEFINE.finditer(self.text)}
        self.constants.update({m.group(1): int(m.group(2)) for m in CONST.finditer(self.text)})
        self.aliases = {m.group(1): m.group(2) for m in ALIAS.finditer(self.text)}
        self.is_header = rel.endswith((".h", ".def"))
        # Definitions that enclose a position: (start, end, name, parameter names).
        self.defs = []
        for m in MACRO.finditer(self.text):
            self.defs.append((m.start(), m.end(), m.group(1), param_names(m.group(2))))
        for m in FUNC.finditer(self.text):
            if m.group(1) in KEYWORDS or m.group(1) in ("if", "for", "while", "switch", "catch"):
                continue
            body_start = m.end() - 1
            _, end = split_args(self.text.replace("{", "(").replace("}", ")"), body_start)
            self.defs.append((m.start(), end, m.group(1), param_names(m.group(2))))

    def line(self, pos):
        return self.text.count("\n", 0, pos) + 1

    def enclosing(self, pos):
        best = None
        for d in self.defs:
            if d[0] <= pos < d[1] and (best is None or d[0] > best[0]):
                best = d
        return best


def load_sources():
    files = []
    for d in SOURCE_DIRS:
        for root, dirs, names in os.walk(os.path.join(TOP, d)):
            dirs[:] = [x for x in dirs if x not in ("testing", "testprovider")]
            for n in sorted(names):
                if n.endswith((".cpp", ".h", ".def")) and not n.endswith("_test.cpp") and not n.endswith("test.h"):
                    files.append(os.path.relpath(os.path.join(root, n), TOP))
    return [Source(f) for f in sorted(files)]


def load_lists(sources):
    """{set: {number: (name, kinds, file)}}, {name: (set, number)}, problems."""
    lists, names, problems, files = {}, {}, [], []
    for s in sources:
        if not s.rel.endswith(".def"):
            continue
        sets = LIST_SET.findall(s.text)
        msgs = LIST_MSG.findall(s.raw)
        if not sets and not msgs:
            continue
        files.append(s.rel)
        if len(sets) != 1:
            problems.append(f"{s.rel}: a list file names exactly one set (NLS_SET(name, n))")
            continue
        st = int(sets[0][1])
        names[sets[0][0]] = (None, st)
        for name, number, kinds in msgs:
            number = int(number)
            other = lists.setdefault(st, {}).get(number)
            if other is not None:
                problems.append(f"{s.rel}: ({st}, {number}) {name} is listed already as {other[0]} in {other[2]}")
                continue
            if name in names:
                problems.append(f"{s.rel}: the name {name} is listed twice")
            lists[st][number] = (name, kinds, s.rel)
            names[name] = (st, number)
    return lists, names, problems, files


class Site:
    def __init__(self, src, pos, sink, set_, number, expr, args):
        self.src, self.pos, self.sink, self.set, self.number, self.expr, self.args = \
            src, pos, sink, set_, number, expr, args

    def where(self):
        return f"{self.src.rel}:{self.src.line(self.pos)}"


def main(argv):
    global TOP
    listing = "--list" in argv
    other_tree = "--top" in argv
    if other_tree:
        TOP = os.path.abspath(argv[argv.index("--top") + 1])
    sources = load_sources()
    lists, names, problems, list_files = load_lists(sources)
    global_constants, global_aliases = {}, {}
    for s in sources:
        if s.is_header:
            global_constants.update(s.constants)
            global_aliases.update(s.aliases)

    def assignments(src, pos, ident):
        """The expressions assigned to the local `ident` in the definition around pos."""
        enc = src.enclosing(pos)
        lo, hi = (enc[0], enc[1]) if enc else (0, len(src.text))
        body = src.text[lo:hi]
        return [m.group(1) for m in re.finditer(r"\b" + re.escape(ident) + r"\s*=(?!=)\s*([^;]+);", body)]

    def resolve(src, expr, pos=None, depth=0):
        """(numbers, kind): kind "name", "bare", "base" or None when it cannot be resolved."""
        expr = expr.strip()
        while expr.startswith("(") and expr.endswith(")") and split_args(expr, 0)[1] == len(expr) - 1:
            expr = expr[1:-1].strip()
        branches = split_top(expr, "?")
        if len(branches) == 2:
            out, kinds = [], set()
            for b in split_top(branches[1], ":"):
                nums, kind = resolve(src, b, pos, depth)
                if kind is None:
                    return [], None
                out += nums
                kinds.add(kind)
            return out, ("bare" if "bare" in kinds else "name")
        if re.fullmatch(r"\d+", expr):
            return [int(expr)], "bare"
        if re.fullmatch(r"[A-Za-z_]\w*", expr):
            if expr in src.constants:
                return [src.constants[expr]], "name"
            if expr in names:
                return [names[expr][1]], "name"
            if expr in global_constants:
                return [global_constants[expr]], "name"
            alias = src.aliases.get(expr, global_aliases.get(expr))
            if alias is not None and depth < 5:
                return resolve(src, alias, pos, depth + 1)
            if pos is not None and depth < 3:
                # A local variable: every value assigned to it in its function.
                values = assignments(src, pos, expr)
                out, kinds = [], set()
                for v in values:
                    if v.strip() == "0":
                        continue  # "none yet", before the code is chosen
                    nums, kind = resolve(src, v, pos, depth + 1)
                    if kind is None:
                        return [], None
                    out += nums
                    kinds.add(kind)
                if values:
                    return out, ("bare" if "bare" in kinds else "name")
            return [], None
        m = re.fullmatch(r"([A-Za-z_]\w*|\d+)\s*\+\s*.+", expr)
        if m:
            nums, kind = resolve(src, m.group(1), pos, depth)
            if kind is not None:
                return nums, ("bare" if kind == "bare" else "base")
        return [], None

    def set_of(src, expr):
        nums, kind = resolve(src, expr)
        return (nums[0], kind) if len(nums) == 1 else (None, None)

    # Find wrappers until none is new; then the call sites.
    sinks = {("*", k): v for k, v in SINKS.items()}
    sites = []
    for _ in range(10):
        found_new = False
        sites = []
        for s in sources:
            for (scope, name), (set_spec, num_i, args_i) in list(sinks.items()):
                if scope != "*" and scope != s.rel:
                    continue
                if scope == "*" and (s.rel, name) in sinks:
                    continue  # a file-local definition of the same name wins
                for m in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\s*\(", s.text):
                    args, _ = split_args(s.text, m.end() - 1)
                    if args is None or len(args) <= num_i:
                        continue
                    if any(DECL.match(a) and IDENT.match(a).group(0) not in KEYWORDS for a in args if a):
                        continue  # a declaration or definition
                    set_expr = args[int(set_spec[1:])] if isinstance(set_spec, str) else None
                    num_expr = args[num_i]
                    enc = s.enclosing(m.start())
                    params = enc[3] if enc else []
                    set_param = set_expr in params if set_expr else False
                    num_param = num_expr in params
                    if enc and (set_param or num_param):
                        # A wrapper: its own parameter goes on as set or number.
                        w_set = f"@{params.index(set_expr)}" if set_param else None
                        if w_set is None:
                            st, _ = set_of(s, set_expr) if set_expr else (set_spec, None)
                            w_set = st
                        w_num = params.index(num_expr) if num_param else None
                        w_args = None
                        if args_i is not None and len(args) > args_i:
                            rest = args[args_i]
                            base = rest.replace("...", "").replace("##", "").strip()
                            if base in params or base == "__VA_ARGS__":
                                w_args = params.index(base) if base in params else len(params) - 1
                        if w_num is None:
                            # The number is fixed here, the set comes from outside.
                            continue
                        key = ("*" if s.is_header else s.rel, enc[2])
                        if key not in sinks and w_set is not None:
                            sinks[key] = (w_set, w_num, w_args)
                            found_new = True
                        continue
                    st = set_spec if isinstance(set_spec, int) else None
                    if st is None:
                        st, _ = set_of(s, set_expr)
                    nums, kind = resolve(s, num_expr, m.start())
                    args_given = None
                    if args_i is not None and "..." not in " ".join(args) and "__VA_ARGS__" not in " ".join(args):
                        args_given = len(args) - args_i
                    sites.append((Site(s, m.start(), name, st, nums, num_expr, args_given), kind))
        if not found_new:
            break

    # Message references made by hand: "%c%c[%d:%d]" of NLS_TOKEN,
    # NLS_TOKEN_MESSAGE, set, number.
    for s in sources:
        for m in re.finditer(r"\bNLS_TOKEN_MESSAGE\s*,", s.text):
            args, _ = split_args("(" + s.text[m.end():], 0)
            if args is None or len(args) < 2:
                continue
            enc = s.enclosing(m.start())
            if enc and (args[0] in enc[3] or args[1] in enc[3]):
                continue  # the packer's own reference to its caller's message
            st, _ = set_of(s, args[0])
            nums, kind = resolve(s, args[1], m.start())
            sites.append((Site(s, m.start(), "NLS_TOKEN_MESSAGE", st, nums, args[1], None), kind))

    # The names a dynamic site may take, checked as if packed where they are named.
    for (rel, expr), (why, pattern) in DYNAMIC.items():
        src = next((x for x in sources if x.rel == rel), None)
        if src is None:
            if not other_tree:
                problems.append(f"{rel}: named in DYNAMIC of scripts/check-messages.py but not found")
            continue
        if pattern is None:
            continue
        for m in re.finditer(r"\b(" + pattern + r")\b", src.text):
            if m.group(1) in names and names[m.group(1)][0] is not None:
                st, n = names[m.group(1)]
                sites.append((Site(src, m.start(), "DYNAMIC", st, [n], m.group(1), None), "name"))
            else:
                problems.append(f"{rel}:{src.line(m.start())}: {m.group(1)} is in no list")

    for site, kind in sites:
        where = site.where()
        if listing:
            print(f"{where}\t{site.sink}\t{site.set}\t{site.number}\t{site.expr}\t{site.args}")
        dynamic = (site.src.rel, site.expr) in DYNAMIC or (site.src.rel, "*") in DYNAMIC
        if dynamic and site.sink != "DYNAMIC":
            continue
        if kind is None or site.set is None:
            problems.append(f"{where}: {site.sink}: cannot tell the set or number of \"{site.expr}\" "
                            f"(name it in a list, or add the site to DYNAMIC of scripts/check-messages.py)")
            continue
        if kind == "bare" and site.src.rel.startswith(NAMED_ONLY):
            problems.append(f"{where}: {site.sink}: the bare number {site.expr}: use the name from the list of "
                            f"set {site.set}")
        for n in site.number:
            entry = lists.get(site.set, {}).get(n)
            if entry is None:
                problems.append(f"{where}: {site.sink}: ({site.set}, {n}) is in no list")
                continue
            if site.args is not None and kind != "base" and site.args != len(entry[1]):
                problems.append(f"{where}: {site.sink}: ({site.set}, {n}) {entry[0]} takes {len(entry[1])} "
                                f"argument(s) (\"{entry[1]}\"), the call passes {site.args}")

    try:
        registry = open(os.path.join(TOP, REGISTRY), encoding="utf-8").read()
    except OSError:
        registry = ""
        problems.append(f"{REGISTRY}: missing")
    for f in list_files:
        inc = f.split("/", 1)[1] if f.startswith(("lib/", "da/")) else f
        if f'"{inc}"' not in registry:
            problems.append(f"{f}: a list file that {REGISTRY} does not include")

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-messages: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    if not listing:
        print(f"check-messages: {len(sites)} call sites, {sum(len(v) for v in lists.values())} listed messages "
              f"in {len(lists)} sets")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
