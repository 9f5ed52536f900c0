// Descriptor hand-over between real processes: the rendezvous in a folder of
// the test, a forked receiver (or a forked impostor speaking the rendezvous
// by hand), the token, the receiver's user, the wait for the receiver's
// close, and the checks of a received message.  Long waits run on the fake
// clock; forked children are always reaped.
#include "ipc/ipchandover.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/os/panpaths.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcnettest.h"
#include "ipc/ipctest.h"
#include "testsupport.h"

namespace {

// Written out again instead of shared with kDefaultToken, so a change of the built-in token has to
// be made in both places. The fixture clears ZR4IPCPASSTOKEN, which makes these the bytes
// IpcPassToken() gives unless a test sets the variable itself.
const uint8_t kBuiltIn[16] = {'z', 'e', 'l', 't', '-', 's', 'o', 'c', 'k', 'p', 'a', 's', 's', '-', 'v', '1'};

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in folder `dir` (without "." and "..").
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same answer as an empty folder.
  for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The rendezvous folder of each test is a folder of its own.
class Passing : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    ipt::IpcFixture::SetUp();
    // cmnPanTmp is a global array that PipePath() and IpcPassPipeIsOurs() read at each call, so
    // pointing it at the test's folder redirects both. The copy takes all 1024 bytes of savedTmp_,
    // so the global must be at least that large.
    memcpy(savedTmp_, cmnPanTmp, sizeof savedTmp_);
    snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", dir_.path().c_str());
    // Settings inherited from the environment would change the token and the mode 0600 that the
    // tests expect.
    unsetenv("ZR4IPCPASSTOKEN");
    unsetenv("ZR4IPCPASSANYUSER");
  }
  void TearDown() override {
    ClosePipe();
    // Has to come before cmnPanTmp is restored: IpcCloseCommPipe() keeps no path but builds it
    // again from cmnPanTmp and the GUID, and would otherwise unlink in the wrong folder. After a
    // hand-over the socket is -1 and the GUID zero, so the call does nothing.
    IpcCloseCommPipe(&cp_);
    memcpy(cmnPanTmp, savedTmp_, sizeof savedTmp_);
    unsetenv("ZR4IPCPASSTOKEN");
    unsetenv("ZR4IPCPASSANYUSER");
    ipt::IpcFixture::TearDown();
  }
  // A rendezvous that must have been made.
  void Make(IpcCommPipe* cp, char* path) {
    IpcCreateCommPipe(cp, path);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on with sock -1.
    ASSERT_GE(cp->sock, 0);
  }
  // A connected pair of stream sockets whose end p_[1] is to be passed (a
  // connection is all that is ever handed over) and a rendezvous (cp_, its
  // path in path_); the pair is closed after the test.
  void Prepare() {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p_), 0);
    char path[256];
    Make(&cp_, path);
    path_ = path;
  }
  void ClosePipe() {
    for (int& fd : p_) {
      if (fd >= 0) close(fd);
      // Marking the end as closed lets a test and TearDown() both call this without closing a
      // number that has been given out again in between.
      fd = -1;
    }
  }
  int p_[2] = {-1, -1};
  // No socket and a zero GUID: TearDown() then has nothing to close or unlink in tests that never
  // call Prepare().
  IpcCommPipe cp_ = {-1, {}};
  std::string path_;
  zt::TempDir dir_;
  char savedTmp_[1024];
};

