// Frames on loopback TCP and on a pipe pair: the bytes of short and long
// frames and their writes, string messages both ways, a frame of length 0,
// frames that do not fit (the stream kept in step, a broken length word
// marking the handle), peeks, transfers refused while an asynchronous one is
// armed, and the trace dump of a message.
#include "ipc/ipcframe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/msg/dynbuf.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

// A handle of the calling context and the raw descriptors of its peer.
struct Link {
  int handle = -1;
  IpcEntry* entry = nullptr;
  int peerRead = -1;
  int peerWrite = -1;
};

// A TCP entry on a loopback pair.
bool TcpLink(Link* l) {
  int peer = -1;
  l->entry = ipt::LoopbackEntry(&peer);
  if (l->entry == nullptr) return false;
  l->handle = l->entry->handle;
  l->peerRead = l->peerWrite = peer;
  return true;
}

// A pipe-pair entry on the parent's side: it reads pipe A and writes pipe
// B; the peer holds the other two ends.
bool PipeLink(Link* l) {
  int a[2], b[2];
  if (pipe2(a, O_CLOEXEC) != 0) return false;
  if (pipe2(b, O_CLOEXEC) != 0) {
    close(a[0]);
    close(a[1]);
    return false;
  }
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  if (e == nullptr) return false;
  e->type = IPC_TYPE_PIPE;
  e->pipeSide = IPC_PIPE_PARENT;
  e->pipeA[0] = a[0];
  e->pipeB[1] = b[1];
  e->pipeReadFd = a[0];
  e->pipeWriteFd = b[1];
  l->entry = e;
  l->handle = e->handle;
  l->peerRead = b[0];
  l->peerWrite = a[1];
  return true;
}

void ClosePeer(Link* l) {
  if (l->peerRead >= 0) close(l->peerRead);
  if (l->peerWrite >= 0 && l->peerWrite != l->peerRead) close(l->peerWrite);
  l->peerRead = l->peerWrite = -1;
}

// Exactly `n` bytes from `fd` ("" with what came when the peer closed).
std::string ReadAll(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, (size_t)got);
  }
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += (size_t)n;
  }
}

// A frame: the big-endian length word and the body.
std::string Frame(const std::string& body) {
  uint32_t word = htonl((uint32_t)body.size());
  return std::string(reinterpret_cast<const char*>(&word), 4) + body;
}

std::string Word(uint32_t value) {
  uint32_t word = htonl(value);
  return std::string(reinterpret_cast<const char*>(&word), 4);
}

// A string message (id 7, one field of letters) whose frame body is `total`
// bytes, its final NUL included.
void BuildMessage(StrMsg* m, int total) {
  ASSERT_EQ(StrMsgBuildL(m, nullptr, 0, 7, "", (char*)nullptr), 0);
  int overhead = m->len + 1;  // the id field, an empty field and the final NUL
  std::string field((size_t)(total - overhead), 'a');
  ASSERT_EQ(StrMsgBuildL(m, nullptr, 0, 7, field.c_str(), (char*)nullptr), 0);
  ASSERT_EQ(m->len + 1, total);
}

