// fsrs, the file-system restore agent: start-up, the record loop and the exit
// through which every ending passes.
//
// The session manager starts the agent for one restore object; without a
// terminal (IPC mode) the agent talks to it over the connection handed over
// on descriptors 0 and 1, with a terminal (console mode) it prints its
// reports.  Start-up runs in a fixed order (the options need the common
// library, the hooks need the connection), and RdaExit runs once, whatever
// ended the restore: a second call (a failure inside the exit) leaves at
// once with the code it was given.
//
// The stream comes through the restore buffer manager (dacmn/rdabuf.h):
// from the segment of a media agent on this host (-ma), or through the
// relay child from a media agent elsewhere (or with ZR4RDANET) and from an
// -input file.  The relay tells by MSG_STOP that the input has ended: after
// the end record that is the answer to the agent's own stop (exit 0);
// before it, the stream ended without one (exit 1).  A start record of a
// foreign backup-object type ends the agent with 4.
//
// Exit codes: 0 success; 1 aborted, stopped, or the stream ended without
// its end record (84/110) or with damage in it (84/126), or folders a
// stopped restore left could not be completed (rda/fillmark.h); 3 a set-up
// failure; 4 an option or a fatal error; a failing pre-execution script's
// own code; a failing post-execution script's code OR-ed in.
//
// A restore stopped by SIGINT or SIGTERM (dacmn/dastop.h) ends at its next
// record or wait, with 1: the file it was writing is cut and gets no name
// (nor any of its other names; one written over in place keeps what it
// got, marked unfinished), the report names it and says what completes the
// restore (RdaRunAgainAdvice: the same command run again, in every
// conflict mode; where folders it made carry no mark and the mode would
// refuse them, once they are named and removed; with checkpoints also a
// new session with -resume), and the directories it made on the way to its
// objects get their attributes (RdaApplyWayAttributes), as at an
// uninterrupted end; the directories of the stream stay as they are while
// filled, marked (rda/fillmark.h).  The same command run again also
// completes a restore ended by a kill or for want of descriptors: it
// enters the marked folders, replaces the file a kill cut at its name and
// gives every folder the mode an uninterrupted run gives it.  Any other
// ending in the middle of a file (an abort, a failed decompression or
// decryption, a full disk) gives the file its name as it came, marked
// unfinished by its modification time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clp/clphandler.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/aclload.h"
#include "dacmn/dacmn.h"
#include "dacmn/danet.h"
#include "dacmn/dastop.h"
#include "dacmn/rdabuf.h"
#include "dacmn/ux_dacmn.h"
#include "dcdedae.h"
#include "ipc/ipc.h"
#include "rda/attrat.h"
#include "rda/ckprestore.h"
#include "rda/decrypt.h"
#include "rda/fillmark.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/recloop.h"
#include "rda/status.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"
#include "shared/daseam.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/fsrs.cpp#1 $";

// The pause before the last message to the session manager, in seconds.
static const int kLastMessagePause = 7;

// Catalogue keyword of the first size unit (bytes); the unit index follows.
static const int kUnitKeyword = 2050;

static const char* HostName(void) { return cmnGlobal != nullptr ? cmnGlobal->hostName : ""; }

// The change-log provider's post-restore hook: loaded for the volume, in
// preview only to be told about the objects.
static void RdaClpLoad(void) {
  int rc = ClpLoad(opt.volume, 0, opt.preview ? 3 : 1);
  if (rc == CLP_LOAD_ACTIVE) {
    DbgPlain(66, "Restore Post Execute Function from CLP API will be used.\n");
  } else if (rc == CLP_LOAD_NOT_USED) {
    DbgPlain(66, "No Restore Post Execute Function from CLP API will be used.\n");
  } else {
    DbgPlain(66, "CLP Handler's ClpLoad returned -1. Abort requested!\n");
    RdaExit(3);
  }
}

// Reports the trees that the stream never completed.
static void CheckRestTrees(void) {
  if (prof.objects == 0) {
    if (!opt.preview)
      RDA_REPORT("CheckRestTrees", ERH_SEV_WARNING, RDA_MSG_NOTHING_RESTORED);
    else if (!opt.verify)
      RDA_REPORT("CheckRestTrees", ERH_SEV_WARNING, RDA_MSG_NOTHING_PREVIEWED);
    return;
  }
  int listed = 0;
  for (int i = 0; i < opt.trees.count; i++) {
    RdaTree* tree = &opt.trees.entries[i];
    if (tree->restFinished == 0) continue;
    DbgPlain(10, "Bad Restore: %s === %d \n", tree->path, tree->restFinished);
    if (opt.partial && strstr(tree->path, opt.partialPath) != nullptr) continue;
    if (listed++ == 0) {
      if (opt.preview)
        RDA_REPORT("CheckRestTrees", ERH_SEV_MINOR, RDA_MSG_TREES_NOT_FOUND);
      else
        RDA_REPORT("CheckRestTrees", ERH_SEV_MINOR, RDA_MSG_TREES_MISSED);
    }
    size_t n = strlen(tree->path);
    if (n > 0) tree->path[n - 1] = '\0';
    RDA_REPORT("CheckRestTrees", ERH_SEV_LISTLINE, RDA_MSG_TREE_MISSED, tree->path);
  }
  if (listed > 0) ErhPrint("\n");
}

