// Tests of the backup block buffer manager: the geometry of blocks, BmAlloc
// and BmWrite at the end of a block, the block header, flush, one buffer,
// the event loop's messages from the media agent and the session manager,
// the refusal of buffer numbers the peer may not return, BmExit, the
// zero-copy block; then BmInit against the test media agent (a separate
// process over a real segment): direct mode, the open messages, refused
// first messages and geometries, the relay start and its argument order,
// ZR4BDANET, and a stream written end to end and read back with the stream
// reader of lib/zr4df.
#include "dacmn/bdabuf.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/core/codes.h"
#include "cmn/core/product.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/bdarec.h"
#include "dacmn/bdatest.h"
#include "dacmn/dacmntest.h"
#include "dacmn/dastop.h"
#include "ipc/ipcaddrtest.h"
#include "ipc/ipcinst.h"
#include "testmaclient.h"
#include "zr4df/dablk.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

namespace {

static const char src[] = "$Id: /src/da/dacmn/bdabuf_test.cpp#1 $";

using Fields = std::vector<std::string>;

const std::vector<zt::CatEntry> kMessages = {
    {12, 1007, "Internal error"},
    {12, 16005, "Protocol negotiation failed"},
    {80, 1001, "Cannot connect to %s:%d: %s"},
    {80, 1002, "No first message: %s"},
    {80, 1003, "Cannot use the segment: %s"},
    {80, 1005, "A record of %d bytes never fits a block of %d bytes"},
    {80, 1011, "Cannot start the relay: %s"},
    {80, 1023, "Wait failed: %s"},
    {80, 1024, "Session manager read error"},
    {80, 1025, "Session manager message format"},
    {80, 1026, "Session manager abort"},
    {80, 1027, "Session manager unknown message %d"},
    {80, 1028, "Media agent connection failed: %s"},
    {80, 1029, "Media agent closed"},
    {80, 1030, "Media agent message format"},
    {80, 1031, "Media agent abort"},
    {80, 1032, "Media agent unknown message %d"},
    {80, 1033, "Event without handle"},
};

std::vector<std::string>& Printed() {
  static std::vector<std::string> lines;
  return lines;
}

int64_t CapturePrint(const char* text) {
  Printed().push_back(text != nullptr ? text : "");
  return 0;
}

using dt::Commit;

class BufferManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhClear(src, __LINE__);
    unsetenv("ZR4BDANET");
    ASSERT_EQ(IpcInit(0), 0);
    dt::CaptureReports(dir_.file("nls"), kMessages);
    ErhSetHooks(dt::CaptureReport, CapturePrint);
    Printed().clear();
    DacmnPtd* d = DacmnGetPtd();
    d->smIpcHandle = -1;
    d->ipcMode = 0;
    d->smRecvBuffer = nullptr;
    BdaGetPtd()->mode = BM_MODE_STRICT;
  }
  void TearDown() override {
    StopResponder();
    seg_.reset();
    if (smPeer_ >= 0) close(smPeer_);
    IpcTerminate();
    BdaPtd* b = BdaGetPtd();
    BmFreeBuffers(b);
    *b = BdaPtd{};
    b->mode = BM_MODE_STRICT;
    DacmnPtd* d = DacmnGetPtd();
    d->maIpcHandle = -1;
    d->smIpcHandle = -1;
    ErhClear(src, __LINE__);
    bmRelayStart = savedRelay_;
  }

  dt::MemSegment& Segment(int bufNum, int bufSize, int bufOffset = 0, int section = 0) {
    seg_ = std::make_unique<dt::MemSegment>(bufNum, bufSize, bufOffset, section);
    EXPECT_TRUE(seg_->opened());
    return *seg_;
  }

  // A session-manager connection: its handle becomes smIpcHandle, the test
  // writes to smPeer_.
  void SessionManager(bool withBuffer = true) {
    int h = dt::PairHandle(&smPeer_);
    ASSERT_GT(h, 0);
    DacmnPtd* d = DacmnGetPtd();
    d->smIpcHandle = h;
    d->smRecvBuffer = withBuffer ? smBuffer_.data() : nullptr;
  }
  void SmSend(int id, std::initializer_list<std::string> fields = {}) {
    ASSERT_TRUE(ipt::WriteFrame(smPeer_, ipt::MsgBody(id, fields)));
  }

  // Answers every MSG_DATA from the agent on the segment's peer end with
  // the same number, after `delayMs`, in a thread of its own; the numbers in
  // the order they came are kept.
  void StartResponder(int delayMs = 0) {
    stop_ = false;
    responder_ = std::thread([this, delayMs] {
      while (!stop_) {
        if (!dt::Readable(seg_->peer(), 20)) continue;
        std::string body;
        if (!ipt::ReadFrame(seg_->peer(), &body)) return;
        Fields f = ipt::Fields(body);
        if (f.size() == 2 && f[0] == "24") {
          if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            overtaken_ = overtaken_ || dt::Readable(seg_->peer(), 0);
          }
          sent_.push_back(f[1]);
          ipt::WriteFrame(seg_->peer(), ipt::MsgBody(24, {f[1]}));
        }
      }
    });
  }
  void StopResponder() {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
  }

  std::vector<dt::Report>& Reports() { return dt::Reports(); }
  bool Reported(const std::string& severity, const std::string& text) {
    for (const dt::Report& r : Reports())
      if (r.severity == severity && r.text == text) return true;
    return false;
  }

  zt::TempDir dir_;
  std::unique_ptr<dt::MemSegment> seg_;
  int smPeer_ = -1;
  std::vector<char> smBuffer_ = std::vector<char>(DACMN_SM_BUFFER_SIZE);
  std::thread responder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> overtaken_{false};
  std::vector<std::string> sent_;
  BmRelayStartFn savedRelay_ = bmRelayStart;
};

// ---- Blocks in memory of the test -------------------------------------------------

TEST_F(BufferManager, BlockGeometry) {
  struct {
    int bufNum, bufSize, bufOffset, section;
    int rounded;  // bufOffset rounded up to 8
  } cases[] = {
      {3, 1024, 0, 0, 0},
      {3, 1024, 12, 1, 16},
      {2, 4100, 8, 2, 8},
      {1, 512, 100, 3, 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufOffset);
    dt::MemSegment& s = Segment(c.bufNum, c.bufSize, c.bufOffset, c.section);
    BdaPtd* b = BdaGetPtd();
    for (int i = 0; i < c.bufNum; i++) {
      unsigned char* buf = s.Base() + (size_t)c.bufSize * c.bufNum * c.section + (size_t)c.bufSize * i;
      EXPECT_EQ(b->bufID, i);
      EXPECT_EQ(b->bufPtr, buf);
      EXPECT_EQ(b->blkPtr, buf + c.rounded);
      EXPECT_EQ(b->blkSize, c.bufSize - c.rounded);
      EXPECT_EQ(b->blkIndex, 64);
      ASSERT_EQ(Commit(32), 1);
      ASSERT_EQ(BmSendBlock(), 1);
      if (i + 1 < c.bufNum) {
        ASSERT_EQ(BmGetBlock(), 1);
      }
    }
    int size = 0, first = 0;
    BmGetBufInfo(&size, &first);
    EXPECT_EQ(size, c.bufSize);
    EXPECT_EQ(first, c.rounded + 64);
    seg_.reset();
  }
}

