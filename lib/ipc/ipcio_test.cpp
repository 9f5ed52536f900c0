// Packets on loopback connections: the inline frame in one write, partial and
// whole reads, deadlines, blocking mode, a peer's close, EPIPE, EINTR with and
// without the switch, TCP_NODELAY once, the counters, the level-270 trace of
// transferred bytes, and the asynchronous starters.
#include "ipc/ipcio.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmndefine.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcfsm.h"
#include "ipc/ipcint.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipcsockopt.h"
#include "ipc/ipwrap.h"
#include "ipc/ipctest.h"

namespace {

class Packets : public ipt::IpcFixture {
 protected:
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    unsetenv("ZR4IPCLINGER");
    cmnDefine_ORACLE_SIGNALS = 0;
    ipt::IpcFixture::TearDown();
  }
  IpcEntry* Entry() {
    IpcEntry* e = ipt::LoopbackEntry(&peer_);
    EXPECT_NE(e, nullptr);
    return e;
  }
  // Reads exactly n bytes from the peer end.
  std::string PeerRead(int n) {
    std::string s(n, '\0');
    int got = 0;
    while (got < n) {
      ssize_t r = read(peer_, &s[got], n - got);
      if (r <= 0) break;
      got += (int)r;
    }
    s.resize(got);
    return s;
  }
  int peer_ = -1;
};

// Sends one frame the way the framing layer does: the inline frame in one
// packet when it takes the body, else the length word and the body.
int SendFrame(IpcEntry* e, const std::string& body) {
  if (IpcFillSendBuffer(e, body.data(), (int)body.size()) == 0) {
    return ipcI_sendPacket(e, e->writeSock, e->sendInline, (int)body.size() + 4, 0);
  }
  uint32_t word = htonl((uint32_t)body.size());
  if (ipcI_sendPacket(e, e->writeSock, &word, 4, 0) <= 0) return -2;
  return ipcI_sendPacket(e, e->writeSock, body.data(), (int)body.size(), 0);
}

TEST_F(Packets, ABodyOf252GoesInOneWriteAndOneOf253InTwo) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  struct Case {
    int length;
    int writes;
    int result;
  } cases[] = {{252, 1, 256}, {253, 2, 253}, {1, 1, 5}};
  for (const Case& c : cases) {
    std::string body(c.length, 'x');
    body[0] = (char)('a' + c.length % 26);
    uint64_t before = inst_->send.count;
    zt::SysFaults faults;
    EXPECT_EQ(SendFrame(e, body), c.result) << c.length;
    EXPECT_EQ(faults.Calls(CmnSysId::write), c.writes) << c.length;
    EXPECT_EQ(inst_->send.count - before, (uint64_t)c.writes) << c.length;
    std::string wire = PeerRead(c.length + 4);
    ASSERT_EQ((int)wire.size(), c.length + 4);
    uint32_t word;
    memcpy(&word, wire.data(), 4);
    EXPECT_EQ(ntohl(word), (uint32_t)c.length);
    EXPECT_EQ(wire.substr(4), body);
  }
}

TEST_F(Packets, TheInlineFrameRefusesMoreThan252BytesAndStaysUnchanged) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  std::string body(253, 'y');
  ASSERT_EQ(IpcFillSendBuffer(e, body.data(), 252), 0);
  EXPECT_EQ(e->sendInline[3], 252);
  EXPECT_EQ(IpcFillSendBuffer(e, "zz", 253), -1);
  EXPECT_EQ(IpcFillSendBuffer(e, "zz", -1), -1);
  EXPECT_EQ(e->sendInline[3], 252);
  EXPECT_EQ(e->sendInline[4], 'y');
}

TEST_F(Packets, PartialModeReturnsWhatCameAndWholeModeKeepsReading) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(write(peer_, "0123456789", 10), 10);
  std::vector<char> buf(2048);
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf.data(), 2048, 5, IPC_RECV_PARTIAL), 10);
  EXPECT_EQ(std::string(buf.data(), 10), "0123456789");

  // Whole mode: the first 10 bytes are there, the rest follows only after
  // the first read has returned them (a gate pipe, so load cannot reorder it).
  int peerFd = peer_;
  ASSERT_EQ(write(peer_, "abcdefghij", 10), 10);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  ipt::Peer writer([peerFd, gate] {
    char go;
    if (read(gate[0], &go, 1) != 1) _exit(1);
    std::string rest(2038, 'r');
    if (write(peerFd, rest.data(), rest.size()) != 2038) _exit(1);
  });
  close(gate[0]);
  zt::SysFaults faults;
  // A timed read of a socket is a recv that does not wait.
  static ssize_t (*realRecv)(int, void*, size_t, int);
  static int gateFd;
  realRecv = cmnSys.recv;
  gateFd = gate[1];
  cmnSys.recv = [](int fd, void* b, size_t n, int flags) -> ssize_t {
    ssize_t got = realRecv(fd, b, n, flags);
    if (gateFd >= 0) {
      if (write(gateFd, "g", 1) != 1) return -1;
      gateFd = -1;
    }
    return got;
  };
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf.data(), 2048, 5, 0), 2048);
  cmnSys.recv = realRecv;
  close(gate[1]);
  EXPECT_GE(faults.Calls(CmnSysId::recv), 2);
  EXPECT_EQ(std::string(buf.data(), 10), "abcdefghij");
  EXPECT_EQ(buf[2047], 'r');
  EXPECT_EQ(writer.Wait(), 0);
}

