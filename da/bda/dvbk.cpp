// dvbk, the raw-volume backup agent: main, from start-up to the end of the
// stream, in its fixed order.
//
// Started by the session manager like fsbk (IPC mode without a terminal,
// console mode with one), it backs up the block devices named by -section,
// one object each (rawbk.h), with fsbk's options, scripts, reports and exit
// codes.  Start-up comes first, with the same looks before any work as
// fsbk's (DaRequireManager; at a console the agent's text held from its
// first word, the start report too, until FsbkLookOutput after the parse has
// looked at the output, BdaHoldText); then the pre-execution script and the
// data-stream libraries;
// then the counting pass (sizes, 81/308 for each device, so that the
// expected total is known before any data leaves; -profile adds 81/314),
// the status, the buffer manager (which makes or cuts the output; -preview
// ends there with 0), the start record (object type 1, its description
// naming the sections), the backup pass and the end record.  Every ending
// after the parse passes through DvbkExit.
//
// No section to back up: at a console the run ends with 4 after the
// counting pass, before its output is made (the sections are checked once
// more at the backup pass's report level, to say why each is left out,
// then 81/47), and so does a backup pass that wrote no section; under a
// session manager both end with 0 after 81/47, the stream holding no
// section.
#include <string>

#include "bda/bdadc.h"
#include "bda/bdaopt.h"
#include "bda/fsbkmain.h"
#include "bda/posix.h"
#include "bda/rawbk.h"
#include "bda/status.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/product.h"
#include "cmn/env/env.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/breconn.h"
#include "dacmn/dacmn.h"
#include "dacmn/danet.h"
#include "ipc/ipc.h"
#include "shared/bdamsg.h"
#include "shared/daseam.h"
#include "shared/needmanager.h"

static const char rcsid[] = "$Id: /src/da/bda/dvbk.cpp#1 $";

// Catalogue keyword of the first size unit (bytes); the unit index follows.
static const int kUnitKeyword = 2050;
// The object type of the start record: a raw volume.
static const uint32_t kRawObjType = 1;

// The product description: the MSG_ID message and the start record.
static char product[256];

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

// MSG_ID with the program and the product; its result is not looked at (a
// broken connection shows at the first status).
static void Identify(void) {
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (StrMsgBuildL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_ID, "DVBK", product, nullptr) == 0)
    RcIpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg));
}

// Calls RawBackup for every section in order.
static void AllSections(void) {
  for (int i = 0; i < opt.sections.count; i++) RawBackup(i);
}

static void ReportProfile(void) {
  double total = ProfTotalKBf();
  int unit = 1;
  StrScaleBytes(&total, &unit, -1, 1);
  BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_RAW_PROFILE, prof.objCount, NlsPackDouble("%6.2f", total),
             NlsPackMessageRef(kUnitKeyword + unit));
}

// The status before the buffer manager starts: a failed send ends the agent.
static void SendStatus(void) {
  StrMsg msg{};
  if (BdaStatusBuild(&msg, maIpcBuffer, BDA_STATUS_MSG_SIZE) != 0 ||
      RcIpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_SEND);
    DvbkExit(4);
  }
  prof.lastStatusTime = CmnNow();
}

// The object name of the start record: -objname, else the host and -name.
static std::string ObjectName(void) {
  if (opt.objName != nullptr && opt.objName[0] != '\0') return std::string(opt.objName).substr(0, OBJNAME_MAX);
  char name[OBJNAME_MAX + 1];
  const char* host = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  StrToObjectName(static_cast<int>(kRawObjType), host, nullptr, opt.name, name);
  return name;
}

// "-sections" and a line per section.
static std::string Description(void) {
  std::string desc = "-sections\n";
  for (int i = 0; i < opt.sections.count; i++) desc += std::string("\t\"") + opt.sections.items[i] + "\"\n";
  return desc;
}

