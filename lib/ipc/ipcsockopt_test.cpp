// Socket options by their settings (linger only when configured, keep-alive,
// TCP_NODELAY once, buffer sizes), inheriting descriptors across exec, the
// connection test, closing only the read socket, and the shutdown with its
// drain: a peer that closes, a silent one and one that never stops.
#include "ipc/ipcsockopt.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/testing/fakeclock.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"

namespace {

// Gives each test a connected TCP entry e_ with its handle h_, and the other end of the connection
// as peer_. A test that hands peer_ to a child closes it and sets it to -1, so that TearDown does
// not close that number again.
class SockOpts : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    e_ = ipt::LoopbackEntry(&peer_);
    ASSERT_NE(e_, nullptr);
    h_ = e_->handle;
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    // Environment variables and the process settings outlive a single test, so both are put back
    // here; otherwise the linger, buffer or keep-alive values of one test would steer the next.
    for (const char* name : {"ZR4IPCLINGER", "ZR4IPCSNDBUF", "ZR4IPCRCVBUF"}) unsetenv(name);
    IpcGlobalSetDefaults(IpcGetGlobal());
    ipt::IpcFixture::TearDown();
  }
  int IntOption(int level, int name) {
    // The starting -1 shows up in the comparison when the option cannot be read. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(e_->readSock, level, name, &value, &len), 0);
    return value;
  }
  struct linger Linger(int sock) {
    struct linger lg = {-1, -1};
    socklen_t len = sizeof lg;
    EXPECT_EQ(getsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    return lg;
  }
  IpcEntry* e_ = nullptr;
  int h_ = -1;
  int peer_ = -1;
};

TEST_F(SockOpts, LingerFollowsItsSettingAndIsNeverSetWhileItIsUnset) {
  // Each case gives the setting, the seconds passed in and the linger expected. A setting of 2
  // wins even over 0 seconds, while 1 and -1 take the caller's seconds.
  struct Case {
    const char* setting;
    int seconds;
    int onoff;
    int linger;
  } cases[] = {{"5", 600, 1, 5}, {"1", 600, 1, 600}, {"1", 0, 0, 0}, {"-1", 7, 1, 7}, {"2", 0, 1, 2}};
  for (const Case& c : cases) {
    setenv("ZR4IPCLINGER", c.setting, 1);
    EXPECT_EQ(IpcSocketSetLinger(e_->readSock, c.seconds), 0) << c.setting;
    struct linger lg = Linger(e_->readSock);
    EXPECT_EQ(lg.l_onoff != 0 ? 1 : 0, c.onoff) << c.setting << " " << c.seconds;
    // With linger off the stored seconds have no meaning, so they are compared only when it is on.
    if (c.onoff != 0) {
      EXPECT_EQ(lg.l_linger, c.linger) << c.setting;
    }
  }
  // A recognisable value is planted first. If it still reads 33 afterwards, the function left the
  // socket alone, which the count of zero setsockopt calls confirms.
  struct linger on = {1, 33};
  ASSERT_EQ(setsockopt(e_->readSock, SOL_SOCKET, SO_LINGER, &on, sizeof on), 0);
  for (const char* unset : {(const char*)nullptr, "0"}) {
    if (unset == nullptr) {
      unsetenv("ZR4IPCLINGER");
    } else {
      setenv("ZR4IPCLINGER", unset, 1);
    }
    zt::SysFaults faults;
    EXPECT_EQ(IpcSocketSetLinger(e_->readSock, 0), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 0);
    EXPECT_EQ(Linger(e_->readSock).l_linger, 33);
  }
  setenv("ZR4IPCLINGER", "1", 1);
  zt::SysFaults faults;
  // Checks that the cause reaches the error mark: the injected ENOBUFS must come back as the
  // system errno.
  faults.Fail(CmnSysId::setsockopt, ENOBUFS);
  EXPECT_EQ(IpcSocketSetLinger(e_->readSock, 5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SOCKOPT);
  EXPECT_EQ(ErhGetSysErrno(), ENOBUFS);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
}

TEST_F(SockOpts, KeepAliveUsesTheProcessSettings) {
  IpcGlobal* g = IpcGetGlobal();
  // Both numbers are non-zero, so all three options are written; reading them back from the socket
  // shows that each reached its own option.
  g->keepAliveTime = 120;
  g->keepAliveInterval = 30;
  EXPECT_EQ(IpcSocketSetKeepAlive(e_->readSock), 0);
  EXPECT_NE(IntOption(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_KEEPIDLE), 120);
  EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_KEEPINTVL), 30);

  // Zero time and interval leave those alone.
  g->keepAliveTime = 0;
  g->keepAliveInterval = 0;
  {
    zt::SysFaults faults;
    EXPECT_EQ(IpcSocketSetKeepAlive(e_->readSock), 0);
    // The one call left is SO_KEEPALIVE itself.
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 1);
  }
  // Switched off: nothing at all.
  g->keepAlive = 0;
  {
    zt::SysFaults faults;
    EXPECT_EQ(IpcSocketSetKeepAlive(e_->readSock), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 0);
  }
}

