// Raw frames: send, receive and peek of one frame on a handle.  The length
// word of a receive lands in the entry's recvHeader, the inline frame and the
// long frame's length word of a send in sendInline and sendHeader, so a
// trace or a dump can show them after the fact.
#include "ipc/ipcframe.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcexport.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcint.h"
#include "ipc/ipcio.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcstrmsg.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcframe.cpp#1 $";

// Bytes read and thrown away per step when a frame's body is dropped.
static const int kDropChunk = 65536;

// ---- Send ---------------------------------------------------------------------------

static int SendOut(const char* caller, int rc, int line) {
  DbgFcnOut(rcsid, line, caller, 260, "(int) %d", rc);
  return rc;
}

// A send on a connection whose peer has ended it (it no longer knew the
// connection when this end came back): it fails as a write to a peer that
// is gone, 3019 with EPIPE.  -1.
static int PeerEnded(IpcEntry* e, const char* caller, int line) {
  DbgPlain(60, "[%s] handle:%d. the peer has ended the connection", caller, e->handle);
  ErhMark(IPC_ERR_EPIPE, EPIPE, caller, ERH_SEV_CRITICAL, rcsid, line);
  return -1;
}

// Writes one frame: from the inline frame in one write, or the length word
// and the body in two (-2 when the length word could not be written).
static int WriteFrame(IpcEntry* e, const void* data, int length, int timeout) {
  int fd = IpcEntryWriteFd(e);
  if (IpcFillSendBuffer(e, data, length) == 0) return ipcI_sendPacket(e, fd, e->sendInline, length + 4, timeout);
  e->sendHeader = htonl((uint32_t)length);
  int rc = ipcI_sendPacket(e, fd, &e->sendHeader, 4, timeout);
  if (rc <= 0) return -2;
  return ipcI_sendPacket(e, fd, data, length, timeout);
}

int IpcEntrySendData(IpcEntry* e, const void* data, int length, int timeout, const char* caller) {
  DbgFcnIn(rcsid, __LINE__, caller, 260, "handle=%i, buffer size=%i, timeout=%i", e->handle, length, timeout);
  if (e->sendState != 0) {
    DbgPlain(60, "[%s] handle:%d. asynchronous send in progress (state:%d)", caller, e->handle, e->sendState);
    ErhMark(IPC_ERR_SENDBUSY, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return SendOut(caller, -1, __LINE__);
  }
  if (data == nullptr) {
    StrMsg* msg = e->sendMsg;
    data = msg != nullptr ? msg->buf : nullptr;
    length = data != nullptr ? msg->len + 1 : -1;
  }
  if (length < 0 || (data == nullptr && length > 0)) {
    DbgPlain(60, "[%s] handle:%d. nothing to send (length:%d)", caller, e->handle, length);
    ErhMark(IPC_ERR_LENGTH, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return SendOut(caller, -1, __LINE__);
  }
  if ((e->entryFlags & IPC_EFLAG_ENDED) != 0) return SendOut(caller, PeerEnded(e, caller, __LINE__), __LINE__);
  for (;;) {
    const int rc = WriteFrame(e, data, length, timeout);
    const int kept = IpcReconKeepSent(e, data, length);
    if (rc >= 0 || (e->reconFlags & IPC_RECON_ENABLED) == 0) return SendOut(caller, rc, __LINE__);
    IpcReconnectSetErrorAt(e, 1);
    if ((e->reconFlags & IPC_RECON_PASSIVE) != 0) return SendOut(caller, rc, __LINE__);
    const int recon = IpcReconnectAt(e);
    if (recon == IPC_RECON_ENDED) return SendOut(caller, PeerEnded(e, caller, __LINE__), __LINE__);
    if (recon != 0) return SendOut(caller, rc, __LINE__);
    // The resend after the reconnect carried the kept copy of this frame;
    // writing it again would give it to the peer twice.
    if (kept != 0) return SendOut(caller, length <= IPC_INLINE_MAX ? length + 4 : length, __LINE__);
  }
}

int ipc_sendDataEx(int handle, const void* data, int length, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "ipc_sendDataEx");
  return e != nullptr ? IpcEntrySendData(e, data, length, timeout, "ipc_sendDataEx") : -1;
}

int IpcSendData(int handle, const void* data, int length) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSendData");
  return e != nullptr ? IpcEntrySendData(e, data, length, 0, "IpcSendData") : -1;
}

