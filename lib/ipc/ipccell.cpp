// Cell-service queries.  The answers come from another host's inet service,
// so every field is checked before use: numbers must be whole numbers, ports
// must be ports, and a port answer or process answer of any other shape is
// refused with 1009.
#include "ipc/ipccell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/cell/cmnresolve.h"
#include "cmn/cell/globalopt.h"
#include "cmn/core/codes.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/vartext.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcnegotiate.h"
#include "ipc/ipcconnto.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipchandle.h"
#include "ipc/ipclocal.h"

#ifndef ZELT_ROOT
// Has to be a string literal, because kDefaultPortFile joins it to the path by literal
// concatenation.
#define ZELT_ROOT ""
#endif

static const char rcsid[] = "$Id: /src/lib/ipc/ipccell.cpp#1 $";

// The remote error that says a process does not run.
#define IPC_INET_NOT_RUNNING ERH_SYSERR

static const char kDefaultPortFile[] = ZELT_ROOT "/var/opt/zelt/tmp/CRS.pid";
static std::string portFileOverride;

// The pointer to an override is good only until IpcTestSetCellPortFile changes the string.
const char* IpcCellPortFile(void) { return portFileOverride.empty() ? kDefaultPortFile : portFileOverride.c_str(); }

void IpcTestSetCellPortFile(const char* path) { portFileOverride = path != nullptr ? path : ""; }

// ---- the local port file ------------------------------------------------------

void IpcParseLocalCellPorts(const char* text, IpcCellPorts* ports) {
  // sscanf stops at the first field that does not match and leaves the later ones alone, so the -1
  // must be in place before the scan. The text "812 5555 5556 5557" gives crsPort 5555, mmdPort
  // 5556 and kmsPort 5557, and the three web fields stay -1.
  ports->crsPort = ports->mmdPort = ports->kmsPort = -1;
  ports->wsIsSecurePort = ports->wsPort = ports->wsSPort = -1;
  // The text is terminated after its 256 bytes, and the word is read with a
  // width: a file is outside input.
  char buf[257];
  // Copies 256 bytes whatever the text holds, so the caller must own that many.
  memcpy(buf, text, 256);
  buf[256] = '\0';
  int pid = 0;
  char word[257];
  // The process id and the word are read only to get past them. The width 256 leaves room for the
  // terminator in `word`.
  sscanf(buf, "%d %d %d %d %256s %d %d %d", &pid, &ports->crsPort, &ports->mmdPort, &ports->kmsPort, word,
         &ports->wsIsSecurePort, &ports->wsPort, &ports->wsSPort);
}

int IpcGetLocalCellPorts(IpcCellPorts* ports) {
  // Set here as well as in the parser, so that the returns before parsing also leave every port at
  // -1.
  ports->crsPort = ports->mmdPort = ports->kmsPort = -1;
  ports->wsIsSecurePort = ports->wsPort = ports->wsSPort = -1;
  const char* path = IpcCellPortFile();
  int fd = cmnSys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    DbgPlain(-2, "[%s] %s(%s) failed, errno=%s", "IpcGetLocalCellPorts", "open", path, ErhStrError(errno));
    DbgDumpStack(-2);
    return -1;
  }
  char text[256];
  size_t got = 0;
  // One read may return less than asked for, and an interrupted one is repeated. End of file and
  // other errors both end the loop, so a file of 200 bytes stops with `got` at 200 and is refused
  // below.
  while (got < sizeof text) {
    ssize_t n = cmnSys.read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  if (got < sizeof text) {
    DbgPlain(-2, "[%s] %s(%s, %d) failed (%d bytes), errno=%s", "IpcGetLocalCellPorts", "read", path,
             (int)sizeof text, (int)got, ErhStrError(errno));
    DbgDumpStack(-2);
    cmnSys.close(fd);
    return -1;
  }
  IpcParseLocalCellPorts(text, ports);
  cmnSys.close(fd);
  DbgPlain(60, "[%s] crsPort:%d, mmdPort:%d, kmsPort:%d, wsIsSecurePort:%d, wsPort:%d, wsSPort:%d",
           "IpcGetLocalCellPorts", ports->crsPort, ports->mmdPort, ports->kmsPort, ports->wsIsSecurePort,
           ports->wsPort, ports->wsSPort);
  return 0;
}

