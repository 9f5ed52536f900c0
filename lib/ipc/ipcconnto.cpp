// Connections opened by the calling context.  The entry is created first and
// released again when its connect or negotiation fails, so a failed call
// leaves the table as it was.
#include "ipc/ipcconnto.h"

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcexit.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcnegotiate.h"

// Opens a connection in two stages: a new table entry is connected to the host, and the process
// variants then negotiate protocol information on the handle. The other entry points funnel into
// IpcConnectTo or SecIpcConnectToProcess and differ in the port flags, record and negotiation
// flags they pass. Whoever fails cleans up: IpcConnectTo releases the entry, the negotiation
// closes the handle, so callers only see -1.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcconnto.cpp#1 $";

int IpcConnectTo(const char* host, int portWord, int timeout) {
  DbgFcnIn(rcsid, __LINE__, "IpcConnectTo", 60, "%s, %d, %d", host != nullptr ? host : "", portWord, timeout);
  int handle = -1;
  // Without an instance, or when no entry can be created, the connect is skipped and handle keeps
  // its -1.
  IpcInstance* inst = IpcGetInstance("IpcConnectTo");
  IpcEntry* e = inst != nullptr ? IpcEntryCreate(inst) : nullptr;
  if (e != nullptr) {
    handle = IpcConnectAt(e, host, portWord, timeout);
    // IpcConnectAt leaves the failed entry to its caller; without this release each failed connect
    // would use up a place in the handle table.
    if (handle == -1) IpcEntryRelease(e);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcConnectTo", 60, "(int) %d", handle);
  return handle;
}

int IpcConnectToByName(const char* host, int portWord, int timeout) {
  // The flag is added in unsigned arithmetic and keeps the other bits: port 4000 becomes 0x40FA0.
  return IpcConnectTo(host, (int)((unsigned)portWord | IPC_PORT_NOLOCAL), timeout);
}

int IpcConnectToPlain(const char* host, int portWord, int timeout) { return IpcConnectTo(host, portWord, timeout); }

int SecIpcConnectToProcess(const char* host, int portWord, int timeout, IpcProtocolInfo* info, int flags) {
  DbgFcnIn(rcsid, __LINE__, "SecIpcConnectToProcess", 260, "%s, %d, %d, %d", host != nullptr ? host : "", portWord,
           timeout, flags);
  int handle = IpcConnectTo(host, portWord, timeout);
  // The negotiation closes the handle itself when the exchange fails.
  if (handle != -1 && SecIpcNegotiateProtoConnectEx(handle, info, flags) != 0) handle = -1;
  DbgFcnOut(rcsid, __LINE__, "SecIpcConnectToProcess", 260, "(int) %d", handle);
  return handle;
}

int IpcConnectToProcess(const char* host, int portWord, int timeout) {
  return SecIpcConnectToProcess(host, portWord, timeout, nullptr, IPC_NEG_CONFIG);
}

int IpcConnectToProcessEx(const char* host, int portWord, int timeout, IpcProtocolInfo* info) {
  return SecIpcConnectToProcess(host, portWord, timeout, info, IPC_NEG_CONFIG);
}

int IpcConnectToProcessNeg(const char* host, int portWord, int timeout) {
  return SecIpcConnectToProcess(host, portWord, timeout, nullptr, 0);
}

int IpcConnectToProcessDataTransfer(const char* host, int portWord, int timeout) {
  DbgFcnIn(rcsid, __LINE__, "IpcConnectToProcessDataTransfer", 60, "host:%s port:%d timeout:%d",
           host != nullptr ? host : "", portWord, timeout);
  int handle = IpcConnectToPlain(host, portWord, timeout);
  // Without the passing flag the handle is returned with no exchange at all. When the exchange
  // fails, the handle is already closed and must not be released here again.
  if (handle != -1 && ((unsigned)portWord & IPC_PORT_PASSING) != 0 &&
      SecIpcNegotiateProtoConnectEx(handle, nullptr, IPC_NEG_ASGIVEN) < 0) {
    handle = -1;
  }
  DbgFcnOut(rcsid, __LINE__, "IpcConnectToProcessDataTransfer", 60, "(int) %d", handle);
  return handle;
}
