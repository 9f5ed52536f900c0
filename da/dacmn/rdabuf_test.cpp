// Tests of the restore block buffer manager: blocks and records crafted
// with the stream crafter in memory of the test (the table of sequence,
// version and magic cases, and the hostile table of numbers, geometries and
// lengths), the event loop's messages from both sides, and RbmInit against
// the test media agent in its restore mode (a separate process over a real
// segment): the direct path end to end, the relay start, ZR4RDANET, faults.
#include "dacmn/rdabuf.h"
#include "dacmn/danet.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/fakeclock.h"
#include "dacmn/bdatest.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacmntest.h"
#include "dacmn/rdaint.h"
#include "ipc/ipcinst.h"
#include "streamcraft.h"
#include "testmaclient.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

namespace {

static const char src[] = "$Id: /src/da/dacmn/rdabuf_test.cpp#1 $";

using Fields = std::vector<std::string>;
using Reports = std::vector<dt::Report>;

// Reports as they reached the hook: severity and text (a plain MSG_MSG is
// no packed catalogue message).
std::vector<std::pair<int, std::string>>& Raw() {
  static std::vector<std::pair<int, std::string>> raw;
  return raw;
}
int64_t CaptureRaw(const char* text) {
  Raw().push_back({ErhGetErrorPtr()->severity, text != nullptr ? text : ""});
  return dt::CaptureReport(text);
}

const std::vector<zt::CatEntry> kMessages = {
    {12, 1007, "Internal error"},
    {80, 1001, "Cannot connect to %s:%d: %s"},
    {80, 1002, "No first message: %s"},
    {80, 1003, "Cannot use the segment: %s"},
    {80, 1004, "Input file: %s"},
    {80, 1011, "Cannot start the relay: %s"},
    {80, 1022, "Session manager closed"},
    {80, 1024, "Session manager read error"},
    {80, 1025, "Session manager message format"},
    {80, 1026, "Session manager abort"},
    {80, 1027, "Session manager unknown message %d"},
    {80, 1028, "Media agent connection failed: %s"},
    {80, 1029, "Media agent closed"},
    {80, 1030, "Media agent message format"},
    {80, 1031, "Media agent abort"},
    {80, 1032, "Media agent unknown message %d"},
    {80, 1104, "Block sequence %d %d"},
    {80, 1106, "Bad format"},
    {80, 1107, "Record sequence"},
    {80, 1111, "Read past the block"},
};

// One record as RbmRead returned it: type and sequence number.
struct Got {
  uint32_t type;
  uint32_t seq;
  bool operator==(const Got& o) const { return type == o.type && seq == o.seq; }
};
void PrintTo(const Got& g, std::ostream* os) { *os << g.type << "#" << g.seq; }

class RestoreBuffers : public ::testing::Test {
 public:
  void SetUp() override {
    ErhClear(src, __LINE__);
    unsetenv("ZR4RDANET");
    ASSERT_EQ(IpcInit(0), 0);
    dt::CaptureReports(dir_.file("nls"), kMessages);
    ErhSetHooks(dt::CaptureReport, nullptr);
    DacmnPtd* d = DacmnGetPtd();
    d->smIpcHandle = -1;
    d->smRecvBuffer = nullptr;
    d->maIpcHandle = -1;
  }
  void TearDown() override {
    RbmState* r = RbmGetPtd();
    RbmFreeBuffers(r);
    *r = RbmState{};
    DacmnPtd* d = DacmnGetPtd();
    if (maHandle_ > 0 && d->maIpcHandle == maHandle_) IpcCloseConnection(maHandle_);
    d->maIpcHandle = -1;
    d->smIpcHandle = -1;
    if (maPeer_ >= 0) close(maPeer_);
    if (smPeer_ >= 0) close(smPeer_);
    IpcTerminate();
    ErhClear(src, __LINE__);
    rbmRelayStart = savedRelay_;
  }

  // The manager reading `bufNum` buffers of `bufSize` bytes (blocks at
  // `bufOffset`) in memory of the test, exactly the segment's size so that
  // the sanitizer sees any read outside; the media side is a socket pair
  // whose other end the test holds (maPeer_).
  void Segment(int bufNum, int bufSize, int bufOffset = 0) {
    mem_.assign((size_t)bufNum * bufSize, 0xEE);
    maHandle_ = dt::PairHandle(&maPeer_);
    ASSERT_GT(maHandle_, 0);
    DacmnPtd* d = DacmnGetPtd();
    d->maIpcHandle = maHandle_;
    d->agentId = 7;
    d->netIO = 0;
    RbmState* r = RbmGetPtd();
    *r = RbmState{};
    r->shmBase = mem_.data();
    r->shmSize = (int32_t)mem_.size();
    r->bufNum = bufNum;
    r->bufSize = bufSize;
    r->bufOffset = bufOffset;
    r->blkIndex = -1;
    RbmMakeQueue(r);
  }

  // Copies `block` into buffer n (at the block offset) and announces it.
  void Put(int n, const std::vector<unsigned char>& block) {
    RbmState* r = RbmGetPtd();
    size_t at = (size_t)r->bufSize * n + DaAlign8((uint64_t)r->bufOffset);
    ASSERT_LE(at + block.size(), mem_.size());
    memcpy(mem_.data() + at, block.data(), block.size());
    Announce(n);
  }
  void Announce(int n) { MaSend(MSG_DATA, {std::to_string(n)}); }
  void MaSend(int id, std::initializer_list<std::string> fields = {}) {
    ASSERT_TRUE(ipt::WriteFrame(maPeer_, ipt::MsgBody(id, fields)));
  }

  // A session-manager connection (smPeer_ is the test's end).
  void SessionManager() {
    int h = dt::PairHandle(&smPeer_);
    ASSERT_GT(h, 0);
    DacmnPtd* d = DacmnGetPtd();
    d->smIpcHandle = h;
    d->smRecvBuffer = smBuffer_.data();
  }
  void SmSend(int id) { ASSERT_TRUE(ipt::WriteFrame(smPeer_, ipt::MsgBody(id, {}))); }

