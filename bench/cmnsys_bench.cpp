// Cost of the system-call table: the same call made directly and through
// `cmnSys` (one indirect call and the adapter more), for a call that does
// not enter the kernel (the clock) and one that does (a one-byte read of
// /dev/zero), and the library's clock as its callers read it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"

namespace {

void BM_ClockDirect(benchmark::State& state) {
  struct timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockDirect);

void BM_ClockThroughTheTable(benchmark::State& state) {
  struct timespec ts;
  for (auto _ : state) {
    cmnSys.clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockThroughTheTable);

void BM_CmnGetTicks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CmnGetTicks());
}
BENCHMARK(BM_CmnGetTicks);

void BM_ReadDirect(benchmark::State& state) {
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  char c;
  for (auto _ : state) benchmark::DoNotOptimize(read(fd, &c, 1));
  close(fd);
}
BENCHMARK(BM_ReadDirect);

void BM_ReadThroughTheTable(benchmark::State& state) {
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  char c;
  for (auto _ : state) benchmark::DoNotOptimize(cmnSys.read(fd, &c, 1));
  close(fd);
}
BENCHMARK(BM_ReadThroughTheTable);

}  // namespace

BENCHMARK_MAIN();