TEST_F(Packets, ASilentPeerEndsAReadAtItsDeadlineWith3017AndETIMEDOUT) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  char buf[16];
  ipt::ShortPolls polls;
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, sizeof buf, 1, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
  EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
  EXPECT_EQ(polls.Asked(), 1000);
  EXPECT_EQ(ipt::NonBlocking(e->readSock), 1);
}

TEST_F(Packets, TimeOutZeroBlocksUntilADelayedWriterSends) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  IpcSetBlocking(e->readSock, 1);  // the packet operation puts blocking mode back
  int peerFd = peer_;
  ipt::Peer writer([peerFd] {
    usleep(100000);
    if (write(peerFd, "late", 4) != 4) _exit(1);
  });
  char buf[4];
  zt::SysFaults faults;
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, 4, 0, 0), 4);
  EXPECT_EQ(faults.Calls(CmnSysId::poll), 0);
  EXPECT_EQ(ipt::NonBlocking(e->readSock), 0);
  EXPECT_EQ(std::string(buf, 4), "late");
  EXPECT_EQ(writer.Wait(), 0);
}

TEST_F(Packets, APeerThatClosesGivesZeroAndMarksNothing) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  close(peer_);
  peer_ = -1;
  char buf[8];
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, sizeof buf, 2, 0), 0);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Packets, SendingToAClosedPeerGives3019AndTheProcessLives) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  close(peer_);
  peer_ = -1;
  std::string data(4096, 'd');
  int rc = 0;
  for (int i = 0; i < 50 && rc >= 0; i++) {
    rc = ipcI_sendPacket(e, e->writeSock, data.data(), (int)data.size(), 0);
    if (rc >= 0) usleep(10000);  // the peer's reset arrives
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
  EXPECT_EQ(ErhGetSysErrno(), EPIPE);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
}

TEST_F(Packets, AFullPeerEndsASendAtItsDeadlineAndLingerStaysOffWhenUnset) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  std::string data(8 << 20, 'f');
  // Simulated time stands still while the socket fills, so the whole second
  // is still left when the first wait comes, however slow the copy is.
  zt::FakeClock clock;
  ipt::ShortPolls polls;
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, data.data(), (int)data.size(), 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SEND);
  EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
  EXPECT_EQ(polls.Asked(), 1000);
  struct linger lg = {1, 1};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(e->writeSock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 0);
}

TEST_F(Packets, WithLingerConfiguredASendTimeOutCutsTheSocket) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  setenv("ZR4IPCLINGER", "1", 1);
  struct linger on = {1, 600};
  ASSERT_EQ(setsockopt(e->writeSock, SOL_SOCKET, SO_LINGER, &on, sizeof on), 0);
  std::string data(8 << 20, 'f');
  ipt::ShortPolls polls;
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, data.data(), (int)data.size(), 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SEND);
  struct linger lg = {1, 1};
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(e->writeSock, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 0);
}

void OnAlarm(int) {}

// Arms SIGALRM every `ms` milliseconds, with a handler that interrupts
// system calls.  It repeats, so that a read the test reaches only after the
// first signal (a busy machine) is still interrupted by a later one.
void ArmAlarm(int ms) {
  struct sigaction sa = {};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read fails with EINTR
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval t = {};
  t.it_value.tv_usec = ms * 1000;
  t.it_interval.tv_usec = ms * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void DisarmAlarm() {
  struct itimerval t = {};
  setitimer(ITIMER_REAL, &t, nullptr);
  signal(SIGALRM, SIG_DFL);
}

TEST_F(Packets, ATimerSignalFailsABlockingReadWith3037) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  char buf[4];
  ArmAlarm(50);
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, 4, 0, 0), -1);
  DisarmAlarm();
  EXPECT_EQ(ErhGetError(), IPC_ERR_EINTR);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_MAJOR);
}

