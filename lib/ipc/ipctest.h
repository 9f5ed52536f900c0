// Helpers of the IPC library's unit tests: a fixture that starts and ends IPC
// for the test process's context, and entries made from socket pairs.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "ipc/ipc.h"

namespace ipt {

static const char kTestSource[] = "$Id: /src/lib/ipc/ipctest.h#1 $";

// IPC started (plain) before each test and torn down after it; the error
// record is cleared on both sides.
class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhClear(kTestSource, __LINE__);
    ASSERT_EQ(IpcInit(0), 0);
    inst_ = IpcPeekInstance();
    ASSERT_NE(inst_, nullptr);
  }
  void TearDown() override {
    IpcTerminate();
    ErhClear(kTestSource, __LINE__);
  }
  IpcInstance* inst_ = nullptr;
};

// A new entry of the calling context made a TCP entry on one end of a
// stream socket pair; the other end goes to *peer (closed by the caller).
inline IpcEntry* TcpPairEntry(int* peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  if (e == nullptr) {
    close(sv[0]);
    close(sv[1]);
    return nullptr;
  }
  e->type = IPC_TYPE_TCP;
  e->readSock = sv[0];
  e->writeSock = sv[0];
  *peer = sv[1];
  return e;
}

// zt::ChildChecks with every trace level on: `body` runs in a traced child,
// whose exit code is 1 when a check failed.
inline zt::TracedResult Traced(const std::function<void()>& body, const char* ranges = "1-1023") {
  return zt::RunTraced(
      [&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      ranges);
}

// Checks that the settings record holds its load-time defaults.
inline void ExpectDefaultSettings(const IpcGlobal* g) {
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->netSleep, -1);
  EXPECT_EQ(g->netBandwidth, 100);
  EXPECT_EQ(g->secGracePeriod, 20);
  EXPECT_EQ(g->keepAlive, 1);
  EXPECT_EQ(g->keepAliveTime, 600);
  EXPECT_EQ(g->keepAliveInterval, 600);
  EXPECT_EQ(g->noSendRecvLoop, 0);
  EXPECT_EQ(g->protocolInfoTimeout, 0);
  EXPECT_EQ(g->passSockets, 0);
  EXPECT_EQ(g->passPortMap, nullptr);
}

// Checks that `call` refuses `handle` with -1 and `code` (severity 3) under
// `name`, and an unknown handle with 3001; clears the marks.
inline void ExpectRefused(int (*call)(int), int handle, int code, const char* name) {
  EXPECT_EQ(call(handle), -1) << name;
  EXPECT_EQ(ErhGetError(), code) << name;
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL) << name;
  EXPECT_STREQ(ErhGetFunction(), name);
  ErhClear(kTestSource, __LINE__);
  EXPECT_EQ(call(99), -1) << name;
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE) << name;
  ErhClear(kTestSource, __LINE__);
}

// 1 when `fd` is an open descriptor of this process.
inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Closes every handle of the context `inst` (connections in negotiation
// among them).
inline void CloseEveryHandle(IpcInstance* inst) {
  while (inst->IpcHandleTable.count > 0) {
    LinkIter it;
    link_iter_init(&it, &inst->IpcHandleTable, LINK_ITER_LIST);
    if (!link_iter_next(&it)) break;
    IpcCloseConnection(static_cast<IpcEntry*>(it.payload)->handle);
  }
}

}  // namespace ipt
