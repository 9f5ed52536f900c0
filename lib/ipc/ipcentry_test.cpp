// Accessors and flags, events, the priority list, the user cache, what
// IpcCloseAt releases and keeps, the pipe descriptors by side (and the
// bytes read ahead, dropped with them) and the open probe.
#include "ipc/ipcentry.h"

#include <sys/socket.h>

#include <cstring>

#include "cmn/container/cmnbuffer.h"
#include "cmn/msg/strmsg.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipcint.h"
#include "ipc/ipctest.h"

namespace {

// Checks the entry calls on entries created in the fixture's instance, inst_, by comparing fields,
// descriptors and the marked error before and after each call. Socket cases use a connected pair,
// whose peer end the test closes itself. System failures are injected or a call is replaced inside
// a small scope, so the cleanup after it uses the real calls. Cases that need the debug log or an
// instance of their own run through ipt::Traced instead of this fixture.
class Entries : public ipt::IpcFixture {};

TEST_F(Entries, AccessorsOfAKnownAndOfAnUnknownHandle) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  ASSERT_NE(e, nullptr);
  e->guid.data1 = 0x12345678;
  snprintf(e->connectionIP, sizeof e->connectionIP, "10.1.2.3");
  e->status = IPC_STATUS_CANENCRYPT;
  e->event = IPC_READ_EVENT;
  int h = e->handle;
  EXPECT_EQ(IpcGetGuid(h).data1, 0x12345678u);
  EXPECT_EQ(IpcGetReadSocket(h), e->readSock);
  EXPECT_EQ(IpcGetWriteSocket(h), e->writeSock);
  EXPECT_STREQ(IpcGetConnectionIP(h), "10.1.2.3");
  EXPECT_EQ(IpcPeerCanEncrypt(h), 1);
  EXPECT_EQ(IpcGetEvent(h), IPC_READ_EVENT);
  // Each call returns the word as it was before: 0, then 0x100. The word is then 0x101, and
  // clearing 0x100 leaves 0x001.
  EXPECT_EQ(IpcSetEntryFlag(h, 0x100), 0);
  EXPECT_EQ(IpcSetEntryFlag(h, 0x001), 0x100);
  EXPECT_EQ(IpcGetEntryFlags(h), 0x101);
  EXPECT_EQ(IpcClearEntryFlag(h, 0x100), 0);
  EXPECT_EQ(IpcGetEntryFlags(h), 0x001);
  // Checked before the unknown handle is used, to show that successful lookups mark nothing.
  EXPECT_EQ(ErhGetError(), 0);

  // The test made a single entry, so this number is in no table and each call below has to give
  // its fallback.
  const int unknown = 42;
  Guid g = IpcGetGuid(unknown);
  EXPECT_EQ(memcmp(&g, &INVALID_GUID, sizeof g), 0);
  EXPECT_EQ(IpcGetReadSocket(unknown), -1);
  EXPECT_EQ(IpcGetWriteSocket(unknown), -1);
  EXPECT_EQ(IpcGetConnectionIP(unknown), nullptr);
  EXPECT_EQ(IpcGetEntryFlags(unknown), 0);
  EXPECT_EQ(IpcPeerCanEncrypt(unknown), -1);
  EXPECT_EQ(IpcGetEvent(unknown), -1);
  EXPECT_EQ(IpcGetCache(unknown), nullptr);
  EXPECT_EQ(IpcSetEntryFlag(unknown, 1), -1);
  EXPECT_EQ(IpcClearEntryFlag(unknown, 1), -1);
  EXPECT_EQ(IpcSetHandlePriority(unknown, 1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
  // The first failing call is still the one named, although ten others failed after it.
  EXPECT_STREQ(ErhGetFunction(), "IpcGetGuid");
  close(peer);
}

TEST_F(Entries, ContextAccessorsAndTheirValuesWithoutInstance) {
  EXPECT_EQ(IpcGetListenPort(), IPC_PORT_NONE);
  int32_t* socks = IpcGetListenSockets();
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks[0], -1);
  EXPECT_EQ(socks[1], -1);
  // No connection was accepted yet: 0 here, against -1 once the instance is gone.
  EXPECT_EQ(IpcGetLastIncomingHandle(), 0);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_NO_EVENT);
  EXPECT_EQ(IpcPauseAccept(1), 0);
  EXPECT_EQ(inst_->acceptPaused, 1);
  // From here on the context has no instance, so only the functions may be used, no longer inst_
  // or socks.
  IpcTerminate();
  // The same value as before the teardown: the port alone does not tell "not listening" from "no
  // instance".
  EXPECT_EQ(IpcGetListenPort(), IPC_PORT_NONE);
  EXPECT_EQ(IpcGetListenSockets(), nullptr);
  EXPECT_EQ(IpcGetLastIncomingHandle(), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), -1);
  EXPECT_EQ(IpcPauseAccept(1), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTINIT);
}