TEST_F(Packets, WithTheSwitchSetAnInterruptedReadIsRepeated) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  cmnDefine_ORACLE_SIGNALS = 1;
  ASSERT_EQ(write(peer_, "done", 4), 4);
  char buf[4];
  zt::SysFaults faults;
  faults.Interrupt(CmnSysId::read, 2);
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, buf, 4, 0, 0), 4);
  EXPECT_EQ(faults.Calls(CmnSysId::read), 3);
  EXPECT_EQ(std::string(buf, 4), "done");
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Packets, InterruptedWritesFailOrRepeatByTheSwitch) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  {
    zt::SysFaults faults;
    faults.Interrupt(CmnSysId::write, 1);
    EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "abc", 3, 0), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_EINTR);
  }
  ErhClear(ipt::kTestSource, __LINE__);
  cmnDefine_ORACLE_SIGNALS = 1;
  zt::SysFaults faults;
  faults.Interrupt(CmnSysId::write, 2);
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "abc", 3, 0), 3);
  EXPECT_EQ(faults.Calls(CmnSysId::write), 3);
  EXPECT_EQ(PeerRead(3), "abc");
}

TEST_F(Packets, ShortWritesAndReadsAreContinuedAndOtherFailuresMarked) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  {
    zt::SysFaults faults;
    faults.Short(CmnSysId::write, 2, 1, 2);
    EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "abcdef", 6, 0), 6);
    EXPECT_EQ(faults.Calls(CmnSysId::write), 3);
  }
  EXPECT_EQ(PeerRead(6), "abcdef");
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::write, ENOBUFS);
    EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "x", 1, 0), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_SEND);
    EXPECT_EQ(ErhGetSysErrno(), ENOBUFS);
  }
  ErhClear(ipt::kTestSource, __LINE__);
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::read, EIO);
    char c;
    EXPECT_EQ(ipcI_receivePacket(e, e->readSock, &c, 1, 0, 0), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
    EXPECT_EQ(ErhGetSysErrno(), EIO);
  }
  ErhClear(ipt::kTestSource, __LINE__);
  {
    // A failed wait after a would-block read.
    zt::SysFaults faults;
    faults.Fail(CmnSysId::poll, ENOMEM);
    char c;
    EXPECT_EQ(ipcI_receivePacket(e, e->readSock, &c, 1, 3, 0), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_POLL);
    EXPECT_EQ(ErhGetSysErrno(), ENOMEM);
  }
  char c;
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, &c, 0, 0), 0);
  EXPECT_EQ(ipcI_receivePacket(e, e->readSock, &c, 0, 0, 0), 0);
}

TEST_F(Packets, TcpNoDelayIsSetOnceBeforeTheFirstWrite) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  zt::SysFaults faults;
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "ab", 2, 0), 2);
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "cd", 2, 0), 2);
  EXPECT_EQ(faults.Calls(CmnSysId::setsockopt), 1);
  EXPECT_NE(e->status & IPC_STATUS_NODELAY, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(e->writeSock, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST_F(Packets, AFailingTcpNoDelayIsClearedAndTheSendGoesOn) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::setsockopt, EINVAL);
  EXPECT_EQ(ipcI_sendPacket(e, e->writeSock, "ab", 2, 0), 2);
  EXPECT_EQ(ErhGetError(), 0);
  EXPECT_EQ(e->status & IPC_STATUS_NODELAY, 0);
}

TEST_F(Packets, SendingOnAPipeKeepsTheCallersMarkedError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  IpcEntry* e = IpcEntryCreate(inst_);
  ASSERT_NE(e, nullptr);
  e->type = IPC_TYPE_PIPE;
  ErhMark(1026, 0, "caller", ERH_SEV_MINOR, ipt::kTestSource, __LINE__);
  EXPECT_EQ(ipcI_sendPacket(e, fds[1], "ab", 2, 0), 2);
  EXPECT_EQ(ErhGetError(), 1026);
  char buf[2];
  EXPECT_EQ(ipcI_receivePacket(e, fds[0], buf, 2, 0, 0), 2);
  close(fds[0]);
  close(fds[1]);
}

// A pipe pair as the agents use it towards their relay children: reads on
// one descriptor, writes on another.
IpcEntry* PipeEntry(IpcInstance* inst, int toPeer[2], int fromPeer[2]) {
  if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return nullptr;
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) return nullptr;
  e->type = IPC_TYPE_PIPE;
  e->pipeReadFd = fromPeer[0];
  e->pipeWriteFd = toPeer[1];
  return e;
}

bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The blocking mode of an entry is asked of the kernel once, not around
// every packet: a stream of small messages costs one write each.
TEST_F(Packets, ABlockingModeOnceSetIsNotAskedAgainForEveryPacket) {
  int to[2], from[2];
  IpcEntry* e = PipeEntry(inst_, to, from);
  ASSERT_NE(e, nullptr);
  char buf[4];
  zt::SysFaults faults;
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 0), 4);
    ASSERT_EQ(write(from[1], "wxyz", 4), 4);
    ASSERT_EQ(ipcI_receivePacket(e, from[0], buf, 4, 0, 0), 4);
    ASSERT_EQ(read(to[0], buf, 4), 4);
  }
  EXPECT_LE(faults.Calls(CmnSysId::fcntl), 4);
  EXPECT_FALSE(NonBlocking(to[1]));
  EXPECT_FALSE(NonBlocking(from[0]));
  // A deadline needs the descriptors non-blocking, and blocking again after.
  ASSERT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 5), 4);
  EXPECT_TRUE(NonBlocking(to[1]));
  EXPECT_TRUE(NonBlocking(from[0]));
  ASSERT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 0), 4);
  EXPECT_FALSE(NonBlocking(to[1]));
  EXPECT_FALSE(NonBlocking(from[0]));
  for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
}