TEST_F(BufferManager, BlockHeaderAndHandOver) {
  dt::MemSegment& s = Segment(2, 1024, 4);
  ASSERT_EQ(Commit(40), 1);
  unsigned char* blk = BdaGetPtd()->blkPtr;
  ASSERT_EQ(BmSendBlock(), 1);
  EXPECT_EQ(BdaGetPtd()->blkPtr, nullptr);
  EXPECT_EQ(BmSendBlock(), 0);  // no block open
  // Agent id 7, sequence 0, block size 1016, 64 + 48 bytes used, the 20 bytes
  // behind word 10 zero although the buffer held 0xee.
  EXPECT_EQ(dt::Hex(blk, 64),
            dt::H("bbbbbbbb 41424344 00000007 00000000 00000001 000003e9 00000000 000003f8 00000068 00000000 00000000" +
                  std::string(40, '0')));
  EXPECT_EQ(s.Next(), (Fields{"24", "0"}));
  EXPECT_EQ(BdaGetPtd()->bufState[0], BM_BUF_HANDED);
  ASSERT_EQ(BmGetBlock(), 1);
  ASSERT_EQ(Commit(32), 1);
  ASSERT_EQ(BmSendBlock(), 1);
  EXPECT_EQ(dt::Hex(BdaGetPtd()->shmemBasePtr + 1024 + 8 + 24, 4), "00000001");
  EXPECT_EQ(s.Next(), (Fields{"24", "1"}));
}

TEST_F(BufferManager, AllocAtTheEndOfABlock) {
  dt::MemSegment& s = Segment(3, 1024);
  BdaPtd* b = BdaGetPtd();
  // 1024 - 64 = 960: leave exactly 200 bytes.
  ASSERT_EQ(Commit(760), 1);
  ASSERT_EQ(b->blkSize - b->blkIndex, 200);
  int granted = 0;
  // Exactly the minimum: granted in this block, shrunk to what is left.
  unsigned char* p = BmAlloc(500, 200, &granted);
  EXPECT_EQ(p, b->blkPtr + 824);
  EXPECT_EQ(granted, 200);
  EXPECT_EQ(b->bufID, 0);
  EXPECT_FALSE(dt::Readable(s.peer()));
  // One byte more: the block is sent, the record goes to the next one.
  p = BmAlloc(500, 201, &granted);
  EXPECT_EQ(s.Next(), (Fields{"24", "0"}));
  EXPECT_EQ(b->bufID, 1);
  EXPECT_EQ(p, b->blkPtr + 64);
  EXPECT_EQ(granted, 500);
  // A minimum larger than an empty block: 80/1005, nothing sent.
  EXPECT_EQ(BmAlloc(961, 961, &granted), nullptr);
  EXPECT_EQ(granted, 0);
  EXPECT_TRUE(Reported("Critical", "A record of 961 bytes never fits a block of 960 bytes"));
  EXPECT_EQ(b->bufID, 1);
  EXPECT_FALSE(dt::Readable(s.peer()));
  // The whole empty block is the largest record.
  EXPECT_NE(BmAlloc(960, 960, &granted), nullptr);
  EXPECT_EQ(granted, 960);
}

TEST_F(BufferManager, ABlockClosesWhenFewerThan32BytesRemain) {
  dt::MemSegment& s = Segment(3, 1024);
  BdaPtd* b = BdaGetPtd();
  ASSERT_EQ(Commit(928), 1);  // 960 - 928 = 32 left: the block stays open
  EXPECT_EQ(b->blkSize - b->blkIndex, 32);
  EXPECT_FALSE(dt::Readable(s.peer()));
  ASSERT_EQ(Commit(32), 1);  // nothing left: sent, the next one open
  EXPECT_EQ(s.Next(), (Fields{"24", "0"}));
  EXPECT_EQ(b->bufID, 1);
  // A record of 929 bytes rounds up to 936: 24 bytes left, fewer than 32.
  ASSERT_EQ(Commit(929), 1);
  EXPECT_EQ(s.Next(), (Fields{"24", "1"}));
  EXPECT_EQ(dt::Hex(b->shmemBasePtr + 1024 + 32, 4), "000003e8");  // 64 + 936 used
}

TEST_F(BufferManager, FlushOfAnEmptyBlockSendsNothing) {
  dt::MemSegment& s = Segment(3, 1024);
  BdaPtd* b = BdaGetPtd();
  ASSERT_EQ(Commit(32), 1);
  ASSERT_EQ(BmSendBlock(), 1);
  ASSERT_EQ(BmGetBlock(), 1);  // buffer 1, empty
  EXPECT_EQ(s.Next(), (Fields{"24", "0"}));
  s.Ack(0);
  zt::FakeClock clock;
  EXPECT_EQ(BmFlush(), 1);
  EXPECT_FALSE(dt::Readable(s.peer()));
  EXPECT_EQ(BmQueueCount(b), 3u);
  // Buffer 1 went back to the head of the queue.
  ASSERT_EQ(BmGetBlock(), 1);
  EXPECT_EQ(b->bufID, 1);
}

TEST_F(BufferManager, FlushSendsTheLastBlockAndWaitsForEveryBuffer) {
  Segment(3, 1024);
  zt::FakeClock clock;
  StartResponder(50);
  for (int i = 0; i < 5; i++) ASSERT_EQ(Commit(960), 1);
  ASSERT_EQ(Commit(64), 1);
  EXPECT_EQ(BmFlush(), 1);
  EXPECT_EQ(BmQueueCount(BdaGetPtd()), 3u);
  StopResponder();
  EXPECT_EQ(sent_, (Fields{"0", "1", "2", "0", "1", "2"}));
  EXPECT_EQ(BdaGetPtd()->blkSeqNo, 6u);
}

TEST_F(BufferManager, OneBufferWaitsForEachAcknowledgement) {
  Segment(1, 1024);
  StartResponder(30);
  for (int i = 0; i < 4; i++) ASSERT_EQ(Commit(960), 1);
  StopResponder();
  // Every block went out in buffer 0, and never before the previous one
  // came back.
  EXPECT_EQ(sent_, (Fields{"0", "0", "0", "0"}));
  EXPECT_FALSE(overtaken_);
  EXPECT_EQ(BdaGetPtd()->bufID, 0);
}

