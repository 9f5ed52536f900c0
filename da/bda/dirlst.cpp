// dirlst, the browse agent: main, from start-up to the query loop.
//
// The session manager starts it with a mount point (-browse, "/" when none is
// given) on the connection handed over on descriptors 0 and 1.  After the
// identification and the options (with -msg_begin also those the session
// manager adds before MSG_BEGIN) it checks the mount point as the volume check
// does, without loading the ACL libraries (an invalid one gets MSG_RESULT 1301
// and exit 1), says it is ready (MSG_LISTEN "0") and answers directory-list
// queries until the connection closes (fslistdir.h).  Once the options are read
// every ending passes through FsBrExit.  The program has no console use: run
// at a terminal (console mode) it says so, prints its usage and ends with 3,
// the code of a connection that cannot be attached, instead of writing frames
// to the terminal and waiting (with -version, or run alone, it prints the
// version line, alone at a terminal also the note and the usage, and ends with
// 0: OptInit).  Without a terminal, descriptors 0 and 1 that are no socket end
// it with 3 (DaRequireManager).
#include <cstdio>

#include "bda/bdaopt.h"
#include "bda/dirlstlinux.h"
#include "bda/fsbkmain.h"
#include "bda/fslistdir.h"
#include "bda/posix.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dacmn.h"
#include "dacmn/danet.h"
#include "ipc/ipc.h"
#include "shared/daseam.h"
#include "shared/needmanager.h"

static const char rcsid[] = "$Id: /src/da/bda/dirlst.cpp#1 $";

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

// MSG_ID with the program and the product; its result is not looked at.
static void Identify(void) {
  char product[256];
  CmnGetProductString(255, product);
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (StrMsgBuildL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_ID, CmnGetProgName(), product, nullptr) == 0)
    IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg));
}

// The mount point must pass the volume check; otherwise the session manager
// gets the error in a MSG_RESULT and the program ends with 1.
static void CheckMountPoint(void) {
  if (bdaSwitch.SysCheckVol(opt.browsePath) != 0) return;
  ErhClear(rcsid, __LINE__);
  ErhMark(DIRLST_ERR_MPOINT, 0, "FsBrowse: invalid mpoint", ERH_SEV_MAJOR, rcsid, __LINE__);
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (StrMsgStartExL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_RESULT, 1) == 0 && ErhPackToMsg(&msg) == 0)
    IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg));
  FsBrExit(1);
}

static const char consoleNote[] =
    "DIRLST serves a session manager, which starts it with its connection on descriptors 0 and 1:\n"
    "it lists the directories below -browse <pathname> (\"/\" by default) for remote browsing.\n"
    "It does not run at a terminal.\n\n";

// Console mode: there is no session manager to serve.
[[noreturn]] static void RefuseConsole(void) {
  fputs(consoleNote, stdout);
  OptPrintUsage();
  OptFree();
  exit(3);
}

static void Ready(void) {
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (StrMsgStartExL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_LISTEN, 1) == 0 &&
      StrMsgFAppendL(&msg, "%d", 0) == 0)
    IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg));
}

int main(int argc, char** argv) {
  DaSeamInstallRoot();
  DaSeamTime();
  CmnPrepareArgs(&argc, &argv);
  // A log write past the file-size limit fails instead of ending the agent
  // without a word (fsbk.cpp).
  DaNetIgnoreFileSizeSignal();
  BdaProgName = "DIRLST";
  BdaConsoleNote = consoleNote;
  OptInit(argc, argv);
  if (!opt.ipcMode) RefuseConsole();
  CmnInitA("DIRLST", "", opt.debugPostfix, opt.debugRange, opt.debugSelect, 0);
  IpcInitSecure();
  DaRequireManager(opt.ipcMode, 3);
  ErhSetHooks(reportHook, reportHook);
  int* handle = DaConIpcHandlePtr();
  *handle = IpcAttachConnection(0, 1);
  if (*handle == -1) {
    DbgPlain(-2, "[%s] IpcAttachConnection() failed!, errcode=%d", "main", ErhGetError());
    ErhClear(rcsid, __LINE__);
    IpcTerminate();
    CmnExit();
    CmnExitProcess(3);
  }
  Identify();
  OptParseOptions(argc, argv);
  if (opt.browsePath == nullptr) {
    defaultMountPoint = 1;
    opt.browsePath = StrDup("/");
  }
  DbgPlain(10, "Entering main loop for FS browser\nMntPoint: %s", opt.browsePath);
  dirlst::BdaSwitchInit();
  CheckMountPoint();
  Ready();
  DirlstServe();
}
