#!/usr/bin/env python3
"""The restore of one build against another's, on the same streams (not run by CI).

    bench/restore_ab.py OLD NEW [--rounds N] [--trees small,usr,symlinks,links] [--block BYTES] [--cpus 2,3]

OLD and NEW are release build folders (cmake -DCMAKE_BUILD_TYPE=Release).
Trees, made once in a tmpfs folder of this run (/dev/shm) and backed up once
with OLD's fsbk (ZR4DABLOCKSIZE=BYTES, default 65536), so both restores read
the same stream:

  small  200 folders of 1,000 one-byte files, and 20,000 hard links (20
         folders of 1,000 names, each a second name of a file of the first
         20 folders)
  usr    a copy of /usr/share
  symlinks  2,000 folders of 20 symbolic links each (relative texts, most
         of them leading nowhere): the restore of links and their times
  links  hard-linked names only, at three sizes (50,000, 100,000 and
         200,000 names: files of two names each, 1,000 to a folder); shows
         whether the restore's time grows with the number of names or faster

Each round restores every stream with both builds, in turns (OLD then NEW,
then NEW then OLD in the next round), with fsrs -input in console mode
through ptyrun into an empty folder (-as), tracing off.  CPU time is that of
the whole command, relay child included (a cpuacct control group per run,
as bench/restore_vs_tar.py takes it).  After the first round each restored
tree is compared with its source (names, types, sizes, modes, link targets,
contents); a difference is printed and makes the exit status 1.

With --cpus the script and everything it starts run on those cores only
(sched_setaffinity), so that other work on the machine moves the figures
less; CPU time is still the measure to compare.

Printed per tree and build: the median wall and CPU seconds over the rounds,
then NEW's median against OLD's, and each round's CPU ratio, so the spread
the machine's load adds shows beside the ratio.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import restore_vs_tar as rvt  # noqa: E402  (run, make_group, compare_trees, subreaper)


def make_small(path):
    os.mkdir(path)
    for d in range(200):
        sub = os.path.join(path, f"d{d}")
        os.mkdir(sub)
        for f in range(1000):
            with open(os.path.join(sub, f"f{f}"), "wb") as out:
                out.write(b"x")
    for h in range(20):
        sub = os.path.join(path, f"h{h}")
        os.mkdir(sub)
        for f in range(1000):
            os.link(os.path.join(path, f"d{h}", f"f{f}"), os.path.join(sub, f"l{f}"))


def make_symlinks(path):
    os.mkdir(path)
    for d in range(2000):
        sub = os.path.join(path, f"d{d}")
        os.mkdir(sub)
        for n in range(20):
            os.symlink(f"../d{(d + 1) % 2000}/l{n}" if n == 0 else f"t{n}", os.path.join(sub, f"l{n}"))


def make_links(path, names):
    os.mkdir(path)
    files = names // 2
    for f in range(files):
        d, n = divmod(f, 1000)
        if n == 0:
            os.mkdir(os.path.join(path, f"a{d}"))
            os.mkdir(os.path.join(path, f"b{d}"))
        first = os.path.join(path, f"a{d}", f"f{n}")
        with open(first, "wb") as out:
            out.write(b"y")
        os.link(first, os.path.join(path, f"b{d}", f"f{n}"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--trees", default="small,usr")
    ap.add_argument("--block", type=int, default=65536)
    ap.add_argument("--cpus", default="", help="cores to run on, e.g. 2,3")
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    builds = {}
    for label, folder in (("old", args.old), ("new", args.new)):
        folder = os.path.realpath(folder)
        progs = {p: os.path.join(folder, rel) for p, rel in
                 (("fsbk", "da/bda/fsbk"), ("fsrs", "da/rda/fsrs"), ("ptyrun", "scripts/ptyrun"))}
        for p in progs.values():
            if not os.access(p, os.X_OK):
                sys.exit(f"missing program {p}")
        builds[label] = progs
    rvt.subreaper()
    group = rvt.make_group()
    work = tempfile.mkdtemp(prefix="rda-ab.", dir="/dev/shm")
    env = dict(os.environ, ZR4DABLOCKSIZE=str(args.block))
    env.pop("ZR4DBG", None)
    unequal = False
    try:
        trees = []
        for kind in args.trees.split(","):
            if kind == "small":
                src = os.path.join(work, "small")
                make_small(src)
                trees.append(("small", src))
            elif kind == "usr":
                src = os.path.join(work, "usr")
                subprocess.run(["cp", "-a", "/usr/share", src], stderr=subprocess.DEVNULL)
                trees.append(("usr", src))
            elif kind == "symlinks":
                src = os.path.join(work, "symlinks")
                make_symlinks(src)
                trees.append(("symlinks", src))
            elif kind == "links":
                for names in (50000, 100000, 200000):
                    src = os.path.join(work, f"links{names}")
                    make_links(src, names)
                    trees.append((f"links{names}", src))
            else:
                sys.exit(f"unknown tree {kind}")
        streams = {}
        for name, src in trees:
            volume = subprocess.run(["stat", "-c", "%m", src], capture_output=True, text=True).stdout.strip()
            stream = os.path.join(work, f"{name}.stream")
            old = builds["old"]
            _, _, _, status = rvt.run([old["ptyrun"], old["fsbk"], "-vol", volume, "-trees", src, "-output", stream],
                                     env, group)
            if status != 0:
                sys.exit(f"the backup of {name} ended with {status}")
            entries = sum(1 + len(f) + len(d) for _, d, f in os.walk(src)) - sum(1 for _ in os.walk(src))
            print(f"tree {name}: {entries} entries, stream {os.path.getsize(stream)} bytes")
            streams[name] = (src, stream)
        results = {}  # (tree, build) -> [(wall, cpu)]
        out = os.path.join(work, "out")
        for rnd in range(args.rounds + 1):  # round 0 warms the cache
            order = ("old", "new") if rnd % 2 == 0 else ("new", "old")
            for name, _ in trees:
                src, stream = streams[name]
                for label in order:
                    b = builds[label]
                    subprocess.run(["rm", "-rf", out])
                    os.mkdir(out)
                    wall, cpu, child, status = rvt.run(
                        [b["ptyrun"], b["fsrs"], "-input", stream, "-trees", src, "-as", out], env, group)
                    if status != 0:
                        print(f"{name} {label}: exit status {status}")
                    if rnd == 1:
                        diffs = rvt.compare_trees(src, out)
                        if diffs:
                            unequal = True
                            print(f"!!!! {name} {label}: the restored tree differs ({len(diffs)}): {diffs[:5]}")
                    if rnd > 0:
                        results.setdefault((name, label), []).append((wall, cpu + child))
        subprocess.run(["rm", "-rf", out])
        print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores"
              f"{' (run on ' + args.cpus + ')' if args.cpus else ''}; {args.rounds} rounds; "
              f"blocks of {args.block} bytes; "
              f"{'CPU of the whole command from a cpuacct group' if group else 'relay child from the orphans reaped'}")
        print(f"{'tree':<12} {'old wall':>9} {'old cpu':>8} {'new wall':>9} {'new cpu':>8} {'wall':>6} {'cpu':>6}"
              f"  cpu new/old by round")
        for name, _ in trees:
            o, n = results[(name, "old")], results[(name, "new")]
            ow, oc = statistics.median(r[0] for r in o), statistics.median(r[1] for r in o)
            nw, nc = statistics.median(r[0] for r in n), statistics.median(r[1] for r in n)
            rounds = " ".join(f"{b[1] / a[1]:.2f}" for a, b in zip(o, n))
            print(f"{name:<12} {ow:9.2f} {oc:8.2f} {nw:9.2f} {nc:8.2f} {nw / ow:6.2f} {nc / oc:6.2f}  {rounds}")
        if unequal:
            print("!!!! A RESTORED TREE DIFFERS FROM ITS SOURCE: see above !!!!")
            sys.exit(1)
    finally:
        subprocess.run(["rm", "-rf", work])
        if group:
            os.rmdir(group)


if __name__ == "__main__":
    main()
