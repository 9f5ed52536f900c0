// The fault helper: which call a plan hits, what a failed, interrupted or
// short call does, counting, the table put back, plans inherited by a child.
#include "cmn/testing/sysfault.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/core/cmntime.h"
#include "cmn/testing/fakeclock.h"
#include "testsupport.h"

namespace {

// A pipe closed at the end of the test.
struct Pipe {
  // -1 marks an end the destructor must leave alone. A test that closes an end itself sets it back
  // to -1, so the number is not closed a second time.
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
};

// A plan keeps the range first = nth to last = nth + count - 1, here 2 to 3, so of four opens the
// second and third fail and the first and fourth reach the real call.
TEST(SysFaults, FailHitsTheNthCallAndTheCountAfterIt) {
  zt::TempDir dir;
  std::string path = dir.file("f");
  zt::SysFaults faults;
  faults.Fail(CmnSysId::open, ENOSPC, /*nth=*/2, /*count=*/2);
  struct Case {
    int expectFd;  // 1: a descriptor, -1: failure
  } cases[] = {{1}, {-1}, {-1}, {1}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    // Cleared on each round, so that ENOSPC left by the second call cannot pass for the third
    // call's own error.
    errno = 0;
    int fd = cmnSys.open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    if (cases[i].expectFd < 0) {
      EXPECT_EQ(fd, -1) << "call " << i + 1;
      EXPECT_EQ(errno, ENOSPC) << "call " << i + 1;
    } else {
      EXPECT_GE(fd, 0) << "call " << i + 1;
      close(fd);
    }
  }
  EXPECT_EQ(faults.Calls(CmnSysId::open), 4);
  EXPECT_EQ(faults.Injected(CmnSysId::open), 2);
  EXPECT_EQ(faults.Injected(), 2);
  EXPECT_EQ(faults.Calls(CmnSysId::close), 0);  // closed directly, not through the table
}

// The wrapper returns before it reaches the saved entry, so the source file is still there after
// the error. The plan covers one call, which lets the same rename succeed the second time.
TEST(SysFaults, AFailedCallDoesNothing) {
  zt::TempDir dir;
  std::string from = dir.file("a"), to = dir.file("b");
  zt::WriteFile(from, "x");
  zt::SysFaults faults;
  faults.Fail(CmnSysId::rename, EIO);
  EXPECT_EQ(cmnSys.rename(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(zt::ReadFile(from), "x");
  EXPECT_EQ(cmnSys.rename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(zt::ReadFile(to), "x");
}

TEST(SysFaults, TheFailureValueOfEachKindOfCall) {
  zt::SysFaults faults;
  // Each plan belongs to its own call, so the first use of each one hits, whatever the order. The
  // arguments below need not be valid, because none of them reaches the kernel, and no child is
  // forked.
  faults.Fail(CmnSysId::opendir, EMFILE).Fail(CmnSysId::shmat, ENOMEM).Fail(CmnSysId::fork, EAGAIN);
  faults.Fail(CmnSysId::lseek, EBADF);
  EXPECT_EQ(cmnSys.opendir("/"), nullptr);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(cmnSys.shmat(0, nullptr, 0), (void*)-1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(cmnSys.fork(), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(cmnSys.lseek(0, 0, SEEK_CUR), (off_t)-1);
  EXPECT_EQ(faults.Injected(), 4);
}

TEST(SysFaults, InterruptThenTheRealCall) {
  Pipe p;
  zt::SysFaults faults;
  // The second argument is the number of interruptions, not the nth call as in Fail: calls 1 and 2
  // give EINTR, call 3 is real.
  faults.Interrupt(CmnSysId::write, 2);
  for (int i = 0; i < 2; i++) {
    errno = 0;
    EXPECT_EQ(cmnSys.write(p.fd[1], "abc", 3), -1);
    EXPECT_EQ(errno, EINTR);
  }
  EXPECT_EQ(cmnSys.write(p.fd[1], "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(read(p.fd[0], buf, 3), 3);
  EXPECT_STREQ(buf, "abc");  // nothing was written by the interrupted calls
}

TEST(SysFaults, ShortReadsAndWritesMoveOnlyPartOfTheBuffer) {
  Pipe p;
  zt::SysFaults faults;
  // The first write is cut to 2 bytes and the second is whole, so the pipe holds "ab" and then
  // "xyz". For read the 1 is the byte limit, and only the second read is cut.
  faults.Short(CmnSysId::write, 2).Short(CmnSysId::read, 1, /*nth=*/2);
  EXPECT_EQ(cmnSys.write(p.fd[1], "abcdef", 6), 2);
  EXPECT_EQ(cmnSys.write(p.fd[1], "xyz", 3), 3);
  char buf[16] = {};
  EXPECT_EQ(cmnSys.read(p.fd[0], buf, 1), 1);     // asked for 1 anyway
  EXPECT_EQ(cmnSys.read(p.fd[0], buf + 1, 9), 1);  // cut to 1
  EXPECT_EQ(cmnSys.read(p.fd[0], buf + 2, 9), 3);
  EXPECT_STREQ(buf, "abxyz");
}

TEST(SysFaults, ShortMessagesCutTheIovecs) {
  int sv[2];
  // A stream socket keeps what a short receive leaves unread, which the last recv relies on; a
  // datagram socket would drop the rest.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    zt::SysFaults faults;
    // The limit runs across the iovecs: 4 bytes are all 3 of "abc" and 1 of "defgh", so "abcd" is
    // sent. The receive limit of 3 then leaves the "d" queued.
    faults.Short(CmnSysId::sendmsg, 4).Short(CmnSysId::recvmsg, 3);
    char a[] = "abc", b[] = "defgh";
    struct iovec out[2] = {{a, 3}, {b, 5}};
    struct msghdr msg = {};
    msg.msg_iov = out;
    msg.msg_iovlen = 2;
    EXPECT_EQ(cmnSys.sendmsg(sv[0], &msg, 0), 4);
    EXPECT_EQ(msg.msg_iovlen, 2u);  // the caller's header is left alone
    char got[8] = {};
    struct iovec in[1] = {{got, sizeof got}};
    struct msghdr rmsg = {};
    rmsg.msg_iov = in;
    rmsg.msg_iovlen = 1;
    EXPECT_EQ(cmnSys.recvmsg(sv[1], &rmsg, 0), 3);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(cmnSys.recv(sv[1], got, sizeof got, 0), 1);
    EXPECT_EQ(got[0], 'd');
  }
  close(sv[0]);
  close(sv[1]);
}

TEST(SysFaults, EveryPlanCountsEveryCallEvenWhenAnotherHits) {
  Pipe p;
  zt::SysFaults faults;
  // On the first write both plans count 1 and the short one hits. On the second both count 2,
  // which is past the first plan's range and inside the second's. If a hit stopped the counting,
  // ENOSPC would come one write later.
  faults.Short(CmnSysId::write, 1).Fail(CmnSysId::write, ENOSPC, /*nth=*/2);
  EXPECT_EQ(cmnSys.write(p.fd[1], "abc", 3), 1);   // the first plan
  EXPECT_EQ(cmnSys.write(p.fd[1], "abc", 3), -1);  // the second plan's second call
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(cmnSys.write(p.fd[1], "abc", 3), 3);
  EXPECT_EQ(faults.Injected(), 2);
}

TEST(SysFaults, PlansCountFromWhenTheyAreMadeAndClearDropsThem) {
  Pipe p;
  zt::SysFaults faults;
  EXPECT_EQ(cmnSys.write(p.fd[1], "a", 1), 1);
  EXPECT_EQ(cmnSys.write(p.fd[1], "a", 1), 1);
  faults.Fail(CmnSysId::write, EIO);  // the third write overall, the next one
  EXPECT_EQ(cmnSys.write(p.fd[1], "a", 1), -1);
  // This plan would hit the second write from here, but Clear drops it first, so both writes below
  // succeed. The call count is not reset: 2 + 1 + 2 = 5.
  faults.Fail(CmnSysId::write, EIO, 2);
  faults.Clear();
  EXPECT_EQ(cmnSys.write(p.fd[1], "a", 1), 1);
  EXPECT_EQ(cmnSys.write(p.fd[1], "a", 1), 1);
  EXPECT_EQ(faults.Calls(CmnSysId::write), 5);
  EXPECT_EQ(faults.Injected(), 1);
}

TEST(SysFaults, TheTableIsPutBackAtTheEndOfTheScope) {
  const CmnSysTable before = cmnSys;
  {
    zt::SysFaults faults;
    // Planned for far more calls than are made, so the plan is still pending when the scope ends.
    // The close after it shows that it went with the object.
    faults.Fail(CmnSysId::close, EBADF, 1, 1000);
    EXPECT_NE(cmnSys.close, before.close);
    EXPECT_EQ(faults.Saved().close, before.close);
  }
  EXPECT_EQ(memcmp(&cmnSys, &before, sizeof before), 0);
  Pipe p;
  EXPECT_EQ(cmnSys.close(p.fd[0]), 0);
  // Already closed through the table; Pipe must not close that number again.
  p.fd[0] = -1;
  {
    zt::SysTableGuard guard;
    cmnSys.close = [](int) { return 7; };
    EXPECT_EQ(cmnSys.close(-1), 7);
  }
  EXPECT_EQ(memcmp(&cmnSys, &before, sizeof before), 0);
}

TEST(SysFaults, AForkedChildInheritsThePlans) {
  zt::SysFaults faults;
  faults.Fail(CmnSysId::execv, EACCES);
  // execv returns only on failure, so 42 means that the planned EACCES was seen and 1 another
  // error. A real exec would end with the exit code of the program.
  zt::ChildResult r = zt::RunInChild([] {
    char* argv[] = {(char*)"true", nullptr};
    cmnSys.execv("/bin/true", argv);
    return errno == EACCES ? 42 : 1;
  });
  EXPECT_EQ(r.exitCode, 42);
  EXPECT_EQ(faults.Injected(), 0);  // counted in the child only
}

TEST(SysFaults, PathLimitsAPlanToTheCallsOnMatchingNames) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("a.log"), "a");
  zt::WriteFile(dir.file("b.txt"), "b");
  zt::SysFaults faults;
  // The text is looked for in the whole path, and only opens that contain it advance the plan. The
  // second match is therefore the fourth open overall, in round 2.
  faults.Fail(CmnSysId::open, EACCES, /*nth=*/2).Path(".log");
  struct stat st;
  for (int round = 1; round <= 3; round++) {
    int other = cmnSys.open(dir.file("b.txt").c_str(), O_RDONLY, 0);  // never counted by the plan
    EXPECT_GE(other, 0) << round;
    close(other);
    int fd = cmnSys.open(dir.file("a.log").c_str(), O_RDONLY, 0);
    if (round == 2) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EACCES);
    } else {
      EXPECT_GE(fd, 0) << round;
      close(fd);
    }
  }
  // The first text parameter: rename's source, stat's path.
  faults.Fail(CmnSysId::rename, EXDEV).Path("b.txt").Fail(CmnSysId::stat, EIO).Path("a.log");
  // The plan wants "b.txt", which is only in the target, so the rename goes through. It replaces
  // b.txt, which still exists for the stat below.
  EXPECT_EQ(cmnSys.rename(dir.file("a.log").c_str(), dir.file("b.txt").c_str()), 0);
  EXPECT_EQ(cmnSys.stat(dir.file("b.txt").c_str(), &st), 0);
  EXPECT_EQ(faults.Injected(), 1);
}

TEST(SysFaults, FdLimitsAPlanToTheCallsOnOneDescriptor) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("a"), "aaaa");
  zt::WriteFile(dir.file("b"), "bbbb");
  int a = open(dir.file("a").c_str(), O_RDONLY);
  int b = open(dir.file("b").c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  zt::SysFaults faults;
  // Reads of `a` do not advance this plan, so round 2 fails although it makes the fourth read
  // overall. Each file has 4 bytes, enough for three rounds without reaching the end.
  faults.Fail(CmnSysId::read, EIO, /*nth=*/2).Fd(b);
  char c;
  for (int round = 1; round <= 3; round++) {
    EXPECT_EQ(cmnSys.read(a, &c, 1), 1) << round;  // never counted by the plan
    ssize_t n = cmnSys.read(b, &c, 1);
    if (round == 2) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_EQ(n, 1) << round;
    }
  }
  // The first parameter only: lseek of another descriptor is not hit.
  faults.Fail(CmnSysId::lseek, ESPIPE).Fd(b);
  EXPECT_EQ(cmnSys.lseek(a, 0, SEEK_SET), 0);
  EXPECT_EQ(cmnSys.lseek(b, 0, SEEK_SET), -1);
  EXPECT_EQ(faults.Injected(), 2);
  // Calls ignores the limits of the plans: two descriptors over three rounds make 6.
  EXPECT_EQ(faults.Calls(CmnSysId::read), 6);
  close(a);
  close(b);
}

// The wrapper closes through the saved entry first and sets errno afterwards, so the caller sees
// EIO while the descriptor is gone. Comparing the open descriptors before and after shows it for
// both kinds of close.
TEST(SysFaults, AFailedCloseStillReleasesTheDescriptor) {
  std::set<int> before = zt::OpenFds();
  zt::SysFaults faults;
  faults.Fail(CmnSysId::close, EIO).Fail(CmnSysId::closedir, EIO);
  int fd = dup(1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cmnSys.close(fd), -1);
  EXPECT_EQ(errno, EIO);
  DIR* d = cmnSys.opendir("/");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cmnSys.closedir(d), -1);  // freed all the same: the leak check stays quiet
  EXPECT_EQ(zt::OpenFds(), before);
}