TEST_F(Entries, SetEventOnAHandleOnMinusOneAndOnAnUnknownHandle) {
  IpcEntry* e = IpcEntryCreate(inst_);
  IpcSetEvent(e->handle, IPC_CLOSE_EVENT);
  EXPECT_EQ(e->event, IPC_CLOSE_EVENT);
  EXPECT_EQ(inst_->lastEvent, IPC_CLOSE_EVENT);
  EXPECT_EQ(inst_->lastHandle, e->handle);
  // Handle -1 reaches the instance alone, so the entry keeps its close event while lastHandle
  // becomes -1.
  IpcSetEvent(-1, IPC_TIMEOUT);
  EXPECT_EQ(e->event, IPC_CLOSE_EVENT);
  EXPECT_EQ(inst_->lastEvent, IPC_TIMEOUT);
  EXPECT_EQ(inst_->lastHandle, -1);
  // Handle 9 was never created. The call returns before it touches the instance, and its lookup is
  // the quiet one, so no error is marked either.
  IpcSetEvent(9, IPC_READ_EVENT);
  EXPECT_EQ(inst_->lastEvent, IPC_TIMEOUT);
  EXPECT_EQ(inst_->lastHandle, -1);
  EXPECT_EQ(ErhGetError(), 0);
}

TEST_F(Entries, PriorityListHoldsAHandleOnceUntilItIsTakenOff) {
  IpcEntry* a = IpcEntryCreate(inst_);
  IpcEntry* b = IpcEntryCreate(inst_);
  // Taking off a handle that is not listed succeeds and changes nothing.
  EXPECT_EQ(IpcSetHandlePriority(b->handle, 0), 0);
  EXPECT_EQ(inst_->priorityList.count, 0);
  EXPECT_EQ(IpcSetHandlePriority(b->handle, 5), 0);
  // The second call finds a position already set and adds no element, so the count after both
  // handles is 2.
  EXPECT_EQ(IpcSetHandlePriority(b->handle, 5), 0);
  EXPECT_EQ(IpcSetHandlePriority(a->handle, 1), 0);
  EXPECT_EQ(inst_->priorityList.count, 2);
  LinkIter it;
  link_iter_init(&it, &inst_->priorityList, LINK_ITER_LIST);
  ASSERT_TRUE(link_iter_next(&it));
  // b comes first because it was put on first; the values 5 and 1 play no part in the order.
  EXPECT_EQ(*static_cast<int32_t*>(it.payload), b->handle);
  ASSERT_TRUE(link_iter_next(&it));
  EXPECT_EQ(*static_cast<int32_t*>(it.payload), a->handle);
  EXPECT_EQ(IpcSetHandlePriority(b->handle, 0), 0);
  EXPECT_EQ(inst_->priorityList.count, 1);
  // The position has to return to 0, or the next removal would use a place that is no longer b's.
  EXPECT_EQ(b->priorityPos, 0);
  EXPECT_EQ(IpcSetHandlePriority(b->handle, 0), 0);
  EXPECT_EQ(inst_->priorityList.count, 1);
}

// Counts the runs of the free slot, so that a cache freed twice or not at all shows up as a wrong
// number.
int freedCaches = 0;
void FreeCache(void* cache) {
  freedCaches++;
  free(cache);
}
// IpcSetCache keeps a pointer to this table, so it has static storage and outlives each entry that
// uses it.
const IpcCacheOps kOps = {nullptr, nullptr, nullptr, FreeCache};

// An entry holding a user cache, a write cache of two copies and read-ahead.
void Fill(IpcEntry* e) {
  IpcSetCache(e->handle, malloc(16), &kOps);
  for (const char* text : {"one", "two"}) {
    CmnBuffer copy = {};
    // The copy's memory passes to the list element here, which is why the local is not freed;
    // IpcEntryFreePeekData does that later.
    CmnBufferSet(&copy, text, strlen(text));
    link_insert(nullptr, &e->wcache, e->wcache.tail, &copy);
  }
  char* held = static_cast<char*>(safe_calloc(1, 64, ipt::kTestSource, __LINE__));
  // The flag hands the 64 bytes over to peekMsg, so the release has to free them.
  StrMsgSetBufferL(&e->peekMsg, held, 64, 0, STRMSG_SET_OWNED);
  e->peekSize = 10;
}

