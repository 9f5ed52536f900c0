// The asynchronous send and receive machines, the cached send and the flush.
//
// Send fields: sendState; sendLeft (bytes of the current step); sendBodyLeft
// (bytes of the frame still to go: the body in state 1, the rest of the
// frame in state 2); sendPtr (next byte of the body or inline frame); the
// length word of a long frame in sendHeader, written in state 1 from byte
// 4 - sendLeft.  Receive fields: recvState; recvLeft (bytes still missing in
// the current step); recvRoom (room left in the target; 0 whenever the
// machine is idle, so the asynchronous wait watches only armed receives);
// recvLength (the frame's length); recvPtr (where the next byte goes).
// Both machines write and read through the descriptor in the entry's poll
// variable, which they point at the entry's own descriptor first.
#include "ipc/ipcfsm.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "cmn/core/cmndefine.h"
#include "cmn/core/cmnptd.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcio.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipcwait.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcfsm.cpp#1 $";

// How often per process a machine run with nothing armed is logged and
// marked: a caller that keeps doing it would otherwise fill debug.log.
#define IPC_FSM_LOG_MAX 10

static int noSendLogged = 0;
static int noReceiveLogged = 0;

static IpcInstance* OwnerOf(const IpcEntry* entry) {
  return entry->owner != nullptr ? entry->owner : IpcPeekInstance();
}

// Whether a machine goes on at once after a step that moved bytes: always
// on TLS (the session may hold more than poll can see), else unless
// ZR4IPCNOSENDRECVLOOP asks to give way after every step.
static bool GoesOn(const IpcEntry* entry) {
  const IpcGlobal* g = IpcPeekGlobal();
  return entry->ssl != nullptr || g == nullptr || g->noSendRecvLoop == 0;
}

// The machines never block: on a socket and on a pipe pair alike.  Their
// reads and writes of a plain socket do not wait either when another holder
// of its description made it blocking since (IpcIO_SendNoWait,
// IpcIO_RecvNoWait).
static void NonBlocking(IpcEntry* entry) {
  IpcEntrySetMode(entry, 1);
}

// Logs `text` to debug.log and marks 3036 while `*count` is below the limit.
static void NothingArmed(int* count, const char* text, const IpcEntry* entry, int fd, const char* caller, int line) {
  if (*count >= IPC_FSM_LOG_MAX) return;
  (*count)++;
  DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr, text, entry->handle, fd);
  ErhMark(IPC_ERR_NOTHING, 0, caller, ERH_SEV_CRITICAL, rcsid, line);
}

// ---- Send ----------------------------------------------------------------------------

static int SendOut(IpcEntry* entry, int event, int line) {
  if (event != IPC_NO_EVENT) IpcEntrySetEvent(entry, event);
  DbgFcnOut(rcsid, line, "IpcSendAsyncCallBack", 260, "(int) %d", entry->handle);
  return entry->handle;
}

static int SendGivesWay(int line) {
  DbgFcnOut(rcsid, line, "IpcSendAsyncCallBack", 260, "(int) %d", -2);
  return -2;
}

// After a cache callback: true when the callback closed the entry's handle.
// The entry is released then and must not be read again; the machine ends
// with -1 and the handle marked as gone.
static bool ClosedByCallback(const IpcEntry* entry, int handle, int line) {
  if (IpcGetEntry(handle, 1, "IpcSendAsyncCallBack") == entry) return false;
  ErhMark(IPC_ERR_NOHANDLE, 0, "IpcSendAsyncCallBack", ERH_SEV_CRITICAL, rcsid, line);
  DbgFcnOut(rcsid, line, "IpcSendAsyncCallBack", 260, "(int) %d", -1);
  return true;
}

// The machine goes idle without a frame.
static void SendReset(IpcEntry* entry) {
  entry->sendState = 0;
  entry->sendLeft = 0;
  entry->sendBodyLeft = 0;
}