// A socket connected to the rendezvous at `path`, -1 when that fails.
int ConnectTo(const char* path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // A path longer than sun_path is cut here without notice, unlike in UnixAddress(), which refuses
  // it.
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST_F(Passing, TheRendezvousListensOnAGuidPathOfTheOwnerOnlyAndIsRemovedOnClose) {
  IpcCommPipe cp;
  char path[256];
  Make(&cp, path);
  EXPECT_TRUE(GuidIsValid(&cp.guid));
  char text[40];
  EXPECT_EQ(std::string(path), dir_.path() + "/" + StrFromGuid(text, &cp.guid) + ".xj");
  EXPECT_EQ(IpcPassPipeIsOurs(path), 1);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The connection succeeds although nobody calls accept(): the kernel queues it on the listening
  // socket, which proves that listen() was done and not just bind().
  int c = ConnectTo(path);
  EXPECT_GE(c, 0);
  if (c >= 0) close(c);
  std::string kept = path;
  IpcCloseCommPipe(&cp);
  EXPECT_EQ(cp.sock, -1);
  EXPECT_FALSE(GuidIsValid(&cp.guid));
  EXPECT_FALSE(Exists(kept));
  IpcCloseCommPipe(&cp);  // nothing left to do
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Passing, TheSettingOpensTheRendezvousToEveryUser) {
  // Must be set before Make(), since IpcCreateCommPipe() reads it when it chooses the mode. The
  // mode is set by chmod(), which the umask does not touch, so the test can expect exactly 0666.
  setenv("ZR4IPCPASSANYUSER", "1", 1);
  IpcCommPipe cp;
  char path[256];
  Make(&cp, path);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  IpcCloseCommPipe(&cp);
}

// Each case breaks one later step, so there is more to undo each time: nothing after socket(), a
// descriptor after bind(), a descriptor and a path after listen().
TEST_F(Passing, AFailedRendezvousLeavesNoSocketNoPathAndNoGuid) {
  struct Case {
    const char* name;
    CmnSysId call;
  } cases[] = {{"socket", CmnSysId::socket}, {"bind", CmnSysId::bind}, {"listen", CmnSysId::listen}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> before = zt::OpenFds();
    IpcCommPipe cp;
    // Filled beforehand, so that the empty string expected below proves that the function cleared
    // it.
    char path[256] = "stale";
    {
      zt::SysFaults faults;
      faults.Fail(c.call, EACCES);
      IpcCreateCommPipe(&cp, path);
      // Proves that the call was really reached and failed; otherwise the checks below could pass
      // for another reason.
      EXPECT_EQ(faults.Injected(), 1);
    }
    EXPECT_EQ(cp.sock, -1);
    EXPECT_FALSE(GuidIsValid(&cp.guid));
    EXPECT_STREQ(path, "");
    EXPECT_EQ(zt::OpenFds(), before);
    EXPECT_EQ(Names(dir_.path()).size(), 0u);
  }
  // A folder whose rendezvous path would not fit an AF_UNIX address.
  std::string deep = dir_.path() + "/" + std::string(80, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", deep.c_str());
  IpcCommPipe cp;
  char path[256];
  IpcCreateCommPipe(&cp, path);
  EXPECT_EQ(cp.sock, -1);
  EXPECT_STREQ(path, "");
  rmdir(deep.c_str());
}

TEST_F(Passing, ASocketPassedToAForkedReceiverWorksThereAndThePathIsGone) {
  Prepare();
  ipt::Peer receiver([&] {
    // Drops the copies inherited by the fork, so the write below can only go through the
    // descriptor that was passed.
    ClosePipe();
    int fd = IpcReceiveSocket(path_.c_str());
    if (fd < 0) _exit(2);
    _exit(write(fd, "through", 7) == 7 ? 0 : 3);
  });
  ASSERT_TRUE(receiver.started());
  ipt::ShortPolls polls;
  EXPECT_EQ(IpcPassSocket(1234, &cp_, p_[1], 5), 0);
  // The waits keep to the 5-second deadline.
  EXPECT_GT(polls.Asked(), 4000);
  // The deadline is 5 seconds plus 5000 ticks, and MsLeft() divides by 10000 ticks a millisecond
  // and drops the remainder. The extra half millisecond therefore never shows, and a wait asks for
  // at most 5000.
  EXPECT_LE(polls.Asked(), 5000);
  EXPECT_EQ(receiver.Wait(), 0);
  EXPECT_TRUE(ipt::IsOpen(p_[1]));  // the sender keeps its own copy
  // The receiver has exited, so this closes the last copy of the end. Had nothing been written,
  // the read below would return 0 instead of blocking.
  close(p_[1]);
  p_[1] = -1;
  char buf[16] = "";
  EXPECT_EQ(read(p_[0], buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "through");
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(cp_.sock, -1);
}

TEST_F(Passing, AWrongTokenGetsNothingAndTheSenderRemovesThePath) {
  Prepare();
  // The receiver runs with another token than the sender.
  ipt::Peer receiver([&] {
    // Set in the child only; the sender in the parent keeps the built-in token. It reads all 16
    // bytes, finds them different and closes the connection without an answer, so the receiver's
    // recvmsg() gets no message.
    setenv("ZR4IPCPASSTOKEN", "00112233445566778899aabbccddeeff", 1);
    _exit(IpcReceiveSocket(path_.c_str()) == -1 ? 0 : 2);
  });
  EXPECT_EQ(IpcPassSocket(99, &cp_, p_[1], 5), -1);
  EXPECT_EQ(receiver.Wait(), 0);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(Passing, AReceiverThatNeverClosesMakesTheSenderReturnMinusTwoAtTheDeadline) {
  Prepare();
  int hold[2], ready[2];
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(ready), 0);
  ipt::Peer receiver([&] {
    // The read on hold[0] ends only when every write end is closed. With its own copy open the
    // child would wait for itself forever.
    close(hold[1]);
    int s = ConnectTo(path_.c_str());
    uint8_t token[16];
    IpcPassToken(token);
    if (s < 0 || write(s, token, 16) != 16) _exit(2);
    // Sent after the token, so once the parent has read this byte the connection is queued and the
    // token waits in it. The sender then gets through both steps without waiting, and the whole
    // simulated time goes into the wait for the close.
    if (write(ready[1], "r", 1) != 1) _exit(3);
    char c;
    if (read(hold[0], &c, 1) < 0) _exit(4);  // until the test lets go
    _exit(0);
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    zt::FakeClock clock;
    clock.SimulateWaits(50, 200);
    EXPECT_EQ(IpcPassSocket(7, &cp_, p_[1], 3), -2);
    EXPECT_GE(clock.ElapsedMs(), 3000);
    // The deadline lies half a millisecond (5000 ticks) beyond the 3 seconds, hence the one
    // millisecond of room.
    EXPECT_LE(clock.ElapsedMs(), 3001);
  }
  EXPECT_FALSE(Exists(path_));
  close(hold[1]);
  EXPECT_EQ(receiver.Wait(), 0);
  for (int fd : {hold[0], ready[0], ready[1]}) close(fd);
}

TEST_F(Passing, NoReceiverBeforeTheDeadlineIsATimeout) {
  IpcCommPipe cp;
  char path[256];
  Make(&cp, path);
  std::string kept = path;
  zt::FakeClock clock;
  clock.SimulateWaits(20, 20);
  // The descriptor 0 is only a filler, since nobody connects and nothing is sent. The result is -1
  // and not -2 because AcceptReceiver() turns its own time-out into -1.
  EXPECT_EQ(IpcPassSocket(7, &cp, 0, 2), -1);
  EXPECT_GE(clock.ElapsedMs(), 2000);
  EXPECT_FALSE(Exists(kept));
}

// Only as root can a child become another user.
TEST_F(Passing, AReceiverOfAnotherUserIsRefusedUnlessTheSettingAllowsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Search permission for others lets the child reach a path in the folder. Without it connect()
  // would fail with EACCES in every case, and the user check would never be tested.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  struct Case {
    const char* name;
    bool anyUser;
    mode_t forcedMode;  // 0: the mode the rendezvous got
    int receiverExit;   // 0 got a descriptor; 1 IpcReceiveSocket failed with errno EACCES; 2 failed otherwise
    int sender;
    bool timesOut;      // nobody connects: the sender waits for its deadline (on the fake clock)
  } cases[] = {
      {"mode 0600 keeps the other user out", false, 0, 1, -1, true},
      {"the user check refuses even through an open path", false, 0666, 2, -1, false},
      {"the setting opens both", true, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anyUser) setenv("ZR4IPCPASSANYUSER", "1", 1);
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    IpcCommPipe cp;
    char path[256];
    Make(&cp, path);
    if (c.forcedMode != 0) {
      ASSERT_EQ(chmod(path, c.forcedMode), 0);
    }
    std::string kept = path;
    ipt::Peer receiver([&] {
      // The group has to change first: once the user is no longer root, setgid() would be refused.
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
      errno = 0;
      int fd = IpcReceiveSocket(kept.c_str());
      // EACCES here comes from connect() on a path of mode 0600. In the forced 0666 case connect()
      // succeeds and the sender hangs up after its user check, so the receiver fails with another
      // errno or none.
      _exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
    });
    if (c.timesOut) {
      // The child is reaped first, so its attempt is over before the simulated wait begins. In the
      // other cases the sender must run first, because the receiver blocks until it is answered or
      // the connection is closed.
      EXPECT_EQ(receiver.Wait(), c.receiverExit);
      zt::FakeClock clock;
      clock.SimulateWaits(20, 20);
      EXPECT_EQ(IpcPassSocket(7, &cp, p[1], 2), c.sender);
    } else {
      EXPECT_EQ(IpcPassSocket(7, &cp, p[1], 5), c.sender);
      EXPECT_EQ(receiver.Wait(), c.receiverExit);
    }
    EXPECT_FALSE(Exists(kept));
    close(p[0]);
    close(p[1]);
    unsetenv("ZR4IPCPASSANYUSER");
  }
}

// A rendezvous that another user made at the path (a fake one, waiting to
// learn the token): the receiver checks who listens there before it says
// anything, and refuses.
TEST_F(Passing, AFakeRendezvousOfAnotherUserLearnsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The child needs write permission in the folder to bind its socket there after it has changed
  // its user.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string path = dir_.file("fake.xj");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Exit 0: it heard nothing; 1: it was told the token; 9: it could not start.
  ipt::Peer fake([&] {
    close(ready[0]);
    // Has to precede listen(): SO_PEERCRED shows the connecting side the credentials the listener
    // had at that call, and with root's the receiver would trust the fake.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (l < 0 || bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(l, 1) != 0) {
      _exit(9);
    }
    (void)!write(ready[1], "r", 1);
    int conn = accept(l, nullptr, nullptr);
    char token[16];
    ssize_t n = conn >= 0 ? read(conn, token, sizeof token) : -1;
    // When the receiver refuses, it closes without sending, so the read returns 0.
    _exit(n == 16 ? 1 : 0);
  });
  // With the parent's write end closed, a child that exits early makes the read below return 0 at
  // once instead of blocking the test.
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  errno = 0;
  EXPECT_EQ(IpcReceiveSocket(path.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(fake.Wait(), 0) << "the fake rendezvous was told the token";
  unlink(path.c_str());
}

// A sender speaking the rendezvous by hand: accepts, reads the token, sends
// `data` with the control message `control` (length `controlLen`).
void HandSender(int listenSock, const std::string& data, const void* control, size_t controlLen) {
  // Runs in a forked child on the inherited listening socket and ends that child, so it never
  // returns. The accept blocks, since only AcceptReceiver() makes the rendezvous non-blocking.
  int conn = accept(listenSock, nullptr, nullptr);
  char token[16];
  if (conn < 0 || read(conn, token, 16) != 16) _exit(2);
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = const_cast<void*>(control);
  msg.msg_controllen = controlLen;
  if (sendmsg(conn, &msg, 0) < 0) _exit(3);
  char rest[8];
  // Stays connected until the receiver shuts its end down, which IpcReceiveSocket() does whether
  // it took or refused the message.
  while (read(conn, rest, sizeof rest) > 0) {
  }
  _exit(0);
}

TEST_F(Passing, TheReceiverRefusesEveryMessageButTheTokenWithOneDescriptorAndClosesWhatCame) {
  std::string token(reinterpret_cast<const char*>(kBuiltIn), 16);
  struct Case {
    const char* name;
    std::string data;
    int fds;  // descriptors carried: 0 none, 1 or 2; -1 a pipe end, -2 a datagram socket
    bool accepted;
  } cases[] = {
      {"token and one socket", token, 1, true},
      {"token and a pipe end, which is no connection", token, -1, false},
      {"token and a datagram socket, which is no connection", token, -2, false},
      {"another token", std::string(16, 'x'), 1, false},
      {"short token", token.substr(0, 15), 1, false},
      {"no control message", token, 0, false},
      {"two descriptors", token, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p1[2], p2[2];
    if (c.fds == -1) {
      ASSERT_EQ(pipe(p1), 0);
    } else if (c.fds == -2) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p1), 0);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p1), 0);
    }
    ASSERT_EQ(pipe(p2), 0);
    const int fdsCarried = c.fds < 0 ? 1 : c.fds;
    IpcCommPipe cp;
    char path[256];
    Make(&cp, path);
    // Room for two descriptors. With a 16-byte header both CMSG_SPACE(4) and CMSG_SPACE(8) are 24,
    // so two descriptors also fit the receiver's buffer and both arrive. The length 16 + 8 = 24 is
    // then refused for not being 20, and CloseCarried() has (24 - 16) / 4 = 2 to close.
    alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    size_t controlLen = 0;
    if (fdsCarried > 0) {
      struct cmsghdr* h = reinterpret_cast<struct cmsghdr*>(control);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(fdsCarried * sizeof(int));
      int fds[2] = {p1[1], p2[1]};
      memcpy(CMSG_DATA(h), fds, fdsCarried * sizeof(int));
      controlLen = CMSG_SPACE(fdsCarried * sizeof(int));
    }
    ipt::Peer sender([&] { HandSender(cp.sock, c.data, controlLen ? control : nullptr, controlLen); });
    close(p1[1]);
    close(p2[1]);
    // Taken after the fork and after the passed ends are closed here, so any number that is new
    // afterwards can only have come with the message.
    std::set<int> before = zt::OpenFds();
    int fd = IpcReceiveSocket(path);
    std::set<int> after = zt::OpenFds();
    if (c.accepted) {
      ASSERT_GE(fd, 0);
      after.erase(fd);
      EXPECT_EQ(write(fd, "k", 1), 1);
      close(fd);
      char k;
      // The byte arrives at the other end of the pair, so the descriptor received is the very
      // socket that was sent.
      EXPECT_EQ(read(p1[0], &k, 1), 1);
    } else {
      EXPECT_EQ(fd, -1);
    }
    // Nothing that came is left open here.
    EXPECT_EQ(after, before);
    EXPECT_EQ(sender.Wait(), 0);
    IpcCloseCommPipe(&cp);
    close(p1[0]);
    close(p2[0]);
  }
}