TEST(SysFaults, ACallThatReturnsItsErrorCodeReturnsTheCodeGiven) {
  zt::SysFaults faults;
  // For this call the code given to Fail is the return value itself, and errno is not set. The
  // plan covers two calls, and the third is real.
  faults.Fail(CmnSysId::getaddrinfo, EAI_AGAIN, 1, 2);
  struct addrinfo* list = nullptr;
  EXPECT_EQ(cmnSys.getaddrinfo("localhost", nullptr, nullptr, &list), EAI_AGAIN);
  EXPECT_EQ(cmnSys.getaddrinfo("localhost", nullptr, nullptr, &list), EAI_AGAIN);
  EXPECT_EQ(list, nullptr);
  struct addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  // A numeric host needs no name lookup, so the real call does not depend on a resolver.
  ASSERT_EQ(cmnSys.getaddrinfo("127.0.0.1", nullptr, &hints, &list), 0);
  freeaddrinfo(list);
}

TEST(SysFaults, InterruptedSleepsAreResumedForTheTimeLeft) {
  // Made before the faults, so that the entry they save is the simulated sleep and calls that are
  // not hit advance this clock. An interrupted call reports the full 250 ms as left, hence three
  // failures and one whole sleep.
  zt::FakeClock clock;
  zt::SysFaults faults;
  faults.Interrupt(CmnSysId::nanosleep, 3);
  CmnSleepMs(250);
  EXPECT_EQ(faults.Calls(CmnSysId::nanosleep), 4);
  EXPECT_EQ(clock.SleptMs(), 250);  // the interrupted calls slept nothing, the last all of it
  EXPECT_EQ(clock.Sleeps(), 1);
}

