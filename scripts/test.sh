#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings treated as errors, and runs every test.  On a fresh Debian machine
# it first installs what is missing.  Safe to run again: an installed package
# or a configured build is reused.  Before the build it checks the layer order
# of the common library (scripts/check-layers.py, rules in lib/cmn/README.md).
#
# After the tests it fuzzes the reader of stream blocks and records, the
# decompression of object data and the address texts of the IPC library
# (ZELT_HOSTS, literals, ranges), for about a minute each in a clang build of
# its own (build/fuzz); a finding fails the run.
#
#   scripts/test.sh            build and run all tests
#   BUILD_DIR=... scripts/test.sh   use another build folder (default build/test)
#   FUZZ_SECONDS=... scripts/test.sh   fuzzing time (default 60, 0 skips it)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

packages=(g++ cmake make python3 locales googletest libgtest-dev libgmock-dev zlib1g-dev libsqlite3-dev sqlite3 libssl-dev
          clang libclang-rt-14-dev libacl1 libattr1 libuuid1 uuid-runtime acl attr)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 "$top/scripts/check-layers.py"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON -DZELT_WERROR=ON \
      -DZELT_ROOT="$build/root" -DZELT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz=$top/build/fuzz
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DZELT_FUZZ=ON -DZELT_WERROR=ON \
        -DZELT_BUILD_TESTS=OFF -DZELT_ROOT="$fuzz/root" >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target zr4df_fuzz pakk_fuzz ipcaddr_fuzz
  mkdir -p "$fuzz/artifacts"
  # run_fuzz <target> <seed folder> <max input length> <what>: new inputs collect
  # in build/fuzz/<seed folder>; the committed seeds are only read.
  run_fuzz() {
    mkdir -p "$fuzz/$2"
    echo "Fuzzing $4 for ${fuzz_seconds}s (log: $fuzz/$1.log)"
    if ! "$fuzz/tests/fuzz/$1" -max_total_time="$fuzz_seconds" -max_len="$3" \
          -artifact_prefix="$fuzz/artifacts/" "$fuzz/$2" "$top/tests/fuzz/$2" \
          >"$fuzz/$1.log" 2>&1; then
      tail -n 80 "$fuzz/$1.log"
      echo "Fuzzing found a failure; the input is in $fuzz/artifacts/" >&2
      exit 1
    fi
    tail -n 1 "$fuzz/$1.log"
  }
  run_fuzz zr4df_fuzz corpus 4096 "the block and record reader"
  run_fuzz pakk_fuzz corpus-pakk 65536 "the decompression of object data"
  run_fuzz ipcaddr_fuzz corpus-ipcaddr 4096 "the address texts of the IPC library"
fi
