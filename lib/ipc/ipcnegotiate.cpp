// The connecting side's negotiation entry point; see ipcnegotiate.h.
#include "ipc/ipcnegotiate.h"

#include "cmn/trace/dbg.h"
#include "ipc/ipchandle.h"

int SecIpcNegotiateProtoConnectEx(int handle, IpcProtocolInfo* own, int flags) {
  IpcEntry* e = IpcLookupEntry(handle, "SecIpcNegotiateProtoConnectEx");
  if (e == nullptr) return -1;
  DbgPlain(60, "[%s] handle:%d, info:%p, flags:%d => plain", "SecIpcNegotiateProtoConnectEx", handle, (void*)own,
           flags);
  return 0;
}
