#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.  On a fresh Debian machine it first installs what is
# missing.  Safe to run again: an installed package or a configured build is
# reused.
#
# After the tests it fuzzes the reader of stream blocks and records, then the
# decompression of object data, for about a minute each in a clang build of
# its own (build/fuzz); a finding fails the run.
#
#   scripts/test.sh            build and run all tests
#   BUILD_DIR=... scripts/test.sh   use another build folder (default build/test)
#   FUZZ_SECONDS=... scripts/test.sh   fuzzing time (default 60, 0 skips it)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

packages=(g++ cmake make locales googletest libgtest-dev libgmock-dev zlib1g-dev libsqlite3-dev sqlite3 libssl-dev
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

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON \
      -DZELT_ROOT="$build/root" -DZELT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz=$top/build/fuzz
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DZELT_FUZZ=ON \
        -DZELT_BUILD_TESTS=OFF -DZELT_ROOT="$fuzz/root" >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target zr4df_fuzz pakk_fuzz
  # New inputs collect in build/fuzz/corpus; the committed seeds are only read.
  mkdir -p "$fuzz/corpus" "$fuzz/artifacts"
  echo "Fuzzing the block and record reader for ${fuzz_seconds}s (log: $fuzz/zr4df_fuzz.log)"
  if ! "$fuzz/tests/fuzz/zr4df_fuzz" -max_total_time="$fuzz_seconds" -max_len=4096 \
        -artifact_prefix="$fuzz/artifacts/" "$fuzz/corpus" "$top/tests/fuzz/corpus" \
        >"$fuzz/zr4df_fuzz.log" 2>&1; then
    tail -n 80 "$fuzz/zr4df_fuzz.log"
    echo "Fuzzing found a failure; the input is in $fuzz/artifacts/" >&2
    exit 1
  fi
  tail -n 1 "$fuzz/zr4df_fuzz.log"

  mkdir -p "$fuzz/corpus-pakk"
  echo "Fuzzing the decompression of object data for ${fuzz_seconds}s (log: $fuzz/pakk_fuzz.log)"
  if ! "$fuzz/tests/fuzz/pakk_fuzz" -max_total_time="$fuzz_seconds" -max_len=65536 \
        -artifact_prefix="$fuzz/artifacts/" "$fuzz/corpus-pakk" "$top/tests/fuzz/corpus-pakk" \
        >"$fuzz/pakk_fuzz.log" 2>&1; then
    tail -n 80 "$fuzz/pakk_fuzz.log"
    echo "Fuzzing found a failure; the input is in $fuzz/artifacts/" >&2
    exit 1
  fi
  tail -n 1 "$fuzz/pakk_fuzz.log"
fi
