// Closing and releasing handles, the teardown of a context (statistics, every
// entry released, a caller's error kept), the hooks of the instance's slot,
// and the SIGINT handler.
#include "ipc/ipcexit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>

#include "cmn/core/ctx.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "testsupport.h"

namespace {

// Exercises closing, releasing and tearing down IPC handles on real sockets, and judges the
// outcome by descriptors, handle numbers, the marked error and what the peer reads. The Release
// and OrderlyClose tests work on the instance of their fixture. The teardown, slot hook and signal
// tests run in a child process, because they end the context, change signal actions or exit; they
// report back by exit code, standard output and trace. A released entry is gone, so tests copy its
// socket and number before they close it.
class Release : public ipt::IpcFixture {};

TEST_F(Release, CloseConnectionOfMinusOneOfAnUnknownHandleAndWithoutInstance) {
  EXPECT_EQ(IpcCloseConnection(-1), 0);
  EXPECT_EQ(IpcCloseConnection(12), 0);
  EXPECT_EQ(ErhGetError(), 0);
  // Ends the fixture's instance, so inst_ must not be used after this call.
  IpcTerminate();
  EXPECT_EQ(IpcCloseConnection(1), 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Release, CloseConnectionClosesTheSocketAndFreesTheNumber) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  int sock = e->readSock, h = e->handle;
  EXPECT_EQ(IpcCloseConnection(h), 0);
  EXPECT_FALSE(ipt::IsOpen(sock));
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  // The release resets the last event but leaves lastHandle at the number just freed.
  EXPECT_EQ(inst_->lastEvent, IPC_NO_EVENT);
  EXPECT_EQ(inst_->lastHandle, h);
  char c;
  // End of stream needs every descriptor of the other end closed, so this also catches a duplicate
  // left open.
  EXPECT_EQ(read(peer, &c, 1), 0);  // the peer sees the close
  close(peer);
}

TEST_F(Release, ReleaseIpcHandleKeepsTheSocketOpenAndFreesTheNumber) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  int sock = e->readSock, h = e->handle;
  EXPECT_EQ(IpcReleaseIpcHandle(h), 0);
  EXPECT_TRUE(ipt::IsOpen(sock));
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  // The next entry created gets the number back, which shows that it is really free and not just
  // reported invalid.
  EXPECT_EQ(IpcEntryCreate(inst_)->handle, h);
  EXPECT_EQ(IpcReleaseIpcHandle(55), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  // The release left the socket to its caller, so the test has to close it.
  close(sock);
  close(peer);
}

TEST_F(Release, AnEntryMarkedKeepSurvivesItsReleaseButNotTheTeardown) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  int sock = e->readSock, h = e->handle;
  IpcEntrySetFlag(e, IPC_EFLAG_KEEPENTRY);
  EXPECT_EQ(IpcCloseConnection(h), 0);
  EXPECT_FALSE(ipt::IsOpen(sock));
  // The record outlives the close here, so e may still be read, until IpcExit clears the keep flag
  // and frees it.
  EXPECT_EQ(IpcGetEntry(h, 1, "test"), e);
  EXPECT_EQ(e->type, IPC_TYPE_TCP);
  IpcExit(inst_);
  EXPECT_EQ(inst_->IpcHandleTable.count, 0);
  close(peer);
}