  // Reads the stream of `blocks` through buffers 0..n-1 in turn (each block
  // announced once the buffer is free) until RbmRead returns none.
  std::vector<Got> ReadAll(const std::vector<std::vector<unsigned char>>& blocks, int bufNum = 2) {
    std::vector<Got> got;
    size_t next = 0;
    for (; next < blocks.size() && next < (size_t)bufNum; next++) Put((int)next, blocks[next]);
    // The releases come back on the test's end; each frees a buffer for the
    // next block.
    // The end of the input, once every buffer is back: the media side stops
    // (as the relay child does when its input file is exhausted).
    std::thread feeder([&, next]() mutable {
      for (size_t released = 0; released < blocks.size();) {
        std::string body;
        if (!ipt::ReadFrame(maPeer_, &body, 2000)) return;
        Fields f = ipt::Fields(body);
        if (f.size() != 3 || f[0] != "24") continue;
        released++;
        if (next == blocks.size()) continue;
        int n = atoi(f[2].c_str());
        RbmState* r = RbmGetPtd();
        memcpy(mem_.data() + (size_t)r->bufSize * n + DaAlign8((uint64_t)r->bufOffset), blocks[next].data(),
               blocks[next].size());
        ipt::WriteFrame(maPeer_, ipt::MsgBody(MSG_DATA, {std::to_string(n)}));
        next++;
      }
      ipt::WriteFrame(maPeer_, ipt::MsgBody(MSG_STOP, {}));
    });
    int first = RbmGetBlock();
    if (first != 0) {
      for (char* rec = RbmRead(); rec != nullptr; rec = RbmRead()) {
        DaRecHeader h;
        DaRecHeaderGet(reinterpret_cast<unsigned char*>(rec), &h);
        got.push_back({h.type, h.seqNo});
        if (got.size() > 1000) break;
      }
    }
    shutdown(maPeer_, SHUT_RD);
    feeder.join();
    return got;
  }

  std::vector<dt::Report>& Captured() { return dt::Reports(); }

  zt::TempDir dir_;
  std::vector<unsigned char> mem_;
  int maHandle_ = -1;
  int maPeer_ = -1;
  int smPeer_ = -1;
  std::vector<char> smBuffer_ = std::vector<char>(DACMN_SM_BUFFER_SIZE);
  RbmRelayStartFn savedRelay_ = rbmRelayStart;
};

// A stream of start, `pads` fillers of 1000 bytes and end in 4 KiB blocks
// (three records a block).
sc::Stream Simple(int pads = 7) {
  sc::Stream s(4096);
  s.Start(2);
  for (int i = 0; i < pads; i++) s.Pad(1000);
  s.End();
  return s;
}

std::vector<Got> Expected(std::initializer_list<uint32_t> seqs, uint32_t last = 8) {
  std::vector<Got> g;
  for (uint32_t q : seqs) g.push_back({q == 0 ? 0u : q == last ? 6u : 7u, q});
  return g;
}

TEST_F(RestoreBuffers, ASoundStreamReadsInOrderAndEveryBufferIsReleased) {
  Segment(2, 4096);
  sc::Stream s = Simple();
  ASSERT_EQ(s.BlockCount(), 3u);
  EXPECT_EQ(ReadAll(s.Blocks()), Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Captured(), Reports{});
  EXPECT_EQ(RbmGetState(), RBM_STATE_STOP);  // the media side stopped after the last block
}

struct TableCase {
  const char* what;
  std::function<void(sc::Stream&)> craft;
  std::vector<Got> records;
  Reports reports;
  int state;
};

TEST_F(RestoreBuffers, BlockAndRecordTable) {
  const Reports none;
  const TableCase cases[] = {
      {"repeated block: handed back unread",
       [](sc::Stream& s) { s.Hook([](auto& b) { b.insert(b.begin() + 1, b[0]); }); },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), {{"Warning", "Block sequence 1 1"}}, RBM_STATE_STOP},
      {"gap in the block numbers: accepted",
       [](sc::Stream& s) {
         s.PatchBlock(1, 24, 5);
         s.PatchBlock(2, 24, 6);
       },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), none, RBM_STATE_STOP},
      {"lower block number: refused",
       [](sc::Stream& s) { s.PatchBlock(2, 24, 0); }, Expected({0, 1, 2, 3, 4, 5, 6, 7}),
       {{"Critical", "Block sequence 2 1"}}, RBM_STATE_RUN},
      {"used bytes 0: the block is skipped",
       [](sc::Stream& s) {
         s.Hook([](auto& b) {
           std::vector<unsigned char> empty = b[1];
           DaPutBe32(empty.data() + 32, 0);
           b.insert(b.begin() + 1, empty);
           for (size_t k = 1; k < b.size(); k++) DaPutBe32(b[k].data() + 24, (uint32_t)k);
         });
       },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), none, RBM_STATE_STOP},
      {"record length 0 mid-block ends it",
       [](sc::Stream& s) {
         s.Hook([](auto& b) {
           // The second pad of block 0 becomes a record of length 0, the
           // bytes behind it garbage that is never read.
           unsigned char* rec = b[0].data() + 64 + 136 + 1000;
           DaPutBe32(rec + 20, 0);
           memset(rec + 32, 0x5A, 200);
         });
       },
       {{0, 0}, {7, 1}, {7, 4}, {7, 5}, {7, 6}, {7, 7}, {6, 8}}, {{"Major", "Record sequence"}},
       RBM_STATE_STOP},
      {"repeated record number: the rest of its block is skipped",
       [](sc::Stream& s) { s.Patch(4, 16, 3); }, Expected({0, 1, 2, 3, 8}),
       {{"Warning", "Record sequence"}, {"Major", "Record sequence"}}, RBM_STATE_STOP},
      {"records lost: reported major, read on",
       [](sc::Stream& s) {
         for (size_t i = 3; i < 9; i++) s.Patch(i, 16, (uint32_t)i + 4);
       },
       {{0, 0}, {7, 1}, {7, 2}, {7, 7}, {7, 8}, {7, 9}, {7, 10}, {7, 11}, {6, 12}}, {{"Major", "Record sequence"}},
       RBM_STATE_STOP},
      {"block numbers across 2^31: read on",
       [](sc::Stream& s) {
         s.PatchBlock(0, 24, 0x7FFFFFFFu);
         s.PatchBlock(1, 24, 0x80000000u);
         s.PatchBlock(2, 24, 0x80000001u);
       },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), none, RBM_STATE_STOP},
      {"block number 2^31 - 1 twice: the second handed back unread",
       [](sc::Stream& s) {
         s.PatchBlock(0, 24, 0x7FFFFFFEu);
         s.PatchBlock(1, 24, 0x7FFFFFFFu);
         s.PatchBlock(2, 24, 0x7FFFFFFFu);
       },
       Expected({0, 1, 2, 3, 4, 5, 6, 7}), {{"Warning", "Block sequence -2147483648 -2147483648"}},
       RBM_STATE_STOP},
      {"record number 2^31 - 1: reported, read on", [](sc::Stream& s) { s.Patch(4, 16, 0x7FFFFFFFu); },
       {{0, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 0x7FFFFFFF}, {7, 5}, {7, 6}, {7, 7}, {6, 8}},
       {{"Major", "Record sequence"}, {"Major", "Record sequence"}}, RBM_STATE_STOP},
      {"block version 1002", [](sc::Stream& s) { s.PatchBlock(1, 20, 1002); }, Expected({0, 1, 2, 3}),
       {{"Critical", "Bad format"}}, RBM_STATE_RUN},
      {"record version 1003", [](sc::Stream& s) { s.Patch(4, 12, 1003); }, Expected({0, 1, 2, 3}),
       {{"Critical", "Bad format"}}, RBM_STATE_RUN},
      {"wrong block magic: read on", [](sc::Stream& s) { s.PatchBlock(1, 0, 0x12345678); },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), {{"Critical", "Bad format"}}, RBM_STATE_STOP},
      {"wrong record magic: read on", [](sc::Stream& s) { s.Patch(4, 0, 0xAAAA0000); },
       Expected({0, 1, 2, 3, 4, 5, 6, 7, 8}), {{"Critical", "Bad format"}}, RBM_STATE_STOP},
      {"types 13 and 99: returned with their header converted",
       [](sc::Stream& s) {
         s.Patch(2, 4, 13);
         s.Patch(5, 4, 99);
       },
       {{0, 0}, {7, 1}, {13, 2}, {7, 3}, {7, 4}, {99, 5}, {7, 6}, {7, 7}, {6, 8}}, none, RBM_STATE_STOP},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    sc::Stream s = Simple();
    c.craft(s);
    EXPECT_EQ(ReadAll(s.Blocks()), c.records);
    EXPECT_EQ(Captured(), c.reports);
    EXPECT_EQ(RbmGetState(), c.state);
  }
}

