// Fuzz target for the readers of what an inet service and the cell manager
// give the IPC library: the local port file, the port answer MSG_PORT_GET
// and the process answer MSG_RESULT.
//
// The first input byte chooses the reader (0: the port file, read from a
// file; 1: a port answer; 2: a process answer); the rest is the file or the
// message body as it would arrive.  A crash, a sanitizer report or a broken
// rule (ports accepted that are no port words, a refusal without error 1009,
// "does not run" without the remote error 1026, another answer without an
// error marked) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmn/core/codes.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"
#include "ipc/ipccell.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcinst.h"

static bool PortWord(int32_t v) { return v >= 0 && ((uint32_t)v & ~(IPC_PORT_MASK | IPC_PORT_PASSING)) == 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string portFile;
  if (portFile.empty()) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    portFile = fz::ScratchDir() + "/CRS.pid";
    IpcTestSetCellPortFile(portFile.c_str());
  }
  if (size < 1 || size > 8192) return 0;
  fz::Clear();
  const uint8_t mode = data[0] % 3;
  fz::Exact body(data + 1, size - 1);
  if (mode == 0) {
    fz::WriteFile(portFile, data + 1, size - 1);
    IpcCellPorts ports;
    int rc = IpcGetLocalCellPorts(&ports);
    if (rc == 0 && size - 1 < 256) abort();
    if (rc != 0 && (ports.crsPort != -1 || ports.wsSPort != -1)) abort();
    return 0;
  }
  StrMsg msg;
  StrMsgInitL(&msg);
  StrParseInitL(&msg, body.get(), body.size());
  if (mode == 1) {
    IpcCellPorts p;
    int rc = IpcParseCellPortsReply(&msg, &p);
    if (rc == 0) {
      if (p.crsPort <= 0 || p.mmdPort < 0 || p.kmsPort <= 0) abort();
      if (!PortWord(p.crsPort) || !PortWord(p.mmdPort) || !PortWord(p.kmsPort)) abort();
      if (p.wsPort != 0 && (!PortWord(p.wsPort) || !PortWord(p.wsSPort) || p.wsSPort < 1)) abort();
    } else if (ErhGetError() != CMN_ERR_BADDATA) {
      abort();
    }
  } else {
    CmnProcInfo info;
    int rc = IpcParseProcessInfoReply(&msg, &info);
    if (rc != 1 && rc != 0 && rc != -2) abort();
    if (rc == -2 && ErhGetError() == 0) abort();
    if (rc == 0 && ErhGetError() != ERH_SYSERR) abort();
  }
  StrMsgFreeBuffersL(&msg);
  return 0;
}
