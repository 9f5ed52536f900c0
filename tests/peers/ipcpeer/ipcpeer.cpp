// ipcpeer: a general IPC peer for tests, built on the project's own IPC
// library.  It listens, negotiates every new connection as the listen's
// flags say, and then serves each connection by the first field of every
// message it receives:
//
//   "echo" (or any word not below)  the message is sent back unchanged
//   "answer" ID F1 F2 ...           a message with id ID and the fields F1...
//   "info"                          a message with the id received and the
//                                   fields: connection GUID, peer program,
//                                   peer process id, secure (1: TLS),
//                                   status byte, peer host
//   "empty"                         an empty frame (a length word of 0)
//                                   goes back, then the message echoed
//   "failack" N                     echoed; then the N-th acknowledgement
//                                   of reliable delivery this peer writes
//                                   fails as on a broken connection (the
//                                   connection is reset, the write returns
//                                   EPIPE), through the system-call table
//   "close"                         the connection is closed
//   "exit"                          the connection is closed and the program ends
//
// As a host's inet service it answers MSG_OPTIONS requests (host, 0, user,
// group, locale, type): type 15 with MSG_PORT_GET from -cell-ports (when
// given), type 55 (and a process id) with MSG_RESULT: remote error 1026 for
// a process of -gone or one that does not run here, else no error and the
// process's record in the variant text notation.
//
// Usage: ipcpeer [-port WORD] [-listen plain|pi|data] [-flags N]
//                [-timeout S] [-reconnect 0|1] [-config DIR] [-log DIR]
//                [-debug RANGES] [-pass-sockets N] [-port-map P=Q,...]
//                [-cell-ports LIST] [-gone PID] [-firewall WORD] [-tmp DIR]
//
//   -port     port word to listen on (default 0x20000: loopback only, the
//             kernel chooses the port); decimal or 0x-hexadecimal
//   -listen   the listen call: IpcAcceptConnections (plain, the default),
//             IpcAcceptConnectionsPI (pi) or IpcAcceptConnectionsDataTransfer
//   -flags    negotiation flags for new connections (0, the default: those
//             the listen call set)
//   -timeout  time-out of each wait in seconds (default -1: none), which
//             also sets the one deadline of a new connection's negotiation
//             (at least the grace period, ZR4IPCSECGRACEPERIOD, at most
//             60 s, also for -1); new connections are negotiated side by
//             side, none holds another
//   -reconnect  1: every new connection is the passive end of a transport
//             reconnect (IpcEnableServerReconnect): a peer that reconnects
//             takes its handle over in the wait, which resends what the peer
//             lacks; a failed receive leaves the handle waiting for the peer
//   -config   folder holding client/ (client security configuration and
//             certificates/) and server/ (server configuration); IPC then
//             starts with TLS
//   -log      folder of the shared logs (debug.log)
//   -debug    trace ranges
//   -pass-sockets  non-zero: pass connections on to local services when a
//             client asks for it (IpcConfig passSockets)
//   -port-map the port map of socket passing: port P goes to local port Q
//             (-1: the service does not take passed sockets); other ports
//             stay as they are
//   -cell-ports  the port answer: crsPort,mmdPort,kmsPort and optionally
//             ,wsIsSecurePort,wsPort,wsSPort,socket_pass
//   -gone     a process id that the process query reports as not running
//   -firewall the cell's firewall word (cmnFirewallMode), decimal or 0x-hex
//   -tmp      the temporary folder (cmnPanTmp), where rendezvous sockets go
//
// Standard output gets one line per event, flushed: "port N" once listening,
// "connect H GUID" for a connection accepted as handle H, "refused" for one
// the negotiation refused or dropped (a reconnect of a connection this peer
// has closed: its reply names no GUID; of one it gave up after a failure or
// never had: its reply names the GUID), "closed H" when a connection ended in order (the
// peer closed it, or "close" or "exit" came), "failed H" when a receive or
// the connection failed (also a reconnect handle whose peer did not come
// back within its reconnect time-out, reported by a wait with -timeout) and
// the handle was closed, "message H ID" for every message served, "empty
// H" for an empty frame (a length word of 0) received, "broken H" when a
// reconnect handle lost its connection and waits for its peer.
// Exit code 0 after "exit", 2 for bad arguments, 3 when IPC or the listen
// cannot start.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/procinfo.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/vartext.h"
#include "ipc/ipc.h"
#include "peermsg.h"

