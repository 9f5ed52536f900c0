#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.  On a fresh Debian machine it first installs what is
# missing.  Safe to run again: an installed package or a configured build is
# reused.
#
#   scripts/test.sh            build and run all tests
#   BUILD_DIR=... scripts/test.sh   use another build folder (default build/test)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

packages=(g++ cmake make googletest libgtest-dev libgmock-dev zlib1g-dev libsqlite3-dev sqlite3 libssl-dev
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