// A handle with a read and a write descriptor of its own (attached
// descriptors): every way of closing it closes both, so the peer sees the
// end; and a released number leaves the priority list.
TEST_F(Release, EveryCloseClosesBothDescriptorsAndUnlistsTheNumber) {
  struct Case {
    const char* how;
    std::function<void(int)> close;
  } cases[] = {
      {"IpcCloseConnection", [](int h) { IpcCloseConnection(h); }},
      {"IpcShutdownAndCloseConnectionEx", [](int h) { IpcShutdownAndCloseConnectionEx(h, 0, 0); }},
      {"IpcTerminate", [](int) { IpcTerminate(); }},
  };
  for (const Case& c : cases) {
    // The IpcTerminate case leaves no instance behind; this check lets the cases stand in any
    // order.
    if (IpcPeekInstance() == nullptr) {
      ASSERT_EQ(IpcInit(0), 0);
    }
    int in[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    // The handle reads from in[0] and writes to out[0]; in[1] and out[1] stay with the test as the
    // peer's ends.
    int h = IpcAttachConnectionBase(in[0], out[0]);
    ASSERT_GT(h, 0) << c.how;
    ASSERT_EQ(IpcSetHandlePriority(h, 1), 0);
    ASSERT_EQ(IpcPeekInstance()->priorityList.count, 1);
    c.close(h);
    EXPECT_FALSE(ipt::IsOpen(in[0])) << c.how;
    EXPECT_FALSE(ipt::IsOpen(out[0])) << c.how;
    char byte;
    // Waiting with a limit of 5000 ms first makes a write descriptor left open fail the test
    // instead of blocking it in read.
    struct pollfd end = {out[1], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 5000), 1) << c.how << ": the peer never sees the end";
    EXPECT_EQ(read(out[1], &byte, 1), 0) << c.how;  // the peer sees the end
    // After IpcTerminate there is no instance whose priority list could be looked at.
    if (IpcPeekInstance() != nullptr) {
      EXPECT_EQ(IpcPeekInstance()->priorityList.count, 0) << c.how;
    }
    close(in[1]);
    close(out[1]);
  }
}