TEST_F(Entries, CloseAtKeepsTheSocketWithFlag02AndClosesItWithout) {
  struct Case {
    uint32_t flags;
    bool stays;
  } cases[] = {{IPC_EFLAG_KEEPSOCK, true}, {0, false}};
  for (const Case& c : cases) {
    int peer = -1;
    IpcEntry* e = ipt::TcpPairEntry(&peer);
    ASSERT_NE(e, nullptr);
    // Saved now, because the entry forgets the number in both cases and the descriptor's real
    // state must still be checked.
    int sock = e->readSock;
    e->entryFlags = c.flags;
    e->event = IPC_READ_EVENT;
    freedCaches = 0;
    Fill(e);
    EXPECT_EQ(IpcCloseAt(e), 0);
    EXPECT_EQ(ipt::IsOpen(sock), c.stays) << c.flags;
    EXPECT_EQ(e->readSock, -1);
    EXPECT_EQ(e->writeSock, -1);
    EXPECT_EQ(e->event, IPC_NO_EVENT);
    // Exactly one run of the free slot, whether or not the socket was kept: the flag protects
    // descriptors only.
    EXPECT_EQ(freedCaches, 1);
    EXPECT_EQ(e->cache, nullptr);
    EXPECT_EQ(e->wcache.count, 0);
    EXPECT_EQ(e->peekSize, 0);
    EXPECT_EQ(e->peekMsg.buf, nullptr);
    // The entry and its number stay.
    EXPECT_EQ(IpcGetEntry(e->handle, 1, "test"), e);
    // The kept socket no longer belongs to any entry, so the test has to close it.
    if (c.stays) close(sock);
    close(peer);
  }
}

TEST_F(Entries, CloseAtKeepsTheWriteCacheAndReadAheadForAReconnect) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  Fill(e);
  e->reconFlags = IPC_RECON_KEEP;
  IpcCloseAt(e);
  // Both queued copies survive, as do the read-ahead size and its buffer; a close without the flag
  // leaves 0, 0 and null.
  EXPECT_EQ(e->wcache.count, 2);
  EXPECT_EQ(e->peekSize, 10);
  EXPECT_NE(e->peekMsg.buf, nullptr);
  close(peer);
  // IpcExit (the fixture's teardown) clears the flag and frees both.
}

TEST_F(Entries, CloseAtDeletesOwnMessagesAndLeavesTheContextRecord) {
  IpcEntry* e = IpcEntryCreate(inst_);
  // A shared-memory entry with nothing attached has no descriptors to close, which leaves the
  // messages as the point of interest.
  e->type = IPC_TYPE_SHM;
  StrMsg* context = StrMsgGetPtd();
  // The two directions now differ: an own record for sending, the context's record for receiving.
  // Only the first may go.
  e->sendMsg = StrMsgNew();
  EXPECT_EQ(IpcCloseAt(e), 0);
  EXPECT_EQ(e->sendMsg, nullptr);
  EXPECT_EQ(e->recvMsg, context);
  EXPECT_EQ(StrMsgGetPtd(), context);
}

TEST(EntryClose, AnEntryOfUnknownKindIsLogged) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
    // No kind has this value, so the release takes the default branch and logs. The handle is 1 as
    // the first entry of a new instance.
    e->type = 7;
    IpcCloseAt(e);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(zt::CountOf(r.debugLog, "Releasing handle 1 of unknown type:7"), 1) << r.debugLog;
}

TEST(EntryClose, AFailingCloseMarks3014AndTheReleaseGoesOn) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
    e->type = IPC_TYPE_TCP;
    // Equal numbers mean a single close attempt, which fails with EBADF.
    e->readSock = e->writeSock = 1000;  // not open
    e->event = IPC_READ_EVENT;
    EXPECT_EQ(IpcCloseAt(e), 0);
    EXPECT_EQ(ErhGetError(), IPC_ERR_CLOSE);
    EXPECT_EQ(ErhGetSysErrno(), EBADF);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
    EXPECT_EQ(e->readSock, -1);
    EXPECT_EQ(e->event, IPC_NO_EVENT);
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(Entries, PipeDescriptorsAreClosedBySide) {
  struct Case {
    int side;
    bool aRead, aWrite, bRead, bWrite;  // closed
  } cases[] = {
      {IPC_PIPE_BOTH, true, true, true, true},
      {IPC_PIPE_PARENT, true, false, false, true},
      {IPC_PIPE_CHILD, false, true, true, false},
  };
  for (const Case& c : cases) {
    IpcEntry* e = IpcEntryCreate(inst_);
    ASSERT_EQ(pipe(e->pipeA), 0);
    ASSERT_EQ(pipe(e->pipeB), 0);
    // Kept apart because the close turns the fields into -1, while the checks need the real
    // numbers.
    int fds[4] = {e->pipeA[0], e->pipeA[1], e->pipeB[0], e->pipeB[1]};
    e->type = IPC_TYPE_PIPE;
    e->pipeSide = c.side;
    // Two frames wait in the side's read pipe; receiving the first reads
    // the second ahead.  The close forgets it: the closed pair has nothing
    // to hand out, and no wait counts it readable.
    int32_t* readPipe = c.side == IPC_PIPE_CHILD ? e->pipeB : e->pipeA;
    e->pipeReadFd = readPipe[0];
    // Two frames of five bytes, each a four-byte length of 1 and one byte of payload. Receiving
    // the first returns 1 and leaves the other five bytes read ahead.
    static const char kTwo[] = {0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'};
    ASSERT_EQ(write(readPipe[1], kTwo, sizeof kTwo), (ssize_t)sizeof kTwo);
    char got[8];
    ASSERT_EQ(IpcReceiveDataBase(e->handle, got, sizeof got), 1);
    ASSERT_EQ(IpcReadAheadBytes(e->handle), 5);
    EXPECT_EQ(IpcCloseEntryFds(e), 0);
    EXPECT_EQ(IpcReadAheadBytes(e->handle), 0) << c.side;
    EXPECT_EQ(IpcWaitForReadOnHandle(e->handle, 0), -1) << c.side;
    bool closed[4] = {c.aRead, c.aWrite, c.bRead, c.bWrite};
    int* fields[4] = {&e->pipeA[0], &e->pipeA[1], &e->pipeB[0], &e->pipeB[1]};
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(ipt::IsOpen(fds[i]), !closed[i]) << c.side << " " << i;
      EXPECT_EQ(*fields[i] == -1, closed[i]) << c.side << " " << i;
      // The other side's ends are still open and are closed here; the fields then become -1 so
      // that the fixture's teardown does not close the numbers again.
      if (!closed[i]) close(fds[i]);
      *fields[i] = -1;
    }
  }
}