// What the library remembers never hides a change made behind it: another
// caller switching a descriptor, or a descriptor closed and its number
// given to a new one.
TEST_F(Packets, TheRememberedModeYieldsToChangesMadeBehindIt) {
  int to[2], from[2];
  IpcEntry* e = PipeEntry(inst_, to, from);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(ipcI_sendPacket(e, to[1], "ab", 2, 0), 2);
  ASSERT_EQ(IpcSetBlocking(to[1], 1), 0);
  ASSERT_EQ(ipcI_sendPacket(e, to[1], "ab", 2, 0), 2);
  EXPECT_FALSE(NonBlocking(to[1]));
  ASSERT_EQ(IpcUnblockFd(from[0]), 0);
  char buf[2];
  ASSERT_EQ(write(from[1], "cd", 2), 2);
  ASSERT_EQ(ipcI_receivePacket(e, from[0], buf, 2, 0, 0), 2);
  EXPECT_FALSE(NonBlocking(from[0]));
  // The write end closed and a new non-blocking descriptor under its number.
  ASSERT_EQ(ipcI_sendPacket(e, to[1], "ab", 2, 0), 2);
  int number = to[1];
  ASSERT_EQ(ipw_close(&e->pipeWriteFd), 0);
  int sink = open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  if (sink != number) {
    ASSERT_EQ(dup3(sink, number, O_CLOEXEC), number);
    close(sink);
  }
  e->pipeWriteFd = number;
  ASSERT_TRUE(NonBlocking(number));
  ASSERT_EQ(ipcI_sendPacket(e, number, "ab", 2, 0), 2);
  EXPECT_FALSE(NonBlocking(number));
  for (int fd : {to[0], number, from[0], from[1]}) close(fd);
}

// The mode of a descriptor belongs to its open file description, which
// another holder may share (a second handle on a dup of the socket, another
// process): it may switch the mode without this entry learning of it.  A
// timed receive still ends at its deadline instead of waiting in a read,
// a blocking receive or send still waits for its data or room instead of
// failing, and the packet after it sets the mode it needs again.
namespace shared {
int lateWriter = -1;  // the peer end that writes "late" at the first poll
int polls = 0;
int (*realPoll)(struct pollfd*, nfds_t, int) = nullptr;

int Poll(struct pollfd* fds, nfds_t n, int ms) {
  if (polls++ == 0 && lateWriter >= 0 && write(lateWriter, "late", 4) != 4) return -1;
  return realPoll(fds, n, ms);
}
}  // namespace shared