TEST_F(SockOpts, KeepAliveLeavesOtherDescriptorsAloneAndReportsOnlyItsOwnFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    zt::SysFaults faults;
    // A pipe end passes fstat but is no socket, so the function must return before any setsockopt.
    EXPECT_EQ(IpcSocketSetKeepAlive(fds[0]), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 0);
  }
  close(fds[0]);
  close(fds[1]);
  {
    // The idle time failing is only traced.
    zt::SysFaults faults;
    faults.Fail(CmnSysId::setsockopt, EINVAL);
    EXPECT_EQ(IpcSocketSetKeepAlive(e_->readSock), 0);
    EXPECT_EQ(ErhGetError(), 0);
  }
  zt::SysFaults faults;
  // The third call is SO_KEEPALIVE, after the idle time and the interval. This count relies on
  // both default timings being non-zero; with one of them 0 the third call would not happen.
  faults.Fail(CmnSysId::setsockopt, EINVAL, 3);
  EXPECT_EQ(IpcSocketSetKeepAlive(e_->readSock), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SOCKOPT);
  EXPECT_EQ(ErhGetSysErrno(), EINVAL);
}

TEST_F(SockOpts, TcpNoDelayIsSetOncePerHandle) {
  EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_NODELAY), 0);
  {
    zt::SysFaults faults;
    // The second request must be answered from the status flag, which is why two calls lead to a
    // single setsockopt.
    EXPECT_EQ(IpcSocketFlush(h_, 1), 0);
    EXPECT_EQ(IpcSocketFlush(h_, 1), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 1);
  }
  EXPECT_NE(IntOption(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(e_->status & IPC_STATUS_NODELAY, 0);
  EXPECT_EQ(IpcSocketFlush(99, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  // A handle that exists but is of another kind is refused as well, not only an unknown one such
  // as 99.
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  EXPECT_EQ(IpcSocketFlush(pipeEntry->handle, 1), -1);
}

TEST_F(SockOpts, AFailingTcpNoDelayIsLoggedAndMarked) {
  // The body builds its own connection and does not use the fixture's, because its exit code and
  // debug log are examined as a whole afterwards.
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    int peer = -1;
    IpcEntry* e = ipt::LoopbackEntry(&peer);
    ASSERT_NE(e, nullptr);
    zt::SysFaults faults;
    faults.Fail(CmnSysId::setsockopt, EINVAL);
    EXPECT_EQ(IpcSocketFlush(e->handle, 1), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_SOCKOPT);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    // The flag must stay clear after a failure, or the next call would return 0 without setting
    // anything.
    EXPECT_EQ(e->status & IPC_STATUS_NODELAY, 0);
    close(peer);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("[IpcSocketFlush] setsockopt("), std::string::npos) << r.debugLog;
  // 22 is the number of EINVAL on Linux.
  EXPECT_NE(r.debugLog.find(", IPPROTO_TCP, TCP_NODELAY, &(nodelay=1)) failed (errno=22)"), std::string::npos);
}

TEST_F(SockOpts, BufferSizesComeFromTheirSettings) {
  int sndBefore = IntOption(SOL_SOCKET, SO_SNDBUF);
  {
    zt::SysFaults faults;
    // With neither variable set the call succeeds and only reads the sizes.
    EXPECT_EQ(IpcSocketMaxTCPBuffers(h_), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 0);
  }
  EXPECT_EQ(IntOption(SOL_SOCKET, SO_SNDBUF), sndBefore);
  setenv("ZR4IPCSNDBUF", "65536", 1);
  setenv("ZR4IPCRCVBUF", "32768", 1);
  EXPECT_EQ(IpcSocketMaxTCPBuffers(h_), 0);
  EXPECT_EQ(IntOption(SOL_SOCKET, SO_SNDBUF), 2 * 65536);  // the kernel doubles the size asked
  EXPECT_EQ(IntOption(SOL_SOCKET, SO_RCVBUF), 2 * 32768);
  // The first setsockopt is the send size and the second the receive size, so the two rounds cover
  // both failure paths. Both variables are still set from above, which the second round needs.
  for (int nth : {1, 2}) {
    // Clears the mark of the round before, so that an old error cannot satisfy the checks of this
    // one.
    ErhClear(ipt::kTestSource, __LINE__);
    zt::SysFaults faults;
    faults.Fail(CmnSysId::setsockopt, ENOBUFS, nth);
    EXPECT_EQ(IpcSocketMaxTCPBuffers(h_), -1) << nth;
    EXPECT_EQ(ErhGetError(), IPC_ERR_SOCKOPT);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  }
  ErhClear(ipt::kTestSource, __LINE__);
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  EXPECT_EQ(IpcSocketMaxTCPBuffers(pipeEntry->handle), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTTCP);
  EXPECT_EQ(IpcSocketMaxTCPBuffers(99), -1);
}

TEST_F(SockOpts, InheritingDescriptorsAcrossExec) {
  int sock = e_->readSock;
  // Starts from a closed-on-exec socket, so the later 1 can only come from IpcInheritHandle.
  ASSERT_EQ(IpcNoInheritHandle(sock), 0);
  EXPECT_EQ(zt::OpenAfterExec(sock), 0);
  EXPECT_EQ(IpcInheritHandle(h_, 1), 0);
  EXPECT_EQ(zt::OpenAfterExec(sock), 1);
  // The loopback entry uses one socket for both directions, so both poll variables must hold the
  // same number.
  EXPECT_EQ(e_->pollReadFd.fd, sock);
  EXPECT_EQ(e_->pollWriteFd.fd, sock);
  EXPECT_EQ(IpcInheritHandle(h_, 0), 0);
  EXPECT_EQ(zt::OpenAfterExec(sock), 0);

  // A pipe pair: its active read and write ends.
  int a[2], b[2];
  // Created with close-on-exec, so an end that is open after exec was changed by the call. The end
  // a[1], which the entry does not hold, must stay closed.
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  IpcEntry* p = IpcEntryCreate(inst_);
  p->type = IPC_TYPE_PIPE;
  p->pipeReadFd = a[0];
  p->pipeWriteFd = b[1];
  EXPECT_EQ(IpcInheritHandle(p->handle, 1), 0);
  EXPECT_EQ(zt::OpenAfterExec(a[0]), 1);
  EXPECT_EQ(zt::OpenAfterExec(b[1]), 1);
  EXPECT_EQ(zt::OpenAfterExec(a[1]), 0);
  EXPECT_EQ(p->pollReadFd.fd, a[0]);
  EXPECT_EQ(p->pollWriteFd.fd, b[1]);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);

  IpcEntry* shm = IpcEntryCreate(inst_);
  shm->type = IPC_TYPE_SHM;
  // A kind without descriptors to inherit counts as success.
  EXPECT_EQ(IpcInheritHandle(shm->handle, 1), 0);
  EXPECT_EQ(IpcInheritHandle(99, 1), -1);
  IpcEntry* gone = IpcEntryCreate(inst_);
  gone->type = IPC_TYPE_TCP;
  // Duplicating and closing yields a number that was valid a moment ago, so fcntl fails on it and
  // the call returns -1.
  gone->readSock = dup(sock);
  close(gone->readSock);  // a descriptor that is no longer open
  gone->writeSock = gone->readSock;
  EXPECT_EQ(IpcInheritHandle(gone->handle, 1), -1);
  // The number may be given to another file later, so the entry forgets it before the fixture is
  // taken down.
  gone->readSock = gone->writeSock = -1;
}

TEST_F(SockOpts, TheConnectionTestAsksForThePeer) {
  EXPECT_EQ(IpcTestConnection(h_), 1);
  IpcEntry* lone = IpcEntryCreate(inst_);
  lone->type = IPC_TYPE_TCP;
  // Never connected, so getpeername fails and the answer is 0, which differs from the -1 for a
  // wrong kind or an unknown handle.
  lone->readSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  lone->writeSock = lone->readSock;
  EXPECT_EQ(IpcTestConnection(lone->handle), 0);
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  EXPECT_EQ(IpcTestConnection(pipeEntry->handle), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTTCP);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  EXPECT_EQ(IpcTestConnection(99), -1);
}

TEST_F(SockOpts, JustClosingTheSocketKeepsTheHandle) {
  int sock = e_->readSock;
  // The same call is made twice, first with the flag and then without it, so the flag alone
  // decides whether the socket is closed.
  IpcEntrySetFlag(e_, IPC_EFLAG_KEEPSOCK);
  IpcJustCloseSocket(h_);
  EXPECT_EQ(e_->readSock, sock);
  EXPECT_TRUE(ipt::IsOpen(sock));
  IpcEntryClearFlag(e_, IPC_EFLAG_KEEPSOCK);
  IpcJustCloseSocket(h_);
  EXPECT_EQ(e_->readSock, -1);
  EXPECT_EQ(e_->writeSock, -1);  // no number left that a file could reuse
  EXPECT_FALSE(ipt::IsOpen(sock));
  EXPECT_EQ(e_->type, IPC_TYPE_TCP);
  // The entry outlives its socket: the handle can still be looked up, though both descriptors are
  // -1.
  EXPECT_TRUE(IpcIsValidHandle(h_));
  IpcJustCloseSocket(99);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

// ---- Shutdown and drain -----------------------------------------------------------

TEST_F(SockOpts, TheDrainDiscardsWhatComesUntilThePeerCloses) {
  int peerFd = peer_;
  ipt::Peer sender([peerFd] {
    // Larger than the 2048-byte discard buffer, so at least three reads are needed (2048, 2048 and
    // 904).
    std::string chunk(5000, 'c');
    if (write(peerFd, chunk.data(), chunk.size()) != 5000) _exit(1);
    // The pause lets the drain empty the socket before "tail" comes, so it must keep waiting on an
    // idle connection and not stop at the first gap.
    usleep(30000);
    if (write(peerFd, "tail", 4) != 4) _exit(1);
    char c;
    // The child closes only after it has seen our end of stream. If the shutdown did not reach it,
    // it would stay in this read and the drain would run out of time.
    if (read(peerFd, &c, 1) != 0) _exit(2);  // our side was shut down: end of stream
    close(peerFd);
  });
  // The child holds its own copy of the peer end. Were this one left open, the child's close would
  // not end the stream and the drain would run to its limit.
  close(peer_);
  peer_ = -1;
  EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_SEND, 5), 0);
  EXPECT_EQ(sender.Wait(), 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(SockOpts, TheDrainOfASilentPeerEndsAtItsTimeOut) {
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_SEND, 2), -1);
  // The whole 2 seconds are asked for in one wait, in milliseconds. Rounding up makes this hold
  // even if 1 ms has already passed: 1999 ms still becomes 2 seconds.
  EXPECT_EQ(polls.Asked(), 2000);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
  EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
  char c;
  EXPECT_EQ(read(peer_, &c, 1), 0);  // the peer saw our end of stream
}

