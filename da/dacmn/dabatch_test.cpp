// Tests of the held buffer messages: how many are held for a geometry, that
// they leave together in their order once the limit is reached or when sent,
// that a limit of 1 sends each at once, and a peer that is gone.
#include "dacmn/dabatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "dacmn/bdatest.h"
#include "dacmn/breconn.h"
#include "dacmn/dacmn.h"
#include "dacmn/danetint.h"
#include "dacmn/rdaint.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcio.h"
#include "ipc/ipcstrmsg.h"

namespace {

static const char src[] = "$Id: /src/da/dacmn/dabatch_test.cpp#1 $";

using Fields = std::vector<std::string>;

class HeldMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(IpcInit(0), 0);
    handle_ = dt::PairHandle(&peer_);
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    IpcTerminate();
    ErhClear(src, __LINE__);
  }
  // Everything the peer can read now, in one read, split into frames.
  std::vector<Fields> OneRead() {
    std::vector<Fields> out;
    char buf[4096];
    ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    std::string bytes(buf, (size_t)n);
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
      uint32_t len = ((uint32_t)(uint8_t)bytes[at] << 24) | ((uint32_t)(uint8_t)bytes[at + 1] << 16) |
                     ((uint32_t)(uint8_t)bytes[at + 2] << 8) | (uint32_t)(uint8_t)bytes[at + 3];
      if (at + 4 + len > bytes.size()) break;
      out.push_back(ipt::Fields(bytes.substr(at + 4, len)));
      at += 4 + len;
    }
    EXPECT_EQ(at, bytes.size()) << "a frame cut in two";
    return out;
  }
  int handle_ = -1;
  int peer_ = -1;
};

// A frame given from the kept ones is the one the builder makes for the
// same numbers, also when frames of other numbers took its place in turn.
TEST_F(HeldMessages, KeptFramesAreTheBuiltOnes) {
  struct Msg {
    int id, fields;
    long a, b;
  };
  // Buffer 4 of MSG_DATA, buffers 68 and 452, and buffer 4 of message 88
  // share a place, as do second numbers 9 and 73; each message differs from
  // the one before in one number.
  const Msg msgs[] = {{MSG_DATA, 1, 4, 0},    {MSG_DATA + 64, 1, 4, 0}, {MSG_DATA, 1, 4, 0},
                      {MSG_DATA, 1, 68, 0},   {MSG_DATA, 1, 452, 0},    {MSG_DATA, 2, 452, 9},
                      {MSG_DATA, 2, 452, 73}, {MSG_DATA, 1, 4, 0},      {MSG_DATA, 0, 4, 0},
                      {MSG_STOP, 0, 4, 0},    {MSG_DATA, 1, -4, 0},     {MSG_DATA, 1, 1234567890123L, 0}};
  auto built = [&](const Msg& m) {
    StrMsg* s = DaNetMessage(handle_, m.id, m.fields, m.a, m.b);
    EXPECT_NE(s, nullptr);
    std::string frame(64, '\0');
    int n = IpcPutFrame(&frame[0], (int)frame.size(), StrMsgTextL(s), StrMsgSendSizeL(s));
    EXPECT_GT(n, 4);
    frame.resize(n > 0 ? (size_t)n : 0);
    return frame;
  };
  for (int round = 0; round < 3; round++) {
    for (const Msg& m : msgs) {
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << m.id << " " << m.fields << " " << m.a << " "
                                      << m.b);
      std::string want = built(m);
      char out[64];
      memset(out, 'x', sizeof out);
      ASSERT_EQ(DaNetPutFrame(handle_, m.id, m.fields, m.a, m.b, out, (int)sizeof out), (int)want.size());
      EXPECT_EQ(std::string(out, want.size()), want);
      EXPECT_EQ(out[want.size()], 'x');
      // No room: nothing written.
      memset(out, 'x', sizeof out);
      EXPECT_EQ(DaNetPutFrame(handle_, m.id, m.fields, m.a, m.b, out, (int)want.size() - 1), -1);
      EXPECT_EQ(out[0], 'x');
    }
  }
  // A handle that is not there builds nothing.
  char out[64];
  EXPECT_EQ(DaNetPutFrame(99999, MSG_DATA, 1, 777, 0, out, (int)sizeof out), -2);
  ErhClear(src, __LINE__);
}

// The buffer messages of a run are built once each: the backup's (the
// buffer number first) and the restore's (the agent's id first, the buffer
// number second), 32 buffers, all kept at once.
TEST_F(HeldMessages, EachBufferMessageIsBuiltOnce) {
  StrMsg* send = IpcGetSendStrMsg(handle_);
  ASSERT_NE(send, nullptr);
  for (int restore = 0; restore < 2; restore++) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    auto all = [&](std::vector<std::string>* frames) {
      for (long n = 0; n < 32; n++) {
        char out[64];
        int size = restore ? DaNetPutFrame(handle_, MSG_DATA, 2, 5, n, out, (int)sizeof out)
                           : DaNetPutFrame(handle_, MSG_DATA, 1, n, 0, out, (int)sizeof out);
        ASSERT_GT(size, 4);
        frames->emplace_back(out, (size_t)size);
      }
    };
    std::vector<std::string> first;
    all(&first);
    // A message of its own in the handle's send StrMsg: a frame built again
    // would replace it.
    ASSERT_EQ(StrMsgStartExL(send, nullptr, 0, 4242, 0), 0);
    std::vector<std::string> again;
    all(&again);
    EXPECT_EQ(again, first);
    EXPECT_STREQ(StrMsgTextL(send), "4242");
  }
}