// ---- requests to an inet service --------------------------------------------------

// Starts MSG_OPTIONS in `msg` with the context's fields and `type`.  0 or -1.
static int StartRequest(StrMsg* msg, int type) {
  // The type comes last, so a request with more to say, such as the process id of
  // IpcGetRemoteProcessInfo, appends its fields after this returns.
  CmnGlobalRec* g = CmnGetGlobal();
  return StrMsgStartExL(msg, nullptr, 0, MSG_OPTIONS, 0) == 0 &&
                 StrMsgFAppendL(msg, "%s%d%s%s%s%d", g->hostName, 0, g->userName, g->groupName, g->locale, type) ==
                     0
             ? 0
             : -1;
}

// Sends `msg` on `handle` and receives the answer into it.  0, or -1 when
// either fails or the peer closed.
// Sends the request and receives the answer into the same message, within
// the caller's bound on answers (IpcSetAnswerLimit) when one is set.
static int Exchange(int handle, StrMsg* msg) {
  if (IpcSendStrMsgL(handle, msg) < 0) return -1;
  // The answer replaces the request in `msg`, so on success the caller can parse it from there.
  return IpcReceiveStrMsgExL(handle, msg, IpcAnswerLimit()) > 0 ? 0 : -1;
}

// Returns -1 so that a check can mark and leave in one statement; `line` makes the mark point at
// the check that refused.
static int Refuse(const char* function, int line) {
  ErhMark(CMN_ERR_BADDATA, 0, function, ERH_SEV_MAJOR, rcsid, line);
  return -1;
}

// A field that is exactly one 32-bit number.
static bool IntField(const char* text, int32_t* out) {
  // StrParseNextL's NULL for a missing field is refused here too. The test comes before the
  // conversion because the default 0 could not be told from a real 0; on false *out is untouched.
  if (text == nullptr || StrIsInt32(text) == 0) return false;
  *out = StrToIntDef(text, 0);
  return true;
}

// A port word an inet service may send: the port and the passing flag.
static bool PortWord(int32_t v) { return v >= 0 && ((uint32_t)v & ~(IPC_PORT_MASK | IPC_PORT_PASSING)) == 0; }

// The flag taken off a port that has it (-1 stays -1), traced.
static void Downgrade(int32_t* port, const char* name) {
  // The -1 is tested first because it has every bit set: it would seem to carry the flag, and
  // masking would turn "unknown" into a port number.
  if (*port == -1 || ((uint32_t)*port & IPC_PORT_PASSING) == 0) return;
  DbgPlain(60, "[%s] downgrade_port. %s:%d", "IpcGetCellPortsByHandle", name, *port);
  *port = (int32_t)((uint32_t)*port & IPC_PORT_MASK);
}

