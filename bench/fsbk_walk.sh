#!/usr/bin/env bash
# Timing of a whole fsbk backup against tar, cat and find (not run by CI).
#
#   bench/fsbk_walk.sh FSBK [TREE]
#
# FSBK is a Release build's agent (cmake -DCMAKE_BUILD_TYPE=Release, e.g.
# build/rel/da/bda/fsbk); TREE defaults to /usr/share.  The tree is
# copied once into a tmpfs folder (/dev/shm), so the system's own files never
# have their access times set back; then every command runs once to warm the
# cache and 5 times interleaved, and the median wall time and CPU time (the
# command and the children it waits for; the relay child, which the agent
# never waits for, is not counted) are printed per command.
set -euo pipefail
fsbk=$(realpath "$1")
tree=${2:-/usr/share}
work=$(mktemp -d /dev/shm/fsbk-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$tree" "$work/t" 2>/dev/null || true
mount=$(df --output=target "$work" | tail -1)
echo "tree $tree: $(find "$work/t" | wc -l) entries, $(du -sb "$work/t" | cut -f1) bytes, volume $mount"

# fsbk in console mode needs a terminal: script gives it a pseudo-terminal.
run_fsbk() { script -qec "$*" /dev/null > /dev/null 2>&1; }

declare -A cmds=(
  [tar]="tar -cf - -C $work t > /dev/null"
  [tar_cat]="tar -cf - -C $work t | cat > /dev/null"
  [find_cat]="find $work/t -type f -print0 | xargs -0 cat > /dev/null"
  [fsbk_null]="run_fsbk $fsbk -vol $mount -trees $work/t -output /dev/null"
  [fsbk_file]="run_fsbk $fsbk -vol $mount -trees $work/t -output $work/out"
  [fsbk_64k]="ZR4DABLOCKSIZE=65536 run_fsbk $fsbk -vol $mount -trees $work/t -output /dev/null"
  [fsbk_nohlink]="run_fsbk $fsbk -vol $mount -trees $work/t -output /dev/null -no_hlink"
)
names=(tar tar_cat find_cat fsbk_null fsbk_file fsbk_64k fsbk_nohlink)
declare -A wall cpu
for n in "${names[@]}"; do eval "${cmds[$n]}" || true; done  # warm
for round in 1 2 3 4 5; do
  for n in "${names[@]}"; do
    t=$( { TIMEFORMAT='%R %U %S'; time eval "${cmds[$n]} || true"; } 2>&1 | tail -1)
    read -r r u s <<<"$t"
    wall[$n]+="$r "
    cpu[$n]+="$(echo "$u + $s" | bc) "
    rm -f "$work/out"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | sed -n 3p; }
printf '%-14s %10s %10s\n' command wall_s cpu_s
for n in "${names[@]}"; do
  printf '%-14s %10s %10s\n' "$n" "$(echo "${wall[$n]}" | median)" "$(echo "${cpu[$n]}" | median)"
done