// Just closing a handle's socket leaves no descriptor number behind: a
// later send fails instead of writing a frame into the file that reused it.
TEST_F(Release, JustClosingTheSocketLeavesNoNumberToWriteTo) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  int h = e->handle;
  int sock = e->readSock;
  IpcJustCloseSocket(h);
  EXPECT_EQ(e->readSock, -1);
  EXPECT_EQ(e->writeSock, -1);
  zt::TempDir dir;
  int file = open(dir.file("reused").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // If the file got another number, its size of 0 below would prove nothing about the stale
  // descriptor.
  ASSERT_EQ(file, sock);  // the lowest free number
  EXPECT_LT(IpcSendData(h, "frame", 5), 0);
  struct stat st;
  ASSERT_EQ(fstat(file, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(file);
  close(peer);
}

TEST(Teardown, StatisticsAlwaysAndEveryEntryClosed) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        IpcInstance* inst = IpcPeekInstance();
        // Four different values, so that a swapped counter shows: 11 must appear as recv.count and
        // 12 as recv.nblocked, 13 and 14 likewise for send.
        inst->recv = {11, 12};
        inst->send = {13, 14};
        int peers[3];
        for (int& p : peers) ASSERT_NE(ipt::TcpPairEntry(&p), nullptr);
        // Handle 2 is the middle one of the three entries; listing it gives the teardown a
        // priority list to empty.
        IpcSetHandlePriority(2, 1);
        IpcExit(inst);
        EXPECT_EQ(inst->IpcHandleTable.count, 0);
        EXPECT_EQ(inst->priorityList.count, 0);
        EXPECT_EQ(inst->pollHolder.fds, nullptr);
        for (int p : peers) {
          char c;
          EXPECT_EQ(read(p, &c, 1), 0);
          close(p);
        }
        EXPECT_EQ(IpcIsInitialized(), 1);  // the record stays until the slot is freed
        // Runs IpcExit a second time, now on an instance whose tables are already empty, before
        // the slot is freed.
        IpcTerminate();
      },
      "1");  // statistics are written at level -1 whatever the ranges
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("============== IPC Statistics (pid="), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find(",tid=0) ==================="), std::string::npos) << r.trace;
  for (const char* line : {"recv.count:11", "recv.nblocked:12", "send.count:13", "send.nblocked:14"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

// IpcExit over an entry whose socket close fails (3014), with or without an
// error marked before: the error code afterwards.
int ErrorAfterTeardown(bool markBefore) {
  auto r = zt::RunInChild([&] {
    if (IpcInit(0) != 0) return 100;
    IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
    e->type = IPC_TYPE_TCP;
    e->readSock = e->writeSock = 1000;  // not open: the close fails
    if (markBefore) ErhMark(1234, 0, "Caller", ERH_SEV_MAJOR, ipt::kTestSource, __LINE__);
    IpcTerminate();
    // The error mark lives in the child's memory, so its code travels to the parent as text.
    printf("%d", ErhGetError());
    return 0;
  });
  // Empty output would read as 0 below, the very value expected without an earlier mark, so a
  // failed IpcInit (code 100) has to be caught here.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return atoi(r.out.c_str());
}

TEST(Teardown, ACallersErrorSurvivesAndTheTeardownsOwnAreCleared) {
  EXPECT_EQ(ErrorAfterTeardown(true), 1234);
  EXPECT_EQ(ErrorAfterTeardown(false), 0);
}

TEST(Teardown, TerminateWithoutInstanceDoesNothing) {
  auto r = ipt::Traced([] {
    EXPECT_EQ(IpcTerminate(), 0);
    // IpcTerminate has no instance to pass on, so the NULL case of IpcExit is called directly.
    IpcExit(nullptr);
    EXPECT_EQ(ErhGetError(), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "IPC Statistics"), 0);
}

// The slot's hooks: a forked child that leaves its context runs the exit
// hook (IpcExit only with cmnDefine_IPC_FREE_CONTEXT), then the destroy hook
// (IpcInstanceFree); IpcTerminate runs IpcExit exactly once either way.
// IpcExit shows by the SIGPIPE action it puts back (the trace is gone after
// CmnCtxExit) and by its statistics lines.
zt::TracedResult LeaveContext(int freeContext, bool terminate, bool exitRuns) {
  return ipt::Traced([&] {
    cmnDefine_IPC_FREE_CONTEXT = freeContext;
    // Fixes the action that IpcInit saves. SIG_DFL afterwards then means that IpcExit put it back,
    // and anything else that it did not run.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(IpcInit(0), 0);
    int peer = -1;
    IpcEntry* e = ipt::TcpPairEntry(&peer);
    int sock = e->readSock;
    if (terminate) {
      IpcTerminate();
    } else {
      CmnCtxExit();
    }
    // Expected in all four cases, so also when the exit hook does nothing and only IpcInstanceFree
    // is left to close the socket.
    EXPECT_FALSE(ipt::IsOpen(sock));
    EXPECT_EQ(IpcIsInitialized(), 0);
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler == SIG_DFL, exitRuns);
    close(peer);
  });
}

TEST(SlotHooks, ExitHookTearsDownOnlyWithTheSwitchAndTerminateOnce) {
  struct Case {
    int freeContext;
    bool terminate;
    // Whether IpcExit is expected to run: only leaving the context with the switch at 0 skips it.
    bool exitRuns;
  } cases[] = {{0, false, false}, {1, false, true}, {0, true, true}, {1, true, true}};
  for (const Case& c : cases) {
    auto r = LeaveContext(c.freeContext, c.terminate, c.exitRuns);
    EXPECT_EQ(r.exitCode, 0) << c.freeContext << " " << c.terminate << r.out << r.err;
    if (c.terminate) {
      // With the switch set, the exit hook could run IpcExit again during IpcTerminate; a count of
      // 2 would show it.
      EXPECT_EQ(zt::CountOf(r.trace, "IPC Statistics"), 1) << c.freeContext;
    }
  }
}

// Set inside the child before the signal is raised. Each child changes its own copy, so hookCalls
// starts from 0 in each.
int hookResult = 0;
int hookCalls = 0;
int Hook(void) {
  hookCalls++;
  return hookResult;
}

TEST(SigInt, AHookReturning0LeavesTheProcessRunningWithoutIpc) {
  // Exit codes tell the steps apart: 100 for a failed IpcInit, 101 for a handler not installed,
  // 102 for an incomplete restore.
  auto r = zt::RunInChild([] {
    if (IpcInit(0) != 0) return 100;
    hookResult = 0;
    IpcInstallSigIntr(Hook);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != IpcIntrCleanup) return 101;
    // raise returns only after the handler has, so the line printed next shows the state after the
    // teardown: one hook call, no IPC.
    raise(SIGINT);
    printf("alive %d %d", hookCalls, IpcIsInitialized());
    IpcRestoreSigIntr();
    sigaction(SIGINT, nullptr, &now);
    // The restore must work without an instance, since the handler has already torn it down.
    return now.sa_handler == SIG_DFL && IpcPeekGlobal()->intrHook == nullptr ? 0 : 102;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "alive 1 0");
  EXPECT_EQ(r.err, "IPC - SIGINT caught! Exiting...\n");
}

TEST(SigInt, AHookReturningNonZeroOrNoHookEndsTheProcessWithCode1) {
  // The casts give both elements one type, which the braced list needs.
  for (IpcIntrHook hook : {static_cast<IpcIntrHook>(Hook), static_cast<IpcIntrHook>(nullptr)}) {
    auto r = zt::RunInChild([&] {
      if (IpcInit(0) != 0) return 100;
      // A value other than 1, to show that the exit code does not come from the hook: it returns 5
      // and the process still ends with 1.
      hookResult = 5;
      IpcInstallSigIntr(hook);
      raise(SIGINT);
      // Reached only if the handler returns, and then the 0 fails the check for exit code 1.
      return 0;
    });
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "IPC - SIGINT caught! Exiting...\n");
  }
}

// ---- Orderly close ------------------------------------------------------------------

class OrderlyClose : public ipt::IpcFixture {
 protected:
  // The settings are process-wide, so they are removed here lest they change the defaults another
  // test relies on.
  void TearDown() override {
    unsetenv("ZR4SHUTDOWNFLAGS");
    unsetenv("ZR4SHUTDOWNTIMEOUT");
    if (peer_ >= 0) close(peer_);
    ipt::IpcFixture::TearDown();
  }
  // A TCP entry on a loopback connection; its peer in peer_.
  IpcEntry* Tcp() {
    // A second call within one test would otherwise lose the descriptor of the first peer.
    if (peer_ >= 0) close(peer_);
    return ipt::LoopbackEntry(&peer_);
  }
  int peer_ = -1;
};

TEST_F(OrderlyClose, MinusOneIsNothingAndAnUnknownHandleFailsQuietly) {
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(-1, 1, 60), 0);
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(12, 1, 60), -1);
  EXPECT_EQ(IpcShutdownAndCloseConnection(12), -1);
  EXPECT_EQ(IpcShutdownAndCloseConnection(-1), 0);
  EXPECT_EQ(ErhGetError(), 0);
  IpcTerminate();
  // Without an instance an ordinary handle is an unknown one and gives -1, where
  // IpcCloseConnection gives 0; handle -1 still counts as nothing to do.
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(1, 0, 0), -1);
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(-1, 0, 0), 0);
}

