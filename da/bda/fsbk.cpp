// fsbk, the file-system backup agent: main, from start-up to the end of the
// stream, in its fixed order.
//
// The session manager starts the agent for one backup object; without a
// terminal (IPC mode) the agent talks to it over the connection handed over on
// descriptors 0 and 1, with a terminal (console mode) it prints its reports.
// The steps, in order: the start-up settings and the options' start (OptInit),
// the common library; the check that looks before any work (DaRequireManager);
// at a console the hold of the agent's text until the look at its output
// (BdaHoldText), so that an output on the agent's standard output or error,
// named on the command line or in a -read file, never gets a word of it; the
// attach and MSG_ID (a failed send ends with 4), the hooks; the parse (and
// the wait for MSG_BEGIN), the stop signals, the look at the output
// (FsbkLookOutput), which prints the text held; the traversal and
// the tree order; the pre-execution script; encoding, encryption and
// compression (DcStartLibraries); the switch and the volume check, tried again
// ZR4CHKMOUNTRETRY times ZR4CHKMOUNTSLEEP seconds apart (20 by default), else
// 81/52 and 1; enhanced incremental; the catalogue pass (counts, the hard-link
// catalogue, the -log listing; with -preview, -hlink or -profile); the status;
// the buffer manager, which makes or cuts the output; a preview ends here
// after a short pause (4 when it found nothing, else 0); the start record, the
// backup pass, the end record; FsbkExit, through which every ending after the
// parse passes.
//
// Exit codes: 0 done (a backup that wrote no object says so, 81/47, and
// still ends with 0); 1 the volume is not usable or the session manager
// aborted the catalogue pass; 3 no traversal can be used or a resume point
// cannot be taken; 4 any other failure (options refused at a console, an
// output refused, a record not written, a stop signal); a failed
// pre-execution script's own code; the post-execution script's code is
// OR-ed into it.  A wait for MSG_BEGIN that ends otherwise (MSG_ABORT,
// MSG_STOP, a broken connection) exits with 0 (DaQuickExit).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bda/bdadc.h"
#include "bda/bdaopt.h"
#include "bda/enhincr.h"
#include "bda/fsbkmain.h"
#include "bda/fsbkpass.h"
#include "bda/posix.h"
#include "bda/resume.h"
#include "bda/status.h"
#include "bda/tw_unix.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/env/env.h"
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
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/ux_dacmn.h"
#include "ipc/ipc.h"
#include "shared/bdamsg.h"
#include "shared/daseam.h"
#include "shared/needmanager.h"

static const char rcsid[] = "$Id: /src/da/bda/fsbk.cpp#1 $";

// The pause at the end of a preview, in seconds.
static const int kPreviewPause = 5;

// The pause between volume checks when ZR4CHKMOUNTSLEEP gives none, seconds.
static const int kVolumeCheckPause = 20;

// Catalogue keyword of the first size unit (bytes); the unit index follows.
static const int kUnitKeyword = 2050;

// The product description: the MSG_ID message and the start record.
static char product[256];

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

// A decimal setting read with "%d": `fallback` when unset, unreadable or
// negative.
static int ScanSetting(const char* name, int fallback) {
  const char* text = EnvGetValue(name);
  int value = 0;
  if (text == nullptr || sscanf(text, "%d", &value) != 1 || value < 0) return fallback;
  return value;
}

// Sends MSG_ID with the program and the product.
static void Identify(void) {
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (StrMsgBuildL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_ID, "FSBK", product, nullptr) != 0 ||
      IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_SEND);
    FsbkExit(4);
  }
}

// Moves the since time by the difference between the session manager's clock
// (-start) and this host's.
static void AdjustSinceTime(void) {
  if (opt.boSinceTime == 0 || EnvGetInt("ZR4NOSINCETIMEADJUST") != 0) return;
  long long now = CmnNow();
  long long timeDiff = now - opt.startTime;
  if (now > opt.boSinceTime + timeDiff) {
    opt.boSinceTime += timeDiff;
    DbgPlain(10, "   Adding %lld seconds to since time", timeDiff);
    DbgPlain(10, "   Adjusted since time:  %lld\n", static_cast<long long>(opt.boSinceTime));
  } else {
    DbgPlain(-2, "opt.boSinceTime=%lld\ntimeDiff=%lld\ntime(NULL)=%lld", static_cast<long long>(opt.boSinceTime),
             timeDiff, now);
  }
  int limit = 900;
  EnvReadInt("ZR4LOGTIMEDIFF", &limit);
  if (limit != 0 && llabs(timeDiff) > limit)
    DbgPlain(-2,
             "Calculated time difference between cell manager system and this system is %lld seconds.\nThis will be "
             "logged whenever time difference exceeds %d seconds.\nVerify local system time or set ZR4LOGTIMEDIFF to "
             "a larger value (or zero to disable altogether).\n",
             timeDiff, limit);
}

