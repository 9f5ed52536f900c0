// The test helpers' child processes: captured output and exit, and the time limit that kills a hung child;
// the fault-injection proxy.
#include "testsupport.h"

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