TEST_F(Packets, AnotherHolderOfTheDescriptionSwitchingItsModeNeitherHangsNorFailsAReceive) {
  for (bool byHandle : {false, true}) {
    SCOPED_TRACE(byHandle ? "a second handle on a dup" : "another holder's fcntl");
    if (peer_ >= 0) close(peer_);
    IpcEntry* e = Entry();
    ASSERT_NE(e, nullptr);
    const int fd = e->readSock;
    const int other = dup(fd);
    ASSERT_GE(other, 0);
    IpcEntry* second = byHandle ? IpcGetEntry(IpcAttachConnectionBase(other, other), 1, "test") : nullptr;
    auto flip = [&](int nonBlocking) {
      if (second != nullptr) {
        IpcEntrySetMode(second, nonBlocking);  // what a packet on it does first
      } else {
        ipt::SwitchMode(other, nonBlocking != 0);
      }
    };
    char buf[4];
    // A timed receive leaves the description non-blocking, and the entry
    // remembers it so; then the other holder makes it blocking.
    ASSERT_EQ(write(peer_, "abcd", 4), 4);
    ASSERT_EQ(ipcI_receivePacket(e, fd, buf, 4, 1, 0), 4);
    flip(0);
    {
      ipt::ShortPolls polls;
      ipt::WaitingCalls waits;
      EXPECT_EQ(ipcI_receivePacket(e, fd, buf, 4, 1, 0), -1);
      EXPECT_EQ(ErhGetError(), IPC_ERR_RECV);
      EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
      EXPECT_EQ(waits.Count(), 0) << "a read that waits past the deadline";
      EXPECT_EQ(polls.Asked(), 1000);
    }
    ErhClear(ipt::kTestSource, __LINE__);
    // A blocking receive leaves it blocking; the other holder makes it
    // non-blocking, and the data comes only while the receive waits.
    ASSERT_EQ(write(peer_, "abcd", 4), 4);
    ASSERT_EQ(ipcI_receivePacket(e, fd, buf, 4, 0, 0), 4);
    flip(1);
    {
      zt::SysTableGuard hooks;
      shared::polls = 0;
      shared::lateWriter = peer_;
      shared::realPoll = cmnSys.poll;
      cmnSys.poll = shared::Poll;
      EXPECT_EQ(ipcI_receivePacket(e, fd, buf, 4, 0, 0), 4) << ErhGetError();
      EXPECT_EQ(std::string(buf, 4), "late");
      shared::lateWriter = -1;
    }
    EXPECT_EQ(ErhGetError(), 0);
    // The entry forgot the mode it remembered: the next packet without
    // time-out makes the description blocking again.
    ASSERT_EQ(write(peer_, "abcd", 4), 4);
    ASSERT_EQ(ipcI_receivePacket(e, fd, buf, 4, 0, 0), 4);
    EXPECT_FALSE(NonBlocking(fd)) << "the next packet did not set the mode again";
    // A blocking send likewise: the other holder makes the description
    // non-blocking, and a send larger than the socket takes waits for room
    // instead of failing.  The peer starts reading only once the send waits
    // (or at once where the entry's own packet set the mode back).
    ASSERT_EQ(e->writeSock, fd);
    flip(1);
    {
      const int size = 8 << 20;
      int gate[2];
      ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
      const int peerFd = peer_;
      ipt::Peer reader([peerFd, gate, size] {
        close(gate[1]);
        // A send that blocks in its write never opens the gate: the reader
        // then drains anyway after a bound, so that the test fails (3)
        // instead of hanging.
        struct pollfd at = {gate[0], POLLIN, 0};
        const bool opened = poll(&at, 1, 30000) == 1;
        char go[4];
        if (opened && read(gate[0], go, sizeof go) != (ssize_t)sizeof go) _exit(2);
        std::vector<char> sink(65536);
        int got = 0;
        for (ssize_t r; got < size && (r = read(peerFd, sink.data(), sink.size())) > 0;) got += (int)r;
        _exit(!opened ? 3 : got == size ? 0 : 1);
      });
      if (second != nullptr) {
        ASSERT_EQ(write(gate[1], "open", 4), 4);
      }
      zt::SysTableGuard hooks;
      shared::polls = 0;
      shared::lateWriter = second == nullptr ? gate[1] : -1;
      shared::realPoll = cmnSys.poll;
      cmnSys.poll = shared::Poll;
      std::string data(size, 's');
      const int sent = ipcI_sendPacket(e, fd, data.data(), size, 0);
      EXPECT_EQ(sent, size) << ErhGetError();
      shared::lateWriter = -1;
      // A reader still at the gate gives up; one that waits for the rest of
      // a failed send meets the end of the stream.
      close(gate[1]);
      if (sent != size) shutdown(fd, SHUT_WR);
      EXPECT_EQ(reader.Wait(), 0);
      close(gate[0]);
    }
    EXPECT_EQ(ErhGetError(), 0);
    if (second != nullptr) {
      IpcCloseConnection(second->handle);
    } else {
      close(other);
    }
    IpcCloseConnection(e->handle);
  }
}

// A timed send likewise ends at its deadline when another holder of the
// description made it blocking behind the entry: its writes do not wait for
// room that a peer which does not read never makes.
TEST_F(Packets, AnotherHolderOfTheDescriptionMakingItBlockingDoesNotHangATimedSend) {
  for (bool byHandle : {false, true}) {
    SCOPED_TRACE(byHandle ? "a second handle on a dup" : "another holder's fcntl");
    if (peer_ >= 0) close(peer_);
    IpcEntry* e = Entry();
    ASSERT_NE(e, nullptr);
    const int fd = e->writeSock;
    const int other = dup(fd);
    ASSERT_GE(other, 0);
    IpcEntry* second = byHandle ? IpcGetEntry(IpcAttachConnectionBase(other, other), 1, "test") : nullptr;
    // A timed send leaves the description non-blocking, and the entry
    // remembers it so; then the other holder makes it blocking.
    ASSERT_EQ(ipcI_sendPacket(e, fd, "ab", 2, 1), 2);
    ASSERT_EQ(PeerRead(2), "ab");
    if (second != nullptr) {
      IpcEntrySetMode(second, 0);  // what a packet without time-out on it does first
    } else {
      ipt::SwitchMode(other, false);
    }
    ASSERT_FALSE(NonBlocking(fd));
    {
      std::string data(8 << 20, 't');
      // Simulated time stands still while the socket fills, so the whole
      // second is still left when the wait comes.
      zt::FakeClock clock;
      ipt::ShortPolls polls;
      ipt::WaitingCalls waits;
      EXPECT_EQ(ipcI_sendPacket(e, fd, data.data(), (int)data.size(), 1), -1);
      EXPECT_EQ(ErhGetError(), IPC_ERR_SEND);
      EXPECT_EQ(ErhGetSysErrno(), ETIMEDOUT);
      EXPECT_EQ(waits.Count(), 0) << "a write that waits past the deadline";
      EXPECT_EQ(polls.Asked(), 1000);
    }
    ErhClear(ipt::kTestSource, __LINE__);
    close(peer_);
    peer_ = -1;
    if (second != nullptr) {
      IpcCloseConnection(second->handle);
    } else {
      close(other);
    }
    IpcCloseConnection(e->handle);
  }
}

