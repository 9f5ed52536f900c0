// TEMPORARY until IPC 8/10 is merged: the agents' event wait without the
// negotiation of new connections (which the buffer manager never gets), and
// the protocol check's answer for a peer that does not negotiate.
#include "dacmn/tmpshim.h"

#include "cmn/msg/strmsg.h"
#include "ipc/ipcstrmsg.h"
#include "ipc/ipcwait.h"

int IpcWaitForIpcEvent(int timeout) { return IpcWaitForIpcEventTCPIP(timeout); }

int DaProtocolCheck(int handle) {
  StrMsg* m = IpcGetRecvStrMsg(handle);
  int id = StrParseInitL(m, nullptr);
  return id == 267 ? -1 : 1;
}
