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
# When both agents ended with 0 but one of them reported errors (an object
# it could not back up or restore whole: reports of severity Minor, Major or
# Critical), the job names the agent and the count and exits with 1.
# ZR4DABLOCKSIZE and ZR4DABLOCKSPERDA (the block size and count of the file)
# may be set; both agents get the same.  The compiler's output of the
# release build goes to build/rel/build.log, shown only when the build fails.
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
  mkdir -p -- "$build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "main-job: building the agents in $build (the compiler's output goes to $build/build.log)"
  fi
  if ! { [ -f "$build/CMakeCache.txt" ] ||
           cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELT_BUILD_TESTS=OFF; } >"$build/build.log" 2>&1 ||
     ! cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fsbk fsrs ptyrun >>"$build/build.log" 2>&1; then
    tail -n 40 -- "$build/build.log" >&2
    die "the build failed: see $build/build.log"
  fi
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

# What an agent printed, to count its errors; removed when the job ends.
seen=$(mktemp "${TMPDIR:-/tmp}/main-job.XXXXXX") || die "no temporary file can be made"
trap 'rm -f -- "$seen"' EXIT
incomplete=()

# run AGENT ARG...: the agent on its own terminal; stops the job when it
# fails, and notes an agent that ended with 0 but reported errors (each
# report begins with a line "[Severity] From: ...").
run() {
  local name=${1##*/} rc errors
  set +e
  "$ptyrun" "$@" | tee -i -- "$seen"  # -i: Ctrl-C reaches the agent, the copy goes on
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "main-job: $name failed with exit code $rc" >&2
    exit "$rc"
  fi
  errors=$(grep -c -E '^\[(Minor|Major|Critical)\] From: ' -- "$seen" || true)
  if [ "$errors" -gt 0 ]; then
    incomplete+=("$name reported $errors error(s)")
  fi
}

run "$fsbk" -vol "$volume" -trees "$tree" -output "$backup"
run "$fsrs" -input "$backup" -trees "$tree" -as "$restore" -sparse
if [ ${#incomplete[@]} -gt 0 ]; then
  for line in "${incomplete[@]}"; do echo "main-job: $line (see its reports above)" >&2; done
  echo "main-job: $restore does not hold all of $tree" >&2
  exit 1
fi
echo "main-job: $tree backed up to $backup and restored into $restore"