// Descriptors attached as a connection need not be sockets: a timed
// receive of a pipe attached so learns it once (ENOTSOCK from its first
// recv) and reads it plainly from then on.
TEST_F(Packets, ATimedReceiveOfAnAttachedPipeReadsItPlainly) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  IpcEntry* e = IpcGetEntry(IpcAttachConnectionBase(in[0], out[1]), 1, "test");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->type, IPC_TYPE_TCP);
  char buf[4];
  zt::SysFaults faults;
  for (const char* text : {"abcd", "efgh"}) {
    ASSERT_EQ(write(in[1], text, 4), 4);
    EXPECT_EQ(ipcI_receivePacket(e, in[0], buf, 4, 1, 0), 4) << ErhGetError();
    EXPECT_EQ(std::string(buf, 4), text);
  }
  EXPECT_EQ(faults.Calls(CmnSysId::recv), 1);
  IpcCloseConnection(e->handle);
  close(in[1]);
  close(out[0]);
}

// What the entry learnt of a descriptor number that proved to be no socket
// holds only while that descriptor lives: once the library closed it (as a
// reconnect closes the old connection), a socket that gets the number is
// read and written with MSG_DONTWAIT again, so that a timed receive or send
// on it still reaches its poll and its deadline.
TEST_F(Packets, ASocketOnTheNumberOfAFormerAttachedPipeIsReadAndWrittenWithoutWaitingAgain) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  IpcEntry* e = IpcGetEntry(IpcAttachConnectionBase(in[0], out[1]), 1, "test");
  ASSERT_NE(e, nullptr);
  char buf[4];
  ASSERT_EQ(write(in[1], "abcd", 4), 4);
  ASSERT_EQ(ipcI_receivePacket(e, in[0], buf, 4, 1, 0), 4) << ErhGetError();
  ASSERT_EQ(ipcI_sendPacket(e, out[1], "abcd", 4, 1), 4) << ErhGetError();
  const int rd = e->readSock;
  const int wr = e->writeSock;
  ipw_close(&e->readSock);
  ipw_close(&e->writeSock);
  close(in[1]);
  close(out[0]);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The socket takes the numbers the pipes had (it may have got one of them).
  for (int n : {rd, wr}) {
    if (pair[0] != n) {
      ASSERT_EQ(dup2(pair[0], n), n);
    }
  }
  if (pair[0] != rd && pair[0] != wr) close(pair[0]);
  e->readSock = rd;
  e->writeSock = wr;
  ASSERT_EQ(write(pair[1], "efgh", 4), 4);
  zt::SysFaults faults;
  EXPECT_EQ(ipcI_receivePacket(e, rd, buf, 4, 1, 0), 4) << ErhGetError();
  EXPECT_EQ(std::string(buf, 4), "efgh");
  EXPECT_EQ(ipcI_sendPacket(e, wr, "ijkl", 4, 1), 4) << ErhGetError();
  EXPECT_EQ(faults.Calls(CmnSysId::recv), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::read), 0);
  EXPECT_EQ(faults.Calls(CmnSysId::send), 1);
  IpcCloseConnection(e->handle);
  close(pair[1]);
}