// The fields are collected in a local record and copied to *ports only after the last check, so a
// refused answer leaves *ports all zero and never half filled.
int IpcParseCellPortsReply(StrMsg* msg, IpcCellPorts* ports) {
  memset(ports, 0, sizeof *ports);
  const char* fn = "IpcGetCellPortsByHandle";
  int id = StrParseInitL(msg, nullptr);
  if (id != MSG_PORT_GET) {
    DbgPlain(60, "[%s] answer %d is not MSG_PORT_GET", fn, id);
    return Refuse(fn, __LINE__);
  }
  IpcCellPorts p = {};
  // Each StrParseNextL call moves to the next field, so the order of these calls is the order of
  // the fields in the message.
  if (!IntField(StrParseNextL(msg), &p.crsPort) || !IntField(StrParseNextL(msg), &p.mmdPort) ||
      !IntField(StrParseNextL(msg), &p.kmsPort)) {
    DbgPlain(60, "[%s] the first three ports cannot be read", fn);
    return Refuse(fn, __LINE__);
  }
  // Only mmdPort may be 0. PortWord also rejects bits outside the port and the passing flag.
  if (p.crsPort <= 0 || p.mmdPort < 0 || p.kmsPort <= 0 || !PortWord(p.crsPort) || !PortWord(p.mmdPort) ||
      !PortWord(p.kmsPort)) {
    StrParseMessageToDebugsL(msg, nullptr, 60, fn, "\t", 1);
    return Refuse(fn, __LINE__);
  }
  // Used only in the trace, but it must be taken to reach the web fields behind it.
  const char* version = StrParseNextL(msg);
  const char* options = nullptr;
  bool passing = false;
  // All three are taken before any is tested. If one is missing or no number, the whole web group
  // is left at 0 and the options are not looked at, so an answer with just the first three ports
  // is still valid and counts as not passing sockets.
  char* f1 = StrParseNextL(msg);
  char* f2 = StrParseNextL(msg);
  char* f3 = StrParseNextL(msg);
  int32_t ws[3];
  if (IntField(f1, &ws[0]) && IntField(f2, &ws[1]) && IntField(f3, &ws[2])) {
    p.wsIsSecurePort = ws[0];
    p.wsPort = ws[1];
    p.wsSPort = ws[2];
    char* text = StrParseNextL(msg);
    options = text;
    if (text != nullptr) {
      // A syntax error of the options is no error of the answer: the
      // service then simply does not say that it passes sockets.
      int before = ErhGetError();
      Variant list = VarUndef;
      CmnVarParseDef(&list, text);
      // Cleared only when nothing was marked before the parse, so that an older error is not lost.
      if (before == 0) ErhClear(rcsid, __LINE__);
      // The class is checked first because the text may parse to nothing or to something other
      // than a list, which has no keys to look up.
      const Variant* v = list.cls != nullptr && list.cls->type == var_type_list ? CmnVarListGet(&list, "socket_pass")
                                                                                : nullptr;
      passing = v != nullptr && (CmnVarIsTrue(v) || CmnVarGetInt(v) != 0);
      CmnVarFree(&list);
    }
    // Applies only when the web group was read. It stands after CmnVarFree, so a refusal here does
    // not leave the list allocated.
    if (p.wsPort < 1 || p.wsSPort < 1 || !PortWord(p.wsPort) || !PortWord(p.wsSPort)) {
      StrParseMessageToDebugsL(msg, nullptr, 60, fn, "\t", 1);
      return Refuse(fn, __LINE__);
    }
  }
  // A port that carries IPC_PORT_PASSING with 5555 becomes plain 5555. wsIsSecurePort is not a
  // port word and is left as it is.
  if (!passing) {
    Downgrade(&p.crsPort, "ports->crsPort");
    Downgrade(&p.mmdPort, "ports->mmdPort");
    Downgrade(&p.kmsPort, "ports->kmsPort");
    Downgrade(&p.wsPort, "ports->wsPort");
    Downgrade(&p.wsSPort, "ports->wsSPort");
  }
  *ports = p;
  DbgPlain(60, "[%s] crsPort:%d, mmdPort:%d, kmsPort:%d, wsIsSecurePort:%d, wsPort:%d, wsSPort:%d  version:%s, options:%s",
           fn, p.crsPort, p.mmdPort, p.kmsPort, p.wsIsSecurePort, p.wsPort, p.wsSPort,
           version != nullptr ? version : "<null>", options != nullptr ? options : "<null>");
  return 0;
}

// The handle stays open and remains the caller's to close; the message buffers are freed whatever
// the outcome.
int IpcGetCellPortsByHandle(int handle, IpcCellPorts* ports) {
  memset(ports, 0, sizeof *ports);
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = -1;
  if (StartRequest(&msg, IPC_INET_GET_PORT) == 0 && Exchange(handle, &msg) == 0) {
    rc = IpcParseCellPortsReply(&msg, ports);
  }
  StrMsgFreeBuffersL(&msg);
  return rc;
}