TEST_F(Entries, OpenProbeOfDataWaitingAClosedPeerAndOtherKinds) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  ASSERT_EQ(write(peer, "hello", 5), 5);
  EXPECT_EQ(ipc_IsOpen(e->handle), 1);
  EXPECT_NE(e->status & IPC_STATUS_PEEKDATA, 0);
  char buf[8];
  // All five bytes are still there, so the probe only peeked. Reading them also empties the
  // socket, so the next probe sees the close.
  EXPECT_EQ(read(e->readSock, buf, sizeof buf), 5);  // nothing was consumed
  close(peer);
  EXPECT_EQ(ipc_IsOpen(e->handle), 0);
  // The first probe had set the bit; the second cleared it although it ended with "closed".
  EXPECT_EQ(e->status & IPC_STATUS_PEEKDATA, 0);
  IpcEntry* shm = IpcEntryCreate(inst_);
  shm->type = IPC_TYPE_SHM;
  EXPECT_EQ(ipc_IsOpen(shm->handle), 1);
  EXPECT_EQ(ipc_IsOpen(77), 0);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
}

int IdlePoll(struct pollfd*, nfds_t, int) { return 0; }  // the second passes with nothing

TEST_F(Entries, OpenProbeOfAnIdleConnectionAndOfFailures) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  {
    zt::SysTableGuard guard;
    cmnSys.poll = IdlePoll;
    EXPECT_EQ(ipc_IsOpen(e->handle), 1);
  }
  // With a byte waiting, the real poll reports input, and the probe gets as far as the recv that
  // two of the cases make fail.
  ASSERT_EQ(write(peer, "x", 1), 1);
  struct Case {
    CmnSysId call;
    int err;
    int open;
  } cases[] = {
      {CmnSysId::recv, EAGAIN, 1},
      {CmnSysId::recv, ECONNRESET, 0},
      {CmnSysId::poll, ENOMEM, 0},
  };
  for (const Case& c : cases) {
    zt::SysFaults faults;
    faults.Fail(c.call, c.err);
    EXPECT_EQ(ipc_IsOpen(e->handle), c.open) << CmnSysName(c.call) << " " << c.err;
    EXPECT_EQ(e->status & IPC_STATUS_PEEKDATA, 0);
    // Proves that the fault was really hit and the result does not come from another path.
    EXPECT_EQ(faults.Injected(), 1);
  }
  // The sockets were left non-blocking by the probe.
  EXPECT_NE(fcntl(e->readSock, F_GETFL) & O_NONBLOCK, 0);
  close(peer);
}

TEST_F(Entries, AFailedCloseMarks3014WithTheSystemError) {
  int peer = -1;
  IpcEntry* e = ipt::TcpPairEntry(&peer);
  int sock = e->readSock;
  {
    zt::SysFaults faults;
    faults.Fail(CmnSysId::close, EIO);
    EXPECT_EQ(IpcCloseAt(e), 0);
  }
  EXPECT_EQ(ErhGetError(), IPC_ERR_CLOSE);
  EXPECT_EQ(ErhGetSysErrno(), EIO);
  EXPECT_EQ(e->readSock, -1);
  // The entry dropped the number although its close failed, so the descriptor is closed by the
  // saved one.
  close(sock);
  close(peer);
}

}  // namespace
