// The hand-over of a connection to a started program: attach, restore the
// exported reconnect state, secure, enable reconnect.
#include "ipc/ipcattach.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcexport.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcrecon.h"
#include "ipc/sectls.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcattach.cpp#1 $";

static int Out(int rc) {
  DbgFcnOut(rcsid, __LINE__, "IpcAttachConnection", 60, "(int) %d", rc);
  return rc;
}

int IpcAttachConnection(int readSock, int writeSock) {
  DbgFcnIn(rcsid, __LINE__, "IpcAttachConnection", 60, "read:%d, write:%d", readSock, writeSock);
  int handle = IpcAttachConnectionBase(readSock, writeSock);
  if (handle == -1) return Out(-1);
  IpcEntry* e = IpcLookupEntry(handle, "IpcAttachConnection");
  if (e == nullptr) return Out(-1);

  int secure = 0;
  const char* value = GetEnv(IPC_METADATA_ENV);
  if (value != nullptr) {
    std::string text = value;
    UnsetEnv(IPC_METADATA_ENV);
    IpcHandleMetadata meta;
    if (IpcReadHandleMetadata(text.c_str(), &meta) != 0) {
      DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] invalid %s: %.200s",
                 "IpcAttachConnection", IPC_METADATA_ENV, text.c_str());
      IpcCloseConnection(handle);
      ErhMark(IPC_ERR_ATTACH, EINVAL, "IpcAttachConnection", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return Out(-1);
    }
    e->guid = meta.guid;
    snprintf(e->reconHost, sizeof e->reconHost, "%s", meta.reconHost);
    e->reconPort = meta.reconPort;
    e->nsent = meta.nsent;
    e->nrecv = meta.nrecv;
    e->peerPid = meta.peerPid;
    secure = meta.secure;
    DbgPlain(60, "[%s] handle:%d. %s=%s", "IpcAttachConnection", handle, IPC_METADATA_ENV, text.c_str());
  }
  // The server handshake at once when the connection was a TLS one, else as
  // the security configuration says for the peer.
  if (SecIpcReconnect(handle, secure) == -1) {
    IpcCloseConnection(handle);
    return Out(-1);
  }
  if (e->reconPort != 0) IpcEnableReconnect(handle, nullptr);
  return Out(handle);
}

// One decimal int at the start of `text` (blanks before it allowed) into
// *value; false when there is none or it does not fit.  *end gets the
// position behind it.
static bool ReadFd(const char* text, int* value, const char** end) {
  *value = -1;
  *end = text;
  if (text == nullptr) return false;
  char* stop = nullptr;
  errno = 0;
  long number = strtol(text, &stop, 10);
  if (stop == text || errno != 0 || number < INT_MIN || number > INT_MAX) return false;
  *value = (int)number;
  *end = stop;
  return true;
}

void IpcAttachParseFds(const char* text, int* readSock, int* writeSock) {
  const char* end = nullptr;
  *writeSock = -1;
  if (ReadFd(text, readSock, &end) && *end == '.') ReadFd(end + 1, writeSock, &end);
}

int IpcAttachConnectionStr(const char* text) {
  int readSock = -1;
  int writeSock = -1;
  IpcAttachParseFds(text, &readSock, &writeSock);
  return IpcAttachConnection(readSock, writeSock);
}