// 1 when bytes are waiting on `fd`.
bool Pending(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class Frames : public ipt::IpcFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    ASSERT_TRUE(GetParam() ? PipeLink(&l_) : TcpLink(&l_));
    msg_ = StrMsgNew();
  }
  void TearDown() override {
    StrMsgDelete(&msg_);
    ClosePeer(&l_);
    ipt::IpcFixture::TearDown();
  }
  Link l_;
  StrMsg* msg_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(TcpAndPipe, Frames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pipe" : "Tcp"; });

TEST_P(Frames, ShortFramesLeaveInOneWriteAndLongOnesInTwo) {
  struct Case {
    int total;        // body bytes, final NUL included
    int writes;       // writes made
    int result;       // of the send
    const char* word; // the length word as it arrives
  } cases[] = {{252, 1, 256, "\x00\x00\x00\xFC"}, {253, 2, 253, "\x00\x00\x00\xFD"}, {5, 1, 9, "\x00\x00\x00\x05"}};
  for (const Case& c : cases) {
    BuildMessage(msg_, c.total);
    zt::SysFaults faults;
    EXPECT_EQ(IpcSendStrMsgL(l_.handle, msg_), c.result) << c.total;
    EXPECT_EQ(faults.Calls(CmnSysId::write), c.writes) << c.total;
    std::string got = ReadAll(l_.peerRead, 4 + (size_t)c.total);
    EXPECT_EQ(got.substr(0, 4), std::string(c.word, 4)) << c.total;
    EXPECT_EQ(got.substr(4), std::string(msg_->buf, (size_t)c.total)) << c.total;
  }
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_P(Frames, StringMessagesArriveWithTheirLengthAndBoundedForParsing) {
  for (int total : {5, 252, 253, 60000}) {
    StrMsg* out = StrMsgNew();
    BuildMessage(out, total);
    std::string body(out->buf, (size_t)total);
    StrMsgDelete(&out);
    WriteAll(l_.peerWrite, Frame(body));
    ASSERT_EQ(IpcReceiveStrMsgL(l_.handle, msg_), total);
    EXPECT_EQ(msg_->len, total - 1);
    EXPECT_EQ(std::string(StrMsgTextL(msg_), (size_t)total), body);
    EXPECT_EQ(StrParseInitL(msg_, nullptr), 7);
    char* field = StrParseNextL(msg_);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(strlen(field), (size_t)total - 5);
    EXPECT_EQ(StrParseNextL(msg_), nullptr);
  }
  // The handle's own receive record is back in place.
  EXPECT_EQ(l_.entry->recvMsg, StrMsgGetPtd());
}

// A frame of length 0 and the peer's close both make the receive return 0;
// the handle's event tells them apart: IPC_READ_OK_EVENT for the frame,
// IPC_CLOSE_EVENT for the end of the stream.
TEST_P(Frames, RawDataBothWaysAndAFrameOfLengthZeroIsToldFromTheCloseByTheEvent) {
  std::string block(8192, 'b');
  block[0] = '\0';
  EXPECT_EQ(IpcSendData(l_.handle, block.data(), (int)block.size()), (int)block.size());
  EXPECT_EQ(ReadAll(l_.peerRead, 4 + block.size()), Frame(block));
  EXPECT_EQ(IpcSendData(l_.handle, "", 0), 4);
  EXPECT_EQ(ReadAll(l_.peerRead, 4), Word(0));

  WriteAll(l_.peerWrite, Frame(block) + Word(0) + Frame("x"));
  std::vector<char> in(block.size());
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), (int)block.size());
  EXPECT_EQ(std::string(in.data(), in.size()), block);
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(ipc_receiveDataExBase(l_.handle, in.data(), 1, 5), 1);
  EXPECT_EQ(in[0], 'x');
  ClosePeer(&l_);
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_CLOSE_EVENT);
  EXPECT_EQ(ErhGetError(), 0);
}