int IpcSendFrames(int handle, const void* frames, int length) {
  static const char fn[] = "IpcSendFrames";
  IpcEntry* e = IpcLookupEntry(handle, fn);
  if (e == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, fn, 260, "handle=%i, bytes=%i", handle, length);
  if (e->sendState != 0) {
    ErhMark(IPC_ERR_SENDBUSY, 0, fn, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return SendOut(fn, -1, __LINE__);
  }
  if (frames == nullptr || length <= 0) {
    ErhMark(IPC_ERR_LENGTH, 0, fn, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return SendOut(fn, -1, __LINE__);
  }
  return SendOut(fn, ipcI_sendPacket(e, IpcEntryWriteFd(e), frames, length, 0), __LINE__);
}

// ---- Receive ------------------------------------------------------------------------

static int RecvOut(const char* caller, int rc, int line) {
  DbgFcnOut(rcsid, line, caller, 260, "(int) %d", rc);
  return rc;
}

// A frame larger than the buffer that takes it.
static void TooSmall(const char* caller, int size, int64_t length, int line) {
  DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr,
             "[%s] buffer (%i bytes) too small to receive data (%i bytes) => fail with ERROR", caller, size,
             (int)length);
  ErhMark(IPC_ERR_LENGTH, 0, caller, ERH_SEV_MAJOR, rcsid, line);
}

// A length word no peer of ours sends: the bytes after it cannot be told
// apart from the next frame's, so the handle is marked broken and every later
// receive fails at once.
static void InvalidHeader(IpcEntry* e, const char* caller, uint32_t length, int line) {
  DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr, "[%s] invalid IPC packet header (%i) => fail with ERROR",
             caller, (int)length);
  DbgPlain(-2, "[%s] from connectionIP:[%s], peerHost:[%s], peerProg:%s, pid:%lld", caller, e->connectionIP,
           e->peerHost, e->peerProg, (long long)e->peerPid);
  DbgDumpMemDefault(-2, "Dump of the first 4 bytes", &e->recvHeader, 4, 4);
  DbgDumpStack(-2);
  ErhMark(IPC_ERR_LENGTH, 0, caller, ERH_SEV_MAJOR, rcsid, line);
  e->peekSize = -1;
}

// A receive failed inside a frame: the handle is marked broken.
static void BrokenStream(IpcEntry* e, const char* caller, int line) {
  DbgPlain(60, "[%s] handle:%d. failed inside a frame: the handle is broken (line %d)", caller, e->handle, line);
  e->peekSize = -1;
}

// Reads and drops the `length` body bytes of a frame that did not fit, so
// the next receive starts at the next length word.  A read that fails leaves
// the stream out of step: the handle is marked broken.
static void DropBody(IpcEntry* e, int fd, uint32_t length, int timeout, const char* caller) {
  std::vector<char> scratch((size_t)std::min<uint32_t>(length, kDropChunk));
  uint32_t left = length;
  while (left > 0) {
    int chunk = (int)std::min<uint32_t>(left, kDropChunk);
    int rc = ipcI_receivePacket(e, fd, scratch.data(), chunk, timeout, 0);
    if (rc < 0) e->peekSize = -1;
    if (rc <= 0) break;
    left -= (uint32_t)chunk;
  }
  DbgPlain(60, "[%s] handle:%d. dropped %u of %u bytes", caller, e->handle, length - left, length);
}

// The receive StrMsg sized for `length` bytes in receive mode (large when
// reconnect is on); its text, or NULL when it cannot hold them.
static char* SizeRecvMsg(IpcEntry* e, int64_t length) {
  StrMsg* msg = e->recvMsg;
  if (msg == nullptr || length > INT32_MAX) return nullptr;
  if ((e->reconFlags & IPC_RECON_ENABLED) != 0) msg->flags |= STRMSG_LARGE;
  if (DynBufChkSizeL(msg, (int)length, DYNBUF_RECEIVE) < 0) return nullptr;
  return StrMsgTextL(msg);
}

// The read-ahead as the frame received: copied into the buffer (or the
// receive StrMsg) and then dropped.
static int PullReadAhead(IpcEntry* e, void* buffer, int size, const char* caller) {
  int held = e->peekSize;
  char* dest = static_cast<char*>(buffer);
  int room = size;
  if (buffer == nullptr) {
    dest = SizeRecvMsg(e, held);
    room = held;
  }
  if (dest == nullptr || room < held) {
    TooSmall(caller, size, held, __LINE__);
    return -1;
  }
  ipc_getpeekeddata(e, dest, room);
  IpcEntryFreeReadAhead(e);
  return held;
}

// How a frame read went beyond its result.
struct FrameRead {
  bool closed = false;   // the stream ended at the frame boundary (result 0)
  bool ended = false;    // the stream ended inside the frame (result 0)
  bool framing = false;  // refused for its length (result -1)
  bool partial = false;  // failed after bytes of the frame were taken (result -1)
};

