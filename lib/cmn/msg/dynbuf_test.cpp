// String-message buffer sizing: steps, maximum, the ZR4_DYNBUF* settings and the buffer check.
//
// Buffer sizing: the fixed steps, the maximum, the ZR4_DYNBUF* settings (read
// once per process, so each setting is tried in a child process) and the
// buffer check of a record.
#include "cmn/msg/dynbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/strmsg.h"
#include "testsupport.h"

namespace {

TEST(DynBufOptimizeSize, DefaultSteps) {
  struct Case {
    int n;
    uint32_t flags;
    int size;
  } cases[] = {
      {0, 0, 2016},          {1, 0, 2016},           {2016, 0, 2016},           {2017, 0, 16256},
      {16256, 0, 16256},     {16257, 0, 102400},     {102400, 0, 102400},       {102401, 0, 204800},
      {204800, 0, 204800},   {204801, 0, 262144},    {16777215, 0, 16777215},   {16777216, 0, -1},
      {-1, 0, -1},           {16777216, 0x100, 16777216}, {268435455, 0x100, 268435455},
      {268435456 - 1, 0x100, 268435455},
  };
  for (const auto& c : cases) EXPECT_EQ(DynBufOptimizeSize(c.n, c.flags), c.size) << c.n;
  EXPECT_EQ(DynBufGetMax(), 16777215);
  EXPECT_EQ(*DynBufOptPtr(), 2016);
  EXPECT_EQ(*DynBufOversizePtr(), 1);
}

// Runs `body` in a child after setting the environment and DynBufInit.
int InChild(const char* max, const char* opt, const char* over, const std::function<void()>& body) {
  zt::ChildResult r = zt::RunInChild([&] {
    unsetenv("ZR4_DYNBUFMAX");
    unsetenv("ZR4_DYNBUFOPT");
    unsetenv("ZR4_DYNBUFOVERSIZE");
    if (max != nullptr) setenv("ZR4_DYNBUFMAX", max, 1);
    if (opt != nullptr) setenv("ZR4_DYNBUFOPT", opt, 1);
    if (over != nullptr) setenv("ZR4_DYNBUFOVERSIZE", over, 1);
    DynBufInit();
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (r.exitCode != 0) ADD_FAILURE() << r.out << r.err;
  return r.exitCode;
}

TEST(DynBufInit, MaximumBetweenFixedStepsIsNeverExceeded) {
  EXPECT_EQ(InChild("150000", nullptr, nullptr,
                    [] {
                      EXPECT_EQ(DynBufGetMax(), 150000);
                      EXPECT_EQ(DynBufOptimizeSize(102400, 0), 102400);
                      EXPECT_EQ(DynBufOptimizeSize(120000, 0), 150000);  // not 204800
                      EXPECT_EQ(DynBufOptimizeSize(150000, 0), 150000);
                      EXPECT_EQ(DynBufOptimizeSize(150001, 0), -1);
                      StrMsg m{};
                      EXPECT_EQ(DynBufChkSizeL(&m, 140000, 0), 150000);
                      EXPECT_EQ(DynBufChkSizeL(&m, 150001, 0), -1);
                      StrMsgFreeBuffersL(&m);
                    }),
            0);
}

TEST(DynBufInit, SettingsAndRangeChecks) {
  // Values outside their range fall back to the defaults.
  EXPECT_EQ(InChild("5", "0", "17",
                    [] {
                      EXPECT_EQ(DynBufGetMax(), 16777215);
                      EXPECT_EQ(*DynBufOptPtr(), 2016);
                      EXPECT_EQ(*DynBufOversizePtr(), 1);
                    }),
            0);
  EXPECT_EQ(InChild("300000000", "16777216", "abc",
                    [] {
                      EXPECT_EQ(DynBufGetMax(), 16777215);
                      EXPECT_EQ(*DynBufOptPtr(), 2016);
                      EXPECT_EQ(*DynBufOversizePtr(), 1);
                    }),
            0);
  // A fine granularity rounds to its multiples.
  EXPECT_EQ(InChild("268435455", "512", "4",
                    [] {
                      EXPECT_EQ(DynBufGetMax(), 268435455);
                      EXPECT_EQ(DynBufOptimizeSize(0, 0), 512);
                      EXPECT_EQ(DynBufOptimizeSize(1000, 0), 1024);
                      EXPECT_EQ(DynBufOptimizeSize(1024, 0), 1024);
                      // Receiving 1000 bytes with the multiplier 4 sizes for 4000.
                      StrMsg m{};
                      EXPECT_EQ(DynBufChkSizeL(&m, 1000, DYNBUF_RECEIVE), 4096);
                      EXPECT_EQ(m.len, 999);
                      StrMsgFreeBuffersL(&m);
                    }),
            0);
  // A word instead of a number: "yes" reads as 1, which is out of range.
  EXPECT_EQ(InChild(nullptr, "yes", "on", [] {
              EXPECT_EQ(*DynBufOptPtr(), 1);
              EXPECT_EQ(*DynBufOversizePtr(), 1);
              EXPECT_EQ(DynBufOptimizeSize(7, 0), 7);
            }),
            0);
}

TEST(DynBufOptimizeSize, ViewHubHasALargerMaximum) {
  zt::ChildResult r = zt::RunInChild([] {
    CmnSetProgName("VIEWHUB");
    EXPECT_EQ(DynBufOptimizeSize(20000000, 0), 20054016);
    EXPECT_EQ(DynBufOptimizeSize(33554433, 0), -1);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(DynBufChkSizeL, LimitedRecordStaysBelow102400) {
  StrMsg m{};
  m.flags = STRMSG_OWNED | STRMSG_LIMITED;
  EXPECT_EQ(DynBufChkSizeL(&m, 102400, 0), -1);
  EXPECT_EQ(DynBufChkSizeL(&m, 102399, 0), 102400);
  // Receiving is exempt.
  EXPECT_EQ(DynBufChkSizeL(&m, 150000, DYNBUF_RECEIVE), 204800);
  StrMsgFreeBuffersL(&m);
}

TEST(DynBufChkSizeL, CallerBufferNeverGrows) {
  char data[100];
  StrMsg m{};
  m.buf = data;
  m.size = sizeof data;
  EXPECT_EQ(DynBufChkSizeL(&m, 99, 0), 100);
  EXPECT_EQ(DynBufChkSizeL(&m, 100, 0), -1);
  EXPECT_EQ(m.buf, data);
  // Taking ownership forgets the caller's buffer.
  EXPECT_EQ(DynBufChkSizeL(&m, 100, DYNBUF_TAKE), 2016);
  EXPECT_NE(m.buf, data);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
  StrMsgFreeBuffersL(&m);
}

TEST(DynBufChkSizeL, KeepModeGrowsWithContentsAndNeverShrinks) {
  StrMsg m{};
  ASSERT_EQ(DynBufChkSizeL(&m, 10, 0), 2016);
  memcpy(m.buf, "contents", 9);
  EXPECT_EQ(DynBufChkSizeL(&m, 5000, 0), 16256);
  EXPECT_STREQ(m.buf, "contents");
  EXPECT_EQ(DynBufChkSizeL(&m, 10, DYNBUF_KEEP), 16256);
  StrMsgFreeBuffersL(&m);
}

TEST(DynBufChkSizeL, FreshStartShrinksOnlyLargeBuffers) {
  StrMsg m{};
  ASSERT_EQ(StrMsgStartL(&m, nullptr, 0, 1), 0);
  ASSERT_EQ(DynBufChkSizeL(&m, 204800, 0), 204800);
  ASSERT_EQ(StrMsgStartL(&m, nullptr, 0, 2), 0);
  EXPECT_EQ(m.size, 2016);
  ASSERT_EQ(DynBufChkSizeL(&m, 16256, 0), 16256);
  ASSERT_EQ(StrMsgStartL(&m, nullptr, 0, 3), 0);
  EXPECT_EQ(m.size, 16256);
  StrMsgFreeBuffersL(&m);
}

// Whatever the body's length, also one that fills a rounded size exactly,
// five zero bytes follow it in the buffer: enough to end it as UTF-8 and as
// UTF-16 text of either parity.
TEST(DynBufChkSizeL, ReceivedBodyIsFollowedByZeroBytes) {
  for (int body : {1, 2011, 2012, 2013, 2014, 2015, 2016, 16256}) {
    StrMsg m{};
    int size = DynBufChkSizeL(&m, body, DYNBUF_RECEIVE);
    ASSERT_GE(size, body + DYNBUF_BODY_PAD) << body;
    EXPECT_EQ(m.len, body - 1);
    for (int i = body; i < body + DYNBUF_BODY_PAD; i++) EXPECT_EQ(m.buf[i], '\0') << body << " " << i;
    StrMsgFreeBuffersL(&m);
  }
  // A copied body gets them too.
  StrMsg m{};
  std::string body(2016, 'b');
  ASSERT_EQ(StrMsgCopyL(body.data(), 2016, &m), 0);
  ASSERT_GE(m.size, 2016 + DYNBUF_BODY_PAD);
  EXPECT_EQ(std::string(m.buf + 2016, DYNBUF_BODY_PAD), std::string(DYNBUF_BODY_PAD, '\0'));
  StrMsgFreeBuffersL(&m);
}

TEST(DynBufChkSizeL, ReceiveDropsReceivedAndSetsTheLength) {
  StrMsg m{};
  m.received = const_cast<char*>("7\0\0");
  ASSERT_EQ(DynBufChkSizeL(&m, 6, DYNBUF_RECEIVE), 2016);
  EXPECT_EQ(m.received, nullptr);
  EXPECT_EQ(m.len, 5);
  EXPECT_EQ(m.buf[6], '\0');
  EXPECT_EQ(m.buf[7], '\0');
  StrMsgFreeBuffersL(&m);
}

}  // namespace
