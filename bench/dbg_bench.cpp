// Cost of the trace calls that every non-trivial function makes when its
// level is off: an entry/exit pair with a two-argument format (the argument
// text still goes onto the function stack) and a disabled DbgPlain.  Without
// a trace, and with a trace open whose ranges leave the level off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

namespace {

const char rcsid[] = "$Id: /src/bench/dbg_bench.cpp#1 $";

// An entry/exit pair with a two-argument format, as most functions trace.
void Pairs(benchmark::State& state) {
  const char* name = "file.txt";
  int size = 4096;
  for (auto _ : state) {
    DbgFcnIn(rcsid, __LINE__, "BenchFunction", 99, "name:%s, size:%d", name, size);
    DbgFcnOut(rcsid, __LINE__, "BenchFunction", 99, "(int) %d", 0);
    benchmark::ClobberMemory();
  }
}

void DisabledLines(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    DbgPlain(50, "value %d of %s", i++, "text");
    benchmark::ClobberMemory();
  }
}

// The scratch directory goes at exit (the trace file is then unlinked).
std::string traceDir;

// A trace open into a scratch directory, with ranges that leave level 99
// (the common library's functions) and level 50 off.
void OpenTraceWithLevelsOff() {
  if (!traceDir.empty()) return;
  char dir[] = "/tmp/dbg_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  traceDir = dir;
  DbgInit((traceDir + "/bench.txt").c_str(), "1-10", "", "BENCH", 0);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(traceDir, ec);
  });
}

void BM_FcnInOutPairTracingOff(benchmark::State& state) { Pairs(state); }
BENCHMARK(BM_FcnInOutPairTracingOff);

void BM_DisabledDbgPlainTracingOff(benchmark::State& state) { DisabledLines(state); }
BENCHMARK(BM_DisabledDbgPlainTracingOff);

void BM_FcnInOutPairLevelOff(benchmark::State& state) {
  OpenTraceWithLevelsOff();
  Pairs(state);
}
BENCHMARK(BM_FcnInOutPairLevelOff);

void BM_DisabledDbgPlainLevelOff(benchmark::State& state) {
  OpenTraceWithLevelsOff();
  DisabledLines(state);
}
BENCHMARK(BM_DisabledDbgPlainLevelOff);

}  // namespace

BENCHMARK_MAIN();