// Reads one frame (length word and body) into the buffer or the receive
// StrMsg.  N, which is 0 for an empty frame; 0 also when the stream ended,
// with *how saying whether at the frame boundary (the peer's orderly close)
// or inside the frame; negative on failure.  A frame refused for its length
// leaves the stream in step (or the handle marked broken).
static int ReadFrame(IpcEntry* e, void* buffer, int size, int timeout, const char* caller, FrameRead* how) {
  *how = FrameRead();
  int fd = IpcEntryReadFd(e);
  int got = 0;
  int rc = ipcI_receivePacketCount(e, fd, &e->recvHeader, 4, timeout, 0, &got);
  if (rc <= 0) {
    if (rc == 0) {
      how->closed = got == 0;
      how->ended = got > 0;
    }
    how->partial = rc < 0 && got > 0;
    return rc;
  }
  uint32_t length = ntohl(e->recvHeader);
  DbgPlain(260, "data_size=%i", (int)length);
  char* dest;
  if (buffer == nullptr) {
    dest = SizeRecvMsg(e, length);
    if (dest == nullptr) {
      InvalidHeader(e, caller, length, __LINE__);
      how->framing = true;
      return -1;
    }
  } else if ((int64_t)length > size) {
    if ((int64_t)length > DynBufGetMax()) {
      InvalidHeader(e, caller, length, __LINE__);
    } else {
      TooSmall(caller, size, length, __LINE__);
      DropBody(e, fd, length, timeout, caller);
    }
    how->framing = true;
    return -1;
  } else {
    dest = static_cast<char*>(buffer);
  }
  if (length == 0) return 0;  // an empty frame: its length word is all of it
  rc = ipcI_receivePacket(e, fd, dest, (int)length, timeout, 0);
  how->ended = rc == 0;
  how->partial = rc < 0;
  return rc;
}

// A connection of a handle with reconnect enabled that ended without the
// peer's orderly close: inside a frame, or after a transfer on it failed
// already (a reset whose error a write took leaves reads of 0 behind).
// Marked 3017 with ECONNRESET; the caller's failure path reconnects or
// waits for the peer.  -1.
static int Cut(IpcEntry* e, const char* caller, int line) {
  DbgPlain(60, "[%s] handle:%d. the connection ended inside a frame or after a failure: a cut", caller, e->handle);
  ErhMark(IPC_ERR_RECV, ECONNRESET, caller, ERH_SEV_MAJOR, rcsid, line);
  return -1;
}

// A receive that returns 0: the handle's event tells an empty frame
// (IPC_READ_OK_EVENT) from the end of the stream (IPC_CLOSE_EVENT).
static int ReceivedNothing(IpcEntry* e, int event, const char* caller, int line) {
  e->event = event;
  DbgPlain(112, "[%s] handle:%d. %s", caller, e->handle,
           event == IPC_CLOSE_EVENT ? "end of the stream" : "empty frame");
  return RecvOut(caller, 0, line);
}

