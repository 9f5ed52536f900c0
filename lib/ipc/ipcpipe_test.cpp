// Pipe-pair handles: made with all four ends, handed over after a real fork
// (frames both ways between parent and child), a second hand-over that
// closes nothing, the close by side, refusals for other kinds of handle,
// pipes that cannot be made, and frames that wait in the pipe together (read
// ahead, and counted as readable by every wait).
#include "ipc/ipcio.h"
#include "ipc/ipcpipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmn/testing/sysfault.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "ipc/ipcwait.h"
#include "ipc/ipwpoll.h"

namespace {

class Pipes : public ipt::IpcFixture {
 protected:
  IpcEntry* Entry(int handle) { return IpcGetEntry(handle, 1, "test"); }
};

TEST_F(Pipes, ANewPairHoldsFourCloseOnExecEndsAndNoActiveOnes) {
  int h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  IpcEntry* e = Entry(h);
  EXPECT_EQ(e->type, IPC_TYPE_PIPE);
  EXPECT_EQ(e->pipeSide, IPC_PIPE_BOTH);
  for (int fd : {e->pipeA[0], e->pipeA[1], e->pipeB[0], e->pipeB[1]}) {
    ASSERT_TRUE(ipt::IsOpen(fd)) << fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(e->pipeReadFd, -1);
  EXPECT_EQ(e->pipeWriteFd, -1);
  // The two ends of pipe A belong together.
  ASSERT_EQ(write(e->pipeA[1], "A", 1), 1);
  char c = 0;
  ASSERT_EQ(read(e->pipeA[0], &c, 1), 1);
  EXPECT_EQ(c, 'A');
}

TEST_F(Pipes, ParentAndForkedChildExchangeFramesBothWays) {
  int h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  int a[2] = {Entry(h)->pipeA[0], Entry(h)->pipeA[1]};
  int b[2] = {Entry(h)->pipeB[0], Entry(h)->pipeB[1]};
  ipt::Peer child([h] {
    if (IpcPrepareChildPipesAfterFork(h) != 0) _exit(2);
    IpcEntry* e = IpcGetEntry(h, 1, "child");
    if (e->pipeSide != IPC_PIPE_CHILD || e->pipeA[0] != -1 || e->pipeB[1] != -1) _exit(3);
    char buf[64] = {};
    if (IpcReceiveDataBase(h, buf, sizeof buf) != 13 || strcmp(buf, "to the child") != 0) _exit(4);
    std::string big(5000, 'c');
    if (IpcSendData(h, big.data(), (int)big.size()) != 5000) _exit(5);
    // The parent's close is the end of the conversation.
    if (IpcReceiveDataBase(h, buf, sizeof buf) != 0) _exit(6);
    _exit(IpcClosePipes(h) == 0 ? 0 : 7);
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  IpcEntry* e = Entry(h);
  EXPECT_EQ(e->pipeSide, IPC_PIPE_PARENT);
  EXPECT_EQ(e->pipeReadFd, a[0]);
  EXPECT_EQ(e->pipeWriteFd, b[1]);
  EXPECT_EQ(e->pipeA[1], -1);
  EXPECT_EQ(e->pipeB[0], -1);
  EXPECT_FALSE(ipt::IsOpen(a[1]));
  EXPECT_FALSE(ipt::IsOpen(b[0]));
  EXPECT_EQ(IpcSendData(h, "to the child", 13), 13 + 4);
  std::string in(6000, '\0');
  EXPECT_EQ(IpcReceiveDataBase(h, in.data(), (int)in.size()), 5000);
  EXPECT_EQ(in.substr(0, 5000), std::string(5000, 'c'));
  EXPECT_EQ(IpcClosePipes(h), 0);
  EXPECT_FALSE(ipt::IsOpen(a[0]));
  EXPECT_FALSE(ipt::IsOpen(b[1]));
  EXPECT_EQ(IpcGetEntry(h, 1, "test"), nullptr);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(Pipes, ASecondHandOverClosesNothingAndKeepsItsSide) {
  for (bool parent : {true, false}) {
    int h = IpcOpenPipes();
    ASSERT_GT(h, 0);
    int (*prepare)(int) = parent ? IpcPrepareParentPipesAfterFork : IpcPrepareChildPipesAfterFork;
    ASSERT_EQ(prepare(h), 0);
    IpcEntry* e = Entry(h);
    int readFd = e->pipeReadFd, writeFd = e->pipeWriteFd;
    EXPECT_EQ(readFd, parent ? e->pipeA[0] : e->pipeB[0]);
    EXPECT_EQ(writeFd, parent ? e->pipeB[1] : e->pipeA[1]);
    zt::SysFaults faults;
    EXPECT_EQ(prepare(h), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::close), 0);
    EXPECT_EQ(e->pipeSide, parent ? IPC_PIPE_PARENT : IPC_PIPE_CHILD);
    EXPECT_EQ(e->pipeReadFd, readFd);
    EXPECT_EQ(e->pipeWriteFd, writeFd);
    // The close by side closes the two ends kept, nothing else.
    EXPECT_EQ(IpcClosePipes(h), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::close), 2);
    EXPECT_FALSE(ipt::IsOpen(readFd));
    EXPECT_FALSE(ipt::IsOpen(writeFd));
  }
}

TEST_F(Pipes, ClosingAPairBeforeTheHandOverClosesAllFourEnds) {
  auto before = zt::OpenFds();
  int h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcClosePipes(h), 0);
  EXPECT_EQ(zt::OpenFds(), before);
  h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  EXPECT_EQ(IpcCloseConnection(h), 0);
  EXPECT_EQ(zt::OpenFds(), before);
}

TEST_F(Pipes, OtherKindsOfHandleAreRefusedWith3027) {
  int peer = -1;
  IpcEntry* tcp = ipt::TcpPairEntry(&peer);
  ASSERT_NE(tcp, nullptr);
  struct Case {
    const char* name;
    int (*call)(int);
  } cases[] = {{"IpcClosePipes", IpcClosePipes},
               {"IpcPrepareParentPipesAfterFork", IpcPrepareParentPipesAfterFork},
               {"IpcPrepareChildPipesAfterFork", IpcPrepareChildPipesAfterFork}};
  for (const Case& c : cases) ipt::ExpectRefused(c.call, tcp->handle, IPC_ERR_NOTPIPE, c.name);
  // The TCP handle is untouched.
  EXPECT_EQ(Entry(tcp->handle), tcp);
  EXPECT_TRUE(ipt::IsOpen(tcp->readSock));
  EXPECT_EQ(tcp->type, IPC_TYPE_TCP);
  close(peer);
}

TEST_F(Pipes, PipesThatCannotBeMadeLeaveNoHandleAndNoDescriptor) {
  struct Case {
    int nth;   // the pipe2 call that fails
    int code;  // marked
  } cases[] = {{1, IPC_ERR_PIPEA}, {2, IPC_ERR_PIPEB}};
  for (const Case& c : cases) {
    auto before = zt::OpenFds();
    int entries = (int)inst_->IpcHandleTable.count;
    {
      zt::SysFaults faults;
      faults.Fail(CmnSysId::pipe2, EMFILE, c.nth);
      EXPECT_EQ(IpcOpenPipes(), -1);
      EXPECT_EQ(faults.Injected(), 1);
    }
    EXPECT_EQ(ErhGetError(), c.code);
    EXPECT_EQ(ErhGetSysErrno(), EMFILE);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_STREQ(ErhGetFunction(), "IpcOpenPipes");
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ((int)inst_->IpcHandleTable.count, entries);
    ErhClear(ipt::kTestSource, __LINE__);
  }
  // The number is free again.
  int h = IpcOpenPipes();
  EXPECT_EQ(h, 1);
}

// The parent's side of a pipe pair whose forked child writes `frames` in one
// write (so they all wait in the pipe together) and then waits for the
// parent's close.
class QueuedFrames : public Pipes {
 protected:
  int Start(const std::vector<std::string>& frames) {
    int h = IpcOpenPipes();
    if (h <= 0) return -1;
    std::string bytes;
    for (const std::string& f : frames) {
      uint32_t word = htonl((uint32_t)f.size());
      bytes.append(reinterpret_cast<const char*>(&word), 4);
      bytes += f;
    }
    child_ = std::make_unique<ipt::Peer>([h, bytes] {
      if (IpcPrepareChildPipesAfterFork(h) != 0) _exit(2);
      IpcEntry* e = IpcGetEntry(h, 1, "child");
      if (write(e->pipeWriteFd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) _exit(3);
      char c;
      _exit(read(e->pipeReadFd, &c, 1) == 0 ? 0 : 4);
    });
    if (!child_->started() || IpcPrepareParentPipesAfterFork(h) != 0) return -1;
    return h;
  }
  int Finish(int h) {
    IpcClosePipes(h);
    return child_->Wait();
  }
  std::unique_ptr<ipt::Peer> child_;
};

const std::vector<std::string> kFrames = {"10 1", "10 2", std::string(300, 'x'), "", "10 3"};

// Short messages that wait in the pipe together are taken with one read, and
// every wait counts what was read ahead as readable: the blocking wait answers
// each frame without asking poll again, the frames come in order, and the
// close after them is still seen.
TEST_F(QueuedFrames, TheBlockingWaitAndReceiveTakeThemWithOneRead) {
  int h = Start(kFrames);
  ASSERT_GT(h, 0);
  zt::SysFaults faults;
  int held = 0;
  for (const std::string& f : kFrames) {
    ASSERT_EQ(IpcWaitForIpcEventTCPIP(5), h) << f;
    char buf[512];
    ASSERT_EQ(IpcReceiveDataBase(h, buf, sizeof buf), (int)f.size());
    EXPECT_EQ(std::string(buf, f.size()), f);
    // What the callers see: the frames after this one are held.
    held = IpcReadAheadBytes(h);
    EXPECT_EQ(held > 0, &f != &kFrames.back()) << f;
  }
  EXPECT_EQ(faults.Calls(CmnSysId::read), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 1);
  EXPECT_EQ(IpcEntryAhead(Entry(h)), 0);
  EXPECT_EQ(IpcReadAheadBytes(h + 1000), -1);
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(h, 0, IPW_POLL_READ), -1);
  EXPECT_EQ(Finish(h), 0);
}

// The same for the asynchronous receive machine (the relay children's loop)
// and for the wait on one handle.
TEST_F(QueuedFrames, TheAsynchronousWaitRunsTheReceiveOnWhatWasReadAhead) {
  int h = Start(kFrames);
  ASSERT_GT(h, 0);
  zt::SysFaults faults;
  for (size_t i = 0; i < kFrames.size(); i++) {
    const std::string& f = kFrames[i];
    char buf[512];
    ASSERT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
    if (i == 2) {
      ASSERT_EQ(IpcWaitForIpcEventOnHandle(h, 5, IPW_POLL_READ), h);
      EXPECT_EQ(faults.Calls(CmnSysId::poll), 1);
    }
    ASSERT_EQ(IpcWaitForAsyncIpcEventTCPIP(5), h) << f;
    ASSERT_EQ(IpcGetLastIpcEvent(), IPC_READ_OK_EVENT);
    ASSERT_EQ(IpcGetReceivePacketSize(h), (int)f.size() + 4);
    EXPECT_EQ(std::string(buf, f.size()), f);
  }
  EXPECT_EQ(faults.Calls(CmnSysId::read), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 1);
  EXPECT_EQ(Finish(h), 0);
}

// A frame larger than what is read ahead: the part held is handed out first,
// the rest is read as asked; the bytes come whole and in order.
TEST_F(QueuedFrames, AFrameLargerThanTheReadAheadComesWhole) {
  std::vector<std::string> frames = {"a", std::string(3000, 'b') + "c", "d"};
  int h = Start(frames);
  ASSERT_GT(h, 0);
  for (const std::string& f : frames) {
    std::string buf(4000, '\0');
    ASSERT_EQ(IpcReceiveDataBase(h, buf.data(), (int)buf.size()), (int)f.size());
    EXPECT_EQ(buf.substr(0, f.size()), f);
  }
  EXPECT_EQ(Finish(h), 0);
}

TEST(PipesWithoutIpc, OpenWithoutInstanceFails) {
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcOpenPipes(), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(ipt::kTestSource, __LINE__);
}

}  // namespace
