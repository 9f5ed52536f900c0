#!/usr/bin/env bash
# The main job: backs a directory tree up to a file with fsbk and restores it
# from that file into another folder with fsrs.
#
#   scripts/main-job.sh TREE BACKUP-FILE RESTORE-DIR
#
# On a fresh Debian machine it first installs what is missing and makes a
# release build in build/rel (reused when it is there) of the agents (fsbk,
# fsrs, dvbk, dvrs, dirlst) and ptyrun.  BUILD_DIR=... names
# another build folder whose agents are used as they are.  Both agents run in
# console mode on a pseudo-terminal of their own (ptyrun), so the job works
# from cron or CI too.  The volume is the mount point that holds TREE.  The
# restore recreates TREE's contents in RESTORE-DIR (holes included).  The job
# stops at the first agent that fails, names it and exits with its code.
# When both agents ended with 0 but the restore holds fewer objects than TREE
# held when the job began, or an agent reported errors (an object it could
# not back up or restore whole: reports of severity Minor, Major or
# Critical), the job says so and exits with 1.  The count of objects needs
# no report of the agents, so it holds whatever language or catalogue they
# report in.  A RESTORE-DIR that the job made is removed again when the job
# fails before anything was restored into it.  ZR4DABLOCKSIZE and
# ZR4DABLOCKSPERDA (the block size and count of the file) may be set; both
# agents get the same.  The compiler's output of the release build goes to
# build/rel/build.log, shown only when the build fails; JOBS (by default the
# number of cores) sets its parallel jobs.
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
  mkdir -p -- "$build" 2>/dev/null || die "the build folder $build cannot be made by $(id -un)"
  # A clone that another user built: this user can neither build there nor
  # write its log.  That is the cause, not a failed build.
  if ! { : >>"$build/build.log"; } 2>/dev/null; then
    owner=$(stat -c %U -- "$build" 2>/dev/null || echo "another user")
    die "the build folder $build belongs to $owner and cannot be written by $(id -un): run the job as $owner, or with BUILD_DIR=$build to use its agents as they are"
  fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "main-job: building the agents in $build (the compiler's output goes to $build/build.log)"
  fi
  if ! { [ -f "$build/CMakeCache.txt" ] ||
           cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELT_BUILD_TESTS=OFF; } >"$build/build.log" 2>&1 ||
     ! cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fsbk fsrs dvbk dvrs dirlst ptyrun \
         >>"$build/build.log" 2>&1; then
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

# The folders the job makes for the restore, deepest first: removed again
# (each only while empty) when the job fails, so that a failed or stopped
# backup leaves no empty restore folder behind.
made=()
d=$restore
while [ ! -e "$d" ] && [ ! -L "$d" ]; do
  made+=("$d")
  d=$(dirname -- "$d")
done
seen=
cleanup() {
  local code=$1 d
  [ -z "$seen" ] || rm -f -- "$seen"
  if [ "$code" -ne 0 ]; then
    for d in "${made[@]}"; do rmdir -- "$d" 2>/dev/null || break; done
  fi
}
trap 'cleanup $?' EXIT

mkdir -p -- "$restore" || die "the restore folder \"$restore\" cannot be made"
# fsrs reports each object it cannot make and still ends with 0 when the
# stream was read through; a folder that takes no file is refused here.
probe=$(mktemp -p "$restore" .main-job.XXXXXX 2>/dev/null) || die "nothing can be written into \"$restore\""
rm -f -- "$probe"

export ZR4DABLOCKSIZE=${ZR4DABLOCKSIZE:-65536}
export ZR4DABLOCKSPERDA=${ZR4DABLOCKSPERDA:-8}

# What an agent printed, to count its errors; removed when the job ends.
seen=$(mktemp "${TMPDIR:-/tmp}/main-job.XXXXXX") || die "no temporary file can be made"
incomplete=()

# count DIR: the objects of DIR, DIR itself included, on its own file system
# (the backup writes a mount point below a tree without its contents).  One
# byte per object, so that no name can be miscounted.
# A folder it may not read is left out of the count, as the backup leaves it
# out.
count() {
  { find "$1" -xdev -printf x 2>/dev/null || true; } | wc -c
}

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
    incomplete+=("$name reported $errors error(s) (see its reports above)")
  fi
}

objects=$(count "$tree")
run "$fsbk" -vol "$volume" -trees "$tree" -output "$backup"
made=()  # the restore may write into the folder from here on: it is kept
run "$fsrs" -input "$backup" -trees "$tree" -as "$restore" -sparse
# The agents' exit codes and what the restore holds decide, not the words
# of their reports alone: a restore that made fewer objects than the tree
# held is not whole, whatever its reports say.
restored=$(count "$restore")
if [ "$restored" -lt "$objects" ]; then
  incomplete+=("$restore holds $restored of the $objects objects $tree held when the job began")
fi
if [ ${#incomplete[@]} -gt 0 ]; then
  for line in "${incomplete[@]}"; do echo "main-job: $line" >&2; done
  echo "main-job: $restore does not hold all of $tree" >&2
  exit 1
fi
echo "main-job: $tree backed up to $backup and restored into $restore"