// A peek of a frame of length 0 keeps it like any other frame: the next
// receive returns it (0, the event IPC_READ_OK_EVENT), the one after the
// frame behind it.
TEST_P(Frames, APeekOfAFrameOfLengthZeroKeepsItForTheNextReceive) {
  WriteAll(l_.peerWrite, Word(0) + Frame("after"));
  char buf[16] = {};
  EXPECT_EQ(IpcPeekData(l_.handle, buf, sizeof buf), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(ipc_peekDataEx(l_.handle, nullptr, 0, 5), 0);  // two peeks see one frame
  EXPECT_EQ(ipc_receiveDataExBase(l_.handle, buf, sizeof buf, 5), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(ipc_receiveDataExBase(l_.handle, buf, sizeof buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "after");
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_P(Frames, APeekIsReceivedAgainAndATooSmallPeekKeepsTheFrame) {
  WriteAll(l_.peerWrite, Frame("first") + Frame("second"));
  char buf[16] = {};
  EXPECT_EQ(IpcPeekData(l_.handle, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(ipc_peekDataEx(l_.handle, nullptr, 0, 5), 5);  // two peeks see one frame
  EXPECT_EQ(IpcPeekData(l_.handle, buf, 4), -1);           // too small: kept, nothing marked
  EXPECT_EQ(ErhGetError(), 0);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(l_.entry->peekSize, 0);
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
}

TEST_P(Frames, AHeldFrameTooLargeForTheBufferFailsWith3030AndStaysHeld) {
  WriteAll(l_.peerWrite, Frame("held frame"));
  ASSERT_EQ(IpcPeekData(l_.handle, nullptr, 0), 10);
  char small[4];
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, small, sizeof small), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  EXPECT_EQ(l_.entry->peekSize, 10);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcReceiveStrMsgL(l_.handle, msg_), 10);
  EXPECT_EQ(std::string(StrMsgTextL(msg_), 10), "held frame");
  EXPECT_EQ(msg_->len, 9);
}

TEST_P(Frames, LaidOutFramesLeaveAsTheyAreInOneWrite) {
  char frames[64];
  int used = IpcPutFrame(frames, sizeof frames, "24\0 3", 6);
  used += IpcPutFrame(frames + used, (int)sizeof frames - used, "6", 2);
  ASSERT_EQ(used, 16);
  zt::SysFaults faults;
  EXPECT_EQ(IpcSendFrames(l_.handle, frames, used), used);
  EXPECT_EQ(faults.Calls(CmnSysId::write), 1);
  EXPECT_EQ(ReadAll(l_.peerRead, 16), std::string(frames, 16));
  // Nothing to send, or a send armed: refused, nothing written.
  EXPECT_EQ(IpcSendFrames(l_.handle, frames, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  ErhClear(ipt::kTestSource, __LINE__);
  ASSERT_EQ(IpcSendAsync(l_.handle, "abc", 3), 0);
  EXPECT_EQ(IpcSendFrames(l_.handle, frames, used), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDBUSY);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_FALSE(Pending(l_.peerRead));
  l_.entry->sendState = 0;
  EXPECT_EQ(IpcSendFrames(99, frames, used), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  ErhClear(ipt::kTestSource, __LINE__);
}

TEST_P(Frames, ArmedAsynchronousTransfersRefuseTheBlockingOnes) {
  WriteAll(l_.peerWrite, Frame("waiting"));
  ASSERT_EQ(IpcReceiveAsync(l_.handle, nullptr, 0), 0);
  char buf[16];
  EXPECT_EQ(IpcReceiveDataBase(l_.handle, buf, sizeof buf), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECVBUSY);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_STREQ(ErhGetFunction(), "IpcReceiveDataBase");
  EXPECT_TRUE(Pending(l_.entry->type == IPC_TYPE_TCP ? l_.entry->readSock : l_.entry->pipeReadFd));
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcReceiveStrMsgL(l_.handle, msg_), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECVBUSY);
  ErhClear(ipt::kTestSource, __LINE__);
  l_.entry->recvState = 0;

  ASSERT_EQ(IpcSendAsync(l_.handle, "abc", 3), 0);
  EXPECT_EQ(IpcSendData(l_.handle, "x", 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDBUSY);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_FALSE(Pending(l_.peerRead));
  l_.entry->sendState = 0;
}

TEST_P(Frames, StringSendsTakeTheContextsTheHandlesOrTheGivenMessage) {
  ASSERT_EQ(StrMsgBuild(nullptr, 0, 42, "context", (char*)nullptr), 0);
  StrMsg* own = StrMsgGetPtd();
  std::string expected(own->buf, (size_t)own->len + 1);
  EXPECT_EQ(IpcSendStrMsgL(l_.handle, nullptr), (int)expected.size() + 4);
  EXPECT_EQ(ReadAll(l_.peerRead, 4 + expected.size()), Frame(expected));
  // A new entry's send record is the context's record too.
  EXPECT_EQ(IpcSendStrMsg(l_.handle), (int)expected.size() + 4);
  EXPECT_EQ(ReadAll(l_.peerRead, 4 + expected.size()), Frame(expected));
  EXPECT_EQ(ipc_sendDataEx(l_.handle, nullptr, 0, 5), (int)expected.size() + 4);
  EXPECT_EQ(ReadAll(l_.peerRead, 4 + expected.size()), Frame(expected));
  // A message without text is refused.
  StrMsg empty;
  StrMsgInitL(&empty);
  EXPECT_EQ(IpcSendStrMsgL(l_.handle, &empty), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcSendStrMsgAsyncL(l_.handle, nullptr), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  EXPECT_FALSE(Pending(l_.peerRead));
}

TEST_P(Frames, TheAsynchronousStringSendsArmTheMachineWithTheMessage) {
  BuildMessage(msg_, 300);
  ASSERT_EQ(IpcSendStrMsgAsyncL(l_.handle, msg_), 0);
  EXPECT_EQ(l_.entry->sendState, 1);
  EXPECT_EQ(l_.entry->sendBody, msg_->buf);
  EXPECT_EQ(l_.entry->sendBodyLeft, 300);
  l_.entry->sendState = 0;
  ASSERT_EQ(StrMsgBuild(nullptr, 0, 5, (char*)nullptr), 0);
  ASSERT_EQ(IpcSendStrMsgAsync(l_.handle), 0);
  EXPECT_EQ(l_.entry->sendState, 2);
  EXPECT_EQ(l_.entry->sendLeft, StrMsgGetPtd()->len + 1 + 4);
  l_.entry->sendState = 0;
}

TEST_P(Frames, AReconnectEnabledHandleReceivesIntoALargeRecord) {
  l_.entry->reconFlags = IPC_RECON_ENABLED;
  WriteAll(l_.peerWrite, Frame(std::string("1\0x\0", 4)));
  EXPECT_EQ(IpcReceiveStrMsgL(l_.handle, msg_), 4);
  EXPECT_NE(msg_->flags & STRMSG_LARGE, 0u);
  l_.entry->reconFlags = 0;
}

TEST_P(Frames, AFailedWriteOfTheLengthWordIsMinus2AndTheBodyStaysUnwritten) {
  std::string body(1000, 'w');
  struct Case {
    int length;   // of the frame's body
    int nth;      // the write that fails
    int result;
    int writes;   // made in all
  } cases[] = {{1000, 1, -2, 1}, {1000, 2, -1, 2}, {100, 1, -1, 1}};
  for (const Case& c : cases) {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, EIO, c.nth);
    EXPECT_EQ(IpcSendData(l_.handle, body.data(), c.length), c.result) << c.length << " " << c.nth;
    EXPECT_EQ(faults.Calls(CmnSysId::write), c.writes) << c.length << " " << c.nth;
    EXPECT_EQ(ErhGetError(), IPC_ERR_SEND) << c.length << " " << c.nth;
    EXPECT_EQ(ErhGetSysErrno(), EIO);
    ErhClear(ipt::kTestSource, __LINE__);
    if (c.nth == 2) ReadAll(l_.peerRead, 4);  // the length word that went out
  }
  EXPECT_FALSE(Pending(l_.peerRead));
  EXPECT_EQ(IpcSendData(l_.handle, body.data(), -1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  EXPECT_FALSE(Pending(l_.peerRead));
}

TEST_P(Frames, ShortReadsAreJoinedAndAFailedReadEndsTheReceiveWith3017) {
  std::string block(3000, 'r');
  WriteAll(l_.peerWrite, Frame(block));
  std::vector<char> in(block.size());
  {
    zt::SysFaults faults;
    faults.Short(CmnSysId::read, 1, 1, 3).Short(CmnSysId::read, 700, 4, 2);
    EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), (int)block.size());
    EXPECT_EQ(faults.Calls(CmnSysId::read), 6);  // 1+1+1+1 for the word, 700 and the rest of the body
  }
  EXPECT_EQ(std::string(in.data(), in.size()), block);
  for (int nth : {1, 2}) {  // the length word, then the body
    WriteAll(l_.peerWrite, Frame(block));
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, EIO, nth);
    EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), -1) << nth;
    EXPECT_EQ(ErhGetError(), IPC_ERR_RECV) << nth;
    EXPECT_EQ(ErhGetSysErrno(), EIO) << nth;
    ErhClear(ipt::kTestSource, __LINE__);
    faults.Clear();
    // A failed read is no framing error: the frame is still on the stream
    // and comes whole with the next receive.  A read that failed inside the
    // frame leaves no frame boundary there: the handle is broken.
    if (nth == 1) {
      EXPECT_EQ(l_.entry->peekSize, 0);
      EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), (int)block.size());
      EXPECT_EQ(std::string(in.data(), in.size()), block);
    } else {
      EXPECT_EQ(l_.entry->peekSize, -1);
      EXPECT_EQ(IpcReceiveDataBase(l_.handle, in.data(), (int)in.size()), -1);
    }
  }
}

TEST_P(Frames, AFrameOfLengthZeroIntoAStringMessageIsAFrameAndBreaksNothing) {
  WriteAll(l_.peerWrite, Word(0) + Frame("after"));
  EXPECT_EQ(IpcReceiveStrMsgExL(l_.handle, msg_, 5), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_READ_OK_EVENT);
  EXPECT_EQ(l_.entry->peekSize, 0);
  EXPECT_EQ(IpcReceiveStrMsgExL(l_.handle, msg_, 5), 5);
  EXPECT_EQ(std::string(StrMsgTextL(msg_), 5), "after");
  EXPECT_EQ(ErhGetError(), 0);
  ClosePeer(&l_);
  EXPECT_EQ(IpcReceiveStrMsgL(l_.handle, msg_), 0);
  EXPECT_EQ(IpcGetEvent(l_.handle), IPC_CLOSE_EVENT);
}

TEST_P(Frames, UnknownHandlesFailUnderTheOperationsName) {
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {{"IpcSendData", [] { return IpcSendData(99, "x", 1); }},
               {"ipc_sendDataEx", [] { return ipc_sendDataEx(99, "x", 1, 1); }},
               {"IpcReceiveDataBase", [] { return IpcReceiveDataBase(99, nullptr, 0); }},
               {"ipc_receiveDataExBase", [] { return ipc_receiveDataExBase(99, nullptr, 0, 1); }},
               {"IpcPeekData", [] { return IpcPeekData(99, nullptr, 0); }},
               {"IpcSendStrMsg", [] { return IpcSendStrMsg(99); }},
               {"IpcSendStrMsgL", [] { return IpcSendStrMsgL(99, nullptr); }},
               {"IpcSendStrMsgAsyncL", [] { return IpcSendStrMsgAsyncL(99, nullptr); }},
               {"IpcReceiveStrMsg", [] { return IpcReceiveStrMsg(99); }},
               {"IpcReceiveStrMsgL", [] { return IpcReceiveStrMsgL(99, nullptr); }},
               {"ipcI_ReceiveStrMsgExL", [] { return ipcI_ReceiveStrMsgExL(99, nullptr, 0); }}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE) << c.name;
    EXPECT_STREQ(ErhGetFunction(), c.name);
    ErhClear(ipt::kTestSource, __LINE__);
  }
}

// ---- Frames that do not fit (traced children: debug.log lines) ------------------------

TEST(FrameErrors, AFrameLargerThanTheBufferIsDroppedAndTheNextOneArrivesWhole) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    Link l;
    ASSERT_TRUE(TcpLink(&l));
    WriteAll(l.peerWrite, Frame(std::string(100, 'x')) + Frame("next"));
    char buf[50];
    EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
    ErhClear(ipt::kTestSource, __LINE__);
    EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(l.entry->peekSize, 0);
    ClosePeer(&l);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("[IpcReceiveDataBase] buffer (50 bytes) too small to receive data (100 bytes) => fail "
                            "with ERROR"),
            std::string::npos)
      << r.debugLog;
  EXPECT_EQ(r.debugLog.find("invalid IPC packet header"), std::string::npos);
}