TEST_F(Passing, TheMessageCheckWantsOneSocketLevelRightsMessageOfTwentyBytes) {
  alignas(struct cmsghdr) char control[32];
  struct msghdr msg = {};
  struct cmsghdr* h = reinterpret_cast<struct cmsghdr*>(control);
  // Restores a valid message before each case, so that one change alone decides the result. The 42
  // need not be an open descriptor, because IpcPassCheckMessage() only reads the number and closes
  // nothing.
  auto Reset = [&] {
    memset(control, 0, sizeof control);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = 42;
    memcpy(CMSG_DATA(h), &fd, sizeof fd);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    int expected;
  } cases[] = {
      {"as sent", [] {}, 42},
      {"control of exactly twenty bytes", [&] { msg.msg_controllen = 20; }, 42},
      {"no control", [&] { msg.msg_control = nullptr; }, -1},
      {"control shorter than a header", [&] { msg.msg_controllen = 15; }, -1},
      {"header without the descriptor", [&] { msg.msg_controllen = 16; }, -1},
      {"length 24", [&] { h->cmsg_len = 24; }, -1},
      {"length 16", [&] { h->cmsg_len = 16; }, -1},
      {"other level", [&] { h->cmsg_level = SOL_IP; }, -1},
      {"credentials", [&] { h->cmsg_type = SCM_CREDENTIALS; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.change();
    EXPECT_EQ(IpcPassCheckMessage(kBuiltIn, 16, &msg, kBuiltIn), c.expected);
  }
  Reset();
  EXPECT_EQ(IpcPassCheckMessage(kBuiltIn, 15, &msg, kBuiltIn), -1);
  // A failed recvmsg() gives -1 as the count; it is refused by the length test even though the
  // bytes in the buffer would match.
  EXPECT_EQ(IpcPassCheckMessage(kBuiltIn, -1, &msg, kBuiltIn), -1);
}

TEST_F(Passing, ReceivingFromNothingOrFromAPathTooLongFails) {
  std::set<int> before = zt::OpenFds();
  EXPECT_EQ(IpcReceiveSocket((dir_.path() + "/none.xj").c_str()), -1);
  EXPECT_EQ(IpcReceiveSocket(("/" + std::string(120, 'p')).c_str()), -1);
  EXPECT_EQ(IpcReceiveSocket(nullptr), -1);
  // The socket is made before the path is looked at, so even the null path and the 121-character
  // one, which never reach connect(), have a descriptor to close.
  EXPECT_EQ(zt::OpenFds(), before);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Passing, TheTokenComesFromTheSettingWhenItIsThirtyTwoHexDigits) {
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeef", false},    // 31 digits
      {"00112233445566778899aabbccddeeff0", false},  // 33 digits
      {"00112233445566778899aabbccddeefg", false},
  };
  const uint8_t fromSetting[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) {
      setenv("ZR4IPCPASSTOKEN", c.value, 1);
    } else {
      unsetenv("ZR4IPCPASSTOKEN");
    }
    uint8_t token[16];
    IpcPassToken(token);
    // With 31 digits the last low digit is the terminating NUL, which HexValue() rejects. With 33
    // all 16 bytes convert, and only the test of text[32] refuses the value. The digits are
    // gathered apart from the token, so a bad value never leaves a mixture.
    EXPECT_EQ(memcmp(token, c.taken ? fromSetting : kBuiltIn, 16), 0);
  }
}

