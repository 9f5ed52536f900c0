// Golden bytes and round trip of the block header.
#include "zr4df/dablk.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "cmn/testing/cmntest.h"

namespace {

// Runs the writer's sequence of init, put and in-place conversion, then compares all 64 bytes, so
// a moved field, a wrong byte order or a stray write into the reserved tail fails. For example,
// version 1001 is 0x3E9 and must appear as 00 00 03 E9 at offset 20.
TEST(DaBlk, HeaderGoldenBytes) {
  unsigned char blk[64];
  memset(blk, 0, sizeof blk);  // the writer zeroes the header first
  DaBlockHeader h;
  DaBlockHeaderInit(&h, 0x1234, 7, 0xFFC0, 0x120);
  DaBlockHeaderPut(blk, &h);
  DaBlkHeaderToNet(blk);
  const unsigned char want[64] = {
      0xBB, 0xBB, 0xBB, 0xBB, 0x41, 0x42, 0x43, 0x44, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0xFF, 0xC0,  //
      0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(blk, want, sizeof want));
  EXPECT_EQ(0, memcmp(blk + 4, "ABCD", 4));
}

// Only words 0 to 10 are converted; the 20 bytes behind them stay as they are.
TEST(DaBlk, RoundTripTouchesOnlyTheElevenWords) {
  // Eight bytes more than the header, so that a conversion running past offset 64 is noticed too.
  unsigned char blk[72];
  memset(blk, 0xEE, sizeof blk);
  DaBlockHeader h;
  DaBlockHeaderInit(&h, 42, 0, 1024, 200);
  DaBlockHeaderPut(blk, &h);
  unsigned char host[72];
  memcpy(host, blk, sizeof blk);
  DaBlkHeaderToNet(blk);
  for (int i = 44; i < 72; i++) EXPECT_EQ(blk[i], 0xEE) << i;
  // The used-bytes count is word 8, at offset 32; 200 fits in one byte, so in big-endian order it
  // lands in the last one, offset 35.
  EXPECT_EQ(blk[32], 0x00);
  EXPECT_EQ(blk[35], 200);
  DaBlkHeaderToHost(blk);
  EXPECT_EQ(0, memcmp(blk, host, sizeof blk));
  DaBlockHeader back;
  DaBlockHeaderGet(blk, &back);
  // Comparing raw memory works because the struct is eleven uint32_t fields without padding.
  EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
  EXPECT_EQ(back.word4, 1u);
  EXPECT_EQ(back.version, 1001u);
}

TEST(DaBlkDeathTest, NullHeaderIsAnInternalError) {
  struct Case {
    const char* name;
    std::function<void()> body;
  } cases[] = {{"DaBlkHeaderToHost", [] { DaBlkHeaderToHost(nullptr); }},
               {"DaBlkHeaderToNet", [] { DaBlkHeaderToNet(nullptr); }}};
  for (const Case& c : cases) {
    // The null call ends its process, so the return is reached only if the check did not fire.
    auto r = zt::RunTraced([&] {
      c.body();
      return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT) << c.name;
    EXPECT_NE(zt::Unexpected(r).find(std::string("ErhAssert in ") + c.name), std::string::npos) << r.trace;
  }
}

}  // namespace