int IpcEntryReceiveData(IpcEntry* e, void* buffer, int size, int timeout, const char* caller) {
  DbgFcnIn(rcsid, __LINE__, caller, 260, "handle=%i, buffer %p size=%i, timeout=%i", e->handle, buffer, size,
           timeout);
  // A frame an event wait began to read ahead is finished first.
  if (e->recvState != 0 && (e->entryFlags & IPC_EFLAG_READAHEAD) != 0 && IpcReconFinishReadAhead(e, timeout) != 0) {
    return RecvOut(caller, -1, __LINE__);
  }
  if (e->recvState != 0) {
    DbgPlain(60, "[%s] handle:%d. asynchronous receive in progress (state:%d)", caller, e->handle, e->recvState);
    ErhMark(IPC_ERR_RECVBUSY, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return RecvOut(caller, -1, __LINE__);
  }
  if (e->peekSize < 0) return RecvOut(caller, e->peekSize, __LINE__);
  if (e->peekSize > 0) return RecvOut(caller, PullReadAhead(e, buffer, size, caller), __LINE__);
  if (e->peekEmpty != 0) {
    IpcEntryFreeReadAhead(e);
    return ReceivedNothing(e, IPC_READ_OK_EVENT, caller, __LINE__);
  }
  // The peer has ended the connection: it refused this end's reconnect as a
  // connection it closed in order.  With nothing lost that is the orderly
  // close; with frames lost on the way it is a failure, as a reset is.
  if ((e->entryFlags & IPC_EFLAG_ENDED) != 0) {
    if ((e->entryFlags & IPC_EFLAG_LOST) == 0) return ReceivedNothing(e, IPC_CLOSE_EVENT, caller, __LINE__);
    DbgPlain(60, "[%s] handle:%d. the peer ended the connection with frames lost", caller, e->handle);
    ErhMark(IPC_ERR_RECV, ECONNRESET, caller, ERH_SEV_MAJOR, rcsid, __LINE__);
    e->event = IPC_ERROR_EVENT;
    return RecvOut(caller, -1, __LINE__);
  }

  for (;;) {
    FrameRead how;
    int rc = ReadFrame(e, buffer, size, timeout, caller, &how);
    const bool reconnect = (e->reconFlags & IPC_RECON_ENABLED) != 0;
    if (how.closed || how.ended) {
      // The end of the stream.  At a frame boundary it is the peer's
      // orderly close, on a reconnect handle too: the peer has ended the
      // connection, every frame it sent before has come, and nothing is
      // reconnected from here on.
      if (!reconnect || (how.closed && (e->reconFlags & IPC_RECON_ERROR) == 0)) {
        IpcReconPeerClosed(e);
        return ReceivedNothing(e, IPC_CLOSE_EVENT, caller, __LINE__);
      }
      rc = Cut(e, caller, __LINE__);
      how.partial = how.ended;
    } else if (rc >= 0 && reconnect) {
      const char* body = buffer != nullptr ? static_cast<const char*>(buffer) : StrMsgTextL(e->recvMsg);
      int oob = IpcOOB(e, buffer != nullptr ? nullptr : e->recvMsg, body, rc);
      if (oob == -2) continue;
      if (oob == -1) rc = -1;
    }
    if (rc == 0) return ReceivedNothing(e, IPC_READ_OK_EVENT, caller, __LINE__);
    // A frame refused for its length is no broken connection: a reconnect
    // would not help, and a peer that sends it again would make the receive
    // reconnect without end.
    if (rc > 0 || how.framing) return RecvOut(caller, rc, __LINE__);
    if (!reconnect) {
      // Bytes of the frame are gone (a time-out inside it): what follows
      // on the stream is no frame boundary, so nothing more is read.
      if (how.partial) BrokenStream(e, caller, __LINE__);
      return RecvOut(caller, rc, __LINE__);
    }
    IpcReconnectSetErrorAt(e, 1);
    if ((e->reconFlags & IPC_RECON_PASSIVE) != 0) return RecvOut(caller, rc, __LINE__);
    const int recon = IpcReconnectAt(e);
    if (recon == IPC_RECON_ENDED) return ReceivedNothing(e, IPC_CLOSE_EVENT, caller, __LINE__);
    if (recon != 0) return RecvOut(caller, rc, __LINE__);
  }
}

int ipc_receiveDataExBase(int handle, void* buffer, int size, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "ipc_receiveDataExBase");
  return e != nullptr ? IpcEntryReceiveData(e, buffer, size, timeout, "ipc_receiveDataExBase") : -1;
}

int IpcReceiveDataBase(int handle, void* buffer, int size) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcReceiveDataBase");
  return e != nullptr ? IpcEntryReceiveData(e, buffer, size, 0, "IpcReceiveDataBase") : -1;
}

// ---- Peek ---------------------------------------------------------------------------

static int Peek(int handle, void* buffer, int size, int timeout, const char* caller) {
  IpcEntry* e = IpcLookupEntry(handle, caller);
  if (e == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, caller, 260, "handle=%i, buffer %p size=%i, timeout=%i", handle, buffer, size, timeout);
  int rc = IpcEntryReceiveData(e, nullptr, 0, timeout, caller);
  if (rc == 0 && e->event == IPC_READ_OK_EVENT) {
    // An empty frame is held as well: the next receive returns it.
    e->peekEmpty = 1;
  } else if (rc > 0) {
    // Held again as read-ahead: the next receive of any kind returns it.
    if (IpcPeekDataPush(handle, StrMsgTextL(e->recvMsg), rc) != 0) {
      rc = -1;
    } else if (buffer != nullptr) {
      if (size < rc) {
        rc = -1;
      } else {
        memcpy(buffer, StrMsgTextL(e->recvMsg), (size_t)rc);
      }
    }
  }
  DbgFcnOut(rcsid, __LINE__, caller, 260, "(int) %d", rc);
  return rc;
}

int ipc_peekDataEx(int handle, void* buffer, int size, int timeout) {
  return Peek(handle, buffer, size, timeout, "ipc_peekDataEx");
}

int IpcPeekData(int handle, void* buffer, int size) { return Peek(handle, buffer, size, 0, "IpcPeekData"); }