// The system-call table takes plain function pointers, which cannot carry state, so the clock and
// the real functions are kept in globals that the test fills before the drain.
zt::FakeClock* drainClock = nullptr;
ssize_t (*realRead)(int, void*, size_t) = nullptr;
ssize_t (*realRecv)(int, void*, size_t, int) = nullptr;

// Every read takes 100 ms of simulated time (a timed read of a socket is a
// recv that does not wait).
ssize_t SlowRead(int fd, void* buffer, size_t count) {
  drainClock->AdvanceMs(100);
  return realRead(fd, buffer, count);
}
ssize_t SlowRecv(int fd, void* buffer, size_t count, int flags) {
  drainClock->AdvanceMs(100);
  return realRecv(fd, buffer, count, flags);
}

TEST_F(SockOpts, TheDrainOfAPeerThatNeverStopsEndsAtItsTimeOut) {
  int peerFd = peer_;
  ipt::Peer flood([peerFd] {
    signal(SIGPIPE, SIG_DFL);
    std::string chunk(1024, 'f');
    // The writer has no end of its own; it stops when our socket is gone and the write fails or
    // SIGPIPE ends the child.
    for (;;) {
      if (write(peerFd, chunk.data(), chunk.size()) < 0) _exit(0);
    }
  });
  close(peer_);
  peer_ = -1;
  zt::FakeClock clock;
  // The table is shared by the whole process, so the replaced read and recv must be undone when
  // the test ends.
  zt::SysTableGuard guard;
  drainClock = &clock;
  // The real function is saved before its replacement goes in; the other way round SlowRead would
  // call itself without end.
  realRead = cmnSys.read;
  cmnSys.read = SlowRead;
  realRecv = cmnSys.recv;
  cmnSys.recv = SlowRecv;
  EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_SEND, 3), -1);
  EXPECT_GE(clock.ElapsedMs(), 3000);
  // At 100 ms a read, about 30 reads fill the 3 seconds. The limit is checked before each read, so
  // one that starts just before the end may overrun it by up to 100 ms.
  EXPECT_LE(clock.ElapsedMs(), 3100);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
  EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
}

