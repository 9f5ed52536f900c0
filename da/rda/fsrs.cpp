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
#include <unistd.h>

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
#include "dacmn/rdabuf.h"
#include "dacmn/ux_dacmn.h"
#include "dcdedae.h"
#include "ipc/ipc.h"
#include "rda/ckprestore.h"
#include "rda/decrypt.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"
#include "shared/daseam.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/fsrs.cpp#1 $";

// Seconds between status messages of the record loop.
static const int kStatusInterval = 4;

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

void RdaExit(int code) {
  static int exiting;
  if (exiting++) {
    DbgPlain(-2, "[%s] called again with %d while exiting", "RdaExit", code);
    CmnExitProcess(code);
  }
  DbgFcnIn(rcsid, __LINE__, "RdaExit", 1, "%d", code);
  if (code == 0) RdaApplyPendingAttributes(0);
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

// When more than the interval passed since the last status, sends one.
static void RefreshStatus(void) {
  if (CmnNow() - prof.lastStatus > kStatusInterval) DaUpdateStatus();
}

// ---- The dispatch table -------------------------------------------------------------
//
// Each handler takes the current record in host order with its header.  The
// attribute records go to the object layer, which makes an object active;
// the data of an active object never reaches the table (the data path takes
// it), so a data record here is counted (-verify) or passed over.

typedef void (*RecordHandler)(const unsigned char* rec, const DaRecHeader& h);

// Backup-object types a file-system restore reads.
static const uint32_t kFirstFsType = 2;
static const uint32_t kLastFsType = 8;

static void StartRec(const unsigned char* rec, const DaRecHeader&) {
  DaStartRecord s;
  DaStartRecGet(rec, &s);
  DbgPlain(2, "Start: %u \n", s.objType);
  if (s.objType >= kFirstFsType && s.objType <= kLastFsType) return;
  // The check of the record kept the name inside it, ended by its NUL.
  const char* name = s.boNameSize > 0 ? reinterpret_cast<const char*>(rec + s.boNameOff) : "";
  RDA_REPORT("DAStartRec", ERH_SEV_CRITICAL, RDA_MSG_WRONG_TAPE, "FSBK");
  DbgPlain(-2, "Wrong FSBK tape: %s\tboType=%d\n", name, (int)s.objType);
  RdaExit(4);
}

static void Nothing(const unsigned char*, const DaRecHeader&) {}

static void DataRec(const unsigned char* rec, const DaRecHeader& h) {
  if (!opt.verify) return;
  DaObjDataRecord d;
  DaObjDataRecGet(rec, &d);
  ProfAddDone(DaObjDataLengthOf(&d, h.version));
}

static void AttrRec(const unsigned char*, const DaRecHeader&) { ObjAttrRec(); }

static void ErrRec(const unsigned char* rec, const DaRecHeader&) {
  DaObjErrRecord e;
  DaObjErrRecGet(rec, &e);
  DbgPlain(10, "Error Info for: %s \n", e.pathSize > 0 ? reinterpret_cast<const char*>(rec + e.pathOff) : "");
  if (SysActNext == -1) return;
  RDA_REPORT("ErrorInfoRec", ERH_SEV_WARNING, RDA_MSG_OBJ_ERROR, SysActArray[SysActNext].obj.path);
  FinishActiveRestore();
}

static void ObjEndRec(const unsigned char*, const DaRecHeader&) {
  DbgPlain(10, "%s: DA_REC_OBJ_END detected", "DoRestore");
  DirActNext = -1;
  FinishActiveRestore();
  CkpWriteObjectEnd();
}

static void EncryptRec(const unsigned char*, const DaRecHeader&) {
  if (AesRestore(curRec) == 0) RdaExit(4);
}

static void EndRec(const unsigned char* rec, const DaRecHeader&) {
  DaEndRecord e;
  DaEndRecGet(rec, &e);
  DbgPlain(10, "End record : %u ", e.word44);
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0) FinishActiveRestore();
  drCompleted = 1;
}

struct DispatchRow {
  uint32_t type;
  RecordHandler handler;
};