// SIGPIPE stays ignored from IpcInit on: a send does not install and
// restore the action around every write, and a reader that went away still
// gives 3019 without a signal.
TEST_F(Packets, SendsDoNotSetTheSigPipeActionEachTimeAndAGoneReaderStillGives3019) {
  int to[2], from[2];
  IpcEntry* e = PipeEntry(inst_, to, from);
  ASSERT_NE(e, nullptr);
  char buf[4];
  zt::SysFaults faults;
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 0), 4);
    ASSERT_EQ(read(to[0], buf, 4), 4);
  }
  EXPECT_LE(faults.Calls(CmnSysId::sigaction), 2);
  close(to[0]);
  EXPECT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
  ErhClear(ipt::kTestSource, __LINE__);
  // A program that put the default action back after IpcInit has it ignored
  // again by the library's own call.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  IpcIgnoreSigPipe();
  EXPECT_EQ(ipcI_sendPacket(e, to[1], "abcd", 4, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  for (int fd : {to[1], from[0], from[1]}) close(fd);
}

TEST_F(Packets, ThePrimitivesCountTheirCalls) {
  IpcEntry* e = Entry();
  ASSERT_NE(e, nullptr);
  uint64_t sent = inst_->send.count, received = inst_->recv.count;
  EXPECT_EQ(IpcIO_Send(e, e->writeSock, "hi", 2), 2);
  char buf[2];
  EXPECT_EQ(IpcIO_Recv(e, peer_, buf, 2), 2);
  EXPECT_EQ(inst_->send.count, sent + 1);
  EXPECT_EQ(inst_->recv.count, received + 1);
  EXPECT_EQ(IpcIO_Recv(e, -1, buf, 2), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(inst_->recv.count, received + 2);
}

// ---- Trace of transferred bytes -------------------------------------------------

TEST(PacketTrace, Level270ShowsSizesAndIdsButNotTheBytesUnlessAsked) {
  std::string secret = "1116";
  secret.push_back('\0');
  secret += "KEY-SECRET-BYTES";
  secret.push_back('\0');
  auto run = [&](bool dump) {
    return ipt::Traced([&] {
      if (dump) setenv("ZR4IPCTRACEDATA", "1", 1);
      ASSERT_EQ(IpcInit(0), 0);
      int peer = -1;
      IpcEntry* e = ipt::LoopbackEntry(&peer);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(IpcFillSendBuffer(e, secret.data(), (int)secret.size()), 0);
      EXPECT_EQ(IpcIO_Send(e, e->writeSock, e->sendInline, (int)secret.size() + 4), (int)secret.size() + 4);
      char buf[64];
      EXPECT_EQ(IpcIO_Recv(e, peer, buf, (int)secret.size() + 4), (int)secret.size() + 4);
      close(peer);
      IpcTerminate();
    });
  };
  auto plain = run(false);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  std::string frame = "bytes frame length:" + std::to_string(secret.size()) + " message id:1116";
  EXPECT_NE(plain.trace.find("SEND DATA : " + std::to_string(secret.size() + 4) + " " + frame), std::string::npos)
      << plain.trace;
  EXPECT_NE(plain.trace.find("RECV DATA : " + std::to_string(secret.size() + 4) + " " + frame), std::string::npos);
  EXPECT_EQ(plain.trace.find("KEY-SECRET"), std::string::npos);
  EXPECT_EQ(plain.trace.find("4b 45 59"), std::string::npos);  // "KEY" in hex
  EXPECT_NE(plain.trace.find("[IpcIO_Send] ("), std::string::npos);
  EXPECT_NE(plain.trace.find(") [PLAIN]"), std::string::npos);

  auto dumped = run(true);
  EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
  EXPECT_NE(dumped.trace.find("SEND DATA : "), std::string::npos);
  bool bytesShown = dumped.trace.find("KEY-SECRET") != std::string::npos ||
                    dumped.trace.find("4b 45 59") != std::string::npos ||
                    dumped.trace.find("4B 45 59") != std::string::npos;
  EXPECT_TRUE(bytesShown) << dumped.trace;
}

// ---- Asynchronous starters ------------------------------------------------------

class AsyncStart : public ipt::IpcFixture {};

TEST_F(AsyncStart, ASecondSendWhileOneIsArmedFailsWith3032) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  int h = e->handle;
  EXPECT_EQ(IpcCanSendAsync(h), 1);
  EXPECT_EQ(IpcSendAsync(h, "hello", 5), 0);
  EXPECT_EQ(IpcCanSendAsync(h), 0);
  EXPECT_EQ(IpcSendAsync(h, "again", 5), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDBUSY);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  // The first frame is armed from the inline frame.
  EXPECT_EQ(e->sendState, 2);
  EXPECT_EQ(e->sendLeft, 9);
  EXPECT_EQ(e->sendBodyLeft, 9);
  EXPECT_EQ(e->sendPtr, reinterpret_cast<const char*>(e->sendInline));
  EXPECT_EQ(memcmp(e->sendInline, "\0\0\0\5hello", 9), 0);
  close(peer);
}

TEST_F(AsyncStart, ALongFrameStartsWithItsLengthWord) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  std::string body(1000, 'b');
  e->sendTotal = 77;
  EXPECT_EQ(IpcSendAsync(e->handle, body.data(), 1000), 0);
  EXPECT_EQ(e->sendState, 1);
  EXPECT_EQ(e->sendLeft, 4);
  EXPECT_EQ(e->sendBodyLeft, 1000);
  EXPECT_EQ(e->sendPtr, body.data());
  EXPECT_EQ(e->sendBody, body.data());
  EXPECT_EQ(ntohl(e->sendHeader), 1000u);
  EXPECT_EQ(e->sendTotal, 0);
  EXPECT_EQ(IpcGetSendPacketSize(e->handle), 0);
  close(peer);
}

TEST_F(AsyncStart, NullDataSendsTheHandlesMessageWithItsFinalNul) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  StrMsg* msg = StrMsgNew();
  ASSERT_EQ(StrMsgBuildL(msg, nullptr, 0, 42, "text", (char*)nullptr), 0);
  e->sendMsg = msg;
  EXPECT_EQ(IpcSendAsync(e->handle, nullptr, 0), 0);
  EXPECT_EQ(e->sendLeft, msg->len + 1 + 4);
  EXPECT_EQ(memcmp(e->sendInline + 4, msg->buf, (size_t)msg->len + 1), 0);
  close(peer);
}