static void WriteStart(void) {
  std::string name = ObjectName();
  std::string desc = Description();
  if (RmWriteStart(static_cast<uint32_t>(opt.id), static_cast<uint32_t>(opt.startTime),
                   static_cast<uint32_t>(opt.boSinceTime), kRawObjType, static_cast<uint32_t>(opt.level),
                   static_cast<uint32_t>(opt.access1), static_cast<uint32_t>(opt.access2),
                   static_cast<uint32_t>(opt.protection1), static_cast<uint32_t>(opt.protection2), name.c_str(),
                   desc.c_str(), "DVBK", product) == 0) {
    BDA_REPORT("RmWriteStart", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    DvbkExit(4);
  }
}

static void WriteEnd(int64_t started) {
  if (RmWriteEnd(static_cast<uint32_t>(opt.id), static_cast<uint32_t>(started), static_cast<uint32_t>(CmnNow()), 0,
                 0) == 0) {
    BDA_REPORT("RmWriteEnd", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    DvbkExit(4);
  }
  if (BmFlush() == 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_FLUSH);
    ErhClear(rcsid, __LINE__);
    DvbkExit(4);
  }
}

int main(int argc, char** argv) {
  DaSeamInstallRoot();
  DaSeamTime();
  CmnPrepareArgs(&argc, &argv);
  // A write past the file-size limit fails and is reported (fsbk.cpp).
  DaNetIgnoreFileSizeSignal();
  int align = 0;
  EnvReadInt("ZR4ALIGN", &align);  // read, as ever, and unused
  BdaProgName = "DVBK";
  OptInit(argc, argv);
  int initRc = CmnInitA("DVBK", opt.name, opt.debugPostfix, opt.debugRange, opt.debugSelect, opt.reportLevel);
  IpcInitSecure();
  DaRequireManager(opt.ipcMode, 4);
  BdaHoldText();
  CmnGetProductString(255, product);
  if (opt.ipcMode) {
    *DaConIpcHandlePtr() = IpcAttachConnection(0, 1);
    Identify();
  }
  ErhSetHooks(FsbkReportHook, FsbkConsoleHook);
  if (initRc == -1)
    ErhReport("main", ERH_SEV_MAJOR, "\tCannot open message catalog => switching to codes\n", rcsid, __LINE__);
  else if (initRc == 1)
    ErhReport("main", ERH_SEV_MINOR, "\tCannot open message catalog => switching to LANG=C\n", rcsid, __LINE__);

  prof.startTime = CmnNow();
  // The start comes before the parse: the host (with a -vol of the command
  // line) is all it can name.
  OptSetHostMount();
  BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_START, host_mnt, OptShownName(), NlsPackTimeLong(prof.startTime));
  OptParseOptions(argc, argv);
  BdaCatchStopSignals(DvbkExit);
  // The output is looked at now and made where the buffer manager starts.
  if (FsbkLookOutput() == 0) DvbkExit(4);
  BdaRunPreExec(DvbkExit);
  if (DcStartLibraries() == 0) DvbkExit(4);

  BdaSwitchInit();
  BdaExit = DvbkExit;
  BdaStopAtTheSwitch();
  if (opt.ipcMode) BdaUpdateStatus();

  // Counting pass: sizes only; below critical nothing is reported outside a
  // preview (the backup pass reports the same sections again).
  if (!opt.preview) CmnSetDebugAndErhLevel(opt.debugRange, 3);
  rawSectionProc = DvbkCloseObj;
  showRawCapacity = 1;
  AllSections();
  showRawCapacity = 0;
  CmnSetDebugAndErhLevel(opt.debugRange, opt.reportLevel);
  if (opt.ipcMode) BdaUpdateStatus();
  if (opt.profile) ReportProfile();
  if (opt.preview && prof.objCount == 0) BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_PREVIEW_EMPTY);
  // At a console a backup with no section to back up ends here with 4,
  // before its output is made, so that no file looks like a backup of it;
  // the sections are checked once more at the report level of the backup
  // pass, which would have said why each is left out.  (A session manager
  // gets the empty stream and 0.)
  if (!opt.ipcMode && !opt.preview && prof.objCount == 0) {
    showRawCapacity = 0;
    AllSections();
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_NOTHING_DONE);
    DvbkExit(4);
  }
  if (opt.ipcMode) SendStatus();

  prof.startTime = CmnNow();
  int64_t started = prof.startTime;
  if (FsbkStartBufferManager() == 0) DvbkExit(4);
  if (opt.preview) DvbkExit(0);

  WriteStart();
  rawSectionProc = RawBackupObj;
  AllSections();
  WriteEnd(started);
  if (opt.ipcMode) BdaUpdateStatus();
  if (opt.profile) {
    int64_t seconds = CmnNow() - started;
    prof.elapsed = seconds;
    BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_PROFILE_TIME, static_cast<int>(seconds / 3600),
               static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
               NlsPackDouble("%4.2f", ProfMBPerSec()));
  }
  // A backup that wrote no section: a session manager learns it from the
  // report and gets 0; at a console the run fails.
  if (prof.objDone == 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_NOTHING_DONE);
    DvbkExit(opt.ipcMode ? 0 : 4);
  }
  DvbkExit(0);
}