TEST_F(BufferManager, BufferNumbersThePeerMayNotReturn) {
  // Each case leaves the answers waiting on the connection and then lets the
  // manager look at them; in a child, so that a write outside the test's
  // memory would end it with a sanitizer report.
  struct {
    const char* what;
    int bufNum;
    Fields acks;
    std::function<int()> run;  // what makes the manager look; its result must be 0 or BM_LOOP_ABORT
    std::string trace;
  } cases[] = {
      // Two buffers, both handed over once the second block is full.
      {"out of range",
       2,
       {"2"},
       [] { return Commit(960) + Commit(960) == 1 ? 0 : 1; },
       "buffer number out of range: 2"},
      {"negative", 2, {"-1"}, [] { return Commit(960) + Commit(960) == 1 ? 0 : 1; }, "buffer number out of range: -1"},
      {"far out",
       2,
       {"2147483647"},
       [] { return Commit(960) + Commit(960) == 1 ? 0 : 1; },
       "buffer number out of range: 2147483647"},
      {"twice",
       2,
       {"0", "0"},
       [] { return Commit(960) + Commit(960) == 1 ? 0 : 1; },
       "buffer returned that was not handed over: 0"},
      // A free buffer: the flush hands buffer 0 over and waits.
      {"free", 3, {"2"}, [] { return Commit(32) == 1 ? BmFlush() : 1; }, "buffer returned that was not handed over: 2"},
      // The current buffer.
      {"current", 2, {"0"}, [] { return BmEventLoop(STATE_RUN); }, "buffer returned that was not handed over: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = zt::RunTraced([&] {
      dt::CaptureReports(dir_.file("nls"), kMessages);
      dt::MemSegment s(c.bufNum, 1024);
      if (!s.opened()) return 2;
      for (const std::string& n : c.acks) s.Ack(atoi(n.c_str()));
      std::vector<unsigned char> before(s.Base(), s.Base() + s.size());
      int rc = c.run();
      if (rc != 0 && rc != BM_LOOP_ABORT) return 3;
      // The flow is over (the loop called alone leaves the block it found):
      // no block is open, later writers fail, and the refused buffer was not
      // touched.
      if (std::string(c.what) != "current" && (BdaGetPtd()->blkPtr != nullptr || Commit(32) != 0)) return 4;
      int n = atoi(c.acks.back().c_str());
      if (n >= 0 && n < c.bufNum && c.bufNum == 3 && memcmp(before.data() + 1024 * n, s.Base() + 1024 * n, 1024) != 0)
        return 5;
      if (dt::Reports().size() != 1 || !(dt::Reports()[0] == dt::Report{"Critical", "Internal error"})) return 6;
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.unexpected.find("[BmEventLoop] internal error: " + c.trace), std::string::npos) << r.unexpected;
  }
}

TEST_F(BufferManager, AListenInTheMiddleOfTheFlowEndsIt) {
  dt::MemSegment& s = Segment(1, 1024);
  s.Send(MSG_LISTEN);
  EXPECT_EQ(Commit(960), 0);
  EXPECT_EQ(BdaGetPtd()->blkPtr, nullptr);
  EXPECT_EQ(Reports(), (std::vector<dt::Report>{{"Critical", "Internal error"}}));
  // Later writers fail without a block.
  EXPECT_EQ(Commit(32), 0);
}

TEST_F(BufferManager, SessionManagerStopOrAbortWhileWaitingForABuffer) {
  struct {
    const char* what;
    std::function<void(int)> send;  // given the session manager's end
    bool withBuffer;
    std::vector<dt::Report> reports;
  } cases[] = {
      {"stop", [](int fd) { ipt::WriteFrame(fd, ipt::MsgBody(MSG_STOP, {})); }, true, {}},
      {"stop into the handle's message", [](int fd) { ipt::WriteFrame(fd, ipt::MsgBody(MSG_STOP, {})); }, false, {}},
      {"abort",
       [](int fd) { ipt::WriteFrame(fd, ipt::MsgBody(MSG_ABORT, {})); },
       true,
       {{"Critical", "Session manager abort"}}},
      {"unknown",
       [](int fd) { ipt::WriteFrame(fd, ipt::MsgBody(77, {"x"})); },
       true,
       {{"Critical", "Session manager unknown message 77"}}},
      {"garbage",
       [](int fd) { ipt::WriteFrame(fd, std::string("xyz\0", 4)); },
       true,
       {{"Critical", "Session manager message format"}}},
      {"closed", [](int fd) { shutdown(fd, SHUT_WR); }, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    Segment(1, 1024);
    SessionManager(c.withBuffer);
    c.send(smPeer_);
    EXPECT_EQ(Commit(960), 0);
    EXPECT_EQ(BdaGetPtd()->lastHandle, DacmnGetPtd()->smIpcHandle);
    EXPECT_EQ(Reports(), c.reports);
    IpcCloseConnection(DacmnGetPtd()->smIpcHandle);
    DacmnGetPtd()->smIpcHandle = -1;
    close(smPeer_);
    smPeer_ = -1;
    seg_.reset();
  }
}

// Ctrl-C that comes while the agent waits for a free buffer is a stop: the
// agent ends through its stop function with the stop's code, as anywhere
// else, and the interrupted wait is no failure of its own (nothing
// critical is reported).  The blocking wait is interrupted through the
// system-call table, as the signal interrupts it.
int (*gUninterruptedPoll)(struct pollfd*, nfds_t, int);
int InterruptedPoll(struct pollfd* fds, nfds_t n, int timeout) {
  if (timeout < 0) {
    raise(SIGINT);
    errno = EINTR;
    return -1;
  }
  return gUninterruptedPoll(fds, n, timeout);
}

TEST_F(BufferManager, CtrlCWhileWaitingForABufferIsAStop) {
  zt::ChildResult r = zt::RunInChild([&] {
    Segment(1, 1024);
    if (DaStopCatch([](int code) {
          for (const dt::Report& rep : dt::Reports())
            if (rep.severity == "Critical") {
              fprintf(stderr, "critical: %s\n", rep.text.c_str());
              _exit(1);
            }
          _exit(50 + code);
        }) != 0)
      return 3;
    gUninterruptedPoll = cmnSys.poll;
    cmnSys.poll = InterruptedPoll;
    Commit(960);
    Commit(960);
    for (const dt::Report& rep : dt::Reports()) fprintf(stderr, "%s: %s\n", rep.severity.c_str(), rep.text.c_str());
    return 2;  // the wait came back to its caller
  });
  EXPECT_EQ(r.exitCode, 54) << r.out << r.err;
}

TEST_F(BufferManager, TheUnexpectedStopIsTraced) {
  auto r = zt::RunTraced(
      [&] {
        dt::MemSegment s(1, 1024);
        SessionManager();
        SmSend(MSG_STOP);
        return Commit(960);
      },
      "1-1023");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.trace.find("BmGetBlock: Got unexpected STATE_STOP from BmEventLoop state 1"), std::string::npos);
  EXPECT_NE(r.trace.find("from BSM: MSG_STOP"), std::string::npos);
}