TEST(HeldMessageLimit, FollowsTheBlockSizeAndTheBufferCount) {
  struct {
    int relayed, bufNum, bufSize, bytes, limit;
  } cases[] = {
      {0, 32, 8192, DA_BATCH_READ, 1},      // a media agent on this host: each at once
      {1, 8, 8192, DA_BATCH_WRITE, 4},      // half the buffers
      {1, 32, 8192, DA_BATCH_WRITE, 8},     // 64 KiB of blocks
      {1, 32, 65536, DA_BATCH_WRITE, 1},    // a block of 64 KiB is enough
      {1, 32, 1024, DA_BATCH_WRITE, 16},    // half the buffers again
      {1, 8, 8192, DA_BATCH_READ, 4},       // half the buffers
      {1, 32, 8192, DA_BATCH_READ, 16},     //
      {1, 64, 8192, DA_BATCH_READ, 32},     // 256 KiB of blocks
      {1, 32, 65536, DA_BATCH_READ, 4},     // 256 KiB of blocks
      {1, 32, 100000, DA_BATCH_READ, 2},    // whole blocks only: two, not 2.6
      {1, 32, 262144, DA_BATCH_READ, 1},    // a block of 256 KiB is enough
      {1, 8, 1048576, DA_BATCH_READ, 1},    //
      {1, 3, 8192, DA_BATCH_READ, 1},       // one and a half buffers: 1
      {1, 1, 8192, DA_BATCH_WRITE, 1},      //
      {1, 8, 0, DA_BATCH_READ, 1},          // no geometry yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.relayed << " " << c.bufNum << " " << c.bufSize << " " << c.bytes);
    EXPECT_EQ(DaBatchLimit(c.relayed, c.bufNum, c.bufSize, c.bytes), c.limit);
  }
}

TEST_F(HeldMessages, HeldUntilTheLimitThenSentTogetherInOrder) {
  DaBatch b;
  DaBatchInit(&b, 3);
  ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 1, 5, 0), 0);
  ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 2, 9, 6), 0);
  EXPECT_FALSE(dt::Readable(peer_));
  ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 1, 7, 0), 0);
  ASSERT_TRUE(dt::Readable(peer_, 1000));
  EXPECT_EQ(OneRead(), (std::vector<Fields>{{"24", "5"}, {"24", "9", "6"}, {"24", "7"}}));
  // Sent by hand before the limit; nothing held sends nothing.
  ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_STOP, 0, 0, 0), 0);
  EXPECT_FALSE(dt::Readable(peer_));
  EXPECT_EQ(DaBatchSend(&b, handle_), 0);
  ASSERT_TRUE(dt::Readable(peer_, 1000));
  EXPECT_EQ(OneRead(), (std::vector<Fields>{{"6"}}));
  EXPECT_EQ(DaBatchSend(&b, handle_), 0);
  EXPECT_FALSE(dt::Readable(peer_));
}

TEST_F(HeldMessages, AZeroedOrLimitOneBatchSendsEachAtOnce) {
  DaBatch zeroed = {};
  ASSERT_EQ(DaBatchAdd(&zeroed, handle_, MSG_DATA, 1, 3, 0), 0);
  ASSERT_TRUE(dt::Readable(peer_, 1000));
  EXPECT_EQ(OneRead(), (std::vector<Fields>{{"24", "3"}}));
  DaBatch one;
  DaBatchInit(&one, 1);
  ASSERT_EQ(DaBatchAdd(&one, handle_, MSG_DATA, 2, 4, 1), 0);
  ASSERT_TRUE(dt::Readable(peer_, 1000));
  EXPECT_EQ(OneRead(), (std::vector<Fields>{{"24", "4", "1"}}));
}

TEST_F(HeldMessages, MoreThanTheFramesHoldLeaveInOrder) {
  DaBatch b;
  DaBatchInit(&b, 1000);
  std::vector<Fields> want;
  for (int i = 0; i < 150; i++) {
    ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 2, 1000000 + i, i), 0);
    want.push_back({"24", std::to_string(1000000 + i), std::to_string(i)});
  }
  ASSERT_EQ(DaBatchSend(&b, handle_), 0);
  std::vector<Fields> got;
  std::string body;
  while (got.size() < want.size() && ipt::ReadFrame(peer_, &body, 1000)) got.push_back(ipt::Fields(body));
  EXPECT_EQ(got, want);
}

