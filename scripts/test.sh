#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings treated as errors, and runs every test.  On a fresh Debian machine
# it first installs what is missing.  Safe to run again: an installed package
# or a configured build is reused.  Before the build it checks the layer order
# of the tree and of the common library (scripts/check-layers.py, rules in the
# "Architecture" section of README.md and in lib/cmn/README.md).
#
# After the tests it runs every fuzz target of tests/fuzz (one per reader of
# outside input, listed in tests/fuzz/targets.txt) for a short time each in a
# clang build of its own (build/fuzz), JOBS at a time; a finding fails the
# run and is shown with its log's tail and the input that found it.
#
#   scripts/test.sh            build and run all tests
#   BUILD_DIR=... scripts/test.sh   use another build folder (default build/test)
#   FUZZ_SECONDS=... scripts/test.sh   fuzzing time per target (default 15, 0 skips it)
#   JOBS=... scripts/test.sh   parallel build, test and fuzz jobs (default: the cores)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

. "$top/scripts/packages.sh"
install_missing "${build_packages[@]}" googletest libgtest-dev libgmock-dev sqlite3 clang libclang-rt-14-dev \
                uuid-runtime acl attr e2fsprogs btrfs-progs xfsprogs

# The tests' locales: a decimal comma, and a name without a codeset
# (lib/cmn/testing/cmntest.h); a test whose locale is missing skips.
ensure_locales "de_DE.UTF-8 UTF-8" "de_DE ISO-8859-1"

python3 "$top/scripts/check-layers.py"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON -DZELT_WERROR=ON \
      -DZELT_ROOT="$build/root" -DZELT_BUILD_TESTS=ON -DZELT_TEST_SEAMS=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600

fuzz_seconds=${FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz=$top/build/fuzz
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DZELT_FUZZ=ON -DZELT_WERROR=ON \
        -DZELT_BUILD_TESTS=OFF -DZELT_ROOT="$fuzz/root" >/dev/null
  # The table of targets: name, seed folder, largest input, what it reads.
  mapfile -t table < <(grep -v -e '^#' -e '^[[:space:]]*$' "$top/tests/fuzz/targets.txt")
  # One target holds them all (tests/fuzz/CMakeLists.txt), so that they are
  # built in parallel: several targets named to the Makefile generator are
  # built one after another.
  cmake --build "$fuzz" -j "$jobs" --target fuzz_targets
  mkdir -p "$fuzz/artifacts"
  # run_fuzz <target> <seed folder> <max input length>: runs the target for
  # the time given (with its dictionary tests/fuzz/<target>.dict when there
  # is one), new inputs collecting in build/fuzz/<seed folder>; its log is
  # build/fuzz/<target>.log, and build/fuzz/<target>.failed marks a finding
  # (the input is in build/fuzz/artifacts/<target>-*).
  run_fuzz() {
    mkdir -p "$fuzz/$2"
    rm -f "$fuzz/$1.failed"
    local dict=()
    [ -f "$top/tests/fuzz/$1.dict" ] && dict=(-dict="$top/tests/fuzz/$1.dict")
    "$fuzz/tests/fuzz/$1" -max_total_time="$fuzz_seconds" -max_len="$3" "${dict[@]}" \
        -artifact_prefix="$fuzz/artifacts/$1-" "$fuzz/$2" "$top/tests/fuzz/$2" >"$fuzz/$1.log" 2>&1 ||
      touch "$fuzz/$1.failed"
  }
  echo "Fuzzing ${#table[@]} targets for ${fuzz_seconds}s each, $jobs at a time (logs: $fuzz/<target>.log)"
  for row in "${table[@]}"; do
    read -r name seeds maxlen _ <<<"$row"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzz "$name" "$seeds" "$maxlen" &
  done
  wait
  failed=0
  for row in "${table[@]}"; do
    read -r name _ _ what <<<"$row"
    if [ -e "$fuzz/$name.failed" ]; then
      echo "== $name ($what): FAILED"
      tail -n 80 "$fuzz/$name.log"
      echo "Fuzzing $what found a failure; the input is in $fuzz/artifacts/$name-*" >&2
      failed=$((failed + 1))
    else
      echo "$name ($what): $(tail -n 1 "$fuzz/$name.log")"
    fi
  done
  [ "$failed" -eq 0 ] || { echo "$failed fuzz target(s) found a failure" >&2; exit 1; }
fi