// The volume check, repeated as ZR4CHKMOUNTRETRY and ZR4CHKMOUNTSLEEP say.
static void CheckVolume(void) {
  if (bdaSwitch.SysCheckVol(opt.volume) != 0) return;
  int retries = ScanSetting("ZR4CHKMOUNTRETRY", 0);
  int pause = ScanSetting("ZR4CHKMOUNTSLEEP", kVolumeCheckPause);
  while (retries > 0) {
    CmnSleepMs(pause * 1000);
    if (bdaSwitch.SysCheckVol(opt.volume) != 0) break;
    retries--;
  }
  if (retries == 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_VOLUME, opt.volume);
    ErhClear(rcsid, __LINE__);
    FsbkExit(1);
  }
  ErhClear(rcsid, __LINE__);
}

static void StartEnhancedIncremental(void) {
  if (opt.enhIncr < 0) return;
  switch (EnhIncInit()) {
    case 0:
      DbgPlain(10, "Enhanced Incremental initialization successful.\n");
      break;
    case 1:
      DbgPlain(10, "Failed to initialize Enhanced incremental interface. Disabling EI mode\n");
      opt.enhIncr = -1;
      break;
    case 2:
      DbgPlain(10, "Aborting the Backup.\n");
      FsbkExit(4);
    default:
      opt.enhIncr = -1;
  }
}

static void ReportProfile(void) {
  double total = ProfTotalKBf();
  int unit = 1;
  StrScaleBytes(&total, &unit, -1, 1);
  BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_PROFILE_COUNTS, prof.dirs, prof.files, prof.links, prof.fifos,
             prof.sockets, prof.blockDevs, prof.charDevs, prof.aliases, prof.others, prof.objCount,
             NlsPackDouble("%6.2f", total), NlsPackMessageRef(kUnitKeyword + unit));
}

// The status after the catalogue pass: a failed send ends the agent.
static void SendStatus(void) {
  if (!opt.ipcMode) return;
  StrMsg msg{};
  if (BdaStatusBuild(&msg, maIpcBuffer, BDA_STATUS_MSG_SIZE) != 0 ||
      RcIpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_SEND);
    FsbkExit(4);
  }
  prof.lastStatusTime = CmnNow();
}

static void WriteStart(void) {
  std::string name = FsbkObjectName();
  std::string desc = FsbkDescription();
  if (RmWriteStart(static_cast<uint32_t>(opt.id), static_cast<uint32_t>(opt.startTime),
                   static_cast<uint32_t>(opt.origSinceTime), static_cast<uint32_t>(opt.boType),
                   static_cast<uint32_t>(opt.level), static_cast<uint32_t>(opt.access1),
                   static_cast<uint32_t>(opt.access2), static_cast<uint32_t>(opt.protection1),
                   static_cast<uint32_t>(opt.protection2), name.c_str(), desc.c_str(), "FSBK", product) == 0) {
    BDA_REPORT("RmWriteStart", ERH_SEV_CRITICAL, BDA_MSG_WRITE_START);
    FsbkExit(4);
  }
}

static void WriteEnd(void) {
  uint32_t eiStatus = EnhIncEndStatus();
  if (RmWriteEnd(static_cast<uint32_t>(opt.id), static_cast<uint32_t>(opt.startTime),
                 static_cast<uint32_t>(CmnNow()), 0, eiStatus) == 0) {
    BDA_REPORT("RmWriteEnd", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    FsbkExit(4);
  }
  if (BmFlush() == 0) {
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_FLUSH);
    ErhClear(rcsid, __LINE__);
    FsbkExit(4);
  }
}