TEST_F(HeldMessages, APeerThatIsGoneFailsTheSend) {
  shutdown(peer_, SHUT_RDWR);
  DaBatch b;
  DaBatchInit(&b, 2);
  ASSERT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 1, 0, 0), 0);
  EXPECT_EQ(DaBatchAdd(&b, handle_, MSG_DATA, 1, 1, 0), -1);
  EXPECT_NE(ErhGetError(), 0);
  ErhClear(src, __LINE__);
  EXPECT_EQ(DaBatchSend(&b, handle_), 0);  // the failed ones are not held
}

}  // namespace

namespace {

// What the buffer managers hold leaves before an exchange with the session
// manager (the key of an encrypted backup, a status, a report) and before a
// pause: DaSendHeld, which the session-manager calls make first.
TEST_F(HeldMessages, AnExchangeWithTheSessionManagerSendsWhatIsHeldFirst) {
  int smPeer = -1;
  int sm = dt::PairHandle(&smPeer);
  ASSERT_GT(sm, 0);
  DacmnGetPtd()->maIpcHandle = handle_;
  DacmnGetPtd()->reconPort = 0;
  DaBatchInit(&BdaGetPtd()->held, 4);
  DaBatchInit(&RbmGetPtd()->held, 4);
  ASSERT_EQ(DaBatchAdd(&BdaGetPtd()->held, handle_, MSG_DATA, 1, 2, 0), 0);
  ASSERT_EQ(DaBatchAdd(&RbmGetPtd()->held, handle_, MSG_DATA, 2, 7, 3), 0);
  EXPECT_FALSE(dt::Readable(peer_));
  ASSERT_GT(RcIpcSendData(sm, "4\0 status", 10), 0);
  std::string body;
  ASSERT_TRUE(ipt::ReadFrame(peer_, &body, 1000));
  EXPECT_EQ(ipt::Fields(body), (Fields{"24", "2"}));
  ASSERT_TRUE(ipt::ReadFrame(peer_, &body, 1000));
  EXPECT_EQ(ipt::Fields(body), (Fields{"24", "7", "3"}));
  // Nothing held: nothing sent; a receive sends what is held too.
  DaSendHeld();
  EXPECT_FALSE(dt::Readable(peer_));
  ASSERT_EQ(DaBatchAdd(&BdaGetPtd()->held, handle_, MSG_DATA, 1, 5, 0), 0);
  ASSERT_TRUE(ipt::WriteFrame(smPeer, ipt::MsgBody(MSG_STOP, {})));
  char buffer[64];
  EXPECT_GT(RcIpcReceiveData(sm, buffer, sizeof buffer), 0);
  ASSERT_TRUE(dt::Readable(peer_, 1000));
  EXPECT_EQ(OneRead(), (std::vector<Fields>{{"24", "5"}}));
  // A send that fails is traced; the mark of the caller (a report on its
  // way) stays as it was.
  ASSERT_EQ(DaBatchAdd(&RbmGetPtd()->held, handle_, MSG_DATA, 2, 7, 1), 0);
  shutdown(peer_, SHUT_RDWR);
  ErhMark(1234, 0, "caller", ERH_SEV_MAJOR, src, __LINE__);
  DaSendHeld();
  EXPECT_EQ(ErhGetError(), 1234);
  EXPECT_STREQ(ErhGetFunction(), "caller");
  EXPECT_EQ(RbmGetPtd()->held.count, 0);
  ErhClear(src, __LINE__);
  DaBatchInit(&BdaGetPtd()->held, 1);
  DaBatchInit(&RbmGetPtd()->held, 1);
  DacmnGetPtd()->maIpcHandle = -1;
  IpcCloseConnection(sm);
  close(smPeer);
}

// A buffer number is read from its field as the full parse reads it: plain
// digits, and a field that only the full parse takes (a blank first, a tail
// after the digits); the field is used up either way.
TEST(BufferNumber, EveryFieldReadsAsTheFullParseReadsIt) {
  struct {
    const char* field;  // nullptr: the message ends before it
    int skip;
    int want;
  } cases[] = {{"5", 1, 5}, {"0", 0, 0}, {" 5", 1, 5}, {"5x", 1, 5}, {"x", 1, -1},
               {"8", 1, -1}, {"-1", 1, -1}, {"", 1, -1}, {nullptr, 1, -1}};
  for (const auto& c : cases) {
    StrMsg m;
    StrMsgInitL(&m);
    ASSERT_EQ(StrMsgStartL(&m, nullptr, 0, MSG_DATA), 0);
    if (c.skip > 0) {
      ASSERT_EQ(StrMsgFAppendL(&m, "%d", 4819), 0);
    }
    if (c.field != nullptr) {
      ASSERT_EQ(StrMsgFAppendL(&m, "%s%s", c.field, "next"), 0);
    }
    ASSERT_EQ(StrParseInitL(&m, m.buf), MSG_DATA);
    EXPECT_EQ(DaNetBufferNumber(&m, c.skip, 8), c.want) << (c.field != nullptr ? c.field : "(none)");
    if (c.field != nullptr) {
      const char* after = StrParseNextL(&m);
      EXPECT_STREQ(after != nullptr ? after : "(none)", "next") << c.field;
    }
    StrMsgFreeBuffersL(&m);
  }
}

}  // namespace
