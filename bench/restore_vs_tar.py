#!/usr/bin/env python3
"""Backup and restore speed of fsbk and fsrs against tar (not run by CI).

    bench/restore_vs_tar.py BUILD [TREE] [ROUNDS]

BUILD is a release build folder (scripts/main-job.sh makes one in build/rel).
TREE defaults to /usr/share; when it is missing a tree of about 65,000 entries
and 0.9 GB is generated instead.  The tree is copied once into a tmpfs folder
(/dev/shm); then, warm, in one run and interleaved, ROUNDS rounds (default 3,
median shown):

  fsbk -output of the tree to a tmpfs file,
  fsrs -input of that file into an empty tmpfs folder, in console mode
  through ptyrun, tracing off,
  tar -cf of the tree to a tmpfs file, then tar -xf of it into an empty folder,

each with 8 KiB and with 64 KiB blocks (ZR4DABLOCKSIZE, the same for both
agents).  The buffer count is each agent's own default (8 buffers writing,
32 reading, as an agent started without settings has them) unless
ZR4DABLOCKSPERDA is set in the environment the script is started with, which
then holds for both agents.  Shown per command: wall seconds, MB/s of the
tree's bytes, CPU seconds of the agent (with ptyrun, which only copies its terminal)
and of its relay child.  The agent ignores SIGCHLD, so a relay child that
ends first is reaped by the kernel and its time is in no process's resource
usage; each command therefore runs in a cpuacct control group of its own
(/sys/fs/cgroup/cpuacct, where it can be made), whose total counts every
process of the command, and the relay child's time is that total less the
agent's (with what it waited for).  Without the group, this script makes
itself the subreaper of everything it starts and counts the orphans it reaps
(a relay child that ended before its agent is then missed).  Each agent's
line ends with its
ratio to tar (tar -cf for fsbk, tar -xf for fsrs) in wall time and in CPU time
(agent, ptyrun and relay child against tar).

After the first timed round of each block size, the tree fsrs restored is
compared with the source: names, types, sizes, modes, link targets and
contents; a difference is printed loudly and makes the exit status 1.
"""
import ctypes
import filecmp
import os
import stat
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
ROUNDS = 3
CPUACCT = "/sys/fs/cgroup/cpuacct"


def subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")


def make_group():
    """A fresh cpuacct control group for the commands, or None."""
    path = os.path.join(CPUACCT, f"restore-bench.{os.getpid()}")
    try:
        os.mkdir(path)
        return path
    except OSError:
        return None


def group_cpu(group):
    with open(os.path.join(group, "cpuacct.usage")) as f:
        return int(f.read()) / 1e9


