#!/usr/bin/env bash
# The main job: backs a directory tree up to a file with fsbk and restores it
# from that file into another folder with fsrs.
#
#   scripts/main-job.sh TREE BACKUP-FILE RESTORE-DIR
#
# On a fresh Debian machine it first installs what is missing and makes a
# release build in build/rel (reused when it is there).  BUILD_DIR=... names
# another build folder whose agents are used as they are.  Both agents run in
# console mode on a pseudo-terminal of their own (ptyrun), so the job works
# from cron or CI too.  The volume is the mount point that holds TREE.  The
# restore recreates TREE's contents in RESTORE-DIR (holes included).  The job
# stops at the first agent that fails, names it and exits with its code.
# ZR4DABLOCKSIZE and ZR4DABLOCKSPERDA (the block size and count of the file)
# may be set; both agents get the same.
set -euo pipefail

die() {
  echo "main-job: $*" >&2
  exit 2
}

[ $# -eq 3 ] || die "usage: scripts/main-job.sh TREE BACKUP-FILE RESTORE-DIR"

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
else
  build=$top/build/rel
  . "$top/scripts/packages.sh"
  install_missing "${build_packages[@]}"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELT_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fsbk fsrs ptyrun >/dev/null
fi
fsbk=$build/da/bda/fsbk
fsrs=$build/da/rda/fsrs
ptyrun=$build/scripts/ptyrun
for p in "$fsbk" "$fsrs" "$ptyrun"; do
  [ -x "$p" ] || die "$p is missing: build it first"
done

[ -d "$1" ] || die "the tree \"$1\" is not a folder"
tree=$(realpath -e -- "$1")
volume=$(stat -c %m -- "$tree")
backup=$(realpath -m -- "$2")
restore=$(realpath -m -- "$3")
mkdir -p -- "$restore" || die "the restore folder \"$restore\" cannot be made"
# fsrs reports each object it cannot make and still ends with 0 when the
# stream was read through; a folder that takes no file is refused here.
probe=$(mktemp -p "$restore" .main-job.XXXXXX 2>/dev/null) || die "nothing can be written into \"$restore\""
rm -f -- "$probe"

export ZR4DABLOCKSIZE=${ZR4DABLOCKSIZE:-65536}
export ZR4DABLOCKSPERDA=${ZR4DABLOCKSPERDA:-8}

# run AGENT ARG...: the agent on its own terminal; stops the job when it fails.
run() {
  local name=$1 rc=0
  "$ptyrun" "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "main-job: ${name##*/} failed with exit code $rc" >&2
    exit "$rc"
  fi
}

run "$fsbk" -vol "$volume" -trees "$tree" -output "$backup"
run "$fsrs" -input "$backup" -trees "$tree" -as "$restore" -sparse
echo "main-job: $tree backed up to $backup and restored into $restore"