static const DispatchRow dispatchTab[] = {
    {DA_REC_START, StartRec},   {DA_REC_OBJ_ATTR, AttrRec}, {DA_REC_TYPE8, AttrRec},     {DA_REC_TYPE10, AttrRec},
    {DA_REC_TYPE12, AttrRec},   {DA_REC_OBJ_SYS, Nothing},  {DA_REC_PAD, Nothing},       {DA_REC_TYPE9, Nothing},
    {DA_REC_OBJ_DATA, DataRec}, {DA_REC_OBJ_ERR, ErrRec},   {DA_REC_OBJ_END, ObjEndRec}, {DA_REC_END, EndRec},
    {DA_REC_ENCRYPT, EncryptRec},
};

static void Dispatch(const unsigned char* rec) {
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  for (const DispatchRow& row : dispatchTab) {
    if (row.type == h.type) {
      row.handler(rec, h);
      return;
    }
  }
  RDA_REPORT("DoRestore", ERH_SEV_WARNING, RDA_MSG_UNKNOWN_RECORD, (int)h.type);
}

// A listing in 16-bit characters for the active directory (-full).
static void UnicodeListing(void) {
  const unsigned char* rec = reinterpret_cast<const unsigned char*>(curRec);
  DaRecHeader h;
  DaObjDataRecord d;
  DaRecHeaderGet(rec, &h);
  DaObjDataRecGet(rec, &d);
  uint32_t length = DaObjDataLengthOf(&d, h.version);
  if (d.dataOff <= h.length && length <= h.length - d.dataOff)
    TapeDirEntFromUnicode(&SysActArray[SysActNext], curRec + d.dataOff, length);
}

// Subtypes of type-2 records that the ACL layer takes.
static bool IsAclSubType(uint32_t subType) {
  static const uint32_t kAcl[] = {20, 21, 27, 28, 29, 33, 38, 41, 42, 43, 46};
  for (uint32_t s : kAcl)
    if (s == subType) return true;
  return false;
}

static uint32_t CurType(void) {
  DaRecHeader h;
  DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
  return h.type;
}

// Handles curRec and whatever the layers it goes to read on.  On return
// curRec is the record to read on from, or NULL when the stream ended.
static void HandleRecord(void) {
  for (;;) {
    DaRecHeader h;
    DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
    DbgPlain(1, "Record Type: %d ", (int)h.type);
    DbgPlain(1, "Record SubType: %d \n", (int)h.subType);
    if (h.type == DA_REC_OBJ_SYS && IsAclSubType(h.subType)) {
      RdaSysRec(SysActNext != -1 ? SysActNext : DirActNext);
      // The ACL layer may have read on.
      if (curRec == nullptr) return;
      h.type = CurType();
    }
    if (h.type == DA_REC_OBJ_DATA && SysActNext != -1) {
      RdaObjDataRec();
      if (curRec == nullptr) return;
      h.type = CurType();
      if (h.type == DA_REC_OBJ_SYS) continue;
    }
    if (h.type == DA_REC_TYPE9 && SysActNext != -1 && !opt.preview) {
      if (!opt.full) return;
      UnicodeListing();
    }
    Dispatch(reinterpret_cast<const unsigned char*>(curRec));
    return;
  }
}

// Reads the record stream to its end record, dispatching each record.
static void DoRestore(void) {
  RdaReadRecord("DoRestore");
  while (curRec != nullptr && !drCompleted) {
    HandleRecord();
    if (drCompleted || curRec == nullptr) break;
    if (readNext) {
      RdaReadRecord("DoRestore");
    } else {
      RefreshStatus();
      readNext = 1;
    }
  }
  if (drCompleted) {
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
  OptInit(argc, argv);

  int initRc = CmnInitA(AppProgname, opt.name, opt.debugPostfix, opt.debugRanges, opt.debugSelect, opt.reportLevel);
  IpcInitSecure();
  CkpCtxInit();
  RdaStartSession(initRc);
  if (OptParseOptions(argc, argv) != 0) RdaExit(4);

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
