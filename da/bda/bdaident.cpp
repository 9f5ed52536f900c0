// The identification of a backup-side agent with its session manager: the
// whole parse of the options (OptParseOptions), the wait for MSG_BEGIN with
// the options and protocol information the session manager sends meanwhile,
// and the quick exit used before the agent is fully up.
//
// Messages are received into and built in maIpcBuffer.  A message's fields
// are parsed from a string-message record of the wait's own, so the words of
// MSG_OPTIONS_ADD are copied into readOpts (where `opt` may point) before the
// buffer is used again.
#include <vector>

#include "bda/bdaopt.h"
#include "cmn/app/cmninit.h"
#include "cmn/container/argv.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/dacmn.h"
#include "ipc/ipc.h"

static const char rcsid[] = "$Id: /src/da/bda/bdaident.cpp#1 $";

#define REPORT_BEGIN(severity, number) \
  ErhReport("AgentIdentificationLoop", severity, NlsPackMessage(DA_BEGIN_MSG_SET, number), rcsid, __LINE__)

void DaQuickExit(int handle, char* msg, int size, int ipcMode, int code) {
  DbgPlain(10, "[%s] code %d", "DaQuickExit", code);
  if (ipcMode) {
    StrMsg m = StrMsgInitWithBuffer(msg, size);
    int built = code != 0 ? StrMsgStartL(&m, msg, size, MSG_ABORT) == 0 && StrMsgFAppendL(&m, "%d", code) == 0
                          : StrMsgStartL(&m, msg, size, MSG_STOP) == 0;
    if (!built || IpcSendData(handle, msg, StrMsgSendSizeL(&m)) <= 0) {
      DbgPlain(10, "[%s] IpcSendData failed, err=%d", "DaQuickExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    if (IpcShutdownAndCloseConnection(handle) < 0) {
      DbgPlain(10, "[%s] IpcCloseConnection() failed, err=%d", "DaQuickExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
  }
  OptFree();
  IpcTerminate();
  CmnExit();
  CmnExitProcess(0);
}

// Answers the session manager's protocol information.  0, or -1 when the
// answer could not be built or sent.
static int AnswerProtocol(int handle, StrMsg* received, char* buffer, int size) {
  IpcProtocolInfo info{};
  if (IpcParseProtocolInfo(&info, received) != 0) DbgPlain(10, "[%s] short protocol information", "AgentIdentificationLoop");
  if (info.reconHost != nullptr) safe_free(info.reconHost, rcsid, __LINE__);
  StrMsg answer = StrMsgInitWithBuffer(buffer, size);
  if (StrMsgStartL(&answer, buffer, size, MSG_PROTOCOL) != 0 ||
      StrMsgFAppendL(&answer, "%d%d%d%s%s%d", 23, 100, 900, bldNoStr, CmnGetProgName(), 1) != 0)
    return -1;
  return IpcSendData(handle, buffer, StrMsgSendSizeL(&answer)) > 0 ? 0 : -1;
}

void AgentIdentificationLoop(char** argv) {
  int handle = *DaConIpcHandlePtr();
  if (!opt.msgBegin || handle < 0) return;
  DbgFcnIn(rcsid, __LINE__, "AgentIdentificationLoop", 1, "%d", handle);
  char* buf = maIpcBuffer;
  const int size = BDA_IPC_BUFFER_SIZE;
  for (;;) {
    int n = IpcReceiveDataEx(handle, buf, size, BDA_MSG_BEGIN_TIMEOUT);
    if (n <= 0) {
      DbgPlain(-2, "[%s] IPC error while waiting on MSG_BEGIN.", "AgentIdentificationLoop");
      REPORT_BEGIN(ERH_SEV_MAJOR, DA_MSG_BEGIN_IPC_ERROR);
      DaQuickExit(handle, buf, size, opt.ipcMode, 3);
    }
    StrMsg msg{};
    int id = StrParseInitL(&msg, buf, n);
    switch (id) {
      case MSG_BEGIN:
        StrMsgFreeBuffersL(&msg);
        DbgFcnOut(rcsid, __LINE__, "AgentIdentificationLoop", 1, "%s", "MSG_BEGIN");
        return;
      case MSG_PROTOCOL:
        if (AnswerProtocol(handle, &msg, buf, size) != 0) {
          DbgPlain(10, "[%s] Failed to send protocol data back to CON.", "AgentIdentificationLoop");
          REPORT_BEGIN(ERH_SEV_MAJOR, DA_MSG_BEGIN_PROTOCOL);
          DaQuickExit(handle, buf, size, opt.ipcMode, 3);
        }
        break;
      case MSG_OPTIONS_ADD: {
        int start = readOpts.count;
        ArgvAddCopy(&readOpts, argv[0]);
        for (char* field = StrParseNextL(&msg); field != nullptr; field = StrParseNextL(&msg))
          ArgvAddCopy(&readOpts, field);
        std::vector<const char*> words(readOpts.items + start, readOpts.items + readOpts.count);
        OptParseOptionsR(static_cast<int>(words.size()), words.data());
        break;
      }
      case MSG_ABORT:
        DbgPlain(10, "[%s] MSG_ABORT received while waiting on MSG_BEGIN.", "AgentIdentificationLoop");
        REPORT_BEGIN(ERH_SEV_WARNING, DA_MSG_BEGIN_ABORT);
        DaQuickExit(handle, buf, size, opt.ipcMode, 0);
      case MSG_STOP:
        DbgPlain(10, "[%s] MSG_STOP received while waiting on MSG_BEGIN.", "AgentIdentificationLoop");
        REPORT_BEGIN(ERH_SEV_WARNING, DA_MSG_BEGIN_STOP);
        DaQuickExit(handle, buf, size, opt.ipcMode, 0);
      default:
        DbgPlain(-2, "[%s] Invalid/Unsupported message %d received while waiting on MSG_BEGIN.",
                 "AgentIdentificationLoop", id);
        REPORT_BEGIN(ERH_SEV_MAJOR, DA_MSG_BEGIN_INVALID);
        DaQuickExit(handle, buf, size, opt.ipcMode, 3);
    }
    StrMsgFreeBuffersL(&msg);
  }
}

int OptParseOptions(int argc, char** argv) {
  DbgFcnIn(rcsid, __LINE__, "OptParseOptions", 1, "%d", argc);
  OptParseOptionsR(argc, argv);
  if (!opt.ipcMode) OptRefuseUnknownWords();
  if (opt.msgBegin && *DaConIpcHandlePtr() != -1) AgentIdentificationLoop(argv);
  OptReadEnvironment();
  DbgFcnOut(rcsid, __LINE__, "OptParseOptions", 1, "(int) %d", 0);
  return 0;
}