TEST_F(BufferManager, MessagesFromTheMediaAgent) {
  // The loop polls while a buffer is free: each case ends either by its
  // message or by the time-out of the poll (BM_LOOP_GO).
  struct {
    const char* what;
    std::string body;
    int result;
    std::vector<dt::Report> reports;
    std::vector<std::string> printed;
  } cases[] = {
      {"stop", ipt::MsgBody(MSG_STOP, {}), BM_LOOP_STOP, {}, {}},
      {"abort", ipt::MsgBody(MSG_ABORT, {}), BM_LOOP_ABORT, {{"Critical", "Media agent abort"}}, {}},
      {"listen", ipt::MsgBody(MSG_LISTEN, {"1", "2"}), BM_LOOP_GO, {}, {}},
      {"unknown", ipt::MsgBody(99, {}), BM_LOOP_ABORT, {{"Critical", "Media agent unknown message 99"}}, {}},
      {"data without number",
       ipt::MsgBody(MSG_DATA, {"x"}),
       BM_LOOP_GO,
       {{"Critical", "Media agent message format"}},
       {}},
      {"no message", std::string("abc\0", 4), BM_LOOP_GO, {{"Critical", "Media agent message format"}}, {}},
      {"console line", ipt::MsgBody(MSG_CON, {"hello from the relay"}), BM_LOOP_GO, {}, {"hello from the relay"}},
      {"report of the relay",
       std::string(NlsPackMessage(80, 1029)) + '\0',
       BM_LOOP_GO,
       {{"?", "Media agent closed"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    Printed().clear();
    dt::MemSegment& s = Segment(2, 1024);
    ASSERT_TRUE(ipt::WriteFrame(s.peer(), c.body));
    EXPECT_EQ(BmEventLoop(STATE_RUN), c.result);
    EXPECT_EQ(Reports(), c.reports);
    EXPECT_EQ(Printed(), c.printed);
    seg_.reset();
  }
}

TEST_F(BufferManager, TheMediaAgentClosingEndsTheFlow) {
  dt::MemSegment& s = Segment(1, 1024);
  shutdown(s.peer(), SHUT_WR);
  EXPECT_EQ(Commit(960), 0);
  EXPECT_EQ(Reports(), (std::vector<dt::Report>{{"Critical", "Media agent closed"}}));
  // In STATE_DISCONN a close is waited through (here: until the poll ends).
  Reports().clear();
}

TEST_F(BufferManager, EventsOnAForeignHandle) {
  Segment(2, 1024);
  int otherPeer = -1;
  int other = dt::PairHandle(&otherPeer);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(ipt::WriteFrame(otherPeer, ipt::MsgBody(MSG_STOP, {})));
  EXPECT_EQ(BmSetMode(BM_MODE_STRICT), BM_MODE_STRICT);
  EXPECT_EQ(BmEventLoop(STATE_RUN), BM_LOOP_ABORT);
  EXPECT_EQ(BdaGetPtd()->lastHandle, other);
  EXPECT_EQ(BmSetMode(BM_MODE_LENIENT), BM_MODE_STRICT);
  EXPECT_EQ(BmSetMode(BM_MODE_STRICT), BM_MODE_LENIENT);
  IpcCloseConnection(other);
  close(otherPeer);
}

// The waits of the lenient loop, and the media agent's end where the test
// writes a stop after the third of them.
std::atomic<int> gLenientWaits{0};
int gLenientStopFd = -1;
int (*gLenientPoll)(struct pollfd*, nfds_t, int) = nullptr;

int CountingPoll(struct pollfd* fds, nfds_t n, int timeout) {
  if (++gLenientWaits == 4) ipt::WriteFrame(gLenientStopFd, ipt::MsgBody(MSG_STOP, {}));
  return gLenientPoll(fds, n, timeout);
}

// In lenient mode an event on a foreign handle is passed over after a pause
// of a second, so that a handle that stays readable does not spin the loop
// at full speed for ever.
TEST_F(BufferManager, TheLenientLoopSleepsOverForeignEvents) {
  dt::MemSegment& s = Segment(2, 1024);
  int otherPeer = -1;
  int other = dt::PairHandle(&otherPeer);
  ASSERT_GT(other, 0);
  // Never read by the loop: the handle stays readable.
  ASSERT_TRUE(ipt::WriteFrame(otherPeer, ipt::MsgBody(MSG_STOP, {})));
  BmSetMode(BM_MODE_LENIENT);
  zt::FakeClock clock;
  {
    zt::SysTableGuard guard;
    gLenientWaits = 0;
    gLenientStopFd = s.peer();
    gLenientPoll = cmnSys.poll;
    cmnSys.poll = CountingPoll;
    EXPECT_EQ(BmEventLoop(STATE_STOP), BM_LOOP_STOP);
  }
  EXPECT_GE(gLenientWaits.load(), 4);
  EXPECT_GE(clock.SleptMs(), 3000);
  EXPECT_EQ(clock.SleptMs(), 1000 * (int64_t)clock.Sleeps());
  BmSetMode(BM_MODE_STRICT);
  IpcCloseConnection(other);
  close(otherPeer);
}

TEST_F(BufferManager, AFailedBlockSendIsTracedAndEndsTheFlowLater) {
  auto r = zt::RunTraced([&] {
    dt::CaptureReports(dir_.file("nls"), kMessages);
    dt::MemSegment s(2, 1024);
    shutdown(s.peer(), SHUT_RDWR);
    if (Commit(960) != 1) return 2;  // the send failed, the next buffer is free
    if (Commit(960) != 0) return 3;  // the wait sees the broken connection
    return dt::Reports().size() == 1 && dt::Reports()[0].text.rfind("Media agent", 0) == 0 ? 0 : 4;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.unexpected.find("[BmSendBlock] MSG_DATA (0) could not be sent on handle"), std::string::npos)
      << r.unexpected;
}

TEST_F(BufferManager, ExitStopsTheMediaAgentAndWaitsForTheSessionManager) {
  struct {
    const char* what;
    int ipcMode;
    int abortFlag;
    int smMessage;  // -1: none
    int result;
  } cases[] = {
      {"console mode", 0, 0, -1, 1},
      {"abort", 1, 1, -1, 1},
      {"session manager stops", 1, 0, MSG_STOP, 1},
      {"session manager aborts", 1, 0, MSG_ABORT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dt::MemSegment& s = Segment(2, 1024);
    SessionManager();
    DacmnGetPtd()->ipcMode = c.ipcMode;
    if (c.smMessage >= 0) SmSend(c.smMessage);
    EXPECT_EQ(BmExit(c.abortFlag), c.result);
    EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
    EXPECT_EQ(BdaGetPtd()->freeBufQue.slots, nullptr);
    EXPECT_EQ(s.Next(), (Fields{"6"}));
    std::string rest;
    EXPECT_FALSE(ipt::ReadFrame(s.peer(), &rest, 1000));  // closed
    IpcCloseConnection(DacmnGetPtd()->smIpcHandle);
    close(smPeer_);
    smPeer_ = -1;
    seg_.reset();
  }
  EXPECT_EQ(BmExit(0), 1);  // no connection
}

// Towards the agent's own relay child the hand-overs of small blocks are
// held and leave four at a time (eight buffers of 8 KiB), in their order;
// what is held leaves before any wait and before the stop.
TEST_F(BufferManager, HandOversToTheRelayLeaveTogetherAndBeforeEveryWait) {
  dt::MemSegment& s = Segment(8, 8192);
  DaBatchInit(&BdaGetPtd()->held, DaBatchLimit(1, 8, 8192, DA_BATCH_WRITE));
  auto Hand = [](int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(Commit(32), 1);
      ASSERT_EQ(BmSendBlock(), 1);
      ASSERT_EQ(BmGetBlock(), 1);
    }
  };
  Hand(3);
  EXPECT_FALSE(dt::Readable(s.peer()));
  Hand(1);
  for (int i = 0; i < 4; i++) EXPECT_EQ(s.Next(), (Fields{"24", std::to_string(i)}));
  EXPECT_FALSE(dt::Readable(s.peer()));
  Hand(1);
  EXPECT_FALSE(dt::Readable(s.peer()));
  EXPECT_EQ(BmEventLoop(STATE_RUN), BM_LOOP_GO);  // a look at the peer: buffers are still free
  ASSERT_TRUE(dt::Readable(s.peer()));              // sent before the look
  EXPECT_EQ(s.Next(), (Fields{"24", "4"}));
  Hand(1);
  EXPECT_FALSE(dt::Readable(s.peer()));
  EXPECT_EQ(BmExit(1), 1);
  EXPECT_EQ(s.Next(), (Fields{"24", "5"}));
  EXPECT_EQ(s.Next(), (Fields{"6"}));
}

// A wait for a free buffer sends what is held first: the relay child here
// answers only once it has all three blocks, as a child that waits for more
// would; without the send the agent would wait for ever (the child gives up
// after 5 s and the test fails).
TEST_F(BufferManager, AWaitForABufferSendsTheHeldHandOversFirst) {
  dt::MemSegment& s = Segment(3, 8192);
  DaBatchInit(&BdaGetPtd()->held, 2);
  std::atomic<bool> allCame{false};
  std::thread child([&] {
    std::vector<std::string> got;
    std::string body;
    while (got.size() < 3 && ipt::ReadFrame(s.peer(), &body, 5000)) got.push_back(ipt::Fields(body).back());
    allCame = got == std::vector<std::string>{"0", "1", "2"};
    for (const std::string& n : got) s.Ack(std::stoi(n));
  });
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Commit(32), 1);
    ASSERT_EQ(BmSendBlock(), 1);
    if (i < 2) {
      ASSERT_EQ(BmGetBlock(), 1);
    }
  }
  EXPECT_EQ(BmGetBlock(), 1);  // waits: every buffer is handed over
  child.join();
  EXPECT_TRUE(allCame);
}

// A stop that never reached the media agent: the end of the stream is not
// there, so the backup is not complete, in console and in IPC mode (where
// the session manager is not waited for); an abort needs no stop.
TEST_F(BufferManager, AStopThatCannotBeSentFailsTheExit) {
  struct {
    const char* what;
    int ipcMode;
    int abortFlag;
    int result;
  } cases[] = {{"console mode", 0, 0, 0}, {"IPC mode", 1, 0, 0}, {"abort", 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    dt::MemSegment& s = Segment(2, 1024);
    SessionManager();
    DacmnPtd* d = DacmnGetPtd();
    d->ipcMode = c.ipcMode;
    SmSend(MSG_STOP);  // would make the exit a success if it were waited for
    shutdown(s.peer(), SHUT_RDWR);
    EXPECT_EQ(BmExit(c.abortFlag), c.result);
    EXPECT_EQ(d->maIpcHandle, -1);
    EXPECT_EQ(Reports().size(), c.abortFlag ? 0u : 1u) << testing::PrintToString(Reports());
    if (!c.abortFlag && !Reports().empty()) {
      EXPECT_EQ(Reports()[0].severity, "Critical");
      EXPECT_EQ(Reports()[0].text.rfind("Media agent connection failed: ", 0), 0u) << Reports()[0].text;
    }
    EXPECT_EQ(ErhGetError(), 0);
    IpcCloseConnection(d->smIpcHandle);
    close(smPeer_);
    smPeer_ = -1;
    seg_.reset();
  }
}

TEST_F(BufferManager, ZeroCopyBlockInACallersBuffer) {
  dt::MemSegment& s = Segment(2, 1024, 12);
  std::vector<uint64_t> mine(1024 / 8);
  unsigned char* area = reinterpret_cast<unsigned char*>(mine.data());
  ASSERT_EQ(Commit(40), 1);  // records in the block: it is sent first
  int room = 0;
  unsigned char* first = BmAllocShm(area, 0xABCDEF01u, &room);
  EXPECT_EQ(s.Next(), (Fields{"24", "0"}));
  EXPECT_EQ(first, area + 16 + 64);
  EXPECT_EQ(room, 1024 - 16 - 64);
  EXPECT_EQ(BdaGetPtd()->bufID, 1);
  ASSERT_EQ(Commit(32), 1);
  ASSERT_EQ(BmSendBlock(), 1);
  EXPECT_EQ(s.Next(), (Fields{"600", "1", "2882400001"}));
  EXPECT_EQ(dt::Hex(area + 16, 4), "bbbbbbbb");
}

// ---- BmInit against the test media agent -------------------------------------------

class WithMediaAgent : public BufferManager {
 protected:
  // BmInit for the media agent on this host at `port`.
  int Init(int port, const char* host = "localhost", char** mirror = nullptr, const char* open1 = "", int agentId = 5) {
    return BmInit("appArg", "ranges", "postfix", "select", 0, 0, 1.0, -1, nullptr, agentId, host, port, "", open1,
                  "open2", mirror);
  }
};

TEST_F(WithMediaAgent, DirectModeTakesTheGeometryAndOpens) {
  tma::MediaAgent ma(dir_.path(), {"--bufnum", "4", "--bufsize", "4096", "--bufoffset", "20", "--section", "1"});
  ASSERT_EQ(Init(ma.port()), 1) << testing::PrintToString(Reports());
  DacmnPtd* d = DacmnGetPtd();
  BdaPtd* b = BdaGetPtd();
  EXPECT_EQ(d->netIO, 0);
  EXPECT_EQ(d->agentId, 5);
  EXPECT_EQ(b->shmemSection, 1);
  EXPECT_EQ(b->bufNum, 4);
  EXPECT_EQ(b->bufSize, 4096);
  EXPECT_EQ(b->bufOffset, 20);
  EXPECT_EQ(b->shmemSize, 4096 * 4 * 2);
  EXPECT_EQ(b->shmemKey, ma.Key());
  ASSERT_NE(b->shmemBasePtr, nullptr);
  EXPECT_EQ(b->blkPtr, b->shmemBasePtr + 4096 * 4 + 24);
  EXPECT_EQ(b->held.limit, 1);  // each MSG_DATA leaves at once towards a media agent
  EXPECT_EQ(b->blkSize, 4096 - 24);
  EXPECT_EQ(ma.WaitFor("MSG 27"), "MSG 27 5");
  EXPECT_EQ(BmExit(0), 1);
  EXPECT_EQ(ma.WaitExit(), 0);
  EXPECT_EQ(ma.Lines("MSG 6"), (Fields{"MSG 6"}));
  EXPECT_FALSE(ma.SegmentExists());
}

TEST_F(WithMediaAgent, OpenMessages) {
  {
    tma::MediaAgent ma(dir_.path(), {"--bufnum", "2"});
    const char* mirror[] = {"m1", "m2", "m3", "m4", "m5", nullptr};
    ASSERT_EQ(Init(ma.port(), "localhost", const_cast<char**>(mirror)), 1);
    EXPECT_EQ(ma.WaitFor("MSG 27"), std::string("MSG 27 5 -1 ") + CmnGetProgName() + " 0  0 2 3 0 0 m1 m2 m3 m4 m5");
    BmExit(1);
  }
  {
    tma::MediaAgent ma(dir_.path(), {"--bufnum", "2", "--log-data"});
    ASSERT_EQ(Init(ma.port(), "localhost", nullptr, "open1"), 1);
    EXPECT_EQ(ma.WaitFor("MSG 601"), "MSG 601 5 open1 open2");
    // The first block is an ordinary one again.
    EXPECT_EQ(BdaGetPtd()->zeroCopy, 0);
    ASSERT_EQ(Commit(64), 1);
    ASSERT_EQ(BmSendBlock(), 1);
    EXPECT_EQ(ma.WaitFor("MSG 24"), "MSG 24 0");
    BmExit(1);
  }
}

TEST_F(WithMediaAgent, RefusedFirstMessagesAndGeometries) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {"wrong id", {"--listen-id", "11"}, "No first message: no MSG_LISTEN"},
      {"no buffer", {"--announce-bufnum", "0"}, "Cannot use the segment: no buffer"},
      {"negative offset", {"--bufoffset", "-8"}, "Cannot use the segment: a negative or zero value"},
      {"no room for a record", {"--bufsize", "95"}, "Cannot use the segment: no room for a block header and a record"},
      {"section outside",
       {"--bufnum", "2", "--bufsize", "1024", "--announce-size", "2047"},
       "Cannot use the segment: the buffers do not fit the segment"},
      {"more buffers than the segment",
       {"--bufnum", "2", "--announce-bufnum", "3"},
       "Cannot use the segment: the buffers do not fit the segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    {
      tma::MediaAgent ma(dir_.path(), c.args);
      EXPECT_EQ(Init(ma.port()), 0);
      EXPECT_EQ(BdaGetPtd()->shmemBasePtr, nullptr);  // never attached
      EXPECT_EQ(Reports(), (std::vector<dt::Report>{{"Critical", c.report}}));
      EXPECT_EQ(BmExit(1), 1);
      EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
      EXPECT_FALSE(ma.SegmentExists());
    }
  }
  // A size beyond the real segment: the attach itself fails.
  Reports().clear();
  tma::MediaAgent ma(dir_.path(), {"--bufnum", "2", "--bufsize", "1024", "--announce-size", "4096"});
  EXPECT_EQ(Init(ma.port()), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].text.rfind("Cannot use the segment: ", 0), 0u) << Reports()[0].text;
  BmExit(1);
}