TEST_F(SockOpts, ShutdownModesAndTheirSleeps) {
  {
    zt::FakeClock clock;
    EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_BOTH | IPC_SHUT_SLEEPBEFORE | IPC_SHUT_SLEEPAFTER, 4), 0);
    // 4 seconds before the shutdown and 4 after it. With IPC_SHUT_BOTH there is no drain to take
    // the place of the second sleep.
    EXPECT_EQ(clock.SleptMs(), 8000);
  }
  char c;
  // End of stream at the peer shows that the shutdown was really made between the sleeps.
  EXPECT_EQ(read(peer_, &c, 1), 0);
  {
    // Without seconds: neither sleeps nor a drain.
    zt::FakeClock clock;
    EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_SEND | IPC_SHUT_SLEEPBEFORE, 0), 0);
    EXPECT_EQ(clock.Sleeps(), 0);
  }
  {
    // No shutdown at all, only the sleep after it.
    zt::SysFaults faults;
    zt::FakeClock clock;
    EXPECT_EQ(IpcShutdownAndDiscard(e_, IPC_SHUT_SLEEPAFTER, 1), 0);
    EXPECT_EQ(faults.Calls(CmnSysId::shutdown), 0);
    EXPECT_EQ(clock.SleptMs(), 1000);
  }
  IpcEntry* lone = IpcEntryCreate(inst_);
  lone->type = IPC_TYPE_TCP;
  // An unconnected socket makes shutdown fail with ENOTCONN. With 0 seconds nothing follows, so
  // the -1 comes from the shutdown alone.
  lone->readSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(IpcShutdownAndDiscard(lone, IPC_SHUT_RECV, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHUTDOWN);
  EXPECT_EQ(ErhGetSysErrno(), ENOTCONN);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  IpcEntry* pipeEntry = IpcEntryCreate(inst_);
  pipeEntry->type = IPC_TYPE_PIPE;
  // Another kind returns 0 before any sleep or shutdown, whatever the mode says; only a NULL entry
  // is an error.
  EXPECT_EQ(IpcShutdownAndDiscard(pipeEntry, IPC_SHUT_BOTH, 1), 0);
  EXPECT_EQ(IpcShutdownAndDiscard(nullptr, IPC_SHUT_BOTH, 1), -1);
}

}  // namespace