TEST_F(OrderlyClose, FlagsAndTimeOutZeroCloseAtOnce) {
  IpcEntry* e = Tcp();
  ASSERT_NE(e, nullptr);
  int sock = e->readSock, h = e->handle;
  ASSERT_EQ(write(peer_, "unread", 6), 6);  // what the peer sent is not drained
  // No fault is set; the object only counts system calls here.
  zt::SysFaults faults;
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 0, 0), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 0);
  // Both calls are added up, so the check holds whichever of them a drain would use.
  EXPECT_EQ(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 0);
  EXPECT_FALSE(ipt::IsOpen(sock));
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(OrderlyClose, TheDefaultsShutDownAndDrainUntilThePeerCloses) {
  IpcEntry* e = Tcp();
  ASSERT_NE(e, nullptr);
  int sock = e->readSock, h = e->handle;
  ASSERT_EQ(write(peer_, "late data", 9), 9);
  // The peer's end is already queued behind the 9 bytes, so the drain finishes without using up
  // its 60 seconds.
  ASSERT_EQ(shutdown(peer_, SHUT_WR), 0);
  zt::SysFaults faults;
  EXPECT_EQ(IpcShutdownAndCloseConnection(h), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 1);
  EXPECT_GE(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 2);  // the data, then the end
  EXPECT_FALSE(ipt::IsOpen(sock));
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  char c;
  EXPECT_EQ(read(peer_, &c, 1), 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(OrderlyClose, TheSettingsAreReadAtEveryCall) {
  setenv("ZR4SHUTDOWNFLAGS", "0", 1);
  setenv("ZR4SHUTDOWNTIMEOUT", "0", 1);
  IpcEntry* e = Tcp();
  ASSERT_NE(e, nullptr);
  {
    // A counter of its own for each block, so the calls of one close do not add to those of the
    // next.
    zt::SysFaults faults;
    EXPECT_EQ(IpcShutdownAndCloseConnection(e->handle), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 0);
  }
  // Flags 1 without time-out: the sending side is shut down, nothing drained.
  setenv("ZR4SHUTDOWNFLAGS", "1", 1);
  e = Tcp();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(write(peer_, "x", 1), 1);
  {
    zt::SysFaults faults;
    EXPECT_EQ(IpcShutdownAndCloseConnection(e->handle), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 1);
    EXPECT_EQ(faults.Calls(CmnSysId::read) + faults.Calls(CmnSysId::recv), 0);
  }
}

TEST_F(OrderlyClose, AFailingCloseIsMarked3014AndTheEntryReleasedAllTheSame) {
  IpcEntry* e = Tcp();
  ASSERT_NE(e, nullptr);
  int h = e->handle;
  zt::SysFaults faults;
  faults.Fail(CmnSysId::close, EIO);
  // The failed close shows only in the error mark; the result stays 0 and the number is freed.
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 0, 0), 0);
  EXPECT_EQ(ErhGetError(), IPC_ERR_CLOSE);
  EXPECT_EQ(ErhGetSysErrno(), EIO);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  EXPECT_EQ(IpcIsValidHandle(h), 0);
}

