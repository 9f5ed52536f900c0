#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings treated as errors, and runs every test.  On a fresh Debian machine
# it first installs what is missing.  Safe to run again: an installed package
# or a configured build is reused.  Before the build it checks the layer order
# of the tree and of the common library (scripts/check-layers.py, rules in the
# "Architecture" section of README.md and in lib/cmn/README.md).
#
# After the tests it runs every fuzz target of tests/fuzz (one per reader of
# outside input) for a short time each in a clang build of its own
# (build/fuzz); a finding fails the run.
#
#   scripts/test.sh            build and run all tests
#   BUILD_DIR=... scripts/test.sh   use another build folder (default build/test)
#   FUZZ_SECONDS=... scripts/test.sh   fuzzing time per target (default 15, 0 skips it)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

. "$top/scripts/packages.sh"
install_missing "${build_packages[@]}" googletest libgtest-dev libgmock-dev sqlite3 clang libclang-rt-14-dev \
                uuid-runtime acl attr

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
  targets=(zr4df_fuzz pakk_fuzz strmsg_fuzz nlspack_fuzz nlscat_fuzz vartext_fuzz globalopt_fuzz parscan_fuzz ipcaddr_fuzz
           avec_fuzz ipcframe_fuzz mtab_fuzz secdata_fuzz ipcfsm_fuzz ipcproto_fuzz ipcrecon_fuzz
           daproto_fuzz dae_fuzz bdamsg_fuzz danetmsg_fuzz rdaopt_fuzz rdablk_fuzz ipccell_fuzz ipchandover_fuzz
           linuxrec_fuzz bdaopt_fuzz tapedir_fuzz xattrlist_fuzz resume_fuzz objattr_fuzz rdadecode_fuzz confmsg_fuzz
           ckpfile_fuzz dirlstquery_fuzz)
  cmake --build "$fuzz" -j "$jobs" --target "${targets[@]}"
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
  run_fuzz strmsg_fuzz corpus-strmsg 4096 "string-message bodies of peers"
  run_fuzz nlspack_fuzz corpus-nlspack 4096 "the rendering of packed catalogue messages"
  run_fuzz nlscat_fuzz corpus-nlscat 4096 "the message-catalogue file reader"
  run_fuzz vartext_fuzz corpus-vartext 4096 "the variant text and file readers, the security configuration files"
  run_fuzz globalopt_fuzz corpus-globalopt 4096 "the global-options message reader"
  run_fuzz parscan_fuzz corpus-parscan 4096 "the token scanner"
  run_fuzz ipcaddr_fuzz corpus-ipcaddr 4096 "the address texts of the IPC library"
  run_fuzz avec_fuzz corpus-avec 4096 "the word files of the string vector"
  run_fuzz ipcframe_fuzz corpus-ipcframe 4096 "the frame reader of IPC handles"
  run_fuzz mtab_fuzz corpus-mtab 4096 "the mount table of the volume check"
  run_fuzz secdata_fuzz corpus-secdata 4096 "certificates in memory and envelopes of the TLS layer"
  run_fuzz ipcfsm_fuzz corpus-ipcfsm 4096 "frames read by the asynchronous receive machine"
  run_fuzz ipcproto_fuzz corpus-ipcproto 4096 "the protocol-information message of a peer"
  run_fuzz ipcrecon_fuzz corpus-ipcrecon 4096 "the hand-over text and the control frames of reconnect"
  run_fuzz daproto_fuzz corpus-daproto 4096 "the protocol offers of a peer on a data connection"
  run_fuzz dae_fuzz corpus-dae 4096 "the session manager's replies to the key callback"
  run_fuzz bdamsg_fuzz corpus-bdamsg 4096 "the media agent's messages to the backup buffer manager"
  run_fuzz danetmsg_fuzz corpus-danetmsg 4096 "the peers' messages to the relay children"
  run_fuzz rdaopt_fuzz corpus-rdaopt 4096 "the restore options from option files and messages"
  run_fuzz rdablk_fuzz corpus-rdablk 65536 "the restore buffer manager's walk over a block"
  run_fuzz ipccell_fuzz corpus-ipccell 4096 "the cell-service answers and the local port file"
  run_fuzz ipchandover_fuzz corpus-ipchandover 1024 "the checks of a descriptor hand-over"
  run_fuzz linuxrec_fuzz corpus-linuxrec 4096 "the attribute and ACL records of the Linux restore layer"
  run_fuzz tapedir_fuzz corpus-tapedir 4096 "the directory-listing records and the name check of the restore"
  run_fuzz objattr_fuzz corpus-objattr 4096 "the object attribute records of the restore"
  run_fuzz ckpfile_fuzz corpus-ckpfile 16384 "the checkpoint files of a resumed restore"
  run_fuzz rdadecode_fuzz corpus-rdadecode 4096 "the encryption and data records of the restore's decoding"
  run_fuzz bdaopt_fuzz corpus-bdaopt 4096 "the backup options from option files and messages"
  run_fuzz xattrlist_fuzz corpus-xattrlist 4096 "the extended-attribute name lists of the backup"
  run_fuzz confmsg_fuzz corpus-confmsg 16384 "the system-recovery module's messages"
  run_fuzz resume_fuzz corpus-resume 4096 "the resume-point marks of the backup walk"
  run_fuzz dirlstquery_fuzz corpus-dirlstquery 4096 "the browse agent's queries"
fi
