// Pipe-pair handles: made with all four ends, handed over after a real fork
// (frames both ways between parent and child), a second hand-over that
// closes nothing, the close by side, refusals for other kinds of handle,
// and pipes that cannot be made.
#include "ipc/ipcpipe.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/testing/sysfault.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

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

TEST(PipesWithoutIpc, OpenWithoutInstanceFails) {
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcOpenPipes(), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
  ErhClear(ipt::kTestSource, __LINE__);
}

}  // namespace