TEST_F(Passing, OnlyGuidPathsInTheTemporaryFolderAreOurs) {
  std::string t = dir_.path();
  // 36 characters in lower case with dashes at 8, 13, 18 and 23. The case one digit short fails at
  // index 35, where the dot of ".xj" stands in place of a digit.
  const std::string g = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  struct Case {
    std::string path;
    int ours;
  } cases[] = {
      {t + "/" + g + ".xj", 1},
      {t + "/" + g + ".xj/", 0},
      {t + "/" + g + ".xjx", 0},
      {t + "/" + g, 0},
      {t + "/0A1B2C3D-4e5f-6789-abcd-ef0123456789.xj", 0},
      {t + "/0a1b2c3d-4e5f-6789-abcd_ef0123456789.xj", 0},
      {t + "/0a1b2c3d-4e5f-6789-abcd-ef012345678.xj", 0},
      {t + "/../" + g + ".xj", 0},
      {t + "/x/" + g + ".xj", 0},
      {t + g + ".xj", 0},
      {t + "x/" + g + ".xj", 0},
      {"/tmp/" + g + ".xj", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The character right after the folder name must be the slash, which refuses a sibling folder
    // such as the one ending in "x". The character after it must be a hexadecimal digit, which
    // refuses "../".
    EXPECT_EQ(IpcPassPipeIsOurs(c.path.c_str()), c.ours);
  }
  EXPECT_EQ(IpcPassPipeIsOurs(nullptr), 0);
}

TEST_F(Passing, ATimedReadEndsWithAllBytesThePeersCloseATimeOutOrAnError) {
  struct Case {
    const char* name;
    std::string written;
    bool closeWriter;
    int size;
    int timeoutMs;
    // CmnSysId::count stands for no fault.
    CmnSysId fault;
    int expected;
    int count;
  } cases[] = {
      {"all bytes", "abcdef", false, 6, 500, CmnSysId::count, 0, 6},
      {"the peer closed early", "abc", true, 6, 500, CmnSysId::count, 0, 3},
      {"time-out with part", "abc", false, 6, 2000, CmnSysId::count, -2, 3},
      {"nothing asked", "", false, 0, 500, CmnSysId::count, 0, 0},
      {"negative time-out", "abc", false, 6, -1, CmnSysId::count, -2, 0},
      {"read fails", "abc", false, 6, 500, CmnSysId::read, -1, 0},
      {"wait fails", "abc", false, 6, 500, CmnSysId::poll, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.written.data(), c.written.size()), (ssize_t)c.written.size());
    if (c.closeWriter) close(p[1]);
    char buf[16];
    // A value no read can give, so the check below shows that the count is set in every case, also
    // when nothing is asked or the first wait fails.
    int count = -7;
    {
      zt::FakeClock clock;
      clock.SimulateWaits(20, 20);
      zt::SysFaults faults;
      if (c.fault != CmnSysId::count) faults.Fail(c.fault, EIO);
      EXPECT_EQ(IpcTimedRead(p[0], buf, c.size, c.timeoutMs, &count), c.expected);
      if (c.expected == -2 && c.timeoutMs > 0) {
        // The simulated time comes to exactly the time-out although three bytes were read first:
        // the extra 5000 ticks in the deadline keep MsLeft() from losing a whole millisecond to
        // rounding. A negative time-out returns at once and is left out.
        EXPECT_EQ(clock.ElapsedMs(), c.timeoutMs);
      }
    }
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::string(buf, (size_t)count), c.written.substr(0, (size_t)count));
    close(p[0]);
    if (!c.closeWriter) close(p[1]);
  }
}

}  // namespace
