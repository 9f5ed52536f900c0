// String messages over frames and their trace dump.  A string message
// travels from its build buffer with len + 1 bytes; a received one lands in a
// record sized for exactly its body.
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "cmn/core/cmnptd.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipcio.h"
#include "ipc/ipcpeer.h"
#include "ipc/secrecon.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcframemsg.cpp#1 $";

// Room for the field names of a dump (the NULL that ends them not counted).
static const int kDumpNames = 255;

// A message that has no text to send.
static int NoText(const char* caller, int line) {
  ErhMark(IPC_ERR_LENGTH, 0, caller, ERH_SEV_CRITICAL, rcsid, line);
  return -1;
}

int IpcSendStrMsg(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSendStrMsg");
  return e != nullptr ? IpcEntrySendData(e, nullptr, 0, 0, "IpcSendStrMsg") : -1;
}

int IpcSendStrMsgL(int handle, StrMsg* msg) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcSendStrMsgL");
  if (e == nullptr) return -1;
  if (msg == nullptr) msg = StrMsgGetPtd();
  if (msg->buf == nullptr) return NoText("IpcSendStrMsgL", __LINE__);
  return IpcEntrySendData(e, msg->buf, msg->len + 1, 0, "IpcSendStrMsgL");
}

int IpcSendStrMsgAsync(int handle) {
  if (IpcLookupEntry(handle, "IpcSendStrMsgAsync") == nullptr) return -1;
  return IpcSendAsync(handle, nullptr, 0);
}

int IpcSendStrMsgAsyncL(int handle, StrMsg* msg) {
  if (IpcLookupEntry(handle, "IpcSendStrMsgAsyncL") == nullptr) return -1;
  if (msg == nullptr || msg->buf == nullptr) return NoText("IpcSendStrMsgAsyncL", __LINE__);
  return IpcSendAsync(handle, msg->buf, msg->len + 1);
}

// One frame into `msg` standing in for the entry's receive record.
static int ReceiveInto(int handle, StrMsg* msg, int timeout, const char* caller) {
  DbgFcnIn(rcsid, __LINE__, caller, 260, "handle=%i, timeout=%i", handle, timeout);
  int rc = -1;
  IpcEntry* e = IpcLookupEntry(handle, caller);
  if (e != nullptr) {
    if (msg == nullptr) msg = StrMsgGetPtd();
    StrMsg* own = e->recvMsg;
    e->recvMsg = msg;
    rc = IpcEntryReceiveData(e, nullptr, 0, timeout, caller);
    e->recvMsg = own;
  }
  DbgFcnOut(rcsid, __LINE__, caller, 260, "(int) %d", rc);
  return rc;
}

int ipcI_ReceiveStrMsgExL(int handle, StrMsg* msg, int timeout) {
  return ReceiveInto(handle, msg, timeout, "ipcI_ReceiveStrMsgExL");
}

// ReceiveInto, then MSG_SSL_RECONNECT handled on a TLS handle.
static int ReceiveFiltered(int handle, StrMsg* msg, int timeout, const char* caller) {
  if (msg == nullptr) msg = StrMsgGetPtd();
  int rc = ReceiveInto(handle, msg, timeout, caller);
  return rc > 0 ? SecIpcHandleReconnectStrMsg(rc, handle, msg, timeout) : rc;
}

int IpcReceiveStrMsgExL(int handle, StrMsg* msg, int timeout) {
  return ReceiveFiltered(handle, msg, timeout, "IpcReceiveStrMsgExL");
}

int IpcReceiveStrMsgL(int handle, StrMsg* msg) { return ReceiveFiltered(handle, msg, 0, "IpcReceiveStrMsgL"); }

int IpcReceiveStrMsg(int handle) {
  DbgFcnIn(rcsid, __LINE__, "IpcReceiveStrMsg", 260, "handle=%i", handle);
  IpcEntry* e = IpcLookupEntry(handle, "IpcReceiveStrMsg");
  int rc = e != nullptr ? IpcEntryReceiveData(e, nullptr, 0, 0, "IpcReceiveStrMsg") : -1;
  if (rc > 0) rc = SecIpcHandleReconnectStrMsg(rc, handle, nullptr, 0);
  DbgFcnOut(rcsid, __LINE__, "IpcReceiveStrMsg", 260, "(int) %d", rc);
  return rc;
}

// ---- Trace dump ---------------------------------------------------------------------

void IpcParseMessageToDebugsL(int handle, StrMsg* msg, const char* name, int outgoing, ...) {
  if (!DbgIsLevelOn(112)) return;
  const char* names[kDumpNames + 1];
  int count = 0;
  va_list args;
  va_start(args, outgoing);
  for (const char* next = va_arg(args, const char*); next != nullptr && count < kDumpNames;
       next = va_arg(args, const char*)) {
    names[count++] = next;
  }
  va_end(args);
  names[count] = nullptr;

  char* text = msg != nullptr ? (msg->received != nullptr ? msg->received : msg->buf) : nullptr;
  if (text == nullptr) {
    DbgPlain(112, "StrParseMessageToDebugs: strMsg==NULL");
    return;
  }
  // A parse record of its own, bounded by what the message knows of its
  // text, leaves the message's cursor where its owner has it.
  StrMsg parse;
  StrMsgInitL(&parse);
  int bound = StrMsgKnownBoundL(msg, text);
  int id = bound > 0 ? StrParseInitL(&parse, text, bound) : StrParseInitL(&parse, text);
  if (id == -1) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] INVALID MESSAGE (-1)",
               "IpcParseMessageToDebugsL");
    DbgDumpStack(-2);
    StrMsgFreeBuffersL(&parse);
    return;
  }
  // The peer's type as the application set it; asked only of a handle that
  // exists, so that a dump never marks an error.
  IpcEntry* e = IpcPeekInstance() != nullptr ? IpcGetEntry(handle, 1, "IpcParseMessageToDebugsL") : nullptr;
  char peerType[256] = "";
  if (e != nullptr) StrPeerTypeName(IpcGetPeerType(handle), peerType);
  const char* peer = peerType[0] != '\0' ? peerType : "<unknown peer>";
  const char* host = e != nullptr && e->peerHost[0] != '\0' ? e->peerHost : "<unknown host>";
  const char* way = outgoing != 0 ? "OUT" : "IN";
  const char* toFrom = outgoing != 0 ? "to" : "from";
  if (name != nullptr) {
    DbgPlain(112, "===============================\n%s[%d]: %s(%d) %s %s on %s\n===============================", way,
             handle, name, id, toFrom, peer, host);
  } else {
    DbgPlain(112, "===============================\n%s[%d]: MSG no. %d %s %s on %s\n===============================",
             way, handle, id, toFrom, peer, host);
  }
  int position = 0;
  int named = 0;
  for (char* field = StrParseNextL(&parse); field != nullptr; field = StrParseNextL(&parse), position++) {
    if (named < count) {
      DbgPlain(112, "| %s\t= %s", names[named++], field);
    } else {
      DbgPlain(112, "| <FLD %2d>  =  %s", position, field);
    }
  }
  DbgPlain(112, "------------------------------");
  StrMsgFreeBuffersL(&parse);
}