// The figures of -profile.
static void ReportProfile(void) {
  double total = ProfTotalKBf();
  int unit = 1;
  StrScaleBytes(&total, &unit, -1, 1);
  RDA_REPORT("RdaExit", ERH_SEV_NORMAL, RDA_MSG_PROFILE_COUNTS, prof.dirs, prof.files, prof.links, prof.type3,
             prof.sockets, prof.type4, prof.type5, prof.type13, prof.type0, prof.objects,
             NlsPackDouble("%6.2f", total), NlsPackMessageRef(kUnitKeyword + unit));
  DaUpdateStatus();
  int64_t seconds = CmnNow() - prof.startTime;
  prof.elapsed = seconds;
  RDA_REPORT("RdaExit", ERH_SEV_NORMAL, RDA_MSG_PROFILE_TIME, static_cast<int>(seconds / 3600),
             static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
             NlsPackDouble("%4.2f", ProfMBPerSec()));
}

// The exit code of a restore stopped by SIGINT or SIGTERM: that of an
// aborted one.
static const int kStoppedCode = 1;

// A restore stopped by SIGINT or SIGTERM: the file being written is cut.  It
// gets no name (nor any of its other names; one written over in place keeps
// what it got, marked unfinished), so that a restore run again makes it
// whole, and the report names it, or the last object met when none was
// being written, and says how the restore is completed: the same command
// again (which enters the folders this run made and did not finish, known
// by their mark, in every mode; where a folder could not be marked and the
// mode would refuse it, after the folders it made are removed), or, with
// checkpoints, a resume of this session.  The directories it made on the
// way to its objects get their attributes, as at an uninterrupted end.
static void ReportStopped(void) {
  std::string text = std::string("The restore was stopped by ") + DaStopSignalName(DaStopSignal());
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && SysFile.obj != nullptr && SysFile.obj->type == OBJ_FILE &&
      SysFile.obj->path != nullptr) {
    text += std::string(" in the middle of ") + SysFile.obj->path +
            ": that file is cut and not restored, nor is anything after it in the stream";
    PosixFileDrop(&SysFile);
  } else if (CkpCtx.currentObject[0] != '\0') {
    text += std::string(": nothing after ") + CkpCtx.currentObject + " in the stream is restored";
  } else {
    text += " before the first object of the stream";
  }
  text += "; " + RdaRunAgainAdvice();
  if (RdaRunAgainCompletes() && !CkpCtx.aborted && opt.sessionId != nullptr && opt.sessionId[0] != '\0')
    text += std::string(", as does a new session with -resume ") + opt.sessionId;
  text += "\n";
  ErhReport("RdaExit", ERH_SEV_CRITICAL, text.c_str(), rcsid, __LINE__);
  RdaApplyWayAttributes();
}