int IpcSendAsyncCallBack(IpcEntry* entry) {
  if (entry == nullptr) {
    ErhMark(IPC_ERR_SENDSTATE, 0, "IpcSendAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  DbgFcnIn(rcsid, __LINE__, "IpcSendAsyncCallBack", 260, "Handle=%d", entry->handle);
  NonBlocking(entry);
  entry->pollWriteFd.fd = IpcEntryWriteFd(entry);
  const int fd = entry->pollWriteFd.fd;
  for (;;) {
    if (entry->sendState == 0) {
      const IpcCacheOps* ops = entry->cacheOps;
      if (ops == nullptr || ops->getNext == nullptr) {
        NothingArmed(&noSendLogged, "IPC_FSM_NO_SEND (handle=%d, fd=%d)", entry, fd, "IpcSendAsyncCallBack", __LINE__);
        return SendGivesWay(__LINE__);
      }
      int length = 0;
      const int handle = entry->handle;
      void* next = ops->getNext(handle, &length);
      if (ClosedByCallback(entry, handle, __LINE__)) return -1;
      if (next == nullptr) return SendOut(entry, length == -1 ? IPC_ERROR_EVENT : IPC_WRITE_OK_EVENT, __LINE__);
      if (IpcSendAsync(entry->handle, next, length) != 0) return SendOut(entry, IPC_ERROR_EVENT, __LINE__);
      continue;
    }
    if (entry->sendState != 1 && entry->sendState != 2) {
      DbgPlain(60, "[%s] handle:%d. invalid state:%d", "IpcSendAsyncCallBack", entry->handle, entry->sendState);
      ErhMark(IPC_ERR_SENDSTATE, 0, "IpcSendAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
      DbgFcnOut(rcsid, __LINE__, "IpcSendAsyncCallBack", 260, "(int) %d", -1);
      return -1;
    }
    const char* from = entry->sendState == 1 ? reinterpret_cast<const char*>(&entry->sendHeader) + (4 - entry->sendLeft)
                                             : entry->sendPtr;
    // TCP_NODELAY is only a tuning: its failure must not end the send.
    if (entry->type == IPC_TYPE_TCP && IpcEntrySocketFlush(entry, 1) != 0) ErhClear(rcsid, __LINE__);
    int pair = IpcSigPipeAround();
    int n = IpcIO_SendNoWait(entry, fd, from, entry->sendLeft);
    int err = errno;
    if (pair) IpcEnableSigPipe();
    entry->sendLast = n;
    if (n == 0) {
      ErhMark(IPC_ERR_SEND, err, "IpcSendAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
      SendReset(entry);
      return SendOut(entry, IPC_CLOSE_EVENT, __LINE__);
    }
    if (n < 0) {
      if (err == EINTR && cmnDefine_ORACLE_SIGNALS != 0) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        DbgPlain(60, "[%s] handle:%d. %s", "IpcSendAsyncCallBack", entry->handle,
                 err == EAGAIN ? "EAGAIN" : "EWOULDBLOCK");
        IpcInstance* inst = OwnerOf(entry);
        if (inst != nullptr) inst->send.nblocked++;
        if (entry->cacheOps != nullptr) return SendOut(entry, IPC_WRITE_OK_EVENT, __LINE__);
        return SendGivesWay(__LINE__);
      }
      ErhMark(IPC_ERR_SEND, err, "IpcSendAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
      SendReset(entry);
      return SendOut(entry, err == EPIPE ? IPC_CLOSE_EVENT : IPC_ERROR_EVENT, __LINE__);
    }
    IpcEntryDecreaseLoad(entry, n);
    entry->sendTotal += n;
    entry->sendLeft -= n;
    if (entry->sendState == 1) {
      if (entry->sendLeft > 0) return SendGivesWay(__LINE__);
      // The length word is out: the body follows from the caller's bytes.
      entry->sendState = 2;
      entry->sendLeft = entry->sendBodyLeft;
      entry->sendPtr = entry->sendBody;
      if (!GoesOn(entry)) return SendGivesWay(__LINE__);
      continue;
    }
    entry->sendPtr += n;
    entry->sendBodyLeft -= n;
    if (entry->sendLeft > 0) {
      if (!GoesOn(entry)) return SendGivesWay(__LINE__);
      continue;
    }
    SendReset(entry);
    DbgPlain(112, "[%s] handle:%d. frame sent (%d bytes)", "IpcSendAsyncCallBack", entry->handle, entry->sendTotal);
    if (entry->cacheOps == nullptr) return SendOut(entry, IPC_WRITE_OK_EVENT, __LINE__);
    if (entry->cacheOps->sent != nullptr) {
      const int handle = entry->handle;
      entry->cacheOps->sent(handle);
      if (ClosedByCallback(entry, handle, __LINE__)) return -1;
    }
  }
}

int IpcSendCached(int handle, const void* buffer, int length) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSendCached");
  if (e == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcSendCached", 260, "handle=%d, length=%d", handle, length);
  if (buffer == nullptr) {
    StrMsg* msg = e->sendMsg;
    buffer = msg != nullptr ? msg->buf : nullptr;
    length = buffer != nullptr ? msg->len + 1 : 0;
  }
  int rc = -1;
  if (e->cacheOps != nullptr && e->cacheOps->put != nullptr &&
      e->cacheOps->put(handle, const_cast<void*>(buffer), length) != 0) {
    rc = 0;
    if (IpcGetEntry(handle, 1, "IpcSendCached") != e) {
      // The put closed the handle: its entry is gone.
      ErhMark(IPC_ERR_NOHANDLE, 0, "IpcSendCached", ERH_SEV_CRITICAL, rcsid, __LINE__);
      rc = -1;
    } else if (e->sendState == 0) {
      int r;
      do {
        r = IpcSendAsyncCallBack(e);
      } while (r == -2);
      if (r == -1 || (r == handle && e->event != IPC_WRITE_OK_EVENT)) rc = -1;
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcSendCached", 260, "(int) %d", rc);
  return rc;
}

int IpcFlushAsyncHandle(int handle, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcFlushAsyncHandle");
  if (e == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcFlushAsyncHandle", 112, "handle:%d, timeout:%dsec", handle, timeout);
  int rc = 1;
  while (e->sendState != 0) {
    int w = IpcWaitForIpcEventOnHandle(handle, timeout, IPW_POLL_WRITE);
    if (w < 0) {
      IpcInstance* inst = OwnerOf(e);
      rc = inst != nullptr && inst->lastEvent == IPC_TIMEOUT ? 0 : -1;
      break;
    }
    if (w != 0) continue;
    int r = IpcSendAsyncCallBack(e);
    if (r == -2) continue;
    // A send the machine ended with the peer gone or an error was not
    // flushed: the caller must not take it as delivered.
    if (r == -1 || e->event == IPC_CLOSE_EVENT || e->event == IPC_ERROR_EVENT) {
      rc = -1;
      break;
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcFlushAsyncHandle", 112, "(int) %d", rc);
  return rc;
}

// ---- Receive -------------------------------------------------------------------------

static int RecvOut(IpcEntry* entry, int event, int line) {
  entry->recvState = 0;
  entry->recvRoom = 0;
  IpcEntrySetEvent(entry, event);
  DbgFcnOut(rcsid, line, "IpcReceiveAsyncCallBack", 260, "(int) %d", entry->handle);
  return entry->handle;
}

static int RecvGivesWay(IpcEntry* entry, int line) {
  IpcInstance* inst = OwnerOf(entry);
  if (inst != nullptr) inst->lastIncoming = entry->handle;
  DbgFcnOut(rcsid, line, "IpcReceiveAsyncCallBack", 260, "(int) %d", -2);
  return -2;
}

// A length word the target cannot take: logged as invalid when it is beyond
// any message, else as a buffer too small; 3030 either way.
static int RecvBadLength(IpcEntry* entry, uint32_t length, bool invalid, int line) {
  const char* name = "IpcReceiveAsyncCallBack";
  if (invalid) {
    DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] invalid IPC packet header (%i) => fail with ERROR", name, (int)length);
    DbgPlain(-2, "[%s] from connectionIP:[%s], peerHost:[%s], peerProg:%s, pid:%lld", name, entry->connectionIP,
             entry->peerHost, entry->peerProg, (long long)entry->peerPid);
    DbgDumpMemDefault(-2, "Dump of the first 4 bytes", &entry->recvHeader, 4, 4);
    DbgDumpStack(-2);
  } else {
    DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr,
               "[%s] buffer %i bytes too small to receive data %i bytes => fail with ERROR", name, entry->recvRoom,
               (int)length);
  }
  ErhMark(IPC_ERR_LENGTH, 0, name, ERH_SEV_MAJOR, rcsid, line);
  // The frame's body is still on the stream and would be read as the next
  // length word: the handle is broken, every later receive fails at once.
  DbgPlain(112, "[IpcSetRcvSize] %s:%d handle:%d oldsize:%d size:%d", name, line, entry->handle, entry->peekSize, -1);
  entry->peekSize = -1;
  return RecvOut(entry, IPC_ERROR_EVENT, line);
}

// The length word is complete: point the step at the frame's target.  The
// handle when the target cannot take the frame, else 0.
static int RecvTarget(IpcEntry* entry) {
  uint32_t length = ntohl(entry->recvHeader);
  if (entry->recvBuf != nullptr) {
    if ((int64_t)length > entry->recvRoom) {
      return RecvBadLength(entry, length, (int64_t)length > DynBufGetMax(), __LINE__);
    }
    entry->recvPtr = entry->recvBuf;
  } else {
    StrMsg* msg = entry->recvMsg;
    if ((entry->reconFlags & IPC_RECON_ENABLED) != 0 && msg != nullptr) msg->flags |= STRMSG_LARGE;
    if (msg == nullptr || length > (uint32_t)INT32_MAX || DynBufChkSizeL(msg, (int)length, DYNBUF_RECEIVE) < 0) {
      return RecvBadLength(entry, length, true, __LINE__);
    }
    entry->recvPtr = StrMsgTextL(msg);
    entry->recvRoom = (int32_t)length;
  }
  entry->recvLength = (int32_t)length;
  entry->recvLeft = (int32_t)length;
  entry->recvState = 2;
  return 0;
}

int IpcReceiveAsyncCallBack(IpcEntry* entry) {
  if (entry == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcReceiveAsyncCallBack", 260, "Handle=%d", entry->handle);
  NonBlocking(entry);
  entry->pollReadFd.fd = IpcEntryReadFd(entry);
  const int fd = entry->pollReadFd.fd;
  for (;;) {
    if (entry->recvState == 0) {
      NothingArmed(&noReceiveLogged, "IPC_FSM_NO_RECEIVE (handle=%d, fd=%d)", entry, fd, "IpcReceiveAsyncCallBack",
                   __LINE__);
      return RecvGivesWay(entry, __LINE__);
    }
    if (entry->recvState != 1 && entry->recvState != 2) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "EIPCINVFSMREADSTATE");
      ErhMark(IPC_ERR_RECVSTATE, 0, "IpcReceiveAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return RecvGivesWay(entry, __LINE__);
    }
    // A frame of length 0 is complete with its length word.
    if (entry->recvState == 2 && entry->recvLeft == 0) return RecvOut(entry, IPC_READ_OK_EVENT, __LINE__);
    int n = IpcIO_RecvNoWait(entry, fd, entry->recvPtr, entry->recvLeft);
    int err = errno;
    entry->recvLast = n;
    if (n == 0) return RecvOut(entry, IPC_CLOSE_EVENT, __LINE__);
    if (n < 0) {
      if (err == EINTR && cmnDefine_ORACLE_SIGNALS != 0) return RecvGivesWay(entry, __LINE__);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        DbgPlain(60, "[%s] handle:%d. %s", "IpcReceiveAsyncCallBack", entry->handle,
                 err == EAGAIN ? "EAGAIN" : "EWOULDBLOCK");
        IpcInstance* inst = OwnerOf(entry);
        if (inst != nullptr) inst->recv.nblocked++;
        return RecvGivesWay(entry, __LINE__);
      }
      ErhMark(IPC_ERR_RECV, err, "IpcReceiveAsyncCallBack", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return RecvOut(entry, IPC_ERROR_EVENT, __LINE__);
    }
    entry->recvPtr += n;
    entry->recvLeft -= n;
    entry->recvTotal += n;
    if (entry->recvState == 1) {
      if (entry->recvLeft > 0) return RecvGivesWay(entry, __LINE__);
      if (RecvTarget(entry) != 0) return entry->handle;
      if (entry->recvLeft > 0 && !GoesOn(entry)) return RecvGivesWay(entry, __LINE__);
      continue;
    }
    entry->recvRoom -= n;
    if (entry->recvLeft == 0) return RecvOut(entry, IPC_READ_OK_EVENT, __LINE__);
    if (!GoesOn(entry)) return RecvGivesWay(entry, __LINE__);
  }
}
