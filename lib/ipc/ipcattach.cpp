// Attaching a handed-over connection and receiving on it (plain forms).
#include "ipc/ipcattach.h"

#include "cmn/trace/dbg.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcframe.h"

int IpcAttachConnection(int readFd, int writeFd) {
  int handle = IpcAttachConnectionBase(readFd, writeFd);
  DbgPlain(30, "[%s] %d.%d -> %d", "IpcAttachConnection", readFd, writeFd, handle);
  return handle;
}

int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout) {
  return ipc_receiveDataExBase(handle, buffer, size, timeout);
}