void RdaExit(int code) {
  static int exiting;
  if (exiting++) {
    DbgPlain(-2, "[%s] called again with %d while exiting", "RdaExit", code);
    CmnExitProcess(code);
  }
  // A stop signal from here on does not start the end again.
  DaStopEnding();
  DbgFcnIn(rcsid, __LINE__, "RdaExit", 1, "%d", code);
  if (code != 0 && DaStopSignal() != 0) ReportStopped();
  // A restore that ends in the middle of a file otherwise (an abort, a
  // failed decompression or decryption) leaves what it had of the file on
  // disk, as it came, marked unfinished by its modification time, before the
  // post-execution script and the end message.
  PosixFlushData();
  PosixFileLinkIn(&SysFile, 0);
  if (code == 0) {
    RdaApplyPendingAttributes(0);
    // The hard-link names every folder owed are made, or never will be.
    RdaFillMarkClearOwed();
  }
  // Objects damaged or lost in the stream: never a success, even when the
  // end record came.
  code = RdaDamageExitCode("RdaExit", code);
  // Files whose data could not be written whole: no success either.
  code = RdaUnwrittenExitCode("RdaExit", code);
  // Folders a stopped restore left that this run could not complete: never
  // a success either.
  code = RdaFillMarkExitCode("RdaExit", code);
  // Folders of other users that were neither given away nor filled.
  code = RdaAttrForeignExitCode("RdaExit", code);
  code |= RdaRunPostExec(code, 0);
  CheckRestTrees();
  ClpFree();
  RdaObjectLayerFree();
  CkpFree();
  if (SysVolume.path != nullptr) safe_free(SysVolume.path, rcsid, __LINE__);
  SysVolume.path = nullptr;
  if (opt.profile) ReportProfile();
  DbgPlain(1, " written: %lld", static_cast<long long>(ProfDoneKB()));
  RDA_REPORT("RdaExit", ERH_SEV_NORMAL, code == 0 ? RDA_MSG_END_OK : RDA_MSG_END_FAILED, HostName(), opt.volume,
             NlsPackTimeLong(CmnNow()));
  if (DaGetMaIpcHandle() != -1) RbmExit(code);
  if (opt.ipcMode) {
    DaUpdateStatus();
    CmnSleepMs(kLastMessagePause * 1000);
    if (code != 0)
      RdaSendToManager("RdaExit", MSG_ABORT, "%d", code);
    else
      RdaSendToManager("RdaExit", MSG_STOP, nullptr);
    int pause = EnvGetInt("ZR4FSBKSLEEPBEFORECLOSE");
    DbgPlain(10, "FsbkExit: ZR4FSBKSLEEPBEFORECLOSE = %d\n", pause);
    if (pause > 0) CmnSleepMs(pause * 1000);
    if (IpcShutdownAndCloseConnection(RsmIpcHandle) < 0) {
      DbgPlain(10, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", "RdaExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    RsmIpcHandle = -1;
  }
  if (SysFile.fd >= 0 && bdaSwitch.SysCloseFile != nullptr) bdaSwitch.SysCloseFile(&SysFile);
  DcExit();
  DeExit();
  if (DeType == DE_TYPE_AES) DaeExit(&daeCtx);
  LinuxDynUnlinkAclLib();
  OptFree();
  DbgFcnOut(rcsid, __LINE__, "RdaExit", 1, "(int) %d", code);
  IpcTerminate();
  CmnExit();
  CmnExitProcess(code);
}

// Runs the record loop to the end record, or to the end of the stream.
static void DoRestore(void) {
  if (RdaRecordLoop()) {
    if (opt.ipcMode) DaUpdateStatus();
    RdaExit(0);
  }
  // The object being restored when the stream ended is cut: it is finished
  // as far as it came and named (84/113) before the end is reported.
  FinishActiveRestore();
  RDA_REPORT("main", ERH_SEV_WARNING, RDA_MSG_STREAM_ENDED);
  RdaExit(1);
}

// The start message: the volume, or the new name of the first section.
static void ReportStart(void) {
  if (opt.sections.count == 0) {
    RDA_REPORT("main", ERH_SEV_NORMAL, RDA_MSG_START, HostName(), opt.volume, NlsPackTimeLong(CmnNow()));
  } else if (opt.sections.entries[0].newName != nullptr) {
    RDA_REPORT("main", ERH_SEV_NORMAL, RDA_MSG_START, HostName(), opt.sections.entries[0].newName,
               NlsPackTimeLong(CmnNow()));
  }
}

int main(int argc, char** argv) {
  DaSeamInstallRoot();
  DaSeamTime();
  CmnPrepareArgs(&argc, &argv);
  // A write beyond the file-size limit fails (EFBIG) and is reported.
  DaNetIgnoreFileSizeSignal();
  OptInit(argc, argv);

  int initRc = CmnInitA(AppProgname, opt.name, opt.debugPostfix, opt.debugRanges, opt.debugSelect, opt.reportLevel);
  IpcInitSecure();
  CkpCtxInit();
  RdaStartSession(initRc);
  if (OptParseOptions(argc, argv) != 0) RdaExit(4);
  // SIGINT and SIGTERM end the restore at its next record or wait.
  if (DaStopCatch(RdaExit, kStoppedCode) != 0)
    DbgPlain(-2, "[%s] the stop signals cannot be caught: errno %d", "main", errno);

  if (!RdaLookupUser()) {
    // The user named: ZR4RUID as given, else the effective user id.
    const char* ruid = EnvGetValue("ZR4RUID");
    std::string user = ruid != nullptr ? ruid : std::to_string(geteuid());
    RDA_REPORT("main", ERH_SEV_CRITICAL, RDA_MSG_UNKNOWN_USER, user.c_str());
    RdaExit(1);
  }
  ReportStart();
  RdaRunPreExec();

  traverseDirObj = 0;
  EnvReadInt("ZR4NOOVERWRITE_TRAVERSEDIROBJ", &traverseDirObj);
  DbgPlain(30, "ZR4NOOVERWRITE_TRAVERSEDIROBJ = [%d]", traverseDirObj);
  if (traverseDirObj)
    ErhReport("main", ERH_SEV_WARNING, "\t Zeltrc Variable ZR4NOOVERWRITE_TRAVERSEDIROBJ is set!!!\n", rcsid,
              __LINE__);

  RdaSwitchInit();
  // Every object is reached through descriptors below its tree's target.
  RdaAtEnable(1);
  RdaClpLoad();
  DbgPlain(2, "Invoking XOR Decryption");
  RdaStartLibraries();

  prof.startTime = CmnNow();
  if (RbmInit(opt.name, opt.debugRanges, opt.debugPostfix, opt.debugSelect, opt.reportLevel, opt.ipcMode, opt.load,
              RsmIpcHandle, RsmIpcBuffer, opt.agentId, opt.maHost, opt.maPort, opt.input) == 0)
    RdaExit(4);
  if (opt.trees.count == 0) {
    OptAddTree(&opt.trees, "/");
    opt.trees.count++;
  }
  if (opt.ipcMode) DaUpdateStatus();
  CmnSetDebugAndErhLevel(opt.debugRanges, opt.reportLevel);
  CkpInitialisation();
  DoRestore();
  return 0;
}