// The places where data was lost are counted for the restore: a gap in the
// block numbers, records lost or out of order; a repeated block or record,
// an empty block between whole ones and a sound stream lose nothing.
TEST_F(RestoreBuffers, LossesAreCountedWhereTheNumbersJump) {
  struct {
    const char* what;
    std::function<void(sc::Stream&)> craft;
    int losses;
  } cases[] = {
      {"sound", [](sc::Stream&) {}, 0},
      {"a repeated block", [](sc::Stream& s) { s.Hook([](auto& b) { b.insert(b.begin() + 1, b[0]); }); }, 0},
      {"a repeated record", [](sc::Stream& s) { s.Patch(4, 16, 3); }, 1},
      {"a block lost", [](sc::Stream& s) { s.Hook([](auto& b) { b.erase(b.begin() + 1); }); }, 2},
      {"a gap in the block numbers alone", [](sc::Stream& s) { s.PatchBlock(1, 24, 5); }, 1},
      {"records lost",
       [](sc::Stream& s) {
         for (size_t i = 3; i < 9; i++) s.Patch(i, 16, (uint32_t)i + 4);
       },
       1},
      {"a block whose used bytes are 0",
       [](sc::Stream& s) { s.PatchBlock(1, 32, 0); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    sc::Stream s = Simple();
    c.craft(s);
    ReadAll(s.Blocks());
    EXPECT_EQ(RbmGetLosses(), c.losses);
  }
}

// Strict sequencing refuses a gap in the block numbers that is otherwise
// accepted; a repeated block is still handed back with a warning.
TEST_F(RestoreBuffers, StrictSequenceRefusesAGap) {
  struct {
    const char* what;
    int strict;
    std::function<void(sc::Stream&)> craft;
    std::vector<Got> records;
    Reports reports;
  } cases[] = {
      {"a gap, strict", 1, [](sc::Stream& s) { s.PatchBlock(1, 24, 5); }, Expected({0, 1, 2, 3}, 5),
       {{"Critical", "Block sequence 1 6"}}},
      {"a gap, not strict", 0, [](sc::Stream& s) { s.PatchBlock(1, 24, 5); }, Expected({0, 1, 2, 3, 4, 5}, 5), {}},
      {"a repeated block, strict", 1, [](sc::Stream& s) { s.Hook([](auto& b) { b.insert(b.begin() + 1, b[0]); }); },
       Expected({0, 1, 2, 3, 4, 5}, 5), {{"Warning", "Block sequence 1 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    RbmSetStrictSequence(c.strict);
    sc::Stream s = Simple(4);
    ASSERT_EQ(s.BlockCount(), 2u);
    c.craft(s);
    EXPECT_EQ(ReadAll(s.Blocks()), c.records);
    EXPECT_EQ(Captured(), c.reports);
  }
}

// A record of type 13 keeps its body as it came: only the header is turned.
TEST_F(RestoreBuffers, AnUnknownTypeKeepsItsBody) {
  Segment(1, 4096);
  sc::Stream s(4096);
  s.Start(2);
  s.Raw(13, 1, 48);
  s.Patch(1, 32, 0x01020304);
  s.End();
  Put(0, s.Blocks()[0]);
  ASSERT_EQ(RbmGetBlock(), 1);
  ASSERT_NE(RbmRead(), nullptr);
  unsigned char* rec = reinterpret_cast<unsigned char*>(RbmRead());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(DaGetHost32(rec + 4), 13u);
  EXPECT_EQ(DaGetHost32(rec + 20), 48u);
  EXPECT_EQ(dt::Hex(rec + 32, 4), "01020304");
}

struct HostileCase {
  const char* what;
  std::function<void(sc::Stream&)> craft;
  size_t records;  // read before the refusal
};

// Damage that the checks refuse: nothing outside the used bytes or the
// segment is read (the sanitizer would see it), and the stream ends.
TEST_F(RestoreBuffers, HostileBlocksAndRecords) {
  const HostileCase cases[] = {
      {"used bytes past the block", [](sc::Stream& s) { s.PatchBlock(1, 32, 4097); }, 4},
      {"used bytes with the top bit", [](sc::Stream& s) { s.PatchBlock(0, 32, 0x80000040); }, 0},
      {"record length past the used bytes", [](sc::Stream& s) { s.Patch(4, 20, 4001); }, 4},
      {"record length that wraps", [](sc::Stream& s) { s.Patch(4, 20, 0xFFFFFFF8); }, 4},
      {"data length past its record", [](sc::Stream& s) { s.Patch(9, 56, 1, 2); }, 9},
      {"data offset past its record", [](sc::Stream& s) { s.Patch(9, 46, 0xFFF0, 2); }, 9},
      {"start name without its NUL", [](sc::Stream& s) { s.Patch(0, 68, 3, 2); }, 0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    sc::Stream s = Simple();
    s.Data(1, std::string(100, 'd'));
    c.craft(s);
    EXPECT_EQ(ReadAll(s.Blocks()).size(), c.records);
    EXPECT_EQ(Captured(), (Reports{{"Critical", "Internal error"}}));
    EXPECT_NE(RbmGetState(), RBM_STATE_ABORTED);
  }
}

// Numbers the media side may not announce end the stream before any read.
TEST_F(RestoreBuffers, RefusedBufferNumbers) {
  struct {
    const char* what;
    std::vector<std::string> numbers;
  } cases[] = {
      {"bufNum", {"2"}},
      {"negative", {"-1"}},
      {"announced twice", {"0", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    sc::Stream s = Simple(1);
    memcpy(mem_.data(), s.Blocks()[0].data(), 4096);
    memcpy(mem_.data() + 4096, s.Blocks()[0].data(), 4096);
    for (const std::string& n : c.numbers) MaSend(MSG_DATA, {n});
    int got = RbmGetBlock();
    // A first valid number gives a block; the refusal comes with the next wait.
    while (got == 1 && RbmRead() != nullptr) {
    }
    EXPECT_EQ(RbmGetState(), RBM_STATE_ABORTED);
    EXPECT_EQ(Captured(), (Reports{{"Critical", "Internal error"}}));
  }
}

TEST_F(RestoreBuffers, EventsWhileABlockIsAwaited) {
  struct {
    const char* what;
    std::function<void(RestoreBuffers*)> send;
    int state;
    Reports reports;
  } cases[] = {
      {"session manager abort", [](RestoreBuffers* t) { t->SmSend(MSG_ABORT); }, RBM_STATE_ABORTED,
       {{"Critical", "Session manager abort"}}},
      {"session manager resume", [](RestoreBuffers* t) { t->SmSend(MSG_RESUME); }, RBM_STATE_RESUME, {}},
      {"session manager unknown", [](RestoreBuffers* t) { t->SmSend(77); }, RBM_STATE_ABORTED,
       {{"Critical", "Session manager unknown message 77"}}},
      {"session manager closes", [](RestoreBuffers* t) { shutdown(t->smPeer_, SHUT_WR); }, RBM_STATE_ABORTED,
       {{"Critical", "Session manager closed"}}},
      {"media side stops (the input ended)", [](RestoreBuffers* t) { t->MaSend(MSG_STOP); }, RBM_STATE_STOP, {}},
      {"media side aborts", [](RestoreBuffers* t) { t->MaSend(MSG_ABORT); }, RBM_STATE_ABORTED,
       {{"Critical", "Media agent abort"}}},
      {"MSG_LISTEN in run state", [](RestoreBuffers* t) { t->MaSend(MSG_LISTEN, {"1", "2", "3", "4", "5", "6"}); },
       RBM_STATE_ABORTED, {}},
      {"unknown media message", [](RestoreBuffers* t) { t->MaSend(55); }, RBM_STATE_ABORTED,
       {{"Critical", "Media agent unknown message 55"}}},
      {"media side closes", [](RestoreBuffers* t) { shutdown(t->maPeer_, SHUT_WR); }, RBM_STATE_ABORTED,
       {{"Critical", "Media agent closed"}}},
      {"session manager message without an id",
       [](RestoreBuffers* t) { ASSERT_TRUE(ipt::WriteFrame(t->smPeer_, std::string("x\0\0", 3))); },
       RBM_STATE_ABORTED, {{"Critical", "Session manager message format"}}},
      {"media message without an id: reported, the wait goes on",
       [](RestoreBuffers* t) {
         ASSERT_TRUE(ipt::WriteFrame(t->maPeer_, std::string("x\0\0", 3)));
         t->MaSend(MSG_STOP);
       },
       RBM_STATE_STOP, {{"Critical", "Media agent message format"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Segment(2, 4096);
    SessionManager();
    c.send(this);
    EXPECT_EQ(RbmGetBlock(), 0);
    EXPECT_EQ(RbmGetState(), c.state);
    EXPECT_EQ(RbmRead(), nullptr);
    EXPECT_EQ(Captured(), c.reports);
  }
}

// Reports and console lines of the media side pass on and the wait goes on.
TEST_F(RestoreBuffers, MediaSideMessagesArePassedOn) {
  Segment(1, 4096);
  std::vector<std::string> printed;
  static std::vector<std::string>* sink;
  sink = &printed;
  Raw().clear();
  ErhSetHooks(CaptureRaw, [](const char* text) -> int64_t {
    sink->push_back(text);
    return 1;
  });
  MaSend(MSG_MSG, {"media says hello"});
  ASSERT_TRUE(ipt::WriteFrame(maPeer_, std::string(NlsPackMessage(80, 1029)) + '\0'));
  MaSend(MSG_CON, {"a console line"});
  MaSend(MSG_DATA, {"x"});  // no number: reported, the wait goes on
  sc::Stream s = Simple(0);
  Put(0, s.Blocks()[0]);
  ASSERT_EQ(RbmGetBlock(), 1);
  ASSERT_EQ(Raw().size(), 3u);
  EXPECT_EQ(Raw()[0], std::make_pair((int)ERH_SEV_LISTLINE, std::string("media says hello")));
  EXPECT_EQ(Raw()[1].first, ERH_SEV_LISTLINE);
  EXPECT_EQ(Captured()[1], (dt::Report{"?", "Media agent closed"}));
  EXPECT_EQ(Captured()[2], (dt::Report{"Critical", "Media agent message format"}));
  EXPECT_EQ(printed, (std::vector<std::string>{"a console line"}));
}

// RbmExit hands back the held buffer, then stops (or aborts) and closes.
TEST_F(RestoreBuffers, ExitHandsBackTheLastBufferAndStops) {
  for (int code : {0, 4}) {
    SCOPED_TRACE(code);
    TearDown();
    SetUp();
    Segment(2, 4096);
    sc::Stream s = Simple(0);
    Put(1, s.Blocks()[0]);
    ASSERT_EQ(RbmGetBlock(), 1);
    ASSERT_NE(RbmRead(), nullptr);
    // Directly, a stop that went out gives 0 (nothing is waited for).
    EXPECT_EQ(RbmExit(code), code == 0 ? 0 : 1);
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(maPeer_, &body));
    EXPECT_EQ(ipt::Fields(body), (Fields{"24", "7", "1"}));
    ASSERT_TRUE(ipt::ReadFrame(maPeer_, &body));
    EXPECT_EQ(ipt::Fields(body), (Fields{code == 0 ? "6" : "1"}));
    EXPECT_FALSE(ipt::ReadFrame(maPeer_, &body, 200));  // closed
    EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
    EXPECT_EQ(RbmGetPtd()->bufWhere, nullptr);
  }
  EXPECT_EQ(RbmExit(0), 1);  // no connection
}

// Towards the agent's own relay child the releases of small blocks are held
// and leave four at a time (eight buffers of 4 KiB), in their order; what is
// held leaves before any wait and before the end of the stream.
TEST_F(RestoreBuffers, ReleasesToTheRelayLeaveTogetherAndBeforeEveryWait) {
  Segment(8, 4096);
  RbmState* r = RbmGetPtd();
  DaBatchInit(&r->held, DaBatchLimit(1, 8, 4096, DA_BATCH_READ));
  sc::Stream s = Simple(24);
  ASSERT_GE(s.BlockCount(), 7u);
  for (int i = 0; i < 7; i++) Put(i, s.Blocks()[(size_t)i]);
  ASSERT_EQ(RbmGetBlock(), 1);
  // Reads records until the block of buffer n is the one being read.
  auto ReadTo = [&](int n) {
    for (int i = 0; i < 30 && r->bufID != n; i++) ASSERT_NE(RbmRead(), nullptr);
    ASSERT_EQ(r->bufID, n);
  };
  auto Next = [&] {
    std::string body;
    return ipt::ReadFrame(maPeer_, &body, 2000) ? ipt::Fields(body) : Fields{};
  };
  ReadTo(3);
  EXPECT_FALSE(dt::Readable(maPeer_));
  ReadTo(4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Next(), (Fields{"24", "7", std::to_string(i)}));
  EXPECT_FALSE(dt::Readable(maPeer_));
  ReadTo(5);
  EXPECT_FALSE(dt::Readable(maPeer_));
  EXPECT_EQ(RbmEventLoop(RBM_STATE_RUN), RBM_STATE_RUN);  // a look at the media side: a block is queued
  ASSERT_TRUE(dt::Readable(maPeer_));                       // sent before the look
  EXPECT_EQ(Next(), (Fields{"24", "7", "4"}));
  EXPECT_EQ(RbmExit(4), 1);
  EXPECT_EQ(Next(), (Fields{"24", "7", "5"}));
  EXPECT_EQ(Next(), (Fields{"1"}));
  EXPECT_EQ(Captured(), Reports{});
}

// A wait for a block sends the held releases first: the media side here
// refills the buffers only once all three are back, as a relay child that
// reads several blocks at once would; without the send the agent would wait
// for ever (the feeder gives up after 5 s and the test fails).
TEST_F(RestoreBuffers, AWaitForABlockSendsTheHeldReleasesFirst) {
  Segment(3, 4096);
  RbmState* r = RbmGetPtd();
  DaBatchInit(&r->held, 2);
  sc::Stream s = Simple(24);
  ASSERT_GE(s.BlockCount(), 7u);
  for (int i = 0; i < 3; i++) Put(i, s.Blocks()[(size_t)i]);
  std::atomic<bool> allCame{false};
  std::thread feeder([&] {
    std::vector<std::string> got;
    std::string body;
    while (got.size() < 3 && ipt::ReadFrame(maPeer_, &body, 5000)) got.push_back(ipt::Fields(body).back());
    allCame = got == std::vector<std::string>{"0", "1", "2"};
    for (const std::string& n : got) {
      int b = std::stoi(n);
      memcpy(mem_.data() + (size_t)4096 * b, s.Blocks()[(size_t)b + 3].data(), 4096);
      Announce(b);
    }
  });
  ASSERT_EQ(RbmGetBlock(), 1);
  for (int i = 0; i < 30 && r->bufID != 2; i++) ASSERT_NE(RbmRead(), nullptr);
  for (int i = 0; i < 30 && r->bufID == 2; i++) ASSERT_NE(RbmRead(), nullptr);  // waits for the next block
  EXPECT_EQ(r->bufID, 0);
  feeder.join();
  EXPECT_TRUE(allCame);
  EXPECT_EQ(Captured(), Reports{});
}

// ---- RbmInit against the test media agent ------------------------------------------

class WithMediaAgent : public RestoreBuffers {
 protected:
  int Init(int port, const char* host = "localhost", int agentId = 5) {
    return RbmInit("obj", "ranges", "postfix", "select", 0, 0, 1.0, -1, nullptr, agentId, host, port, "");
  }
  // The stream in a file for the media agent.
  std::string File(const sc::Stream& s) {
    std::string path = dir_.file("stream");
    zt::WriteFile(path, s.Bytes());
    return path;
  }

  void TearDown() override {
    RestoreBuffers::TearDown();
    if (segId_ >= 0) shmctl(segId_, IPC_RMID, nullptr);
    segId_ = -1;
  }

  // A relay child played by the test: the relay start attaches one end of
  // a socket pair as the child's pipes (the test holds the other, relayPeer_),
  // and the child's segment of two 4 KiB buffers gets the two blocks of
  // Simple(4) (again at every call of FillSegment).  The segment's key.
  int PlayRelay() {
    static int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    relayPeer_ = ends[1];
    rbmRelayStart = [](const char*, const char*, const char*, const char*, int) {
      DacmnGetPtd()->maIpcHandle = IpcAttachConnectionBase(ends[0], ends[0]);
      return DacmnGetPtd()->maIpcHandle > 0 ? 1 : 0;
    };
    int key = 0x52344000 + (getpid() & 0xFFF) * 16;
    for (int tries = 0; segId_ < 0 && tries < 100; tries++)
      segId_ = shmget(++key, 2 * 4096, IPC_CREAT | IPC_EXCL | 0600);
    EXPECT_GE(segId_, 0);
    FillSegment();
    return key;
  }
  // The reader converts in place: the relay fills the buffers anew.
  void FillSegment() {
    std::vector<std::vector<unsigned char>> blocks = Simple(4).Blocks();
    unsigned char* seg = static_cast<unsigned char*>(shmat(segId_, nullptr, 0));
    ASSERT_NE(seg, (unsigned char*)-1);
    memcpy(seg, blocks[0].data(), 4096);
    memcpy(seg + 4096, blocks[1].data(), 4096);
    shmdt(seg);
  }

  int segId_ = -1;
  int relayPeer_ = -1;
};

TEST_F(WithMediaAgent, DirectPathReadsTheStreamAndReleasesEachBuffer) {
  sc::Stream s(8192);
  s.Start(2);
  for (int i = 0; i < 20; i++) s.Pad(2000);
  s.End();
  ASSERT_EQ(s.BlockCount(), 6u);
  tma::MediaAgent ma(dir_.path(), {"--restore", File(s), "--bufnum", "3", "--bufsize", "8192"});
  ASSERT_EQ(Init(ma.port()), 1) << testing::PrintToString(Captured());
  EXPECT_EQ(DacmnGetPtd()->netIO, 0);
  EXPECT_EQ(RbmGetPtd()->bufNum, 3);
  EXPECT_EQ(RbmGetPtd()->shmKey, ma.Key());
  std::vector<uint32_t> seqs;
  for (char* rec = RbmRead(); rec != nullptr; rec = RbmRead()) {
    seqs.push_back(DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 16));
    if (DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 4) == DA_REC_END) break;
  }
  ASSERT_EQ(seqs.size(), 22u);
  for (uint32_t i = 0; i < seqs.size(); i++) EXPECT_EQ(seqs[i], i);
  RbmExit(0);
  EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
  std::vector<std::string> log = ma.Lines("MSG ");
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log.front(), "MSG 27 5");  // MSG_OPEN "<id>" first
  // Each buffer released as "24 <id> <n>", in the order announced.
  std::vector<std::string> releases(log.begin() + 1, log.end() - 1);
  EXPECT_EQ(releases, (Fields{"MSG 24 5 0", "MSG 24 5 1", "MSG 24 5 2", "MSG 24 5 0", "MSG 24 5 1", "MSG 24 5 2"}));
  EXPECT_EQ(log.back(), "MSG 6");
  EXPECT_TRUE(ma.Lines("BADRELEASE").empty());
  EXPECT_EQ(Captured(), Reports{});
  EXPECT_FALSE(ma.SegmentExists());
}

TEST_F(WithMediaAgent, RefusedGeometries) {
  sc::Stream s = Simple(0);
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {"no buffer", {"--announce-bufnum", "0"}, "Cannot use the segment: no buffer"},
      {"no room for a block", {"--bufsize", "95"}, "Cannot use the segment: no room for a block header and a record"},
      {"more buffers than the segment",
       {"--bufnum", "2", "--bufsize", "4096", "--announce-bufnum", "3"},
       "Cannot use the segment: the buffers do not fit the segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured().clear();
    std::vector<std::string> args = {"--restore", File(s)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tma::MediaAgent ma(dir_.path(), args);
    EXPECT_EQ(Init(ma.port()), 0);
    EXPECT_EQ(RbmGetPtd()->shmBase, nullptr);  // never attached
    EXPECT_EQ(Captured(), (Reports{{"Critical", c.report}}));
    EXPECT_EQ(RbmExit(4), 1);
    EXPECT_EQ(ma.WaitExit(), 0);
    EXPECT_FALSE(ma.SegmentExists());
  }
  // A geometry past the real segment: the attach itself fails.
  Captured().clear();
  tma::MediaAgent ma(dir_.path(), {"--restore", File(s), "--bufnum", "2", "--bufsize", "4096", "--announce-size",
                                   "65536"});
  EXPECT_EQ(Init(ma.port()), 0);
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].text.rfind("Cannot use the segment: ", 0), 0u) << Captured()[0].text;
  RbmExit(4);
}

TEST_F(WithMediaAgent, FaultsOfTheMediaAgent) {
  sc::Stream s = Simple(10);  // 4 blocks of 4 KiB
  struct {
    const char* what;
    std::vector<std::string> args;
    Reports reports;
    int state;
  } cases[] = {
      {"abort", {"--abort-at", "3"}, {{"Critical", "Media agent abort"}}, RBM_STATE_ABORTED},
      {"a number of bufNum", {"--bad-number-at", "3", "--bad-number", "2"}, {{"Critical", "Internal error"}},
       RBM_STATE_ABORTED},
      {"a number announced twice", {"--dup-ack-at", "3"}, {{"Critical", "Internal error"}}, RBM_STATE_ABORTED},
      {"a stop instead of a block", {"--stop-at", "3"}, {}, RBM_STATE_STOP},
      {"a report on the way", {"--msg-at", "2"}, {}, RBM_STATE_RUN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured().clear();
    std::vector<std::string> args = {"--restore", File(s), "--bufnum", "2", "--bufsize", "4096"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tma::MediaAgent ma(dir_.path(), args);
    Raw().clear();
    ErhSetHooks(CaptureRaw, nullptr);
    ASSERT_EQ(Init(ma.port()), 1);
    int n = 0;
    // A stream that failed is read to its end; a sound one up to its end
    // record (the media agent has nothing more to announce).
    for (char* rec = RbmRead(); rec != nullptr && n < 100; rec = RbmRead()) {
      n++;
      if (c.state == RBM_STATE_RUN && DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 4) == DA_REC_END) break;
    }
    if (c.state == RBM_STATE_RUN) {
      EXPECT_EQ(n, 12);
      EXPECT_EQ(Raw(), (std::vector<std::pair<int, std::string>>{{ERH_SEV_LISTLINE, "from the media agent"}}));
    } else {
      EXPECT_LE(n, 12);
      EXPECT_EQ(Captured(), c.reports);
    }
    EXPECT_EQ(RbmGetState(), c.state);
    RbmExit(c.state == RBM_STATE_RUN ? 0 : 1);
    EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
    EXPECT_TRUE(ma.Lines("BADRELEASE").empty());
    EXPECT_FALSE(ma.SegmentExists());
  }
}

TEST_F(WithMediaAgent, SessionManagerAbortWhileTheMediaAgentIsSilent) {
  sc::Stream s = Simple(10);
  tma::MediaAgent ma(dir_.path(), {"--restore", File(s), "--bufnum", "2", "--bufsize", "4096", "--silent-at", "2"});
  ASSERT_EQ(RbmInit("obj", "r", "p", "s", 0, 1, 1.0, -1, nullptr, 5, "localhost", ma.port(), ""), 1);
  SessionManager();
  // The abort comes once the first block's four records are read, while the
  // manager waits for a block the media agent never sends.
  std::atomic<int> read{0};
  std::atomic<bool> ended{false};
  std::thread sm([this, &read, &ended] {
    while (read.load() < 4 && !ended.load()) std::this_thread::yield();
    if (!ended.load()) SmSend(MSG_ABORT);
  });
  while (RbmRead() != nullptr) read++;
  ended = true;
  sm.join();
  EXPECT_EQ(read.load(), 4);  // the first block only
  EXPECT_EQ(RbmGetState(), RBM_STATE_ABORTED);
  EXPECT_EQ(Captured(), (Reports{{"Critical", "Session manager abort"}}));
  RbmExit(1);
}

TEST_F(WithMediaAgent, NamesLongerThanTheirFieldsAreRefused) {
  std::string host(65, 'h');
  EXPECT_EQ(Init(1234, host.c_str()), 0);
  std::string input(1024, 'i');
  EXPECT_EQ(RbmInit("obj", "r", "p", "s", 0, 0, 1.0, -1, nullptr, 5, "", -1, input.c_str()), 0);
  EXPECT_EQ(Captured(), (Reports{{"Critical", "Cannot connect to " + host + ":1234: the host name is too long"},
                                 {"Critical", "Input file: the input path is too long"}}));
  EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
}

TEST_F(WithMediaAgent, TheRelayPathAndZR4RDANET) {
  rbmRelayStart = dt::RecordRelay;
  // No host: the relay, with the input path; postfix before ranges.
  dt::RelayArgs().clear();
  EXPECT_EQ(RbmInit("name", "1-99", "PFX", "sel", 3, 1, 0.5, -1, nullptr, 9, "", -1, "/tmp/in"), 0);
  EXPECT_EQ(dt::RelayArgs(), (Fields{"name", "PFX", "1-99", "sel", "3"}));
  EXPECT_EQ(DacmnGetPtd()->netIO, 1);
  EXPECT_STREQ(DacmnGetPtd()->outputPath, "/tmp/in");
  // A local media agent forced into the relay.
  tma::MediaAgent ma(dir_.path(), {});
  setenv("ZR4RDANET", "1", 1);
  dt::RelayArgs().clear();
  EXPECT_EQ(Init(ma.port()), 0);
  EXPECT_EQ(dt::RelayArgs().size(), 5u);
  EXPECT_EQ(DacmnGetPtd()->netIO, 1);
  unsetenv("ZR4RDANET");
  // The relay start of the build is the restore relay child's (its own
  // tests, which fork it, are in danet_test).
  EXPECT_EQ(savedRelay_, &ZR4_CreateRDANetIO);
}

// A relay child played by a thread on a socket pair: its MSG_LISTEN with
// six fields, two blocks announced, the stop answered.
TEST_F(WithMediaAgent, RelayPathTakesTheChildsSixFieldsAndWaitsForItsStop) {
  const int key = PlayRelay();
  const int peer = relayPeer_;
  std::vector<Fields> seen;
  std::thread child([&] {
    ipt::WriteFrame(peer, ipt::MsgBody(MSG_LISTEN, {std::to_string(key), "8192", "0", "2", "4096", "0"}));
    ipt::WriteFrame(peer, ipt::MsgBody(MSG_DATA, {"0"}));
    ipt::WriteFrame(peer, ipt::MsgBody(MSG_DATA, {"1"}));
    std::string body;
    while (ipt::ReadFrame(peer, &body, 5000)) {
      seen.push_back(ipt::Fields(body));
      if (seen.back()[0] == "6") {
        ipt::WriteFrame(peer, ipt::MsgBody(MSG_STOP, {}));
        break;
      }
    }
  });
  ASSERT_EQ(RbmInit("n", "r", "p", "s", 0, 0, 1.0, -1, nullptr, 4, "", -1, "in"), 1) << testing::PrintToString(Captured());
  int n = 0;
  for (char* rec = RbmRead(); rec != nullptr; rec = RbmRead()) {
    n++;
    if (DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 4) == DA_REC_END) break;
  }
  EXPECT_EQ(n, 6);
  EXPECT_EQ(RbmGetPtd()->shmKey, key);
  EXPECT_EQ(RbmExit(0), 1);  // the child's stop came
  child.join();
  close(peer);
  // No MSG_OPEN to the child; the releases, then the stop.
  EXPECT_EQ(seen, (std::vector<Fields>{{"24", "4", "0"}, {"24", "4", "1"}, {"6"}}));
  EXPECT_EQ(Captured(), Reports{});
}

// The media agent may open with a protocol negotiation before the buffer
// parameters: negotiated (reported), none offered (silent), or refused.
TEST_F(WithMediaAgent, ProtocolNegotiationBeforeTheParameters) {
  sc::Stream s = Simple(0);
  struct {
    const char* what;
    std::vector<std::string> args;
    int result;
    size_t answers;  // MSG_PROTOCOL answers the media agent saw
    Reports reports;
  } cases[] = {
      {"negotiated", {"--protocol", "50,100"}, 1, 2,
       {{"Normal", "\tSuccessfully negotiated protocol version with Media Agent.\n"}}},
      {"none offered", {}, 1, 0, {}},
      {"refused", {"--protocol", "100", "--protocol-refuse"}, 0, 0,
       {{"Critical", "\tFailed to negotiate protocol version with Media Agent.\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured().clear();
    std::vector<std::string> args = {"--restore", File(s), "--bufnum", "2", "--bufsize", "4096"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tma::MediaAgent ma(dir_.path(), args);
    EXPECT_EQ(Init(ma.port()), c.result);
    EXPECT_EQ(Captured(), c.reports);
    RbmExit(c.result == 1 ? 0 : 4);
    ma.WaitExit();
    EXPECT_EQ(ma.Lines("MSG 267").size(), c.answers);
    EXPECT_EQ(ma.Lines("MSG 27 ").size(), c.result == 1 ? 1u : 0u);
  }
}

// RbmReset through a relay played by a thread: MSG_CLOSE to the relay,
// MSG_RESET to the session manager and its resume awaited, MSG_OPEN without
// fields, the new MSG_LISTEN; the sequence counters start again, so the
// first block read again is no repeated block.
TEST_F(WithMediaAgent, ResetReopensTheStream) {
  const int key = PlayRelay();
  const int peer = relayPeer_;
  const std::string listen = ipt::MsgBody(MSG_LISTEN, {std::to_string(key), "8192", "0", "2", "4096", "0"});
  std::vector<Fields> seen;
  std::thread child([&] {
    ipt::WriteFrame(peer, listen);
    ipt::WriteFrame(peer, ipt::MsgBody(MSG_DATA, {"0"}));
    std::string body;
    while (ipt::ReadFrame(peer, &body, 5000)) {
      seen.push_back(ipt::Fields(body));
      if (seen.back()[0] == "27") {
        // The stream again from its first block.
        FillSegment();
        ipt::WriteFrame(peer, listen);
        ipt::WriteFrame(peer, ipt::MsgBody(MSG_DATA, {"0"}));
        ipt::WriteFrame(peer, ipt::MsgBody(MSG_DATA, {"1"}));
      }
      if (seen.back()[0] == "6") {
        ipt::WriteFrame(peer, ipt::MsgBody(MSG_STOP, {}));
        break;
      }
    }
  });
  ASSERT_EQ(RbmInit("n", "r", "p", "s", 0, 0, 1.0, -1, nullptr, 4, "", -1, "in"), 1);
  ASSERT_NE(RbmRead(), nullptr);
  ASSERT_NE(RbmRead(), nullptr);
  SessionManager();
  SmSend(MSG_RESUME);  // read in the reset wait
  EXPECT_EQ(RbmReset(), 1) << testing::PrintToString(Captured());
  EXPECT_EQ(RbmGetState(), RBM_STATE_RUN);
  std::vector<uint32_t> seqs;
  for (char* rec = RbmRead(); rec != nullptr; rec = RbmRead()) {
    seqs.push_back(DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 16));
    if (DaGetHost32(reinterpret_cast<unsigned char*>(rec) + 4) == DA_REC_END) break;
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(RbmExit(0), 1);
  child.join();
  close(peer);
  std::string body;
  ASSERT_TRUE(ipt::ReadFrame(smPeer_, &body, zt::kWaitMs));
  EXPECT_EQ(ipt::Fields(body), (Fields{"41"}));  // MSG_RESET
  // The held block is dropped at the reset, not released.
  EXPECT_EQ(seen, (std::vector<Fields>{{"28"}, {"27"}, {"24", "4", "0"}, {"24", "4", "1"}, {"6"}}));
  EXPECT_EQ(Captured(), Reports{});
}

}  // namespace
