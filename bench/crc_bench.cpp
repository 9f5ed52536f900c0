// Throughput of the CRC-32 without inversion on 1 MiB buffers, beside zlib's
// own crc32 (which does the work underneath) and a one-table byte loop.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cmn/text/crc.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

// Built on the first call and shared by the three benchmarks, so they read the same bytes. The
// fixed seed keeps the data equal from run to run.
const std::vector<unsigned char>& Buffer() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> v(kBufferSize);
    std::mt19937 gen(1);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
  }();
  return data;
}

void BM_CmnGenerateCRC(benchmark::State& state) {
  const auto& data = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(CmnGenerateCRC(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CmnGenerateCRC);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& data = Buffer();
  // zlib inverts the value before and after its loop, so this result differs from the uninverted
  // one; only the speeds are comparable.
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ZlibCrc32);

void BM_ByteTable(benchmark::State& state) {
  static uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Eight shift steps per index, with the reflected CRC-32 polynomial. Index 128 shifts down to
    // 1 in seven steps and the eighth leaves 0xEDB88320. The table is filled before the timed
    // loop.
    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  const auto& data = Buffer();
  for (auto _ : state) {
    // Start at 0 with no final XOR: the CRC without inversion.
    uint32_t crc = 0;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ByteTable);

}  // namespace

BENCHMARK_MAIN();
