// TEMPORARY (not committed).
#include "dacmn/tmpshim.h"

#include <poll.h>

#include <vector>

#include "cmn/msg/strmsg.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcrec.h"
#include "ipc/ipcstrmsg.h"

int IpcWaitForIpcEvent(int timeout) {
  static int last = 0;
  std::vector<pollfd> fds;
  std::vector<int> hs;
  for (int h = 1; h <= 256; h++) {
    IpcEntry* e = IpcGetEntry(h, 1, "shim");
    if (e == nullptr) continue;
    int fd = e->type == IPC_TYPE_PIPE ? e->pipeReadFd : e->type == IPC_TYPE_TCP ? e->readSock : -1;
    if (fd < 0) continue;
    if (e->peekSize > 0) { IpcSetEvent(h, IPC_READ_EVENT); return h; }
    fds.push_back({fd, POLLIN, 0});
    hs.push_back(h);
  }
  if (fds.empty()) { IpcSetEvent(-1, IPC_TIMEOUT); return -1; }
  int r = poll(fds.data(), fds.size(), timeout < 0 ? -1 : timeout * 1000);
  if (r <= 0) { IpcSetEvent(-1, r == 0 ? IPC_TIMEOUT : IPC_ERROR_EVENT); return -1; }
  size_t n = fds.size();
  for (size_t k = 1; k <= n; k++) {
    size_t i = (last + k) % n;
    if (fds[i].revents != 0) { last = (int)i; IpcSetEvent(hs[i], IPC_READ_EVENT); return hs[i]; }
  }
  IpcSetEvent(-1, IPC_TIMEOUT);
  return -1;
}

int DaProtocolCheck(int handle) {
  StrMsg* m = IpcGetRecvStrMsg(handle);
  int id = StrParseInitL(m, nullptr);
  return id == 267 ? -1 : 1;
}