int IpcGetCellPorts(IpcCellPorts* ports, const char* host, int flags, int timeout) {
  int base = timeout;
  // Flag 1 changes only the time-out of a single connect; how long attempts are repeated still
  // depends on `timeout`.
  if ((flags & 1) != 0) base = CmnGlobalOptionsEnsure()->BindTimeout;
  time_t start = CmnTime();
  DbgFcnIn(rcsid, __LINE__, "IpcGetCellPorts", 60, "hostname:%s, flags:%d, timeout:%d", host != nullptr ? host : "",
           flags, timeout);
  memset(ports, 0, sizeof *ports);
  // A port file that cannot be read is no failure of the query: the code goes on to ask the inet
  // service, as for another host. The ports are then -1 and stay so if no connection is made.
  if (IpcIsSameHost(CmnGetGlobal()->hostName, host) == 1 && IpcGetLocalCellPorts(ports) == 0) {
    DbgFcnOut(rcsid, __LINE__, "IpcGetCellPorts", 60, "(int) %d", 0);
    return 0;
  }
  int handle = -1;
  for (;;) {
    // Each attempt starts without a mark, so a success does not carry the error of an earlier try,
    // and after the last failure only its own error is promoted.
    ErhClear(rcsid, __LINE__);
    int spent = (int)(CmnTime() - start);
    // The time already spent is taken off: with a base of 30 and 10 seconds gone the connect gets
    // 21. A base of 0 gives 3601 on the first attempt.
    handle = IpcConnectToProcessNeg(host, CmnGetInetPort(), (base <= 0 ? 3600 : base) - spent + 1);
    if (handle != -1 || CmnTimedOut(start, timeout, 2000)) break;
  }
  int rc;
  if (handle == -1) {
    ErhPromoteError(IPC_ERR_CELLUNREACH, rcsid, __LINE__);
    rc = -1;
  } else {
    rc = IpcGetCellPortsByHandle(handle, ports);
    // A failed close does not spoil ports already received, so its error is cleared. With rc -1
    // nothing is cleared, because the mark may tell why the query failed.
    if (IpcCloseConnection(handle) != 0 && rc == 0) ErhClear(rcsid, __LINE__);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcGetCellPorts", 60, "(int) %d", rc);
  return rc;
}

int IpcGetCellPortsDefault(IpcCellPorts* ports, const char* host) { return IpcGetCellPorts(ports, host, 0, 0); }

int IpcConnectToCell(const char* host, int virtualPort, int timeout) {
  if (host == nullptr) host = CmnGetGlobal()->cellManager;
  DbgFcnIn(rcsid, __LINE__, "IpcConnectToCell", 60, "host:%s, port:%#x, timeout:%d", host, virtualPort, timeout);
  IpcCellPorts ports;
  // Points into `ports` before that is filled and is read only once a query has returned 0.
  // Choosing first also refuses an unknown virtual port before any connection is made.
  int32_t* chosen;
  switch (virtualPort) {
    case IPC_CELL_CRS:
      chosen = &ports.crsPort;
      break;
    case IPC_CELL_MMD:
      chosen = &ports.mmdPort;
      break;
    case IPC_CELL_KMS:
      chosen = &ports.kmsPort;
      break;
    default:
      ErhMark(CMN_ERR_ITEMTYPE, 0, "IpcConnectToCell", ERH_SEV_MAJOR, rcsid, __LINE__);
      DbgFcnOut(rcsid, __LINE__, "IpcConnectToCell", 60, "(int) %d", -1);
      return -1;
  }
  int rc = 0;
  int handle = -1;
  if ((CmnGetGlobal()->cmnFirewallMode & IPC_FIREWALL_NOPASS) != 0) {
    // This mode skips the attempt at socket passing and asks for the port number at once; flag 1
    // selects BindTimeout for that connect.
    rc = IpcGetCellPorts(&ports, host, 1, timeout);
  } else {
    // Through the inet service: it passes the connection on to the service,
    // or, when it does not pass sockets, answers the port query itself.
    int inet = IpcConnectToProcessNeg(host, virtualPort, timeout);
    if (inet == -1) {
      rc = -1;
    } else {
      IpcEntry* e = IpcLookupEntry(inet, "IpcConnectToCell");
      // When the socket was passed, this handle already is the connection to the service and
      // becomes the result. Otherwise it serves for the port query and is closed.
      if (e != nullptr && (e->status & IPC_STATUS_PASSED) != 0) handle = inet;
      if (handle == -1) {
        rc = IpcGetCellPortsByHandle(inet, &ports);
        IpcCloseConnection(inet);
      }
    }
  }
  // Both ways of asking for ports meet here; a passed connection or a failed query skips the
  // direct connect.
  if (handle == -1 && rc == 0) {
    // As in Downgrade, -1 must be kept from the mask, which would make it look like a real port.
    // The mask takes off the passing flag, since this connects straight to the service.
    int port = *chosen == -1 ? -1 : (int)((uint32_t)*chosen & IPC_PORT_MASK);
    handle = IpcConnectToProcessNeg(host, port, timeout);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcConnectToCell", 60, "(int) %d", handle);
  return handle;
}

// ---- processes ------------------------------------------------------------------

static int NotAnswer(const char* why, int line) {
  // The -2 keeps a bad answer apart from the -1 that IpcGetRemoteProcessInfo returns when no
  // answer was received.
  DbgPlain(60, "[%s] %s", "IpcGetRemoteProcessInfo", why);
  ErhMark(CMN_ERR_BADDATA, 0, "IpcGetRemoteProcessInfo", ERH_SEV_MAJOR, rcsid, line);
  return -2;
}

int IpcParseProcessInfoReply(StrMsg* msg, CmnProcInfo* info) {
  int id = StrParseInitL(msg, nullptr);
  if (id != MSG_RESULT) return NotAnswer("the answer is not MSG_RESULT", __LINE__);
  // The check after CmnVarParseDef relies on ErhGetError, so an older mark would make a good
  // process text count as broken.
  ErhClear(rcsid, __LINE__);
  int code = ErhUnpackFromMsg(msg, "IpcGetRemoteProcessInfo", rcsid, __LINE__);
  if (code == -1) return NotAnswer("the answer has no error fields", __LINE__);
  // The remote error stays marked in both cases; only IPC_INET_NOT_RUNNING is a definite "does not
  // run" and gives 0.
  if (code != 0) return ErhGetError() == IPC_INET_NOT_RUNNING ? 0 : -2;
  char* text = StrParseNextL(msg);
  if (text == nullptr) return NotAnswer("the answer has no process", __LINE__);
  Variant v = VarUndef;
  CmnVarParseDef(&v, text);
  int rc;
  if (ErhGetError() != 0 || v.cls == nullptr || v.cls->type != var_type_list) {
    // Drops the parser's own error, so that the caller sees the bad-data mark NotAnswer sets.
    ErhClear(rcsid, __LINE__);
    rc = NotAnswer("the process text is not a keyed list", __LINE__);
  } else {
    if (DbgIsLevelOn(60)) VarDbgDump(60, &v);
    // A caller that only wants to know whether the process runs passes NULL. For results other
    // than 1 `info` is not written.
    if (info != nullptr) CmnProcInfoFromVar(info, &v);
    rc = 1;
  }
  CmnVarFree(&v);
  return rc;
}

int IpcGetRemoteProcessInfo(const char* host, int64_t pid, CmnProcInfo* info) {
  DbgFcnIn(rcsid, __LINE__, "IpcGetRemoteProcessInfo", 60, "host:%s; pid:%lld", host != nullptr ? host : "",
           (long long)pid);
  int rc = -1;
  // The connect gets the same limit that Exchange applies to the answer.
  int handle = IpcConnectToProcessNeg(host, CmnGetInetPort(), IpcAnswerLimit());
  if (handle != -1) {
    StrMsg msg;
    StrMsgInitL(&msg);
    // The process id must follow the request type as the last field. Any failure in this chain
    // leaves rc at -1.
    if (StartRequest(&msg, IPC_INET_XJ_INET_PS) == 0 && StrMsgFAppendL(&msg, "%lld", (long long)pid) == 0 &&
        Exchange(handle, &msg) == 0) {
      rc = IpcParseProcessInfoReply(&msg, info);
    }
    if (IpcCloseConnection(handle) != 0 && rc == 0) ErhClear(rcsid, __LINE__);
    StrMsgFreeBuffersL(&msg);
  }
  DbgFcnOut(rcsid, __LINE__, "IpcGetRemoteProcessInfo", 60, "(int) %d", rc);
  return rc;
}
