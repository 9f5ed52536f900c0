// Handle numbering and its limit, lookups quiet and loud with the owner
// check, detaching and attaching entries.
#include "ipc/ipchandle.h"

#include <sys/resource.h>

#include <vector>

#include "cmn/container/cmnbuffer.h"
#include "cmn/core/ctx.h"
#include "ipc/ipcint.h"
#include "ipc/ipctest.h"

namespace {

// Exercises the handle table through its own calls and checks what they leave behind in the error
// state, the last event and the log. Tests on the fixture work with its ready instance, inst_.
// Those that change the descriptor limit, switch contexts or read the log pass a lambda to
// ipt::Traced or zt::RunInChild, then check the exit code and the captured text from outside.
// Inside such a lambda the test creates its own instance with IpcInit where it needs one.
class Handles : public ipt::IpcFixture {};

// Reduces a creation to its number, with -1 for failure, so that the tests can compare plain
// integers.
int NewHandle(IpcInstance* inst) {
  IpcEntry* e = IpcEntryCreate(inst);
  return e != nullptr ? e->handle : -1;
}

// Looks up quietly, so a miss gives NULL without marking an error that a later check would see.
IpcEntry* EntryOf(int handle) { return IpcGetEntry(handle, 1, "test"); }

TEST_F(Handles, NumbersStartAtOneAndFreedNumbersComeBackLastInFirstOut) {
  EXPECT_EQ(NewHandle(inst_), 1);
  EXPECT_EQ(NewHandle(inst_), 2);
  EXPECT_EQ(NewHandle(inst_), 3);
  // Released in the order 2, 1, so 1 is handed out first, then 2. With no free number left, the
  // next entry extends the storage and gets 4.
  IpcEntryRelease(EntryOf(2));
  IpcEntryRelease(EntryOf(1));
  EXPECT_EQ(NewHandle(inst_), 1);
  EXPECT_EQ(NewHandle(inst_), 2);
  EXPECT_EQ(NewHandle(inst_), 4);
  EXPECT_EQ(inst_->IpcHandleTable.count, 4);
  EXPECT_EQ(IpcFindEmptyIpcHandle(), 5);
}

TEST_F(Handles, ANewEntryStartsEmpty) {
  IpcEntry* e = IpcEntryCreate(inst_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->owner, inst_);
  EXPECT_EQ(e->type, IPC_TYPE_NONE);
  EXPECT_EQ(e->isLocal, IPC_LOCAL_UNKNOWN);
  EXPECT_EQ(e->event, IPC_NO_EVENT);
  for (int fd : {e->readSock, e->writeSock, e->pipeA[0], e->pipeA[1], e->pipeB[0], e->pipeB[1], e->pipeReadFd,
                 e->pipeWriteFd, e->pollReadFd.fd, e->pollWriteFd.fd}) {
    EXPECT_EQ(fd, -1);
  }
  EXPECT_EQ(e->sendMsg, StrMsgGetPtd());
  EXPECT_EQ(e->recvMsg, StrMsgGetPtd());
  EXPECT_EQ(e->entryFlags, 0u);
  EXPECT_EQ(e->peerType, 0);
  EXPECT_EQ(e->wcache.count, 0);
  // The block size shows that the cache stores whole CmnBuffer payloads behind the element header,
  // unlike the handle table, which stores pointers.
  EXPECT_EQ(e->wcache.elements.blksz, (int)(sizeof(LinkElem) + sizeof(CmnBuffer)));
}

TEST(HandleLimit, TheSoftDescriptorLimitBoundsTheTable) {
  auto r = ipt::Traced([] {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit three = saved;
    three.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &three), 0);
    IpcHandleLimitReset();
    // This first read caches 3, so the table stays bounded by 3 after the real limit is restored
    // on the next line.
    EXPECT_EQ(IpcHandleLimit(), 3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);  // the limit is read once; logs need descriptors
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* inst = IpcPeekInstance();
    for (int i = 1; i <= 3; i++) EXPECT_EQ(NewHandle(inst), i);
    // Plants another event and handle first, so the checks for IPC_ERROR_EVENT and -1 below pass
    // only if the refused creation wrote them.
    IpcSetEvent(2, IPC_READ_EVENT);
    EXPECT_EQ(IpcEntryCreate(inst), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_TABLEFULL);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_EQ(inst->lastEvent, IPC_ERROR_EVENT);
    EXPECT_EQ(inst->lastHandle, -1);
    EXPECT_EQ(inst->IpcHandleTable.count, 3);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcEntryCreate] IpcHandleTable is full (3)"), 1) << r.debugLog;
}

