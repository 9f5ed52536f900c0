// IPC start-up: the starting values of a new instance, the settings read
// once, the firewall bit, a second start, a start after the teardown, the
// secure start without TLS, SIGPIPE and the at-exit teardown.
#include "ipc/ipcinst.h"

#include <signal.h>

#include <cerrno>
#include <vector>

#include "cmn/core/ctx.h"
#include "ipc/ipctest.h"

namespace {

// Sets every variable that ReadSettings knows to a value other than its default, then checks that
// each one reached its field. The starting values of the instance are checked along with them.
TEST(IpcInit, ANewInstanceAndTheSettingsItReads) {
  auto r = ipt::Traced([] {
    setenv("ZR4IPCNETBANDW", "50", 1);
    setenv("ZR4IPCKEEPALIVE", "off", 1);
    setenv("ZR4IPCKEEPALIVETIME", "30", 1);
    setenv("ZR4IPCKEEPALIVEINTERVAL", "7", 1);
    setenv("ZR4IPCSECGRACEPERIOD", "3", 1);
    setenv("ZR4IPCNOSENDRECVLOOP", "1", 1);
    setenv("ZR4IPCNETSLEEP", "9", 1);
    setenv("ZR4IPCFIREWALL", "1", 1);
    // Neither the settings record nor the instance exists before the first start, so what follows
    // is the work of IpcInit alone.
    EXPECT_EQ(IpcPeekGlobal(), nullptr);
    EXPECT_EQ(IpcIsInitialized(), 0);
    ASSERT_EQ(IpcInit(0), 0);
    EXPECT_EQ(IpcIsInitialized(), 1);
    IpcInstance* inst = IpcPeekInstance();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->listenPort, IPC_PORT_NONE);
    EXPECT_EQ(inst->listenSock4, -1);
    EXPECT_EQ(inst->listenSock6, -1);
    EXPECT_EQ(inst->lastEvent, IPC_NO_EVENT);
    EXPECT_EQ(inst->lastHandle, -1);
    EXPECT_EQ(inst->lastIncoming, 0);
    EXPECT_EQ(inst->netLoad, 1.0);
    EXPECT_EQ(inst->piValue, nullptr);
    EXPECT_EQ(inst->piFlags, 0);
    EXPECT_EQ(inst->IpcHandleTable.mode, LINK_POINTER_MODE);
    // An element is the link header followed directly by its int32_t value, which shows that the
    // priority list stores values and not pointers.
    EXPECT_EQ(inst->priorityList.elements.blksz, (int)(sizeof(LinkElem) + sizeof(int32_t)));
    IpcGlobal* g = IpcPeekGlobal();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->netSleep, 9);
    EXPECT_EQ(g->netBandwidth, 50);
    EXPECT_EQ(g->secGracePeriod, 3);
    // The word "off" was set above, and EnvReadInt turns it into 0.
    EXPECT_EQ(g->keepAlive, 0);
    EXPECT_EQ(g->keepAliveTime, 30);
    EXPECT_EQ(g->keepAliveInterval, 7);
    EXPECT_EQ(g->noSendRecvLoop, 1);
    // No ZR4IPC* variable read by ReadSettings feeds this field, so it keeps its default.
    EXPECT_EQ(g->protocolInfoTimeout, 0);
    EXPECT_EQ(cmnGlobal->cmnFirewallMode & IPC_FIREWALL_LOOPBACK, IPC_FIREWALL_LOOPBACK);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("=== Socket API defines ==="), std::string::npos);
  // The numbers are those of Linux. The spaces before each arrow come from the padded names in
  // TraceSocketDefines and must match them exactly.
  for (const char* line : {"  AF_INET     -> 2", "  AF_INET6    -> 10", "  SOCK_STREAM -> 1", "  SOCK_DGRAM  -> 2",
                           "  IPPROTO_TCP -> 6", "  IPPROTO_UDP -> 17"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

TEST(IpcInit, DefaultsWithoutSettingsAndNoFirewallBit) {
  auto r = ipt::Traced([] {
    // Clears what the surrounding environment may carry, since a variable set there would replace
    // a default.
    for (const char* name : {"ZR4IPCNETBANDW", "ZR4IPCKEEPALIVE", "ZR4IPCFIREWALL", "ZR4IPCSECGRACEPERIOD"}) {
      unsetenv(name);
    }
    ASSERT_EQ(IpcInit(0), 0);
    IpcGlobal* g = IpcPeekGlobal();
    ipt::ExpectDefaultSettings(g);
    EXPECT_EQ(cmnGlobal->cmnFirewallMode & IPC_FIREWALL_LOOPBACK, 0);
    // The defaults can be written again into a record.
    g->netBandwidth = 0;
    // A count of 2 stands for TLS state in use: writing the defaults again must restore the
    // bandwidth to 100 but leave this count alone.
    g->tls.sslRefCount = 2;
    IpcGlobalSetDefaults(g);
    EXPECT_EQ(g->netBandwidth, 100);
    EXPECT_EQ(g->tls.sslRefCount, 2);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Follows one setting through three starts: the first finds no bandwidth variable and takes 100,
// the second returns early and keeps 100 although the variable is now 10, and the third, after
// IpcTerminate, reads 10.
TEST(IpcInit, ASecondStartChangesNothingAndAStartAfterTheTeardownIsFresh) {
  auto r = ipt::Traced([] {
    unsetenv("ZR4IPCNETBANDW");
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* first = IpcPeekInstance();
    IpcEntry* e = IpcEntryCreate(first);
    ASSERT_EQ(e->handle, 1);
    setenv("ZR4IPCNETBANDW", "10", 1);
    EXPECT_EQ(IpcInit(1), 0);  // no TLS start either: the instance exists
    EXPECT_EQ(IpcPeekInstance(), first);
    // The entry made before the second start is still in the table, so the lists were not
    // initialised again.
    EXPECT_EQ(first->IpcHandleTable.count, 1);
    EXPECT_EQ(IpcPeekGlobal()->netBandwidth, 100);

    EXPECT_EQ(IpcTerminate(), 0);
    EXPECT_EQ(IpcIsInitialized(), 0);
    EXPECT_EQ(IpcInit(0), 0);
    IpcInstance* second = IpcPeekInstance();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->IpcHandleTable.count, 0);
    IpcEntry* again = IpcEntryCreate(second);
    // Handle numbers start again at 1 because the new instance has an empty table.
    EXPECT_EQ(again->handle, 1);
    EXPECT_EQ(IpcPeekGlobal()->netBandwidth, 10);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Only the first and third starts reach TraceSocketDefines; the second returns before it.
  EXPECT_EQ(zt::CountOf(r.trace, "=== Socket API defines ==="), 2) << r.trace;
}

TEST(IpcInit, ASecureStartWithoutTlsRunsPlain) {
  auto r = ipt::Traced([] {
    // A NULL-ended list with one library name that cannot be loaded, given for all three lists,
    // makes SecInit find no TLS whatever the machine has installed.
    const char* const none[] = {"libzelt-none.so.0", nullptr};
    SecTestSetLibNames(none, none, none);
    EXPECT_EQ(IpcInitSecure(), IPC_INIT_NOTLS);
    EXPECT_EQ(IpcIsInitialized(), 1);
    // The result is negative, yet the instance is usable: entries can still be made in it.
    EXPECT_NE(IpcEntryCreate(IpcPeekInstance()), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(IpcInit, WithoutAnInstanceGetInstanceMarks3004) {
  auto r = ipt::Traced([] {
    EXPECT_EQ(IpcGetInstance("SomeCaller"), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_STREQ(ErhGetFunction(), "SomeCaller");
    // Clears the mark left by IpcGetInstance, so that the final check for error 0 proves that
    // IpcPeekInstance and IpcIsInitialized mark nothing.
    ErhClear(ipt::kTestSource, __LINE__);
    EXPECT_EQ(IpcPeekInstance(), nullptr);
    EXPECT_EQ(IpcIsInitialized(), 0);
    EXPECT_EQ(ErhGetError(), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcGetInstance] EIPCNOTINIT, caller:SomeCaller"), 1) << r.debugLog;
  EXPECT_NE(r.unexpected.find("EIPCNOTINIT"), std::string::npos);
}

TEST(IpcInit, AWriteToAClosedPeerGivesEPIPEAndTheProcessLives) {
  auto r = zt::RunInChild([] {
    // Restores the default action, which kills the process, so that surviving the write is owed to
    // IpcInit and not to an inherited setting.
    signal(SIGPIPE, SIG_DFL);
    // Exit codes 2 and 3 tell a failed preparation step from a failed expectation.
    if (IpcInit(0) != 0) return 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 3;
    close(sv[1]);
    errno = 0;
    // The peer end is closed, so the write must return -1 with errno EPIPE; both are printed for
    // the parent to compare.
    ssize_t n = ipw_write(sv[0], "x", 1);
    printf("%zd %d", n, errno);
    return 0;
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "-1 " + std::to_string(EPIPE));
}

TEST(IpcInit, TheAtExitTeardownRunsWhenTheProgramCallsExit) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    int peer = -1;
    IpcEntry* e = ipt::TcpPairEntry(&peer);
    ASSERT_NE(e, nullptr);
    // A count set by hand gives the statistics line a known number to look for.
    IpcPeekInstance()->send.count = 3;
    // Leaves without IpcTerminate or a close, so the statistics and the closed socket in the trace
    // can only come from the registered teardown.
    exit(0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("IPC Statistics (pid="), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("send.count:3"), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[IpcCloseAt] handle:1. closed socket"), std::string::npos) << r.trace;
  EXPECT_EQ(zt::CountOf(r.debugLog, "EIPCNOTINIT"), 0) << r.debugLog;
}

// Seen from inside the at-exit teardown (a cache's free slot runs there):
// the flag, and IpcGetInstance of a context without instance.
int flagDuringTeardown = -1;
// A start value that is not NULL, so that finding NULL afterwards proves the observer ran and
// stored its result.
IpcInstance* seenInstance = reinterpret_cast<IpcInstance*>(1);
int errorInBareContext = -1;

// Runs as the free slot of a cache while IpcAtExit is at work. It switches to a copy of the
// context with an empty slot table, where IpcCurrentInstance finds nothing, and asks for the
// instance there.
void ObserveTeardown(void*) {
  flagDuringTeardown = IpcAtExitRunning();
  CmnGlobalRec* home = CmnGetGlobal();
  CmnGlobalRec bare = *home;
  std::vector<CmnSlot> slots(CMN_SLOT_COUNT);
  bare.slots = slots.data();
  CmnSetGlobal(&bare);
  seenInstance = IpcGetInstance("FromTeardown");
  errorInBareContext = ErhGetError();
  // Must come before the switch back: it releases the slots of the current context, which is still
  // the bare copy, and so leaves the real one untouched.
  CmnCtxFreeAll();
  CmnSetGlobal(home);
}
const IpcCacheOps kObserver = {nullptr, nullptr, nullptr, ObserveTeardown};

TEST(IpcInit, DuringTheAtExitTeardownAMissingInstanceIsNotReported) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
    e->type = IPC_TYPE_SHM;
    IpcSetCache(e->handle, e, &kObserver);
    // Called directly instead of through exit, so that the results can be checked after the
    // teardown has ended.
    IpcAtExit();
    EXPECT_EQ(flagDuringTeardown, 1);
    EXPECT_EQ(seenInstance, nullptr);
    // Outside the teardown the same call would have marked IPC_ERR_NOTINIT and written an
    // EIPCNOTINIT line.
    EXPECT_EQ(errorInBareContext, 0);
    // The flag covers only the teardown itself and is down again once IpcAtExit returns.
    EXPECT_EQ(IpcAtExitRunning(), 0);
    EXPECT_EQ(IpcIsInitialized(), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "EIPCNOTINIT"), 0) << r.debugLog;
}

}  // namespace
