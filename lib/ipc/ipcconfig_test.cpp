// Kernel and process limits: reading /proc integers, the configuration
// record, and IpcSetConfig with zero limits (kept) and its copied settings.
#include "ipc/ipcconfig.h"

#include <sys/resource.h>

#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"

namespace {

TEST(IpcReadProcInt, FirstDecimalIntegerOrMinusOne) {
  zt::TempDir dir;
  struct Case {
    const char* content;
    int expected;
  } cases[] = {{"  4096\n", 4096}, {"128\t256\n", 128}, {"-7", -7}, {"", -1}, {"abc", -1}};
  for (const Case& c : cases) {
    zt::WriteFile(dir.file("v"), c.content);
    EXPECT_EQ(IpcReadProcInt(dir.file("v").c_str()), c.expected) << c.content;
  }
  EXPECT_EQ(IpcReadProcInt(dir.file("missing").c_str()), -1);
  zt::WriteFile(dir.file("v"), "12");
  zt::SysFaults faults;
  faults.Fail(CmnSysId::read, EIO);
  EXPECT_EQ(IpcReadProcInt(dir.file("v").c_str()), -1);
  EXPECT_EQ(faults.Injected(CmnSysId::read), 1);
  EXPECT_EQ(IpcReadProcInt(dir.file("v").c_str()), 12);
  EXPECT_GT(IpcReadProcInt("/proc/sys/fs/file-max"), 0);
}

TEST(IpcGetConfig, FillsTheRecordAndTracesIt) {
  auto r = ipt::Traced([] {
    IpcConfig config;
    memset(&config, 0x5a, sizeof config);
    IpcGetConfig(&config);
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(config.nofileCur, (int32_t)lim.rlim_cur);
    EXPECT_EQ(config.nofileMax, lim.rlim_max == RLIM_INFINITY ? -1 : (int32_t)lim.rlim_max);
    EXPECT_EQ(config.somaxconn, IpcReadProcInt("/proc/sys/net/core/somaxconn"));
    EXPECT_EQ(config.protocolInfoTimeout, 0);
    EXPECT_EQ(config.passSockets, 0);
    EXPECT_EQ(config.passPortMap, nullptr);
    IpcGetConfig(nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetConfig] net/ipv4/tcp_max_syn_backlog:"), 2) << r.trace;
  EXPECT_NE(r.trace.find(", SOMAXCONN:128"), std::string::npos);
  EXPECT_EQ(zt::CountOf(r.trace, "[IpcGetConfig] nofile_cur:"), 2);
}

int MapPort(int port) { return port + 1; }

// Applies `config` in a child whose soft descriptor limit is first set to
// 300 and returns "<soft> <hard-changed> <grace> <timeout> <pass> <map>".
std::string ApplyInChild(IpcConfig config) {
  auto r = zt::RunInChild([&] {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 300;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 100;
    rlim_t hard = lim.rlim_max;
    if (IpcInit(0) != 0) return 101;
    IpcSetConfig(&config);
    getrlimit(RLIMIT_NOFILE, &lim);
    IpcGlobal* g = IpcPeekGlobal();
    printf("%lld %d %d %d %d %d", (long long)lim.rlim_cur, lim.rlim_max != hard ? 1 : 0, g->secGracePeriod,
           g->protocolInfoTimeout, g->passSockets, g->passPortMap == MapPort ? 1 : 0);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(IpcSetConfig, ZeroLimitsKeepTheCurrentOnesAndTheSettingsAreCopied) {
  IpcConfig c = {};
  c.protocolInfoTimeout = 7;
  c.passSockets = 1;
  c.passPortMap = MapPort;
  EXPECT_EQ(ApplyInChild(c), "300 0 7 7 1 1");
  // A soft limit alone changes the soft limit only.
  c.nofileCur = 200;
  EXPECT_EQ(ApplyInChild(c), "200 0 7 7 1 1");
  // A hard limit without a soft one keeps the soft limit; only root changes
  // the hard limit.
  c.nofileCur = 0;
  c.nofileMax = 1000;
  EXPECT_EQ(ApplyInChild(c), geteuid() == 0 ? "300 1 7 7 1 1" : "300 0 7 7 1 1");
  // No time-out: the grace period and the negotiation time-out stay.
  IpcConfig none = {};
  EXPECT_EQ(ApplyInChild(none), "300 0 20 0 0 0");
}

}  // namespace
