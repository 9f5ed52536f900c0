// Listen calls, the port range and the accept into a handle.  The listen
// itself (ipclisten) leaves the context with negotiation flags IPC_PI_NONE;
// the calls here set what their callers asked for.
#include "ipc/ipcaccept.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "ipc/ipclisten.h"
#include "ipc/ipclocal.h"
#include "ipc/ipcsockopt.h"

// Opens a context for incoming connections and turns each accepted socket into a handle. The
// public listen calls share one helper and differ in the negotiation flags and record they store
// in the instance afterwards. The port range is read from the environment, first the setting with
// program names, then the general one. Both accept calls get their entry from AcceptEntry and then
// add locality, the connect event and the peer host.
static const char rcsid[] = "$Id: /src/lib/ipc/ipcaccept.cpp#1 $";

// ---- Listen calls ---------------------------------------------------------------

// The listen on the calling context's instance; NULL in *inst without one.
static int Listen(int portWord, const char* caller, IpcInstance** inst) {
  *inst = IpcGetInstance(caller);
  // *inst is set before this return, so a caller can tell a missing instance from a failed listen,
  // which both give -1.
  if (*inst == nullptr) return -1;
  return IpcAcceptConnectionsBase(*inst, portWord);
}

int IpcAcceptConnections(int portWord) {
  IpcInstance* inst;
  int rc = Listen(portWord, "IpcAcceptConnections", &inst);
  // Stored on success alone: a second listen on a context that already listens fails, and must not
  // change how the running one negotiates.
  if (rc == 0) {
    inst->piValue = nullptr;
    inst->piFlags = 0;
  }
  return rc;
}

int IpcAcceptConnectionsPI(int portWord, IpcProtocolInfo* info) {
  IpcInstance* inst;
  int rc = Listen(portWord, "IpcAcceptConnectionsPI", &inst);
  if (rc == 0) {
    inst->piValue = info;
    inst->piFlags = IPC_PI_REQUIRED;
  }
  return rc;
}

int IpcAcceptConnectionsPIDefault(int portWord) { return IpcAcceptConnectionsPI(portWord, nullptr); }

int IpcAcceptConnectionsDataTransfer(int portWord) {
  IpcInstance* inst;
  int rc = Listen(portWord, "IpcAcceptConnectionsDataTransfer", &inst);
  // Tests the instance and not rc, because these flags are set even when the listen failed;
  // without an instance there is nothing to write to.
  if (inst != nullptr) inst->piFlags = IPC_PI_OPTIONAL | IPC_PI_PLAIN_ACCEPT;
  return rc;
}

int IpcOpenListenPort(int portWord) {
  // The result of the listen is dropped here; a failure shows as IPC_PORT_NONE from the call
  // below.
  if (IpcGetListenPort() == IPC_PORT_NONE) IpcAcceptConnections(portWord);
  return IpcGetListenPort();
}

// ---- Port range ---------------------------------------------------------------------

static void LogRange(int line, const char* format, const char* text) {
  DbgLogFull(rcsid, line, CmnGetProgName(), getpid(), 0, nullptr, format, "IpcGetPortRange", text);
}

// "low-high": 1 with both numbers, 0 when they cannot be read.
static int ReadRange(const char* text, int* low, int* high) {
  // Both numbers must convert: "7000" gives one conversion and so 0. Text after the second number
  // is not looked at.
  return sscanf(text, "%d-%d", low, high) == 2 ? 1 : 0;
}

// The range of ZR4PORTRANGESPEC for this program: 1 found, 0 none applies,
// -1 an entry that applies cannot be read.
static int RangeFromSpec(const char* spec, int* low, int* high) {
  const char* program = CmnGetProgName();
  if (program == nullptr) program = "";
  int result = 0;
  bool exactApplied = false;
  std::string all(spec);
  size_t pos = 0;
  // `<=` lets a trailing separator yield one last empty entry, which is skipped; after the final
  // entry pos is size + 1 and the loop ends.
  while (pos <= all.size()) {
    size_t end = all.find_first_of(";,", pos);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(pos, end - pos);
    pos = end + 1;
    // Only leading white space is dropped, so a blank before the colon stays part of the name.
    size_t start = entry.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) continue;  // an empty entry between separators
    entry.erase(0, start);
    size_t colon = entry.find(':');
    // A malformed entry is logged but leaves the result alone, since it names no program it could
    // apply to; with nothing else set the answer stays 0.
    if (colon == std::string::npos || colon == 0) {
      LogRange(__LINE__, "[%s] ZR4PORTRANGESPEC. Error parsing: %s", entry.c_str());
      continue;
    }
    std::string name = entry.substr(0, colon);
    bool applies;
    // For program FSBK, "xBK:5000-5010;FSBK:6000-6010" first stores 5000-5010 through the pattern,
    // then the exact name overwrites it with 6000-6010. In the opposite order exactApplied shuts
    // the pattern out.
    if (name[0] == 'x') {
      applies = !exactApplied && strstr(program, name.c_str() + 1) != nullptr;
    } else {
      applies = name == program;
      if (applies) exactApplied = true;
    }
    if (!applies) continue;
    const char* range = entry.c_str() + colon + 1;
    int lo = 0, hi = 0;
    if (ReadRange(range, &lo, &hi) == 0) {
      LogRange(__LINE__, "[%s] ZR4PORTRANGESPEC. Error parsing: %s", range);
      // A bad entry does not undo a range found earlier: "FSBK:1-2;FSBK:9-8" keeps 1-2 and result
      // 1. A good entry after a bad one turns -1 into 1.
      if (result != 1) result = -1;
    } else if (hi < lo) {
      LogRange(__LINE__, "[%s] ZR4PORTRANGESPEC. End should be bigger than start: %s", range);
      if (result != 1) result = -1;
    } else {
      *low = lo;
      *high = hi;
      result = 1;
    }
  }
  return result;
}