namespace {

struct Options {
  int portWord = (int)IPC_PORT_LOOPBACK;
  std::string listen = "plain";
  int flags = 0;
  int timeout = -1;
  int reconnect = 0;
  std::string config;
  std::string log;
  std::string debug;
  int passSockets = 0;
  std::string portMap;
  std::string cellPorts;
  long long gone = 0;
  int firewall = -1;
  std::string tmp;
};

// The port map of -port-map: (port, local port) pairs.
std::vector<std::pair<int, int>> portMap;

int MapPort(int port) {
  for (const auto& p : portMap) {
    if (p.first == port) return p.second;
  }
  return port;
}

// "A,B,C" split at the commas.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void Say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

int Usage() {
  fprintf(stderr,
          "usage: ipcpeer [-port WORD] [-listen plain|pi|data] [-flags N] [-timeout S] [-reconnect 0|1] "
          "[-config DIR] [-log DIR] [-debug RANGES] [-pass-sockets N] [-port-map P=Q,...] [-cell-ports LIST] "
          "[-gone PID] [-firewall WORD] [-tmp DIR]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "-port") {
      o->portWord = (int)strtol(v, nullptr, 0);
    } else if (a == "-listen") {
      o->listen = v;
    } else if (a == "-flags") {
      o->flags = (int)strtol(v, nullptr, 0);
    } else if (a == "-timeout") {
      o->timeout = atoi(v);
    } else if (a == "-reconnect") {
      o->reconnect = atoi(v);
    } else if (a == "-config") {
      o->config = v;
    } else if (a == "-log") {
      o->log = v;
    } else if (a == "-debug") {
      o->debug = v;
    } else if (a == "-pass-sockets") {
      o->passSockets = atoi(v);
    } else if (a == "-port-map") {
      o->portMap = v;
    } else if (a == "-cell-ports") {
      o->cellPorts = v;
    } else if (a == "-gone") {
      o->gone = atoll(v);
    } else if (a == "-tmp") {
      o->tmp = v;
    } else if (a == "-firewall") {
      o->firewall = (int)strtol(v, nullptr, 0);
    } else {
      return false;
    }
  }
  return o->listen == "plain" || o->listen == "pi" || o->listen == "data";
}

void SetPath(char* path, const std::string& value) { snprintf(path, 1024, "%s", value.c_str()); }

int Listen(const Options& o) {
  if (o.listen == "pi") return IpcAcceptConnectionsPI(o.portWord, nullptr);
  if (o.listen == "data") return IpcAcceptConnectionsDataTransfer(o.portWord);
  return IpcAcceptConnections(o.portWord);
}

std::string GuidOf(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "ipcpeer");
  char text[GUID_TEXT_LEN + 1];
  return e != nullptr ? StrFromGuid(text, &e->guid) : "";
}

// ---- "failack": a broken connection under an acknowledgement ----------------------

long acksToFail = 0;  // the acknowledgement that fails, counted down; 0: none
ssize_t (*realWrite)(int, const void*, size_t) = nullptr;

ssize_t FaultyWrite(int fd, const void* data, size_t n) {
  if (acksToFail > 0 && peers::IsAckFrame(data, n) && --acksToFail == 0) {
    peers::BreakConnection(fd);
    errno = EPIPE;
    return -1;
  }
  return realWrite(fd, data, n);
}

void FailAck(long nth) {
  if (realWrite == nullptr) {
    realWrite = cmnSys.write;
    cmnSys.write = FaultyWrite;
  }
  acksToFail = nth;
}

// Sends a message with `id` and `fields` on `handle`.
void Reply(int handle, int id, const std::vector<std::string>& fields) { peers::SendFields(handle, id, fields); }

// Answers an inet-service request (fields after the id: host, 0, user,
// group, locale, type[, pid]); false when it is none this peer answers.
bool ServeInet(int handle, const std::vector<std::string>& fields, const Options& o) {
  if (fields.size() < 6) return false;
  int type = atoi(fields[5].c_str());
  if (type == 15 && !o.cellPorts.empty()) {
    std::vector<std::string> p = Split(o.cellPorts);
    std::vector<std::string> answer(p.begin(), p.begin() + std::min<size_t>(3, p.size()));
    if (p.size() >= 7) {
      answer.push_back("A.10.00");
      answer.insert(answer.end(), p.begin() + 3, p.begin() + 6);
      answer.push_back("{socket_pass=" + p[6] + ";}");
    }
    Reply(handle, MSG_PORT_GET, answer);
    return true;
  }
  if (type == 55 && fields.size() >= 7) {
    long long pid = atoll(fields[6].c_str());
    CmnProcInfo info;
    if (pid == o.gone || CmnGetProcInfo(pid, 0, &info) != 0) {
      Reply(handle, MSG_RESULT, {"1026", "2", "kill", "No such process"});
      return true;
    }
    Variant v;
    CmnProcInfoToVar(&v, &info);
    char* text = CmnVarToTextDef(&v);
    Reply(handle, MSG_RESULT, {"0", "0", "", "", text != nullptr ? text : ""});
    safe_free(text, "ipcpeer", __LINE__);
    CmnVarFree(&v);
    return true;
  }
  return false;
}

