// The string messages of a handle and its read-ahead data.  The send and
// receive records may be one and the same record, and either may be the
// context's own record, which StrMsgDelete leaves alone.
#include "ipc/ipcstrmsg.h"

#include <cstring>

#include "cmn/msg/dynbuf.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipchandle.h"

// Gives each handle its send and receive message records and holds one message read ahead of its
// turn. Every function that takes a handle resolves it to its entry through IpcLookupEntry,
// directly or through a helper, and works on that entry's fields. The accessors and IpcSetStrMsg
// depend on the entry's sendState and recvState: a nonzero state means the record is in use, so it
// is neither handed out nor replaced.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcstrmsg.cpp#1 $";

// Only the requested direction is tested, so a running send does not block access to the receive
// record.
static StrMsg* GetStrMsg(int handle, bool send) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetStrMsg");
  if (e == nullptr) return nullptr;
  int state = send ? e->sendState : e->recvState;
  if (state != 0) {
    DbgPlain(60, "[%s] handle:%d. %s in progress (state:%d)", "IpcGetStrMsg", handle, send ? "send" : "receive",
             state);
    ErhMark(send ? IPC_ERR_SENDBUSY : IPC_ERR_RECVBUSY, 0, "IpcGetStrMsg", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return nullptr;
  }
  return send ? e->sendMsg : e->recvMsg;
}

StrMsg* IpcGetSendStrMsg(int handle) { return GetStrMsg(handle, true); }

StrMsg* IpcGetRecvStrMsg(int handle) { return GetStrMsg(handle, false); }

int IpcSetStrMsg(int handle, StrMsg* send, StrMsg* recv) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSetStrMsg");
  if (e == nullptr) return -1;
  // Both directions are tested before anything is changed, so a refused call leaves both slots
  // alone and the caller still owns the records it passed.
  if (e->sendState != 0) {
    ErhMark(IPC_ERR_SENDBUSY, 0, "IpcSetStrMsg", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  if (e->recvState != 0) {
    ErhMark(IPC_ERR_RECVBUSY, 0, "IpcSetStrMsg", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  StrMsg* own = StrMsgGetPtd();
  if (send == nullptr) send = own;
  if (recv == nullptr) recv = own;
  // A record shared by both slots is deleted once, and a record that is
  // installed again is not deleted under the new holder.
  if (e->recvMsg != e->sendMsg && e->recvMsg != send && e->recvMsg != recv) StrMsgDelete(&e->recvMsg);
  // With m in both slots and two new records, the line above skips m and this one deletes it. When
  // a send/receive pair a, b is swapped to b, a, neither is deleted.
  if (e->sendMsg != send && e->sendMsg != recv) StrMsgDelete(&e->sendMsg);
  e->sendMsg = send;
  e->recvMsg = recv;
  return 0;
}

int IpcNewStrMsgs(int handle) {
  StrMsg* send = StrMsgNew();
  StrMsg* recv = StrMsgNew();
  if (IpcSetStrMsg(handle, send, recv) == 0) return 0;
  // The entry took neither record, so both are still owned here.
  StrMsgDelete(&send);
  StrMsgDelete(&recv);
  return -1;
}

void* IpcGetShmBuffer(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcGetShmBuffer");
  return e != nullptr ? e->shmAddr : nullptr;
}

int ipc_getpeekeddata(IpcEntry* entry, void* buffer, int size) {
  if (entry == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "ipc_getpeekeddata", 260, "handle=%i, buffer %p size=%i", entry->handle, buffer, size);
  int held = entry->peekSize;
  if (buffer != nullptr && held > 0) {
    // With 20 bytes held, a size of 10 gives -1, while a null buffer gives 20 whatever the size.
    if (size < held) {
      DbgFcnOut(rcsid, __LINE__, "ipc_getpeekeddata", 260, "(int) %d", -1);
      return -1;
    }
    memcpy(buffer, entry->peekMsg.buf, (size_t)held);
  }
  DbgFcnOut(rcsid, __LINE__, "ipc_getpeekeddata", 260, "(int) %d", held);
  return held;
}

int IpcPeekDataPush(int handle, const void* data, int size) {
  DbgFcnIn(rcsid, __LINE__, "IpcPeekDataPush", 112, "handle=%i, size=%i", handle, size);
  IpcEntry* e = IpcLookupEntry(handle, "IpcPeekDataPush");
  int rc = -1;
  if (e != nullptr && size >= 0 && (data != nullptr || size == 0)) {
    const bool large = (e->reconFlags & IPC_RECON_ENABLED) != 0;
    // The flag has to be set before the sizing call, which may otherwise refuse a large frame.
    if (large) e->peekMsg.flags |= STRMSG_LARGE;
    if (DynBufChkSizeL(&e->peekMsg, size, DYNBUF_RECEIVE) >= 0) {
      if (size > 0) memcpy(e->peekMsg.buf, data, (size_t)size);
      DbgPlain(112, "[IpcSetRcvSize] %s:%d handle:%d oldsize:%d size:%d", "IpcPeekDataPush", __LINE__, handle,
               e->peekSize, size);
      // Updated only after sizing succeeded, so a refused size keeps the old count.
      e->peekSize = size;
      // A frame of length 0 is held too: the next receive returns it.
      e->peekEmpty = size == 0 ? 1 : 0;
      rc = 0;
      StrMsg* recv = e->recvMsg;
      // The addresses are compared because memcpy must not be given overlapping source and
      // destination.
      if (recv != nullptr && data != StrMsgTextL(recv)) {
        if (large) recv->flags |= STRMSG_LARGE;
        if (DynBufChkSizeL(recv, size, DYNBUF_RECEIVE) >= 0) {
          if (size > 0) memcpy(recv->buf, data, (size_t)size);
        } else {
          rc = -1;
        }
      }
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcPeekDataPush", 112, "(int) %d", rc);
  return rc;
}