TEST_F(OrderlyClose, OtherKindsAreClosedAsByTheirRelease) {
  int h = IpcOpenPipes();
  ASSERT_GT(h, 0);
  auto before = zt::OpenFds();
  zt::SysFaults faults;
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 1, 60), 0);
  // Flags 1 and time-out 60 have no effect here, as they apply to TCP handles only.
  EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 0);
  // Two pipes have four ends, and each is closed once.
  EXPECT_EQ(faults.Calls(CmnSysId::close), 4);
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  // A TCP entry whose socket is gone already is only released.
  IpcEntry* e = IpcEntryCreate(inst_);
  e->type = IPC_TYPE_TCP;
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(e->handle, 1, 60), 0);
  // Still 4: no close is attempted for the missing socket, so none can fail and mark an error.
  EXPECT_EQ(faults.Calls(CmnSysId::close), 4);
  EXPECT_EQ(inst_->IpcHandleTable.count, 0u);
}

TEST(OrderlyCloseTrace, TheCloseIsTracedAtLevel112) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        int peer = -1;
        IpcEntry* e = ipt::LoopbackEntry(&peer);
        ASSERT_NE(e, nullptr);
        // Taken before the close releases the entry, then printed so that the parent can build the
        // expected trace line from r.out.
        std::string sock = std::to_string(e->readSock);
        EXPECT_EQ(IpcShutdownAndCloseConnectionEx(e->handle, 0, 0), 0);
        close(peer);
        IpcTerminate();
        printf("%s", sock.c_str());
      },
      "1-112");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.trace.find("handle:1, flags:0, timeout:0"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[IpcShutdownAndCloseConnectionEx] handle:1. closed socket " + r.out), std::string::npos)
      << r.trace;
}

}  // namespace
