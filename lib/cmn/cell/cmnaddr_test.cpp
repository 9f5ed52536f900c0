// Address patterns: IPv4 and IPv6 parts with ranges and stars, and the output capacity.
#include "cmn/cell/cmnaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table. Accepted patterns list 4 bounds for IPv4 or 8 for IPv6; rejected ones
// leave both vectors empty, so only the result is checked, as a failed parse may have written some
// parts already.
struct PatternCase {
  const char* pattern;
  int result;
  std::vector<uint32_t> lower;
  std::vector<uint32_t> upper;
};

TEST(CmnParseAddressPattern, Cases) {
  // The digit limit counts leading zeros: "00255" has five digits and passes, "000001" has six and
  // fails. In "2001:db8::*:10-1f" two parts stand on each side of the gap, so four zeros fill
  // parts 2 to 5.
  const PatternCase cases[] = {
      {"10.0.*.1-20", 1, {10, 0, 0, 1}, {10, 0, 255, 20}},
      {"192.168.1.7", 1, {192, 168, 1, 7}, {192, 168, 1, 7}},
      {"00255.0.0.0", 1, {255, 0, 0, 0}, {255, 0, 0, 0}},
      {"10.0.1", 0, {}, {}},
      {"10.0.0.5-5", 0, {}, {}},
      {"10.0.0.9-5", 0, {}, {}},
      {"10.0.0.1-2-3", 0, {}, {}},
      {"10.0.0.256", 0, {}, {}},
      {"10.0.0.000001", 0, {}, {}},
      {"10.0.0.1.2", 0, {}, {}},
      {"10.0.0.1x", 0, {}, {}},
      {"10.0.*5.1", 0, {}, {}},
      {"10..0.1", 0, {}, {}},
      {"fe80::1", 2, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, {0xfe80, 0, 0, 0, 0, 0, 0, 1}},
      {"::", 2, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1", 2, {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"1:2:3:4:5:6:7:8", 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"2001:db8::*:10-1f", 2, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}, {0x2001, 0xdb8, 0, 0, 0, 0, 0xffff, 0x1f}},
      {":1:2:3:4:5:6:7", 0, {}, {}},
      {"1:2:3:4:5:6:7:", 0, {}, {}},
      {"1::2::3", 0, {}, {}},
      {"1:::2", 0, {}, {}},
      {"1:2:3:4:5:6:7", 0, {}, {}},
      {"1:2:3:4:5:6:7:8:9", 0, {}, {}},
      {"1:2:3:4::5:6:7:8", 0, {}, {}},
      {"10000::1", 0, {}, {}},
      {"g::1", 0, {}, {}},
      {"localhost", 0, {}, {}},
      {"", 0, {}, {}},
  };
  for (const PatternCase& c : cases) {
    // Zeroed anew for each row, so bounds left by an earlier pattern cannot satisfy a later one.
    uint32_t lower[8] = {}, upper[8] = {};
    EXPECT_EQ(CmnParseAddressPattern(c.pattern, lower, upper, 8), c.result) << c.pattern;
    // The length of lower also bounds the reads of c.upper, so both vectors of a row must be
    // equally long.
    for (size_t i = 0; i < c.lower.size(); i++) {
      EXPECT_EQ(lower[i], c.lower[i]) << c.pattern << " part " << i;
      EXPECT_EQ(upper[i], c.upper[i]) << c.pattern << " part " << i;
    }
  }
}

TEST(CmnParseAddressPattern, OutputsAndCapacity) {
  EXPECT_EQ(CmnParseAddressPattern(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(CmnParseAddressPattern("fe80::1", nullptr, nullptr, 0), 2);  // no outputs: no capacity needed
  uint32_t lower[8] = {};
  EXPECT_EQ(CmnParseAddressPattern("fe80::1", lower, nullptr, 4), 0);  // eight parts do not fit
  // Capacity 3 rules out the IPv4 branch, and without a ':' the IPv6 branch is not taken either.
  EXPECT_EQ(CmnParseAddressPattern("10.0.0.1", lower, nullptr, 3), 0);
  EXPECT_EQ(CmnParseAddressPattern("10.0.0.1", lower, nullptr, 4), 1);
  EXPECT_EQ(CmnParseAddressPattern("10.0.*.1", lower, nullptr, 4), 0);  // a star needs both bounds
  // An IPv6 star is only written with both arrays; the parse still succeeds.
  uint32_t upper[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(CmnParseAddressPattern("*::1", nullptr, upper, 8), 2);
  // The preset 7 survives because the star part is skipped; a written star would give 0xffff, a
  // zero part 0.
  EXPECT_EQ(upper[0], 7u);
  EXPECT_EQ(upper[7], 1u);
}

}  // namespace
