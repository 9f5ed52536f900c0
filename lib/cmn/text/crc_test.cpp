// CRC-32 without inversion against a plain bitwise reference.
#include "cmn/text/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// One bit at a time: reflected polynomial 0xEDB88320, no inversion.
uint32_t BitwiseCrc(uint32_t crc, const unsigned char* data, size_t len) {
  // The input byte enters at the low end of the register, which suits the reflected form: bits
  // leave on the right.
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    // The bit shifted out decides whether the polynomial is mixed in. A register of 1 becomes
    // 0xEDB88320 after one round, a register of 2 becomes 1.
    for (int k = 0; k < 8; k++) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// A fixed seed gives the same bytes on each run, so a failing length or offset can be reproduced.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(CmnGenerateCRC("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(CmnGenerateCRC("", 0), 0u);
  EXPECT_EQ(CmnGenerateCRC(nullptr, 0), 0u);
  // With length 0 the seed comes back unchanged and "x" does not enter the result.
  EXPECT_EQ(CmnGenerateCRCEx(0x12345678u, "x", 0), 0x12345678u);
  // An all-zero block keeps the register at 0: no inversion at either end.
  unsigned char zeros[3560] = {};
  EXPECT_EQ(CmnGenerateCRC(zeros, sizeof zeros), 0u);
}

TEST(Crc, MatchesBitwiseReferenceForSeedsAndLengths) {
  auto data = RandomBytes(4096, 7);
  const uint32_t seeds[] = {0u, 1u, 0xFFFFFFFFu, 0xCA6598D0u, 0x80000000u};
  const size_t lengths[] = {1, 2, 3, 15, 16, 17, 32, 48, 255, 1000, 4096};
  for (uint32_t seed : seeds) {
    for (size_t len : lengths) {
      EXPECT_EQ(CmnGenerateCRCEx(seed, data.data(), len), BitwiseCrc(seed, data.data(), len))
          << "seed " << seed << " len " << len;
    }
  }
}

TEST(Crc, EveryAlignmentGivesTheSameValue) {
  auto data = RandomBytes(300, 11);
  uint32_t expected = BitwiseCrc(0, data.data(), 200);
  std::vector<unsigned char> shifted(300 + 16);
  // Sixteen offsets move the start through each position modulo 16; the 16 spare bytes of
  // `shifted` leave room for the last one.
  for (size_t offset = 0; offset < 16; offset++) {
    std::copy(data.begin(), data.begin() + 200, shifted.begin() + offset);
    EXPECT_EQ(CmnGenerateCRC(shifted.data() + offset, 200), expected) << offset;
  }
}

TEST(Crc, ChainingPiecesEqualsOneCall) {
  auto data = RandomBytes(1000, 3);
  uint32_t whole = CmnGenerateCRC(data.data(), data.size());
  // Splits 0 and 1000 leave one piece empty, which must pass the running value through. Chaining
  // works because the returned value is the bare register.
  for (size_t split : {size_t{0}, size_t{1}, size_t{7}, size_t{500}, size_t{999}, size_t{1000}}) {
    uint32_t first = CmnGenerateCRC(data.data(), split);
    EXPECT_EQ(CmnGenerateCRCEx(first, data.data() + split, data.size() - split), whole) << split;
  }
}

}  // namespace