TEST(HandleLimit, UnlimitedGives65536) {
  auto r = zt::RunInChild([] {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // A soft limit cannot exceed the hard one, so with a finite hard limit the test passes without
    // checking anything.
    if (lim.rlim_max != RLIM_INFINITY) return 0;  // only root may raise it
    lim.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    IpcHandleLimitReset();
    return IpcHandleLimit() == 65536 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(HandleLookup, QuietAndLoudLookupsOfHandlesThatNameNothing) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* inst = IpcPeekInstance();
    int kept = NewHandle(inst);
    int released = NewHandle(inst);
    IpcEntryRelease(EntryOf(released));
    // Covers the ways a number can name nothing: 0 and -1 lie below the first handle, `released`
    // is 2 and its element is free, and 99 was never given out.
    for (int h : {0, -1, released, 99}) {
      EXPECT_EQ(IpcGetEntry(h, 1, "QuietCaller"), nullptr) << h;
      EXPECT_EQ(IpcIsValidHandle(h), 0) << h;
      EXPECT_EQ(ErhGetError(), 0) << h;
      // The loud lookup of the previous round left IPC_ERROR_EVENT here; without the reset the
      // check below would prove nothing.
      inst->lastEvent = IPC_NO_EVENT;
      EXPECT_EQ(IpcGetEntry(h, 0, "LoudCaller"), nullptr) << h;
      EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE) << h;
      EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL) << h;
      EXPECT_STREQ(ErhGetFunction(), "LoudCaller") << h;
      EXPECT_EQ(inst->lastEvent, IPC_ERROR_EVENT) << h;
      EXPECT_EQ(inst->lastHandle, h) << h;
      // Clears the first mark so that the next one must come from IpcTestIpcHandle; the clear
      // after it lets the following round start from error 0.
      ErhClear(ipt::kTestSource, __LINE__);
      EXPECT_EQ(IpcTestIpcHandle(h), -1) << h;
      EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE) << h;
      ErhClear(ipt::kTestSource, __LINE__);
    }
    EXPECT_NE(IpcLookupEntry(kept, "LoudCaller"), nullptr);
    EXPECT_EQ(IpcIsValidHandle(kept), 1);
    EXPECT_EQ(IpcTestIpcHandle(kept), 0);
    EXPECT_EQ(ErhGetError(), 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* line : {"[LoudCaller] IpcHandle 0 does not exist", "[LoudCaller] IpcHandle -1 does not exist",
                           "[LoudCaller] IpcHandle 2 does not exist", "[IpcTestIpcHandle] IpcHandle 99 does not exist"}) {
    EXPECT_EQ(zt::CountOf(r.debugLog, line), 1) << line << "\n" << r.debugLog;
  }
  EXPECT_EQ(zt::CountOf(r.debugLog, "QuietCaller"), 0);
  // The function stack follows each line in the trace.
  EXPECT_NE(r.unexpected.find("IpcHandle 0 does not exist"), std::string::npos);
}