int IpcGetPortRange(int* low, int* high) {
  int lo = 0, hi = 0;
  int result = 0;
  const char* spec = EnvGetValue("ZR4PORTRANGESPEC");
  if (spec != nullptr && spec[0] != '\0') result = RangeFromSpec(spec, &lo, &hi);
  // ZR4PORTRANGE is also consulted when the program's own entry was bad: "FSBK:6010-6000" with
  // "7000-7005" gives 7000-7005. If it is unset, the 0 or -1 from the first setting is returned.
  if (result != 1) {
    const char* range = EnvGetValue("ZR4PORTRANGE");
    if (range == nullptr) return result;
    if (ReadRange(range, &lo, &hi) == 0) {
      LogRange(__LINE__, "[%s] ZR4PORTRANGE. Error parsing \"%s\"", range);
      return -1;
    }
    if (hi < lo) {
      LogRange(__LINE__, "[%s] ZR4PORTRANGE. end should be bigger than start: \"%s\"", range);
      return -1;
    }
  }
  DbgPlain(60, "[%s] Port range: %d-%d", "IpcGetPortRange", lo, hi);
  // The caller's variables are written here, after the last failure return, so they stay unchanged
  // unless the result is 1.
  if (low != nullptr) *low = lo;
  if (high != nullptr) *high = hi;
  return 1;
}

// ---- Accept -------------------------------------------------------------------------

// Accepts into a new entry of `inst`; the entry, or NULL after the failure
// was logged and marked under `caller` (the entry released again).
static IpcEntry* AcceptEntry(IpcInstance* inst, int listenSock, const char* logName, const char* caller) {
  // The entry comes before the accept, so with no entry to be had the connection is not taken from
  // the listen queue.
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) return nullptr;
  socklen_t length = sizeof e->peerAddr;
  int sock = IpcAcceptRetry(listenSock, reinterpret_cast<struct sockaddr*>(&e->peerAddr), &length);
  if (sock < 0) {
    // Saved at once, because the logging calls below may change errno before it is marked.
    int err = errno;
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, "[%s] accept(%d, %p) failed (errno=%d)",
               logName, listenSock, (void*)&e->peerAddr, err);
    ErhMark(IPC_ERR_ACCEPT, err, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    IpcEntryRelease(e);
    inst->lastEvent = IPC_NO_EVENT;
    return nullptr;
  }
  // Options only tune the connection; their failures do not refuse it.
  IpcNoInheritHandle(sock);
  // Clearing the error keeps a failed option from looking like a failure of the accept, which
  // succeeded.
  if (IpcSocketSetLinger(sock, 600) != 0) ErhClear(rcsid, __LINE__);
  if (IpcSocketSetKeepAlive(sock) != 0) ErhClear(rcsid, __LINE__);
  e->type = IPC_TYPE_TCP;
  e->readSock = sock;
  e->writeSock = sock;
  e->peerAddrLen = (int32_t)length;
  return e;
}

static void TraceNew(IpcEntry* e, const char* caller) {
  if (!DbgIsLevelOn(60)) return;
  DbgPlain(60, "[%s] new socket %d on handle %d, host='%s' (%s)", caller, e->readSock, e->handle, e->peerHost,
           e->isLocal == IPC_LOCAL_LOCAL ? "local" : "remote");
}

int IpcNewConnection(IpcInstance* inst, int listenSock) {
  if (inst == nullptr) return -1;
  // Comes after the NULL check so that each traced entry has its traced exit on both paths below.
  DbgFcnIn(rcsid, __LINE__, "IpcNewConnection", 60, "sock:%d", listenSock);
  IpcEntry* e = AcceptEntry(inst, listenSock, "IpcEntryAcceptConnection", "IpcNewConnection");
  if (e == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "IpcNewConnection", 60, "(int) %d", -1);
    return -1;
  }
  // One assignment marks the connection as not yet negotiated and clears the no-delay bit, leaving
  // the other status bits as they were.
  e->status = (uint8_t)((e->status | IPC_STATUS_NOTNEGOT) & ~IPC_STATUS_NODELAY);
  IpcEntryIsLocal(e);
  IpcEntryNoteEvent(e, IPC_CONNECT_EVENT);
  if (EnvGetInt("ZR4IPCREVERSELOOKUP") != 0) {
    IpcGetPeer(e->handle, e->peerHost);
  } else {
    // Without the reverse lookup setting the numeric address serves as host name, cut to 64
    // characters.
    snprintf(e->peerHost, sizeof e->peerHost, "%.64s", e->connectionIP);
  }
  TraceNew(e, "IpcNewConnection");
  DbgFcnOut(rcsid, __LINE__, "IpcNewConnection", 60, "(int) %d", e->handle);
  return e->handle;
}

int IpcAcceptAsyncCallBack(int listenSock) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst == nullptr) return -1;
  DbgPlain(60, "[%s] new connection on socket %d", "IpcAcceptAsyncCallBack", listenSock);
  IpcEntry* e = AcceptEntry(inst, listenSock, "IpcAcceptAsyncCallBack", "IpcAcceptAsyncCallBack");
  if (e == nullptr) return -1;
  // Must come before TraceNew, which prints the locality as "local" or "remote".
  IpcEntryIsLocal(e);
  IpcEntryNoteEvent(e, IPC_CONNECT_EVENT);
  IpcGetPeer(e->handle, e->peerHost);
  TraceNew(e, "IpcAcceptAsyncCallBack");
  return e->handle;
}