TEST(SysFaults, OpenFdsAndChildrenShowLeaks) {
  std::set<int> before = zt::OpenFds();
  EXPECT_TRUE(before.count(0) + before.count(1) + before.count(2) >= 1u);
  int fd = dup(1);
  std::set<int> after = zt::OpenFds();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(after.count(fd));
  close(fd);
  EXPECT_EQ(zt::OpenFds(), before);

  // The check asks about any child of the process, so it holds only if earlier tests reaped
  // theirs.
  EXPECT_TRUE(zt::NoChildrenLeft());
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(zt::NoChildrenLeft());  // running, or a zombie that the check reaps
  int status;
  // If the check above already reaped the child, waitpid fails with ECHILD and the loop ends; only
  // EINTR repeats it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(zt::NoChildrenLeft());
}

// EXPECT_DEATH runs each block in a child process, so the abort does not end the test run, and
// matches the text against what the child wrote to stderr.
TEST(SysFaultsDeathTest, MisuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        zt::SysFaults faults;
        faults.Short(CmnSysId::open, 1);
      },
      "cannot be short");
  EXPECT_DEATH(
      {
        zt::SysFaults a;
        zt::SysFaults b;
      },
      "second SysFaults");
  EXPECT_DEATH(
      {
        zt::SysFaults faults;
        faults.Path("x");
      },
      "needs a plan");
}

}  // namespace
