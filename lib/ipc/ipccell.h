// Queries to the cell's services: the ports of the cell services (from the
// local port file the cell manager's session service writes, or by asking a
// host's inet service), connections to a cell service through the inet
// service, and whether a process still runs on another host.
//
// An inet-service request is a string message MSG_OPTIONS (2) with the
// fields "%s%d%s%s%s%d": this context's host name, 0, user, group, locale,
// and the request type (15 ports, 55 a process, which adds "%lld", the
// process id).  The ports come back in MSG_PORT_GET (109): "%d%d%d" crsPort,
// mmdPort, kmsPort, then optionally a version text, "%d%d%d" wsIsSecurePort,
// wsPort, wsSPort and an options text in the variant notation whose key
// "socket_pass" says whether the service passes sockets.  A process answer
// is MSG_RESULT (5) with the remote error fields and, without error, the
// process as a variant text; remote error 1026 means it does not run.
#pragma once

#include <cstdint>

#include "cmn/msg/strmsg.h"
#include "cmn/os/procinfo.h"

// Request types of MSG_OPTIONS to an inet service.
#define IPC_INET_GET_PORT 15
#define IPC_INET_XJ_INET_PS 55

// Virtual ports of IpcConnectToCell: the cell's services reached through the
// inet service with socket passing.
#define IPC_CELL_CRS 0x10001
#define IPC_CELL_MMD 0x10002
#define IPC_CELL_KMS 0x10003

// The ports of the cell services, each -1 or 0 when unknown.  A port may
// carry IPC_PORT_PASSING (ipcdefs.h).
struct IpcCellPorts {
  int32_t crsPort;  // the cell manager's session service
  int32_t mmdPort;  // the media management service
  int32_t kmsPort;  // the key management service
  int32_t wsIsSecurePort;
  int32_t wsPort;
  int32_t wsSPort;
};

// The local port file, "/var/opt/zelt/tmp/CRS.pid" under the install root of
// the build.
const char* IpcCellPortFile(void);
// Test hook: another port file (NULL: the default again).
void IpcTestSetCellPortFile(const char* path);

// The ports of this host from the port file: exactly 256 bytes read, holding
// "%d %d %d %d %s %d %d %d" (process id, crsPort, mmdPort, kmsPort, a word,
// wsIsSecurePort, wsPort, wsSPort).  0 (fields missing stay -1); -1 when the
// file cannot be opened or is shorter (traced with the function stack).
int IpcGetLocalCellPorts(IpcCellPorts* ports);

// Scans the 256 bytes of a port file (`text` need not be terminated) into
// `ports`, which are all set to -1 first; fields that are missing stay -1.
void IpcParseLocalCellPorts(const char* text, IpcCellPorts* ports);

// Asks the inet service on `handle` for the ports (request 15).  0 with
// `ports` filled; -1 when the exchange fails or the answer is not a valid
// port answer (1009, severity 2).
int IpcGetCellPortsByHandle(int handle, IpcCellPorts* ports);

// Reads a received port answer in `msg` into `ports` (zeroed first): the id
// must be MSG_PORT_GET, crsPort and kmsPort above 0, mmdPort 0 or above,
// each port word no more than a port and IPC_PORT_PASSING, and with the web
// fields wsPort and wsSPort above 0; without "socket_pass" true the flag is
// taken off every port.  0; -1 with 1009 (severity 2) marked.
int IpcParseCellPortsReply(StrMsg* msg, IpcCellPorts* ports);

// The ports of `host`: from the port file when the host is this one, else
// from its inet service, connecting for up to `timeout` seconds (0 or less:
// one attempt) with a connect time-out of `timeout` (flags bit 1: the cell's
// BindTimeout; 3600 when 0 or less) plus 1.  0; -1 with 1602 when the inet
// service could not be reached, or as IpcGetCellPortsByHandle.
int IpcGetCellPorts(IpcCellPorts* ports, const char* host, int flags, int timeout);

// IpcGetCellPorts with flags 0 and time-out 0.
int IpcGetCellPortsDefault(IpcCellPorts* ports, const char* host);

// A connection to the cell service `virtualPort` (IPC_CELL_*) of `host` (NULL:
// the context's cell manager), through the inet service with socket passing
// when it passes sockets, else straight to the port it names.  The handle, or
// -1 (1001, severity 2, for another virtual port).
int IpcConnectToCell(const char* host, int virtualPort, int timeout);

// Asks the inet service of `host` whether process `pid` runs there (request
// 55).  1 it runs (`info`, when given, filled from the answer); 0 it does not
// (remote error 1026, marked here); -2 another remote error (marked) or an
// answer that is not one (1009, severity 2); -1 the service could not be
// reached or the exchange failed.
int IpcGetRemoteProcessInfo(const char* host, int64_t pid, CmnProcInfo* info);

// Reads a received process answer in `msg`: 1, 0 or -2 as
// IpcGetRemoteProcessInfo, `info` (may be NULL) filled for 1.
int IpcParseProcessInfoReply(StrMsg* msg, CmnProcInfo* info);
