// Attaching a handed-over connection and receiving on it.
#include "ipc/ipcattach.h"

#include "cmn/trace/dbg.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcframe.h"
#include "ipc/sectls.h"

int IpcAttachConnection(int readFd, int writeFd) {
  int handle = IpcAttachConnectionBase(readFd, writeFd);
  DbgPlain(30, "[%s] %d.%d -> %d", "IpcAttachConnection", readFd, writeFd, handle);
  if (handle < 0) return -1;
  // Without metadata the peer is not known to ask for TLS itself: the
  // configuration decides.
  if (SecIpcReconnect(handle, 0) < 0) return -1;
  return handle;
}

int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout) {
  return ipc_receiveDataExBase(handle, buffer, size, timeout);
}