TEST(HandleLookup, WithoutAnInstanceEveryLookupFailsAndOnlyLoudOnesMark) {
  auto r = ipt::Traced([] {
    // IpcInit has not been called here. The quiet check therefore has to leave the error at 0
    // before the loud lookup sets it.
    EXPECT_EQ(IpcIsValidHandle(1), 0);
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(IpcLookupEntry(1, "Caller"), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
    EXPECT_STREQ(ErhGetFunction(), "Caller");
    EXPECT_EQ(IpcFindEmptyIpcHandle(), -1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "[IpcGetInstance] EIPCNOTINIT, caller:Caller"), 1) << r.debugLog;
}

TEST(HandleOwner, AnotherContextsEntryIsRefusedWithATraceLineOnly) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* a = IpcPeekInstance();
    IpcEntry* entry = IpcEntryCreate(a);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->handle, 1);

    CmnGlobalRec* home = CmnGetGlobal();
    CmnGlobalRec other = *home;
    std::vector<CmnSlot> slots(CMN_SLOT_COUNT);
    // The copied record still points at the first context's slots; its own array lets IpcInit
    // build a separate instance for the second context.
    other.slots = slots.data();
    CmnSetGlobal(&other);
    ASSERT_EQ(IpcInit(0), 0);
    IpcInstance* b = IpcPeekInstance();
    ASSERT_NE(b, a);
    // Attached without a detach, so A's table still holds the entry under 1 while its owner
    // becomes B. B's table was empty, hence 1 there too.
    EXPECT_EQ(IpcAttachEntryNew(entry), 1);
    EXPECT_EQ(entry->owner, b);
    EXPECT_EQ(IpcLookupEntry(1, "InB"), entry);

    CmnSetGlobal(home);
    EXPECT_EQ(IpcLookupEntry(1, "InA"), nullptr);
    // A foreign entry is refused even to a loud lookup without an error mark or a last event,
    // unlike an unknown handle.
    EXPECT_EQ(ErhGetError(), 0);
    EXPECT_EQ(a->lastEvent, IPC_NO_EVENT);
    // Closing it from A only takes the number out of A's table.
    EXPECT_EQ(IpcEntryClose(entry), 0);
    EXPECT_EQ(a->IpcHandleTable.count, 0);
    EXPECT_EQ(entry->owner, b);
    // Ends A's instance while the entry belongs to B; the lookup in B further down shows that the
    // entry outlives it.
    IpcTerminate();

    CmnSetGlobal(&other);
    EXPECT_EQ(IpcLookupEntry(1, "InB"), entry);
    IpcTerminate();
    CmnCtxFreeAll();
    // Makes the first context current again before `other` and its slot array go out of scope.
    CmnSetGlobal(home);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.trace.find("[InA] IpcHandle 1 not owned by the calling thread. caller:0x"), std::string::npos)
      << r.trace;
  EXPECT_EQ(zt::CountOf(r.debugLog, "does not exist"), 0) << r.debugLog;
}

TEST_F(Handles, DetachAndAttachMoveAnEntryWithoutItsConnection) {
  int h = NewHandle(inst_);
  int other = NewHandle(inst_);
  IpcEntry* e = IpcDetach(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->owner, nullptr);
  EXPECT_EQ(e->sendMsg, nullptr);
  EXPECT_EQ(e->recvMsg, nullptr);
  EXPECT_EQ(IpcIsValidHandle(h), 0);
  EXPECT_EQ(inst_->IpcHandleTable.count, 1);
  // The freed number comes back first.
  EXPECT_EQ(IpcAttachEntryNew(e), h);
  EXPECT_EQ(e->owner, inst_);
  EXPECT_EQ(e->sendMsg, StrMsgGetPtd());
  EXPECT_EQ(e->recvMsg, StrMsgGetPtd());
  EXPECT_EQ(EntryOf(h), e);
  // An explicit number: its own number, not another entry's, not a free one.
  EXPECT_EQ(IpcAttachEntry(e, h), h);
  EXPECT_EQ(IpcAttachEntry(e, other), -1);
  EXPECT_EQ(IpcAttachEntry(e, 7), -1);
  IpcEntry* loose = IpcDetach(other);
  // Detaching freed this number, and an explicit attach needs an element in use, so even the entry
  // that just had it is refused. Asking for a new number below gives the same one back through
  // reuse.
  EXPECT_EQ(IpcAttachEntry(loose, other), -1);
  EXPECT_EQ(IpcAttachEntry(nullptr, -1), -1);
  EXPECT_EQ(IpcAttachEntryNew(loose), other);
}

TEST_F(Handles, DetachKeepingTheNumberLeavesAnEntryNoContextOwns) {
  int h = NewHandle(inst_);
  IpcEntry* e = EntryOf(h);
  EXPECT_EQ(IpcEntryDetach(e, 0), e);
  EXPECT_EQ(inst_->IpcHandleTable.count, 1);
  // The element still points at the entry, so the count stays 1, but its owner is now NULL rather
  // than inst_ and the lookup refuses it.
  EXPECT_EQ(EntryOf(h), nullptr);
  EXPECT_EQ(IpcEntryDetach(nullptr, 1), nullptr);
  // The table still holds it; its element is taken back by attaching it.
  EXPECT_EQ(IpcAttachEntry(e, h), h);
  EXPECT_EQ(EntryOf(h), e);
}

}  // namespace