// A read that fails while the body of a frame too large for the buffer is
// thrown away leaves the stream out of step: the handle is broken, and no
// later receive reads the rest of that body as frames.
TEST(FrameErrors, AReadThatFailsWhileAFrameIsDroppedBreaksTheHandle) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    Link l;
    ASSERT_TRUE(TcpLink(&l));
    WriteAll(l.peerWrite, Word(100) + std::string(30, 'x') + Frame("fake") + std::string(62, 'y'));
    char buf[50];
    {
      zt::SysFaults faults;
      faults.Fail(CmnSysId::read, ECONNRESET, 2);  // the first read of the body
      EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), -1);
    }
    EXPECT_EQ(l.entry->peekSize, -1);
    ErhClear(ipt::kTestSource, __LINE__);
    EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), -1);
    EXPECT_EQ(IpcReceiveStrMsg(l.handle), -1);
    ClosePeer(&l);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A receive whose time-out runs out inside a frame (in its length word or
// its body) has taken bytes of that frame off the stream: the handle is
// broken, and a retry never returns the rest of the frame as one of its own.
TEST(FrameErrors, ATimeOutInsideAFrameBreaksTheHandle) {
  for (size_t sent : {2, 4, 7}) {
    ErhClear(ipt::kTestSource, __LINE__);
    ASSERT_EQ(IpcInit(0), 0);
    Link l;
    ASSERT_TRUE(TcpLink(&l));
    const std::string whole = Frame("0123456789") + Frame("next");
    WriteAll(l.peerWrite, whole.substr(0, sent));
    char buf[50];
    {
      zt::FakeClock clock;
      clock.SimulateWaits(50);
      EXPECT_EQ(ipc_receiveDataExBase(l.handle, buf, sizeof buf, 2), -1) << sent;
    }
    EXPECT_EQ(l.entry->peekSize, -1) << sent;
    WriteAll(l.peerWrite, whole.substr(sent));
    EXPECT_EQ(ipc_receiveDataExBase(l.handle, buf, sizeof buf, 2), -1) << sent;
    ClosePeer(&l);
    IpcTerminate();
    ErhClear(ipt::kTestSource, __LINE__);
  }
}

// Runs `body` in a child that an alarm ends after `seconds` (a call that
// ignores its time-out blocks for ever); true when the child exited 0.
bool EndsInTime(const std::function<int()>& body, int seconds = 20) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm((unsigned)seconds);
    _exit(body());
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time-outs of a pipe pair hold as those of a socket do: a receive with
// nothing coming, a frame cut short, a send to a full pipe and a flush that
// cannot go on end at their time-out (simulated time) instead of blocking.
TEST(PipeTimeOuts, ReceiveSendAndFlushEndAtTheirTimeOut) {
  struct Case {
    const char* what;
    std::function<int(Link*)> run;  // 0 when the call ended as a time-out
  } cases[] = {
      {"receive of nothing",
       [](Link* l) {
         char buf[16];
         return ipc_receiveDataExBase(l->handle, buf, sizeof buf, 1) == -1 && ErhGetError() == IPC_ERR_RECV ? 0 : 1;
       }},
      {"receive of half a frame",
       [](Link* l) {
         WriteAll(l->peerWrite, Word(10) + "01234");
         char buf[16];
         return ipc_receiveDataExBase(l->handle, buf, sizeof buf, 1) == -1 ? 0 : 1;
       }},
      {"send to a full pipe",
       [](Link* l) {
         std::string big(1 << 20, 'z');
         return ipc_sendDataEx(l->handle, big.data(), (int)big.size(), 2) == -1 && ErhGetError() == IPC_ERR_SEND ? 0
                                                                                                               : 1;
       }},
      {"flush of a frame the pipe cannot take",
       [](Link* l) {
         static std::string big(1 << 20, 'z');
         if (IpcSendAsync(l->handle, big.data(), (int)big.size()) != 0) return 2;
         return IpcFlushAsyncHandle(l->handle, 2) == 0 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(EndsInTime([&] {
      ErhClear(ipt::kTestSource, __LINE__);
      if (IpcInit(0) != 0) return 3;
      Link l;
      if (!PipeLink(&l)) return 4;
      zt::FakeClock clock;
      clock.SimulateWaits(50);
      return c.run(&l);
    })) << c.what;
  }
}

TEST(FrameErrors, ALengthWordAboveTheMaximumBreaksTheHandle) {
  for (bool intoMessage : {true, false}) {
    auto r = ipt::Traced([&] {
      ASSERT_EQ(IpcInit(0), 0);
      Link l;
      ASSERT_TRUE(TcpLink(&l));
      snprintf(l.entry->connectionIP, sizeof l.entry->connectionIP, "127.0.0.1");
      WriteAll(l.peerWrite, Word(0x7FFFFFFF) + "body");
      char buf[16];
      int rc = intoMessage ? IpcReceiveDataBase(l.handle, nullptr, 0) : IpcReceiveDataBase(l.handle, buf, sizeof buf);
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
      EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
      EXPECT_EQ(l.entry->peekSize, -1);
      ErhClear(ipt::kTestSource, __LINE__);
      // From now on every receive fails at once and reads nothing.
      WriteAll(l.peerWrite, Frame("good"));
      zt::SysFaults faults;
      EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), -1);
      EXPECT_EQ(IpcReceiveStrMsg(l.handle), -1);
      EXPECT_EQ(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 0);
      ClosePeer(&l);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.debugLog.find("[IpcReceiveDataBase] invalid IPC packet header (2147483647) => fail with ERROR"),
              std::string::npos)
        << r.debugLog;
    EXPECT_NE(r.unexpected.find("[IpcReceiveDataBase] from connectionIP:[127.0.0.1], peerHost:[], peerProg:, pid:0"),
              std::string::npos)
        << r.unexpected;
    EXPECT_NE(r.unexpected.find("Dump of the first 4 bytes"), std::string::npos) << r.unexpected;
    EXPECT_NE(r.unexpected.find("7F FF FF FF"), std::string::npos) << r.unexpected;
    EXPECT_EQ(r.debugLog.find("too small"), std::string::npos) << intoMessage;
  }
}

TEST(FrameErrors, ALengthWordJustAboveTheMaximumIsInvalidAndOneAtItOnlyTooLargeForTheBuffer) {
  int max = DynBufGetMax();
  for (int64_t length : {(int64_t)max + 1, (int64_t)max}) {
    auto r = ipt::Traced([&] {
      ASSERT_EQ(IpcInit(0), 0);
      Link l;
      ASSERT_TRUE(TcpLink(&l));
      WriteAll(l.peerWrite, Word((uint32_t)length));
      ClosePeer(&l);  // the body never comes: a drop ends at the close
      char buf[16];
      EXPECT_EQ(IpcReceiveDataBase(l.handle, buf, sizeof buf), -1);
      EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
      IpcTerminate();
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    bool invalid = r.debugLog.find("invalid IPC packet header") != std::string::npos;
    bool small = r.debugLog.find("too small") != std::string::npos;
    EXPECT_EQ(invalid, length > max) << length;
    EXPECT_EQ(small, length <= max) << length;
  }
}

// ---- Trace dump ---------------------------------------------------------------------

TEST(FrameDump, TheBannerAndTheFieldsAtLevel112) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        int peer = -1;
        IpcEntry* e = ipt::TcpPairEntry(&peer);
        ASSERT_NE(e, nullptr);
        snprintf(e->peerHost, sizeof e->peerHost, "peerhost");
        IpcSetPeerType(e->handle, -1);
        StrMsg* m = StrMsgNew();
        ASSERT_EQ(StrMsgBuildL(m, nullptr, 0, 42, "alpha", "beta", "gamma", (char*)nullptr), 0);
        // The message's own parse stays where its owner left it.
        ASSERT_EQ(StrParseInitL(m, nullptr), 42);
        ASSERT_STREQ(StrParseNextL(m), "alpha");
        IpcParseMessageToDebugsL(e->handle, m, "MSG_TEST", 1, "first", (char*)nullptr);
        EXPECT_STREQ(StrParseNextL(m), "beta");
        e->peerHost[0] = '\0';
        IpcParseMessageToDebugsL(e->handle, m, nullptr, 0, (char*)nullptr);
        IpcParseMessageToDebugsL(e->handle, nullptr, nullptr, 0, (char*)nullptr);
        StrMsgDelete(&m);
        close(peer);
        IpcTerminate();
      },
      "112");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.trace.find("===============================\nOUT[1]: MSG_TEST(42) to <invalid peer type -1> on peerhost\n"
                         "==============================="),
            std::string::npos)
      << r.trace;
  EXPECT_NE(r.trace.find("| first\t= alpha\n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("| <FLD  1>  =  beta\n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("| <FLD  2>  =  gamma\n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("------------------------------"), std::string::npos);
  EXPECT_NE(r.trace.find("IN[1]: MSG no. 42 from <invalid peer type -1> on <unknown host>"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("| <FLD  0>  =  alpha\n"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("StrParseMessageToDebugs: strMsg==NULL"), std::string::npos) << r.trace;
}

TEST(FrameDump, NothingBelowLevel112AndAnInvalidMessageIsLogged) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        StrMsg* m = StrMsgNew();
        ASSERT_EQ(StrMsgBuildL(m, nullptr, 0, 42, "alpha", (char*)nullptr), 0);
        IpcParseMessageToDebugsL(1, m, "MSG_TEST", 1, (char*)nullptr);
        StrMsgDelete(&m);
        IpcTerminate();
      },
      "1-111");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.trace.find("MSG_TEST"), std::string::npos) << r.trace;

  r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        StrMsg* m = StrMsgNew();
        char text[] = "not a message";
        StrMsgSetBufferL(m, text, sizeof text, (int)sizeof text - 1, 0);
        IpcParseMessageToDebugsL(1, m, "MSG_TEST", 1, (char*)nullptr);
        StrMsgDelete(&m);
        IpcTerminate();
      },
      "112");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("[IpcParseMessageToDebugsL] INVALID MESSAGE (-1)"), std::string::npos) << r.debugLog;
  EXPECT_EQ(r.trace.find("MSG_TEST("), std::string::npos) << r.trace;
}

}  // namespace