int main(int argc, char** argv) {
  DaSeamInstallRoot();
  DaSeamTime();
  CmnPrepareArgs(&argc, &argv);
  // A write past the file-size limit (the output, a log) fails with EFBIG
  // and is reported, as in the relay child: the signal would end the agent
  // without a word.
  DaNetIgnoreFileSizeSignal();
  FsbkReadEnvironment();
  OptInit(argc, argv);

  int initRc = CmnInitA("FSBK", opt.name, opt.debugPostfix, opt.debugRange, opt.debugSelect, opt.reportLevel);
  IpcInitSecure();
  DaRequireManager(opt.ipcMode, 4);
  BdaHoldText();
  if (opt.ipcMode) *DaConIpcHandlePtr() = IpcAttachConnection(0, 1);
  CmnGetProductString(255, product);
  if (opt.ipcMode) Identify();
  ErhSetHooks(FsbkReportHook, FsbkConsoleHook);
  if (initRc == -1)
    ErhReport("main", ERH_SEV_MAJOR, "\tCannot open message catalog => switching to codes\n", rcsid, __LINE__);
  else if (initRc == 1)
    ErhReport("main", ERH_SEV_WARNING, "\tCannot open message catalog => switching to LANG=C\n", rcsid, __LINE__);

  OptParseOptions(argc, argv);
  BdaCatchStopSignals(FsbkExit);
  // The output is looked at now and made where the buffer manager starts.
  if (FsbkLookOutput() == 0) FsbkExit(4);
  opt.resume_disabled = EnvGetInt("ZR4_FSBK_RESUME_DISABLED");
  DbgPlain(10, "host_mnt: %s", host_mnt);

  prof.startTime = CmnNow();
  BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_START, host_mnt, OptShownName(), NlsPackTimeLong(prof.startTime));
  DbgPlain(1, "Starting FSBK with large files support.\n");
  CmnSetDebugAndErhLevel(opt.debugRange, opt.reportLevel);

  TwTraverseFn traverse = TwInitTraverseFunction(opt.volume, opt.boSinceTime);
  if (traverse == nullptr) FsbkExit(3);
  SortTrees(&opt.fsTrees, '/');
  AdjustSinceTime();
  BdaRunPreExec(FsbkExit);
  if (DcStartLibraries() == 0) FsbkExit(4);

  BdaSwitchInit();
  BdaExit = FsbkExit;
  BdaStopAtTheSwitch();
  CheckVolume();
  StartEnhancedIncremental();
  BdaUpdateStatus();

  // Catalogue pass: counts, the hard-link catalogue, the -log listing.
  int catalogued = 0;
  if (opt.preview || opt.hlink || opt.profile) {
    TwProcSwitch = TwBuildCatalog;
    opt.catalogPass = 1;
    if (!opt.preview) CmnSetDebugAndErhLevel(opt.debugRange, 3);
    FsbkWalkTrees(traverse);
    // The pass's own refused resets (shown only in a preview): the backup
    // pass names its first again and counts its own.
    PosixReportResetTotals();
    CmnSetDebugAndErhLevel(opt.debugRange, opt.reportLevel);
    catalogued = prof.objCount;
  }
  BdaUpdateStatus();
  if (opt.profile) ReportProfile();
  if (opt.preview && opt.hlink && catalogued == 0) BDA_REPORT("main", ERH_SEV_MINOR, BDA_MSG_PREVIEW_EMPTY);
  SendStatus();
  if (opt.enhIncr >= 0) {
    EnhIncExit();
    StartEnhancedIncremental();
  }
  prof.startTime = CmnNow();
  if (FsbkStartBufferManager() == 0) FsbkExit(4);
  if (opt.preview) {
    CmnSleepMs(kPreviewPause * 1000);
    FsbkExit(catalogued == 0 ? 4 : 0);
  }

  WriteStart();
  FsbkBackupPass(traverse);

  WriteEnd();
  if (opt.ipcMode) BdaUpdateStatus();
  if (opt.profile) {
    int64_t seconds = CmnNow() - prof.startTime;
    prof.elapsed = seconds;
    BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_PROFILE_TIME, static_cast<int>(seconds / 3600),
               static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
               NlsPackDouble("%4.2f", ProfMBPerSec()));
  }
  if (prof.objDone == 0) BDA_REPORT("main", ERH_SEV_WARNING, BDA_MSG_NOTHING_DONE);
  FsbkExit(0);
}