TEST_F(AsyncStart, LengthsOfZeroAndBuffersWithoutRoomFailWith3030) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  int h = e->handle;
  EXPECT_EQ(IpcSendAsync(h, "x", 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  EXPECT_EQ(e->sendState, 0);
  ErhClear(ipt::kTestSource, __LINE__);
  char buf[8];
  EXPECT_EQ(IpcReceiveAsync(h, buf, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_EQ(e->recvState, 0);
  close(peer);
}

// Frames laid out together leave as they are: the peer reads them as the
// frames they are, in order.  No room, a busy handle and no bytes fail.
TEST_F(AsyncStart, FramesLaidOutTogetherLeaveAsTheyAre) {
  char frames[64];
  int used = 0;
  for (const char* body : {"24 1", "", "24 31"}) {
    int n = IpcPutFrame(frames + used, (int)sizeof frames - used, body, (int)strlen(body));
    ASSERT_EQ(n, (int)strlen(body) + 4);
    used += n;
  }
  EXPECT_EQ(std::string(frames, (size_t)used), std::string("\0\0\0\4" "24 1" "\0\0\0\0" "\0\0\0\5" "24 31", 21));
  EXPECT_EQ(IpcPutFrame(frames, 8, "12345", 5), -1);  // 9 bytes in 8
  EXPECT_EQ(IpcPutFrame(frames, 9, "12345", 5), 9);
  EXPECT_EQ(IpcPutFrame(frames, 64, "x", -1), -1);

  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  int h = e->handle;
  EXPECT_EQ(IpcSendFramesAsync(h, frames, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_LENGTH);
  ErhClear(ipt::kTestSource, __LINE__);
  ASSERT_EQ(IpcPutFrame(frames, 64, "24 1", 4), 8);
  ASSERT_EQ(IpcPutFrame(frames + 8, 56, "24 2", 4), 8);
  ASSERT_EQ(IpcSendFramesAsync(h, frames, 16), 0);
  EXPECT_EQ(IpcSendFramesAsync(h, frames, 16), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SENDBUSY);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcSendAsyncCallBack(e), h);
  EXPECT_EQ(IpcCanSendAsync(h), 1);
  for (const char* want : {"24 1", "24 2"}) {
    std::string body;
    ASSERT_TRUE(ipt::ReadFrame(peer, &body));
    EXPECT_EQ(body, want);
  }
  close(peer);
}

TEST_F(AsyncStart, AReceiveStartsInTheLengthWordAndASecondFailsWith3031) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  int h = e->handle;
  char buf[64];
  e->recvTotal = 12;
  EXPECT_EQ(IpcCanReceiveAsync(h), 1);
  EXPECT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
  EXPECT_EQ(IpcCanReceiveAsync(h), 0);
  EXPECT_EQ(e->recvState, 1);
  EXPECT_EQ(e->recvLeft, 4);
  EXPECT_EQ(e->recvRoom, 64);
  EXPECT_EQ(e->recvBuf, buf);
  EXPECT_EQ(e->recvPtr, reinterpret_cast<char*>(&e->recvHeader));
  EXPECT_EQ(IpcGetReceivePacketSize(h), 0);
  EXPECT_EQ(IpcReceiveAsync(h, buf, sizeof buf), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_RECVBUSY);
  e->recvState = 0;
  EXPECT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  EXPECT_EQ(e->recvBuf, nullptr);
  EXPECT_EQ(e->recvRoom, 4);
  close(peer);
}

TEST_F(AsyncStart, PacketSizesAndStatesOfAnUnknownHandle) {
  int peer = -1;
  IpcEntry* e = ipt::LoopbackEntry(&peer);
  ASSERT_NE(e, nullptr);
  e->recvTotal = 300;
  e->sendTotal = 200;
  EXPECT_EQ(IpcGetReceivePacketSize(e->handle), 300);
  EXPECT_EQ(IpcGetReadPacketSize(e->handle), 300);
  EXPECT_EQ(IpcGetSendPacketSize(e->handle), 200);
  EXPECT_EQ(IpcGetWritePacketSize(e->handle), 200);
  const int unknown = 99;
  EXPECT_EQ(IpcGetReceivePacketSize(unknown), -1);
  EXPECT_EQ(IpcGetReadPacketSize(unknown), -1);
  EXPECT_EQ(IpcGetSendPacketSize(unknown), -1);
  EXPECT_EQ(IpcGetWritePacketSize(unknown), -1);
  EXPECT_EQ(IpcCanSendAsync(unknown), -1);
  EXPECT_EQ(IpcCanReceiveAsync(unknown), -1);
  EXPECT_EQ(IpcSendAsync(unknown, "x", 1), -1);
  EXPECT_EQ(IpcReceiveAsync(unknown, nullptr, 0), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  close(peer);
}

}  // namespace