TEST_F(WithMediaAgent, ProtocolNegotiationBeforeTheListen) {
  const std::string tail = std::string(" 900 ") + bldNoStr + " " + CmnGetProgName();
  const int cap = 16;
  std::string endless;
  for (int i = 0; i < cap + 8; i++) endless += "50,";
  endless += "100";
  const std::vector<std::string> capped(cap, "MSG 267 27 50" + tail + " 0");
  struct {
    const char* what;
    std::vector<std::string> args;
    int result;
    std::vector<std::string> answers;
    std::vector<dt::Report> reports;
  } cases[] = {
      {"level 100 at once", {"--protocol", "100"}, 1, {"MSG 267 27 100" + tail + " 2"}, {}},
      {"another level first",
       {"--protocol", "50,100"},
       1,
       {"MSG 267 27 50" + tail + " 0", "MSG 267 27 100" + tail + " 2"},
       {}},
      // A failed check ends BmInit with 12/16005 (as a result above 1 only,
      // it would have read the offer as MSG_LISTEN).
      {"refused", {"--protocol", "100", "--protocol-refuse"}, 0, {}, {{"Critical", "Protocol negotiation failed"}}},
      // A peer that keeps offering another level is given up on after the
      // cap of rounds.
      {"never settles", {"--protocol", endless}, 0, capped, {{"Critical", "Protocol negotiation failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    tma::MediaAgent ma(dir_.path(), c.args);
    EXPECT_EQ(Init(ma.port()), c.result);
    EXPECT_EQ(Reports(), c.reports);
    BmExit(1);
    ma.WaitExit();
    EXPECT_EQ(ma.Lines("MSG 267"), c.answers);
    if (c.result == 1) {
      EXPECT_EQ(ma.Lines("MSG 27"), (std::vector<std::string>{"MSG 27 5"}));
    }
  }
}

TEST_F(WithMediaAgent, NoMediaAgentToConnectTo) {
  int port = 0;
  {
    tma::MediaAgent ma(dir_.path(), {});
    port = ma.port();
  }  // gone: nothing listens there now
  EXPECT_EQ(Init(port), 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].text.rfind("Cannot connect to localhost:" + std::to_string(port) + ": ", 0), 0u)
      << Reports()[0].text;
  EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
}

TEST_F(WithMediaAgent, TheRelayStartGetsTheDebugValuesInItsOwnOrder) {
  bmRelayStart = dt::RecordRelay;
  dt::RelayArgs().clear();
  // No host: relayed.  BmInit takes ranges before postfix, the relay start
  // postfix before ranges.
  EXPECT_EQ(BmInit("name", "1-99", "PFX", "sel", 3, 1, 0.5, -1, nullptr, 9, "", -1, "/tmp/out", "", "", nullptr), 0);
  EXPECT_EQ(dt::RelayArgs(), (std::vector<std::string>{"name", "PFX", "1-99", "sel", "3"}));
  EXPECT_EQ(DacmnGetPtd()->netIO, 1);
  EXPECT_STREQ(DacmnGetPtd()->outputPath, "/tmp/out");
}

TEST_F(WithMediaAgent, ZR4BDANETForcesTheMode) {
  bmRelayStart = dt::RecordRelay;
  // A media agent on this host, forced into the relay.
  {
    tma::MediaAgent ma(dir_.path(), {});
    dt::RelayArgs().clear();
    setenv("ZR4BDANET", "1", 1);
    EXPECT_EQ(Init(ma.port()), 0);
    EXPECT_EQ(dt::RelayArgs().size(), 5u);
    EXPECT_EQ(DacmnGetPtd()->netIO, 1);
  }
  // A host that is not this one (an address of the loopback net that is no
  // interface address), relayed; forced into direct mode, the connection is
  // tried there (and refused: nothing listens on it).
  {
    ipt::StubResolver resolver;
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    resolver.Answer(self, {"127.0.0.1"});
    resolver.Answer("far.example.test", {"127.0.0.2"});
    unsetenv("ZR4BDANET");
    dt::RelayArgs().clear();
    EXPECT_EQ(Init(4711, "far.example.test"), 0);
    EXPECT_EQ(dt::RelayArgs().size(), 5u);
    EXPECT_EQ(DacmnGetPtd()->netIO, 1);
    setenv("ZR4BDANET", "0", 1);
    dt::RelayArgs().clear();
    Reports().clear();
    EXPECT_EQ(Init(4711, "far.example.test"), 0);
    EXPECT_TRUE(dt::RelayArgs().empty());
    EXPECT_EQ(DacmnGetPtd()->netIO, 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].text.rfind("Cannot connect to far.example.test:4711: ", 0), 0u) << Reports()[0].text;
  }
  unsetenv("ZR4BDANET");
}

// A relay child played by a thread: MSG_OPEN arrives on the pipe's end, the
// answer is MSG_LISTEN with the six fields of a segment the test made.
TEST_F(WithMediaAgent, RelayedModeTakesTheChildsSixFields) {
  // The pipe pair is a socket pair here: the agent's end becomes the
  // handle the relay start hands back, the test plays the child on the
  // other.
  static int ends[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int peer = ends[1];
  bmRelayStart = [](const char*, const char*, const char*, const char*, int) {
    DacmnGetPtd()->maIpcHandle = IpcAttachConnectionBase(ends[0], ends[0]);
    return DacmnGetPtd()->maIpcHandle > 0 ? 1 : 0;
  };
  int key = 0x52334000 + (getpid() & 0xFFF) * 16, id = -1;
  for (int tries = 0; id < 0 && tries < 100; tries++) {
    id = shmget(++key, 4 * 2048, IPC_CREAT | IPC_EXCL | 0600);
  }
  ASSERT_GE(id, 0);
  struct Remove {
    int id;
    ~Remove() { shmctl(id, IPC_RMID, nullptr); }
  } removeSegment{id};
  Fields opened;
  std::thread child([&] {
    std::string body;
    if (!ipt::ReadFrame(peer, &body)) return;
    opened = ipt::Fields(body);
    ipt::WriteFrame(peer, ipt::MsgBody(MSG_LISTEN, {std::to_string(key), "8192", "0", "4", "2048", "0"}));
  });
  const char* mirror[] = {"a", "b", "c", "d", "e", nullptr};
  int rc =
      BmInit("n", "r", "p", "s", 0, 0, 1.0, -1, nullptr, 4, "", 1234, "", "ignored", "", const_cast<char**>(mirror));
  child.join();
  ASSERT_EQ(rc, 1) << testing::PrintToString(Reports());
  // The mirror form in relayed mode: bufNum still 0, then 1.
  EXPECT_EQ(opened, (Fields{"27", "4", "-1", CmnGetProgName(), "0", "", "0", "0", "1", "a", "b", "c", "d", "e"}));
  BdaPtd* b = BdaGetPtd();
  EXPECT_EQ(b->shmemKey, key);
  EXPECT_EQ(b->bufNum, 4);
  EXPECT_EQ(b->bufSize, 2048);
  EXPECT_EQ(b->held.limit, 2);  // towards its own relay child: half the buffers
  EXPECT_EQ(b->zeroCopy, 0);
  ASSERT_NE(b->blkPtr, nullptr);
  EXPECT_EQ(BmExit(1), 1);
  std::string stop;
  EXPECT_TRUE(ipt::ReadFrame(peer, &stop));
  EXPECT_EQ(ipt::Fields(stop), (Fields{"6"}));
  close(peer);
}

TEST_F(WithMediaAgent, FaultsOfTheMediaAgent) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<dt::Report> reports;
  } cases[] = {
      {"abort", {"--abort-at", "2"}, {{"Critical", "Media agent abort"}}},
      {"bad number", {"--bad-number-at", "2", "--bad-number", "7"}, {{"Critical", "Internal error"}}},
      {"answered twice", {"--dup-ack-at", "1"}, {{"Critical", "Internal error"}}},
      {"listen instead of an answer", {"--listen-at", "1"}, {{"Critical", "Internal error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    std::vector<std::string> args = {"--bufnum", "2", "--bufsize", "1024", "--log-data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tma::MediaAgent ma(dir_.path(), args);
    ASSERT_EQ(Init(ma.port()), 1);
    int written = 0;
    while (written < 20 && Commit(960) == 1) written++;
    EXPECT_LT(written, 20);
    EXPECT_EQ(Reports(), c.reports);
    EXPECT_EQ(BdaGetPtd()->blkPtr, nullptr);
    BmExit(1);
    EXPECT_EQ(ma.WaitExit(), 0);
    EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
    EXPECT_FALSE(ma.SegmentExists());
  }
}

TEST_F(WithMediaAgent, SessionManagerStopWhileTheMediaAgentIsSilent) {
  tma::MediaAgent ma(dir_.path(), {"--bufnum", "2", "--bufsize", "1024", "--silent-at", "1"});
  ASSERT_EQ(Init(ma.port()), 1);
  SessionManager();
  ASSERT_EQ(Commit(960), 1);  // buffer 0 handed over, no answer comes
  std::thread sm([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SmSend(MSG_STOP);
  });
  EXPECT_EQ(Commit(960), 0);  // buffer 1 handed over too: blocked until the session manager stops
  sm.join();
  EXPECT_EQ(BdaGetPtd()->lastHandle, DacmnGetPtd()->smIpcHandle);
  EXPECT_TRUE(Reports().empty());
  BmExit(1);
}

TEST_F(WithMediaAgent, AMediaAgentThatDiesEndsTheFlowAndLeavesNoSegment) {
  int key = -1;
  {
    tma::MediaAgent ma(dir_.path(), {"--bufnum", "2", "--bufsize", "1024", "--silent-at", "1"});
    ASSERT_EQ(Init(ma.port()), 1);
    key = ma.Key();
    ASSERT_EQ(Commit(960), 1);
    kill(ma.pid(), SIGKILL);
    EXPECT_EQ(Commit(960), 0);  // buffer 1 full, no buffer comes back: the wait sees the dead peer
    // Closed or reset, by what the kernel saw first.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].text.rfind("Media agent c", 0), 0u) << Reports()[0].text;
    BmExit(1);
  }
  // The media agent could not remove its segment; the test's side did.
  EXPECT_LT(shmget(key, 0, 0), 0);
}

// ---- End to end ------------------------------------------------------------------------

TEST_F(WithMediaAgent, AStreamWrittenThroughTheMediaAgentReadsBack) {
  const int bufSize = 8192, bufNum = 3, bufOffset = 12;
  std::string out = dir_.file("blocks");
  tma::MediaAgent ma(dir_.path(),
                     {"--bufnum", std::to_string(bufNum), "--bufsize", std::to_string(bufSize), "--bufoffset",
                      std::to_string(bufOffset), "--section", "1", "--log-data"},
                     out);
  ASSERT_EQ(Init(ma.port()), 1);

  // The stream: start, then objects with attributes, data of varying sizes,
  // an error record and object ends, fillers, the end record.
  std::mt19937 rng(7);
  struct Expect {
    uint32_t type;
    uint32_t length;
    std::string data;  // the data of a data record
  };
  std::vector<Expect> want;
  ASSERT_EQ(RmWriteStart(5, 1000, 900, 2, 1, 0, 0, 0, 0, "host:/data", "desc", "fsbk", "backup agent"), 1);
  want.push_back({DA_REC_START, 116 + 11 + 5 + 5 + 13, ""});
  for (int obj = 0; obj < 40; obj++) {
    std::string path = "/data/file" + std::to_string(obj);
    SysObj o;
    memset(&o, 0, sizeof o);
    o.path = path.data();
    o.objID = (uint32_t)obj;
    o.size = 1000 * obj;
    ASSERT_EQ(RmWriteObjAttr(&o), 1);
    want.push_back({DA_REC_OBJ_ATTR, (uint32_t)(152 + path.size() + 1), ""});
    int left = (int)(rng() % 20000);
    uint32_t pos = 0;
    while (left > 0) {
      int room = 0;
      unsigned char* data = RmAllocObjData(left, &room);
      ASSERT_NE(data, nullptr);
      std::string bytes(room, '\0');
      for (char& ch : bytes) ch = (char)rng();
      memcpy(data, bytes.data(), bytes.size());
      ASSERT_EQ(RmWriteObjData(data, (uint32_t)obj, (uint32_t)room, pos, 0, 0, 0), 1);
      want.push_back({DA_REC_OBJ_DATA, (uint32_t)(88 + room), bytes});
      pos += room;
      left -= room;
    }
    if (obj % 7 == 3) {
      ASSERT_EQ(RmWriteObjErr(&o, 5), 1);
      want.push_back({DA_REC_OBJ_ERR, (uint32_t)(64 + path.size() + 1), ""});
    }
    if (obj % 11 == 5) {
      int before = BdaGetPtd()->blkSize - BdaGetPtd()->blkIndex;
      ASSERT_EQ(RmWritePad(300), 1);
      want.push_back({DA_REC_PAD, (uint32_t)std::min(before, 332), ""});
    }
    ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
    want.push_back({DA_REC_OBJ_END, 64, ""});
  }
  ASSERT_EQ(RmWriteEnd(5, 1000, 2000, 0, 0), 1);
  want.push_back({DA_REC_END, 80, ""});
  zt::FakeClock clock;  // the flush's pauses
  ASSERT_EQ(BmFlush(), 1);
  uint32_t blocks = BdaGetPtd()->blkSeqNo;
  ASSERT_EQ(BmExit(0), 1);
  ASSERT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
  EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
  EXPECT_TRUE(ma.Lines("BADNUM").empty());
  EXPECT_EQ(ma.Lines("BLOCK ").size(), blocks);
  EXPECT_FALSE(ma.SegmentExists());

  // Read every block back as a restore would.
  std::string file = zt::ReadFile(out);
  const uint32_t blkSize = bufSize - 16;
  ASSERT_EQ(file.size(), (size_t)blocks * blkSize);
  size_t next = 0;
  uint32_t seq = 0;
  for (uint32_t k = 0; k < blocks; k++) {
    std::vector<unsigned char> blk(file.begin() + k * blkSize, file.begin() + (k + 1) * blkSize);
    ASSERT_EQ(DaCheckNetBlock(blk.data(), blkSize), 1) << k;
    DaBlkHeaderToHost(blk.data());
    DaBlockHeader h;
    DaBlockHeaderGet(blk.data(), &h);
    EXPECT_EQ(h.seqNo, k);
    EXPECT_EQ(h.agentId, 5u);
    EXPECT_EQ(h.blkSize, blkSize);
    EXPECT_GT(h.bytesUsed, 64u);
    for (uint32_t at = 64; at < h.bytesUsed;) {
      ASSERT_EQ(at % 8, 0u);
      ASSERT_EQ(DaCheckNetRec(blk.data(), h.bytesUsed, at), 1) << k << " " << at;
      NetHostRec(blk.data() + at);
      DaRecHeader r;
      DaRecHeaderGet(blk.data() + at, &r);
      ASSERT_LT(next, want.size());
      EXPECT_EQ(r.type, want[next].type) << next;
      EXPECT_EQ(r.length, want[next].length) << next;
      EXPECT_EQ(r.seqNo, seq) << next;
      if (r.type == DA_REC_OBJ_DATA) {
        DaObjDataRecord d;
        DaObjDataRecGet(blk.data() + at, &d);
        EXPECT_EQ(std::string((char*)blk.data() + at + 88, DaObjDataLength(&d)), want[next].data) << next;
      }
      next++;
      seq++;
      at += (uint32_t)DaAlign8(r.length);
    }
  }
  EXPECT_EQ(next, want.size());
}

}  // namespace
