#!/usr/bin/env bash
# Cost of enhanced incremental in an incremental fsbk backup (not run by CI).
#
#   bench/fsbk_ei.sh FSBK [TREE]
#
# FSBK is the agent (a Release build with the test seams on, so that its
# install tree, and with it the catalogue database, lies in a folder of the
# benchmark: cmake -DCMAKE_BUILD_TYPE=Release -DZELT_TEST_SEAMS=ON); TREE
# defaults to /usr/share.  The tree is copied once into a tmpfs folder
# (/dev/shm).  A first full backup at level 1 fills the catalogue; then, on
# the unchanged tree, incrementals (-since the first backup's start) run
# without enhanced incremental, at level 0 (the catalogue opened, every
# directory's record stored again, no file record read) and at level 1 (every
# listed entry stat-ed and looked up, the walk's look-up of each file the time
# test leaves out); and both again without the catalogue pass (-no_hlink),
# whose walk looks each file up once more.  In the same run, find prints each entry's size (one
# lstat per entry) and, for the difference, prints nothing (no stat).  Each
# command runs once to warm the cache and 5 times interleaved; the median
# wall time is printed, and the per-entry costs derived from it.
set -euo pipefail
fsbk=$(realpath "$1")
tree=${2:-/usr/share}
work=$(mktemp -d /dev/shm/fsbk-ei.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$tree" "$work/t" 2>/dev/null || true
mkdir -p "$work/root/var/opt/zelt/enhincrdb" "$work/root/var/opt/zelt/log" "$work/root/var/opt/zelt/tmp" \
         "$work/root/etc/opt/zelt/client" "$work/root/opt/zelt/lbin"
mount=$(df --output=target "$work" | tail -1)
entries=$(find "$work/t" | wc -l)
echo "tree $tree: $entries entries, volume $mount"

export ZELT_TEST_ROOT=$work/root ZELT_TEST_SLEEPS=$work/sleeps ZR4NOSINCETIMEADJUST=1 LC_ALL=C
# fsbk in console mode needs a terminal: script gives it a pseudo-terminal.
# -touch: no access time is set back, so the unchanged tree stays unchanged.
run_fsbk() { script -qec "$*" /dev/null > /dev/null 2>&1; }
start=$(($(date +%s) + 2))
run_fsbk "$fsbk -vol $mount -trees $work/t -output /dev/null -touch -enhincr 1 -start $start"
since="-since $start -start $((start + 10)) -touch -output /dev/null"

declare -A cmds=(
  [incr_plain]="run_fsbk $fsbk -vol $mount -trees $work/t $since"
  [incr_ei0]="ZR4ENHINCR=-2 run_fsbk $fsbk -vol $mount -trees $work/t $since"
  [incr_ei1]="run_fsbk $fsbk -vol $mount -trees $work/t $since -enhincr 1"
  [plain_nohl]="run_fsbk $fsbk -vol $mount -trees $work/t $since -no_hlink"
  [ei1_nohl]="run_fsbk $fsbk -vol $mount -trees $work/t $since -enhincr 1 -no_hlink"
  [find_nostat]="find $work/t -printf '' > /dev/null"
  [find_lstat]="find $work/t -printf '%s\n' > /dev/null"
)
names=(incr_plain incr_ei0 incr_ei1 plain_nohl ei1_nohl find_nostat find_lstat)
declare -A wall
for n in "${names[@]}"; do eval "${cmds[$n]}" || true; done  # warm
for round in 1 2 3 4 5; do
  for n in "${names[@]}"; do
    t=$( { TIMEFORMAT='%R'; time eval "${cmds[$n]} || true"; } 2>&1 | tail -1)
    wall[$n]+="$t "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | sed -n 3p; }
declare -A med
printf '%-12s %10s\n' command wall_s
for n in "${names[@]}"; do
  med[$n]=$(echo "${wall[$n]}" | median)
  printf '%-12s %10s\n' "$n" "${med[$n]}"
done
per() { echo "scale=3; ($1 - $2) * 1000000 / $entries" | bc; }
echo "per entry, microseconds:"
echo "  level 0 over no enhanced incremental: $(per "${med[incr_ei0]}" "${med[incr_plain]}")"
echo "  level 1 over no enhanced incremental: $(per "${med[incr_ei1]}" "${med[incr_plain]}")"
echo "  level 1 over none, without the catalogue pass (-no_hlink): $(per "${med[ei1_nohl]}" "${med[plain_nohl]}")"
echo "  one lstat (find with sizes over find without): $(per "${med[find_lstat]}" "${med[find_nostat]}")"