// Serves one received message; false when the connection is to end, and
// *quit when the program is to end too.
bool Serve(int handle, int length, const Options& o, bool* quit) {
  IpcEntry* e = IpcLookupEntry(handle, "ipcpeer");
  std::vector<std::string> fields;
  int id = peers::ParseFields(e->recvMsg, length, &fields);
  Say("message " + std::to_string(handle) + " " + std::to_string(id));
  std::string command = fields.empty() ? "" : fields[0];
  if (command == "close") return false;
  if (command == "exit") {
    *quit = true;
    return false;
  }
  if (id == MSG_OPTIONS && ServeInet(handle, fields, o)) return true;
  if (command == "empty") {
    IpcSendData(handle, "", 0);
    Reply(handle, id, fields);
    return true;
  }
  if (command == "failack" && fields.size() >= 2) {
    Reply(handle, id, fields);
    FailAck(atol(fields[1].c_str()));
    return true;
  }
  if (command == "answer" && fields.size() >= 2) {
    Reply(handle, atoi(fields[1].c_str()), std::vector<std::string>(fields.begin() + 2, fields.end()));
  } else if (command == "info") {
    Reply(handle, id,
          {GuidOf(handle), e->peerProg, std::to_string(e->peerPid), e->ssl != nullptr ? "1" : "0",
           std::to_string(e->status), e->peerHost});
  } else {
    Reply(handle, id, fields);
  }
  return true;
}

// Waits for events (every new connection negotiated by the wait) and
// serves them until "exit".
int Run(const Options& o) {
  bool quit = false;
  while (!quit) {
    int h = SecIpcWaitForIpcEvent(o.timeout, nullptr, o.flags);
    if (h == -1) {
      // Other than a time-out: a connection that its negotiation refused
      // (or a failure of the wait itself).
      if (IpcGetLastIpcEvent() != IPC_TIMEOUT) Say("refused");
      continue;
    }
    int event = IpcGetLastIpcEvent();
    if (event == IPC_CONNECT_EVENT) {
      if (o.reconnect != 0) IpcEnableServerReconnect(h);
      Say("connect " + std::to_string(h) + " " + GuidOf(h));
      continue;
    }
    int n = event == IPC_READ_EVENT ? IpcReceiveStrMsg(h) : event == IPC_CLOSE_EVENT ? 0 : -1;
    IpcEntry* e = IpcLookupEntry(h, "ipcpeer");
    if (n < 0 && event == IPC_READ_EVENT && e != nullptr && (e->reconFlags & IPC_RECON_ERROR) != 0) {
      // The wait leaves the handle alone until its peer comes back.
      Say("broken " + std::to_string(h));
      continue;
    }
    if (n < 0) {
      IpcCloseConnection(h);
      Say("failed " + std::to_string(h));
      continue;
    }
    if (n == 0 && IpcGetEvent(h) == IPC_READ_OK_EVENT) {
      // An empty frame, not the end of the stream.
      Say("empty " + std::to_string(h));
      continue;
    }
    if (n == 0 || !Serve(h, n, o, &quit)) {
      IpcCloseConnection(h);
      Say("closed " + std::to_string(h));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return Usage();
  if (!o.config.empty()) {
    SetPath(cmnPanConfigClient, o.config + "/client");
    SetPath(cmnPanClientCertificates, o.config + "/client/certificates");
    SetPath(cmnPanConfig, o.config + "/server");
  }
  if (!o.tmp.empty()) SetPath(cmnPanTmp, o.tmp);
  if (!o.log.empty()) {
    SetPath(cmnPanLog, o.log);
    SetPath(cmnPanLogCM, o.log);
  }
  CmnInitA("ipcpeer", "", "", o.debug.c_str(), "", 0);
  if (o.firewall >= 0) cmnGlobal->cmnFirewallMode = o.firewall;
  // Without TLS libraries (-2) the peer runs plain.
  if (IpcInit(o.config.empty() ? 0 : 1) == -1 || Listen(o) != 0) {
    fprintf(stderr, "ipcpeer: IPC could not start listening\n");
    return 3;
  }
  for (const std::string& pair : Split(o.portMap)) {
    size_t eq = pair.find('=');
    if (eq != std::string::npos) portMap.push_back({atoi(pair.c_str()), atoi(pair.c_str() + eq + 1)});
  }
  if (o.passSockets != 0) {
    IpcConfig config;
    IpcGetConfig(&config);
    config.passSockets = o.passSockets;
    config.passPortMap = MapPort;
    IpcSetConfig(&config);
  }
  Say("port " + std::to_string(IpcGetListenPort() & (int)IPC_PORT_MASK));
  int rc = Run(o);
  IpcTerminate();
  CmnExit();
  return rc;
}
