#!/usr/bin/env bash
# A/B timing of whole fsbk backups: the walk's stat of an entry and the
# gate of mounts that can hang (not run by CI).
#
#   bench/fsbk_gate_ab.sh FUSEMOUNT ROUNDS NAME=FSBK [NAME=FSBK ...]
#
# FUSEMOUNT is bench's fusemount program (a FUSE mount held while a command
# runs); each FSBK a Release build's agent.  Three cases, each a backup in
# console mode (on a pseudo-terminal made by script) to /dev/null with
# 64 KiB blocks:
#   small  a tree of 200 folders x 1,000 one-byte files and 20,000 more
#          names of those files (hard links) in 20 folders of their own;
#   share  a copy of /usr/share;
#   fuse   the small tree, with a FUSE mount (which answers) present on the
#          same file system beside the tree, in a mount namespace of the
#          run's own.
# The trees are made once in a tmpfs folder (/dev/shm).  Every command runs
# once to warm the cache, then ROUNDS rounds, each running every agent once
# per case in turn (interleaved).  Each run is a cpuacct control group of
# its own, so the CPU time counts the agent and its relay child (which the
# agent never waits for); wall time is the run's.  Printed per case and
# agent: the median wall and CPU seconds, the least CPU seconds, the ratio
# of the median CPU to the first agent's, and the median of the ratios of
# each round's CPU to the first agent's in that round (paired).
set -euo pipefail
fusemount=$(realpath "$1")
rounds=$2
shift 2
names=() agents=()
for a in "$@"; do
  names+=("${a%%=*}")
  agents+=("$(realpath "${a#*=}")")
done
work=$(mktemp -d /dev/shm/fsbk-gate-ab.XXXXXX)
cg=/sys/fs/cgroup/cpuacct/fsbk-gate-ab.$$
cleanup() {
  rmdir "$cg"/run.* 2>/dev/null || true
  rmdir "$cg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$cg"

python3 - "$work/small" <<'PY'
import os, sys
root = sys.argv[1]
os.mkdir(root)
for d in range(200):
    os.mkdir(f"{root}/d{d:03d}")
    for f in range(1000):
        with open(f"{root}/d{d:03d}/f{f:04d}", "w") as fh:
            fh.write("x")
for h in range(20):
    os.mkdir(f"{root}/h{h:03d}")
    for i in range(1000):
        os.link(f"{root}/d{(h * 10 + i) % 200:03d}/f{i:04d}", f"{root}/h{h:03d}/l{i:04d}")
PY
cp -a /usr/share "$work/share" 2>/dev/null || true
mkdir "$work/fuse"
volume=$(df --output=target "$work" | tail -1)
echo "volume $volume; small: $(find "$work/small" | wc -l) names; share: $(find "$work/share" | wc -l) names, $(du -sb "$work/share" | cut -f1) bytes"

# run AGENT TREE [fuse]: one backup; prints "wall cpu" in seconds.
run() {
  local agent=$1 tree=$2 mode=${3:-} g="$cg/run.$RANDOM$RANDOM" start end ns
  mkdir "$g"
  printf '%s\n' "ZR4DABLOCKSIZE=65536 script -qec \"$agent -vol $volume -trees $tree -output /dev/null\" /dev/null > /dev/null 2>&1" > "$work/run.sh"
  local outer="sh $work/run.sh"
  [ "$mode" = fuse ] && outer="unshare -m --propagation private $fusemount $work/fuse sh $work/run.sh"
  start=$(date +%s.%N)
  sh -c "echo \$\$ > $g/cgroup.procs; exec $outer" || true
  end=$(date +%s.%N)
  ns=$(cat "$g/cpuacct.usage")
  rmdir "$g"
  echo "$(echo "$end - $start" | bc) $(echo "scale=3; $ns / 1000000000" | bc)"
}

cases=(small share fuse)
declare -A tree=([small]="$work/small" [share]="$work/share" [fuse]="$work/small")
declare -A wall cpu
for c in "${cases[@]}"; do
  for i in "${!agents[@]}"; do run "${agents[$i]}" "${tree[$c]}" "$([ "$c" = fuse ] && echo fuse)" > /dev/null; done
done
for ((r = 1; r <= rounds; r++)); do
  for c in "${cases[@]}"; do
    for i in "${!agents[@]}"; do
      read -r w u < <(run "${agents[$i]}" "${tree[$c]}" "$([ "$c" = fuse ] && echo fuse)")
      wall[$c.$i]+="$w "
      cpu[$c.$i]+="$u "
    done
  done
  echo "round $r done" >&2
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
least() { tr ' ' '\n' | grep -v '^$' | sort -n | head -1; }
# The ratio of each round to the first agent's run of the same round: a
# load that changes between rounds moves both sides of it alike.
paired() {
  local a=($1) b=($2) out="" k
  for k in "${!a[@]}"; do out+="$(echo "${b[$k]} / ${a[$k]}" | bc -l) "; done
  echo "$out"
}
printf '%-6s %-8s %8s %8s %8s %10s %10s\n' case agent wall_s cpu_s cpu_min cpu_ratio paired_cpu
for c in "${cases[@]}"; do
  base=$(echo "${cpu[$c.0]}" | median)
  for i in "${!agents[@]}"; do
    m=$(echo "${cpu[$c.$i]}" | median)
    printf '%-6s %-8s %8.3f %8.3f %8.3f %10.3f %10.3f\n' "$c" "${names[$i]}" "$(echo "${wall[$c.$i]}" | median)" "$m" \
      "$(echo "${cpu[$c.$i]}" | least)" "$(echo "$m / $base" | bc -l)" "$(paired "${cpu[$c.0]}" "${cpu[$c.$i]}" | median)"
  done
done