def run(argv, env=None, group=None):
    """Runs argv; returns (wall s, cpu s of argv's process and what it waited
    for, cpu s of the rest of its processes, exit status).  With a control
    group the rest is the group's total less argv's own; without one it is
    what the orphans reaped here used."""
    before = group_cpu(group) if group else 0.0
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            if group:
                with open(os.path.join(group, "tasks"), "w") as f:
                    f.write(str(os.getpid()))
            fd = os.open(os.devnull, os.O_RDWR)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execve(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    main_cpu = orphan_cpu = 0.0
    status = None
    while True:
        try:
            done, st, ru = os.wait4(-1, 0)
        except ChildProcessError:
            break
        cpu = ru.ru_utime + ru.ru_stime
        if done == pid:
            main_cpu, status = cpu, os.waitstatus_to_exitcode(st)
        else:
            orphan_cpu += cpu
    wall = time.monotonic() - t0
    if group:
        orphan_cpu = max(0.0, group_cpu(group) - before - main_cpu)
    return wall, main_cpu, orphan_cpu, status


def make_tree(path):
    # About 65,000 entries and 0.9 GB: 650 folders of 99 files of 2-26 KiB.
    os.mkdir(path)
    data = os.urandom(26 * 1024)
    for d in range(650):
        sub = os.path.join(path, f"d{d}")
        os.mkdir(sub)
        for f in range(99):
            with open(os.path.join(sub, f"f{f}"), "wb") as out:
                out.write(data[: (f % 25 + 2) * 1024])


def tree_bytes(path):
    total = 0
    for top, dirs, files in os.walk(path):
        for n in files:
            try:
                total += os.lstat(os.path.join(top, n)).st_size
            except OSError:
                pass
    return total


def compare_trees(src, dst):
    """Differences between two trees (at most 20 shown), as lines."""
    diffs = []
    for top, dirs, files in os.walk(src):
        rel = os.path.relpath(top, src)
        for name in sorted(dirs + files):
            a = os.path.join(top, name)
            b = os.path.join(dst, rel, name)
            try:
                sa, sb = os.lstat(a), os.lstat(b)
            except FileNotFoundError:
                diffs.append(f"missing: {os.path.join(rel, name)}")
                continue
            what = os.path.join(rel, name)
            if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
                diffs.append(f"type differs: {what}")
            elif stat.S_IMODE(sa.st_mode) != stat.S_IMODE(sb.st_mode):
                diffs.append(f"mode differs: {what} {sa.st_mode:o} {sb.st_mode:o}")
            elif stat.S_ISLNK(sa.st_mode):
                if os.readlink(a) != os.readlink(b):
                    diffs.append(f"link target differs: {what}")
            elif stat.S_ISREG(sa.st_mode):
                if sa.st_size != sb.st_size:
                    diffs.append(f"size differs: {what} {sa.st_size} {sb.st_size}")
                elif not filecmp.cmp(a, b, shallow=False):
                    diffs.append(f"contents differ: {what}")
        for name in sorted(os.listdir(os.path.join(dst, rel)) if os.path.isdir(os.path.join(dst, rel)) else []):
            if not os.path.lexists(os.path.join(top, name)):
                diffs.append(f"extra: {os.path.join(rel, name)}")
    return diffs


def restored_root(out, src):
    """Where fsrs put the tree: below the -as folder under the tree's path,
    or the folder itself."""
    deep = os.path.join(out, src.lstrip("/"))
    return deep if os.path.isdir(deep) else out


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    build = os.path.realpath(sys.argv[1])
    tree = sys.argv[2] if len(sys.argv) >= 3 else "/usr/share"
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else ROUNDS
    fsbk = os.path.join(build, "da/bda/fsbk")
    fsrs = os.path.join(build, "da/rda/fsrs")
    ptyrun = os.path.join(build, "scripts/ptyrun")
    tar = shutil.which("tar")
    for p in (fsbk, fsrs, ptyrun, tar):
        if p is None or not os.access(p, os.X_OK):
            sys.exit(f"missing program {p}")
    subreaper()
    group = make_group()
    work = tempfile.mkdtemp(prefix="restore-bench.", dir="/dev/shm")
    try:
        src = os.path.join(work, "t")
        need = (tree_bytes(tree) if os.path.isdir(tree) else 950_000_000) * 4
        free = shutil.disk_usage(work).free
        if free < need:
            print(f"skipped: /dev/shm has {free} bytes free, the benchmark needs {need} (copies of the tree)")
            return
        if os.path.isdir(tree):
            subprocess.run(["cp", "-a", tree, src], stderr=subprocess.DEVNULL)
        else:
            tree = "(generated)"
            make_tree(src)
        size = tree_bytes(src)
        entries = sum(1 + len(f) for _, _, f in os.walk(src))
        volume = subprocess.run(["stat", "-c", "%m", src], capture_output=True, text=True).stdout.strip()
        print(f"tree {tree}: {entries} entries, {size} bytes, volume {volume}")

        def clean(p):
            if os.path.lexists(p):
                subprocess.run(["rm", "-rf", p])

        results = {}
        order = []
        unequal = False
        for rnd in range(rounds + 1):  # round 0 warms the cache
            for blk in (8192, 65536):
                env = dict(os.environ, ZR4DABLOCKSIZE=str(blk))
                env.pop("ZR4DBG", None)
                stream = os.path.join(work, f"stream{blk}")
                out = os.path.join(work, "out")
                tarfile = os.path.join(work, "t.tar")
                clean(stream)
                steps = [
                    (f"fsbk -output {blk // 1024}K", [ptyrun, fsbk, "-vol", volume, "-trees", src, "-output", stream],
                     None),
                    (f"fsrs -input {blk // 1024}K",
                     [ptyrun, fsrs, "-input", stream, "-trees", src, "-as", out, "-sparse"], out),
                ]
                if blk == 8192:
                    steps += [("tar -cf", [tar, "-cf", tarfile, "-C", work, "t"], None),
                              ("tar -xf", [tar, "-xf", tarfile, "-C", out], out)]
                for name, argv, target in steps:
                    if target is not None:
                        clean(target)
                        os.mkdir(target)
                    wall, cpu, child, status = run(argv, env, group)
                    if status != 0:
                        print(f"{name}: exit status {status}")
                    if rnd == 1 and name.startswith("fsrs"):
                        diffs = compare_trees(src, restored_root(out, src))
                        if diffs:
                            unequal = True
                            print(f"!!!! {name}: the restored tree differs from the source "
                                  f"({len(diffs)} differences) !!!!")
                            for d in diffs[:20]:
                                print(f"!!!!   {d}")
                        else:
                            print(f"{name}: the restored tree equals the source")
                    if rnd > 0:
                        if name not in results:
                            results[name] = []
                            order.append(name)
                        results[name].append((wall, cpu, child))
                clean(out)
                clean(tarfile)
        buffers = os.environ.get("ZR4DABLOCKSPERDA")
        shown = "ZR4DABLOCKSPERDA=" + buffers if buffers else "each agent's default"
        print(f"buffers: {shown}")
        print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores; {rounds} rounds; "
              f"{'relay child time from a cpuacct group' if group else 'relay child time from the orphans reaped'}")
        print(f"{'command':<18} {'wall s':>8} {'MB/s':>8} {'cpu s':>8} {'child s':>8} {'wall/tar':>9} {'cpu/tar':>8}")
        medians = {}
        for name in order:
            rows = results[name]
            medians[name] = (statistics.median(r[0] for r in rows), statistics.median(r[1] + r[2] for r in rows))
        for name in order:
            rows = results[name]
            wall = medians[name][0]
            cpu = statistics.median(r[1] for r in rows)
            child = statistics.median(r[2] for r in rows)
            line = f"{name:<18} {wall:8.2f} {size / wall / 1e6:8.1f} {cpu:8.2f} {child:8.2f}"
            ref = "tar -cf" if name.startswith("fsbk") else "tar -xf" if name.startswith("fsrs") else None
            if ref in medians:
                line += f" {wall / medians[ref][0]:9.2f} {medians[name][1] / medians[ref][1]:8.2f}"
            print(line)
        if unequal:
            print("!!!! THE RESTORED TREE DIFFERS FROM THE SOURCE: see above !!!!")
            sys.exit(1)
    finally:
        subprocess.run(["rm", "-rf", work])
        if group:
            os.rmdir(group)


if __name__ == "__main__":
    main()
