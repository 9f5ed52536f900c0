// MSG_SSL_RECONNECT: the sender, the receivers and the expected request.
#include "ipc/secrecon.h"

#include <vector>

#include "cmn/msg/msgid.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcint.h"
#include "ipc/ipcrecon.h"
#include "ipc/ipcstrmsg.h"

// The id of `length` bytes received into `buffer`, or into `msg` when the
// buffer is NULL.
static int IdOf(const void* buffer, StrMsg* msg, int length) {
  // The buffer wins when both are given, because a receive with a buffer puts the frame there and
  // not into the StrMsg.
  const char* text = buffer != nullptr ? static_cast<const char*>(buffer) : (msg != nullptr ? StrMsgTextL(msg) : nullptr);
  return IpcFrameId(text, length);
}

int SecIpcHandleReconnectStrMsg(int result, int handle, StrMsg* msg, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcHandleReconnectStrMsg");
  if (e == nullptr) return -1;
  // Both conditions are tested anew after each receive, so several requests in a row are handled,
  // and a 0 or -1 from a later receive ends the loop and is returned.
  while (result > 0 && e->ssl != nullptr) {
    int id = IdOf(nullptr, msg != nullptr ? msg : e->recvMsg, result);
    DbgPlain(260, "[%s] received: %d", "SecIpcHandleReconnectStrMsg", id);
    if (id != MSG_SSL_RECONNECT) return result;
    DbgPlain(60, "[%s] received reconnect", "SecIpcHandleReconnectStrMsg");
    // The handshake must come before the next receive, since what the peer sends after the request
    // belongs to the new session.
    if (IpcReconRehandshake(e) < 0) return -1;
    result = msg != nullptr ? ipcI_ReceiveStrMsgExL(handle, msg, timeout)
                            : ipc_receiveDataExBase(handle, nullptr, 0, timeout);
  }
  return result;
}

int SecIpcHandleReconnectMsgData(int handle, void* buffer, int size, int timeout) {
  int rc = ipc_receiveDataExBase(handle, buffer, size, timeout);
  // A closed or failed receive goes back unchanged, before the entry is looked at.
  if (rc <= 0) return rc;
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcHandleReconnectMsgData");
  if (e == nullptr) return -1;
  while (rc > 0 && e->ssl != nullptr) {
    if (IdOf(buffer, e->recvMsg, rc) != MSG_SSL_RECONNECT) return rc;
    DbgPlain(60, "[%s] received reconnect", "SecIpcHandleReconnectMsgData");
    if (IpcReconRehandshake(e) < 0) return -1;
    rc = ipc_receiveDataExBase(handle, buffer, size, timeout);
  }
  return rc;
}

int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout) {
  return SecIpcHandleReconnectMsgData(handle, buffer, size, timeout);
}

int IpcReceiveData(int handle, void* buffer, int size) {
  return SecIpcHandleReconnectMsgData(handle, buffer, size, 0);
}

int SecIpcSendReconnect(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcSendReconnect");
  if (e == nullptr) return -1;
  if (e->ssl == nullptr) return 0;
  char buf[32];
  StrMsg msg;
  StrMsgInitL(&msg);
  if (StrMsgStartL(&msg, buf, sizeof buf, MSG_SSL_RECONNECT) != 0) return -1;
  // The flag is set just for this send, which keeps the request out of the count and the kept
  // messages. Only this one bit is put back afterwards: flags of 3 are 3 again, and a bit that was
  // already set stays set.
  const uint8_t noAck = e->reconFlags & IPC_RECON_NOACK;
  e->reconFlags |= IPC_RECON_NOACK;
  int rc = IpcSendStrMsgL(handle, &msg);
  e->reconFlags = (uint8_t)((e->reconFlags & ~IPC_RECON_NOACK) | noAck);
  DbgPlain(60, "[%s] handle:%d. MSG_SSL_RECONNECT sent: %d", "SecIpcSendReconnect", handle, rc);
  return rc;
}

// The id of the frame a peek left as read-ahead.
static int PeekedId(IpcEntry* e) { return e->peekSize > 0 ? IpcFrameId(e->peekMsg.buf, e->peekSize) : -1; }

int SecIpcExpectReconnect(int handle, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcExpectReconnect");
  if (e == nullptr) return -1;
  if (e->ssl == nullptr) return 0;
  std::vector<char> aside;
  bool held = false;
  for (;;) {
    // The peek has no buffer, so the frame stays in the entry's read-ahead, where PeekedId finds
    // it; rc is its size.
    int rc = ipc_peekDataEx(handle, nullptr, 0, timeout);
    if (rc <= 0) return -1;
    int id = PeekedId(e);
    if (id == MSG_SSL_RECONNECT) {
      DbgPlain(60, "[%s] received reconnect", "SecIpcExpectReconnect");
      if (IpcReconRehandshake(e) < 0) return -1;
      // The frame that came first is delivered next in the request's place.
      if (held) return IpcPeekDataPush(handle, aside.data(), (int)aside.size()) == 0 ? 0 : -1;
      // The request itself is still the read-ahead and would otherwise be delivered as the next
      // message.
      IpcEntryFreeReadAhead(e);
      return 0;
    }
    DbgPlain(60, "[%s] WARNING: expected reconnect, received: %d", "SecIpcExpectReconnect", id);
    // Only one frame can be set aside. For a data frame followed by the request, the first pass
    // stores the data and the second finds the request; a second data frame ends here.
    if (held) return -1;
    aside.assign((size_t)rc, '\0');
    // This receive takes the peeked frame out of the way so that the next peek sees the one behind
    // it. Anything but the peeked size counts as failure.
    if (ipc_receiveDataExBase(handle, aside.data(), rc, timeout) != rc) return -1;
    held = true;
  }
}

int SecIpcCheckReconnect(int handle, int timeout) {
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcCheckReconnect");
  if (e == nullptr) return -1;
  if (e->ssl == nullptr) return 1;
  int rc = ipc_peekDataEx(handle, nullptr, 0, timeout);
  if (rc <= 0) return rc;
  int id = PeekedId(e);
  // The frame is left in the read-ahead, so a repeated check gives 1 again and the next receive
  // delivers it.
  if (id != MSG_SSL_RECONNECT) {
    DbgPlain(60, "[%s] received: %d", "SecIpcCheckReconnect", id);
    return 1;
  }
  DbgPlain(60, "[%s] received MSG_SSL_RECONNECT", "SecIpcCheckReconnect");
  if (IpcReconRehandshake(e) < 0) return -1;
  // Dropping the request after the handshake makes the next receive start with the first frame of
  // the new session.
  IpcEntryFreeReadAhead(e);
  return 2;
}
