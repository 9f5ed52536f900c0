// The test helpers: child processes with captured output and exit and the time limit that kills a hung child;
// programs run on a pseudo-terminal or in a session of their own; the fault-injection proxy.
#include "testsupport.h"
#include "agentrun.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "faultproxy.h"
#include "loopdev.h"

namespace {

TEST(RunInChildTest, CapturesOutputAndExitCode) {
  zt::ChildResult r = zt::RunInChild([] {
    printf("out");
    fprintf(stderr, "err");
    return 7;
  });
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

// A child that outlives its time limit is killed at once and fails the test;
// without the limit this child would end normally after three seconds.
TEST(RunInChildTest, HungChildIsKilledAndFailsTheTest) {
  zt::ChildResult r;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(r = zt::RunInChild(
                              [] {
                                sleep(3);
                                return 0;
                              },
                              200),
                          "did not end within 200 ms");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// Console mode: the program has a terminal, and its bytes arrive unchanged
// (no carriage returns added).
TEST(AgentRunTest, APseudoTerminalIsTheControllingTerminal) {
  zt::ProgramRun run{{"/bin/sh", "-c", "if (exec </dev/tty) 2>/dev/null; then printf 'tty\\n'; fi; exit $CODE"},
                     {"CODE=6"}};
  zt::ChildResult r = zt::RunInPty(run);
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.out, "tty\n");
}

// IPC mode: no terminal, the socket pair on 0 and 1, standard error kept.
TEST(AgentRunTest, ASessionOfItsOwnWithTheSocketOnZeroAndOne) {
  zt::ProgramRun run{
      {"/bin/sh", "-c", "if (exec </dev/tty) 2>/dev/null; then echo tty >&2; else echo none >&2; fi; read w; echo \"<$w>\""},
      {}};
  zt::SessionRun agent(run);
  ASSERT_EQ(write(agent.socket(), "hi\n", 3), 3);
  char buf[16] = {};
  size_t got = 0;
  while (got < 5) {
    ssize_t n = read(agent.socket(), buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_STREQ(buf, "<hi>\n");
  zt::ChildResult r = agent.Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "none\n");
}

// A program still running when its run is dropped is killed and reaped.
TEST(AgentRunTest, ADroppedSessionRunLeavesNoChild) {
  pid_t pid;
  {
    zt::SessionRun agent(zt::ProgramRun{{"/bin/sleep", "30"}, {}});
    pid = agent.pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace

// ---- FaultProxy ---------------------------------------------------------------------

namespace {

// Bytes read from `fd` until it ends or fails; *reset says whether it failed
// with ECONNRESET.
int64_t Drain(int fd, bool* reset) {
  int64_t total = 0;
  char buf[4096];
  *reset = false;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      total += r;
      continue;
    }
    *reset = r < 0 && errno == ECONNRESET;
    return total;
  }
}

}  // namespace

TEST(FaultProxyTest, CutsEachConnectionAtTheLimitsOfItsSeed) {
  int port = 0;
  int target = zt::LoopbackListen(&port);
  ASSERT_GE(target, 0);
  const uint32_t seed = 4711;
  zt::FaultProxy proxy(port, seed, 1000, 5000, 2);
  ASSERT_TRUE(proxy.ok());
  SCOPED_TRACE("proxy seed " + std::to_string(proxy.seed()));
  std::vector<int64_t> limits = zt::FaultProxy::Limits(seed, 1000, 5000, 2);
  ASSERT_EQ(limits, zt::FaultProxy::Limits(seed, 1000, 5000, 2));  // the same seed, the same cuts
  std::string data(20000, 'd');
  for (int i = 0; i < 3; i++) {
    int client = zt::LoopbackConnect(proxy.port());
    ASSERT_GE(client, 0);
    int server = accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // The client's bytes go through until the cut; the server's read then
    // fails with a reset.  The third connection is not cut.
    ssize_t sent = send(client, data.data(), data.size(), MSG_NOSIGNAL);
    EXPECT_GT(sent, 0);
    if (i == 2) shutdown(client, SHUT_WR);
    bool reset = false;
    int64_t got = Drain(server, &reset);
    if (i < 2) {
      EXPECT_EQ(got, limits[i]) << i;
      EXPECT_TRUE(reset) << i;
    } else {
      EXPECT_EQ(got, (int64_t)data.size());
      EXPECT_FALSE(reset);
    }
    close(server);
    close(client);
  }
  EXPECT_EQ(proxy.Cuts(), 2);
  close(target);
}

// A loop device reads what its file holds and is gone after its scope; where
// none can be attached the reason is given.
TEST(LoopDevice, AttachesReadsAndDetaches) {
  zt::TempDir dir;
  std::string bytes(128 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i % 253);
  std::string path;
  {
    zt::LoopDevice dev(dir.file("disk"), bytes);
    if (!dev.ok()) {
      EXPECT_FALSE(dev.why().empty());
      GTEST_SKIP() << dev.why();
    }
    path = dev.path();
    EXPECT_EQ(path.rfind("/dev/loop", 0), 0u) << path;
    EXPECT_TRUE(dev.Contents() == bytes);
  }
  // Detached: losetup no longer lists the file.
  zt::ChildResult listed = zt::RunInChild([&]() {
    execlp("losetup", "losetup", "-j", dir.file("disk").c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "");
}
