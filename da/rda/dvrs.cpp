// dvrs, the raw-volume restore agent: start-up, the record loop and the exit
// through which every ending passes.
//
// The agent restores sections (whole devices) from a stream of dvbk: each
// section's attribute record names it, its data records follow in order.
// The sections come from -section (each may get another target with -as);
// rawrest.cpp checks and writes the devices.  The loop ends at the end
// record or as soon as no section is pending.  RdaExit runs once, whatever
// ended the restore: a second call leaves at once with the code it was given.
//
// The agent ends with 4 before any section for -sfr_raw (85/122), without
// -raw (85/100), without a section (85/39) and for a stream of another
// agent (85/109); not root, it restores nothing (85/23) and ends with 4.
// At the exit the sections not restored are listed (85/148); none restored
// is a failure (4).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/danet.h"
#include "dacmn/dacmn.h"
#include "dacmn/rdabuf.h"
#include "dacmn/ux_dacmn.h"
#include "dcdedae.h"
#include "ipc/ipc.h"
#include "rda/decrypt.h"
#include "rda/posix.h"
#include "rda/rawrest.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "shared/daseam.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/dvrs.cpp#1 $";

// Backup-object types of a raw-volume stream.
static const uint32_t kRawType = 1;
static const uint32_t kRawTypeOld = 5;


static const char* HostName(void) { return cmnGlobal != nullptr ? cmnGlobal->hostName : ""; }

// Lists the sections not restored.  Returns false when none was restored
// and the restore fails (the critical report made).
static bool CheckRestSect(void) {
  int restored = 0;
  for (int i = 0; i < opt.sections.count; i++) {
    const RdaNameEntry* e = &opt.sections.entries[i];
    if (e->flag == 0) {
      restored++;
      continue;
    }
    if (!opt.preview)
      RDA_REPORT_SET("CheckRestSect", ERH_SEV_MINOR, DVRS_MSG_SET, DVRS_MSG_NOT_RESTORED, e->name);
    else if (!opt.verify)
      RDA_REPORT_SET("CheckRestSect", ERH_SEV_MINOR, DVRS_MSG_SET, DVRS_MSG_NOT_PREVIEWED, e->name);
  }
  if (restored > 0) return true;
  if (!opt.preview) {
    RDA_REPORT("CheckRestSect", ERH_SEV_CRITICAL, RDA_MSG_NOTHING_RESTORED);
    return false;
  }
  if (!opt.verify) {
    RDA_REPORT("CheckRestSect", ERH_SEV_CRITICAL, RDA_MSG_NOTHING_PREVIEWED);
    return false;
  }
  return true;
}

void RdaExit(int code) {
  static int exiting;
  if (exiting++) {
    DbgPlain(-2, "[%s] called again with %d while exiting", "RdaExit", code);
    CmnExitProcess(code);
  }
  DbgFcnIn(rcsid, __LINE__, "RdaExit", 1, "%d", code);
  // Data lost in the stream is never a success.
  code = RdaDamageExitCode("RdaExit", code);
  code |= RdaRunPostExec(code, 1);
  bool checked = true;
  if (opt.rawMode != RDA_RAW_SFR && !CheckRestSect()) {
    code = 4;
    checked = false;
  }
  if (checked && code == 0 && opt.profile) {
    int64_t seconds = CmnNow() - prof.startTime;
    prof.elapsed = seconds;
    RDA_REPORT("RdaExit", ERH_SEV_NORMAL, RDA_MSG_PROFILE_TIME, static_cast<int>(seconds / 3600),
               static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
               NlsPackDouble("%4.2f", ProfMBPerSec()));
  }
  DbgPlain(10, "Before ...\n");
  RDA_REPORT_SET("RdaExit", ERH_SEV_NORMAL, DVRS_MSG_SET, code == 0 ? DVRS_MSG_END_OK : DVRS_MSG_END_FAILED,
                 HostName(), NlsPackTimeLong(CmnNow()));
  DbgPlain(10, " After ... \n");
  if (opt.ipcMode) {
    DaUpdateStatus();
    if (code != 0)
      RdaSendToManager("RdaExit", MSG_ABORT, "%d", code);
    else
      RdaSendToManager("RdaExit", MSG_STOP, nullptr);
    if (IpcShutdownAndCloseConnection(RsmIpcHandle) < 0) {
      DbgPlain(10, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", "RdaExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    RsmIpcHandle = -1;
  }
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && bdaSwitch.SysCloseFile != nullptr)
    bdaSwitch.SysCloseFile(&SysFile);
  DcExit();
  DeExit();
  if (DeType == DE_TYPE_AES) DaeExit(&daeCtx);
  RawFree();
  RbmExit(code);
  OptFree();
  DbgFcnOut(rcsid, __LINE__, "RdaExit", 1, "(int) %d", code);
  IpcTerminate();
  CmnExit();
  CmnExitProcess(code);
}

// ---- The record loop ------------------------------------------------------------

static uint32_t CurType(void) {
  DaRecHeader h;
  DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
  return h.type;
}

// The data records of the selected section from the one in curRec on; on
// return curRec is the record that ended them, or NULL.
static void RawDataPath(void) {
  DbgPlain(10, "datarec for : %s \n", rawSectionObj != nullptr ? rawSectionObj->path : "");
  for (;;) {
    DaObjDataRecord d;
    char* data;
    uint32_t length;
    int inside = RawDataOf(curRec, &d, &data, &length);
    uint32_t sectionId = rawSectionObj != nullptr ? rawSectionObj->objID : 0;
    DbgPlain(10, "objID: %d - %d \n", static_cast<int>(d.objId), static_cast<int>(sectionId));
    if (rawSectionObj == nullptr || d.objId != sectionId || !inside) {
      DbgPlain(10, "Wrong objID: %d - %d \n", static_cast<int>(d.objId), static_cast<int>(sectionId));
      restSwitch.RestFinish();
      return;
    }
    if (opt.preview) {
      DispEncrPrevMsg(d.encodeWord);
    } else {
      int r = DecodeDecrypt(d.encodeWord, data, length);
      if (r != 0) RdaExit(r);
      if (d.compressWord != 0 && DcType != 0 && !DcIdShown) {
        RDA_REPORT("ObjDataRec", ERH_SEV_NORMAL, RDA_MSG_COMPRESSION_IN_USE, DcId);
        DcIdShown = 1;
      }
      if (d.compressWord == 0) {
        WriteBlock(data, length);
      } else if (DcType != 0 && d.compressWord == static_cast<uint32_t>(DcType)) {
        first = 1;
        RawReadReset();
        int rc = rdaDcLib.DcDecompress(RawReadData, WriteBlock, DcType);
        if (rc == DC_FAILURE) {
          RDA_REPORT("ObjDataRec", ERH_SEV_CRITICAL, RDA_MSG_DECOMPRESS_FAILED);
          RdaExit(4);
        }
        if (rc != DC_COMPLETE && curRec != nullptr && (CurType() == DA_REC_OBJ_DATA || CurType() == DA_REC_OBJ_END)) {
          DbgPlain(1, "compRet : %d     InitStatus : %d", rc, DcType);
          RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_DECOMPRESS_LEFT);
          restSwitch.RestFinish();
        }
      } else if (DcErhFirst) {
        RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_FOREIGN_COMPRESSION, static_cast<int>(d.compressWord));
        DcErhFirst = 0;
      }
    }
    if (curRec == nullptr || CurType() != DA_REC_OBJ_DATA) return;
    if (RdaReadRecord("ObjDataRec") == nullptr) return;
    if (CurType() != DA_REC_OBJ_DATA) return;
  }
}

static void StartRec(const unsigned char* rec) {
  DaStartRecord s;
  DaStartRecGet(rec, &s);
  DbgPlain(2, "Start: %u \n", s.objType);
  if (s.objType == kRawType || s.objType == kRawTypeOld) return;
  const char* name = s.boNameSize > 0 ? reinterpret_cast<const char*>(rec + s.boNameOff) : "";
  RDA_REPORT_SET("DAStartRec", ERH_SEV_CRITICAL, DVRS_MSG_SET, DVRS_MSG_WRONG_TAPE, "DVBK");
  DbgPlain(-2, "Wrong DVBK tape: %s \n", name);
  RdaExit(4);
}

static void Dispatch(void) {
  const unsigned char* rec = reinterpret_cast<const unsigned char*>(curRec);
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  DbgPlain(1, "Record Type: %d \n", static_cast<int>(h.type));
  switch (h.type) {
    case DA_REC_START:
      StartRec(rec);
      break;
    case DA_REC_OBJ_ATTR:
      restSwitch.RestObjAttr();
      break;
    case DA_REC_OBJ_DATA:
      if (opt.verify) {
        DaObjDataRecord d;
        DaObjDataRecGet(rec, &d);
        ProfAddDone(DaObjDataLengthOf(&d, h.version));
        RawRefreshStatus();
      }
      break;
    case DA_REC_OBJ_ERR: {
      DaObjErrRecord e;
      DaObjErrRecGet(rec, &e);
      DbgPlain(10, "Error Info for: %s \n", e.pathSize > 0 ? reinterpret_cast<const char*>(rec + e.pathOff) : "");
      if (SysFile.state != SYS_FILE_CLOSED) {
        RDA_REPORT("ErrorInfoRec", ERH_SEV_WARNING, RDA_MSG_OBJ_ERROR,
                   rawSectionObj != nullptr ? rawSectionObj->path : "");
        restSwitch.RestFinish();
      }
      break;
    }
    case DA_REC_OBJ_END:
      restSwitch.RestFinish();
      break;
    case DA_REC_END: {
      DaEndRecord e;
      DaEndRecGet(rec, &e);
      DbgPlain(10, "End record : %u ", e.word44);
      restSwitch.RestFinish();
      drCompleted = 1;
      break;
    }
    case DA_REC_PAD:
      break;
    case DA_REC_TYPE8:
      if (!opt.verify) RDA_REPORT("DoRestore", ERH_SEV_WARNING, RDA_MSG_UNKNOWN_RECORD, static_cast<int>(h.type));
      break;
    case DA_REC_ENCRYPT:
      if (AesRestore(curRec) == 0) RdaExit(4);
      break;
    default:
      RDA_REPORT("DoRestore", ERH_SEV_WARNING, RDA_MSG_UNKNOWN_RECORD, static_cast<int>(h.type));
      break;
  }
}

// The end of the restore: the section check of RdaExit decides the code.
[[noreturn]] static void EndOfRestore(void) {
  DbgPlain(10, "End of Restore !! \n ");
  if (opt.ipcMode) DaUpdateStatus();
  RdaExit(0);
}

[[noreturn]] static void DoRestore(void) {
  RdaReadRecord("DoRestore");
  while (!drCompleted) {
    if (curRec == nullptr) break;
    DbgPlain(1, "Record Type: %d \n", static_cast<int>(CurType()));
    if (CurType() == DA_REC_OBJ_DATA && SysFile.state == SYS_FILE_OPEN) {
      RawDataPath();
      if (curRec == nullptr) break;
    }
    Dispatch();
    if (!drCompleted) RdaReadRecord("DoRestore");
  }
  if (drCompleted) {
    DbgPlain(10, "Completed !! \n");
  } else {
    RDA_REPORT("main", ERH_SEV_WARNING, RDA_MSG_STREAM_ENDED);
  }
  EndOfRestore();
}

int main(int argc, char** argv) {
  AppProgname = "DVRS";
  optRawSections = 1;
  DaSeamInstallRoot();
  DaSeamTime();
  CmnPrepareArgs(&argc, &argv);
  // A write beyond the file-size limit fails (EFBIG) and is reported.
  DaNetIgnoreFileSizeSignal();
  OptInit(argc, argv);

  int initRc = CmnInitA(AppProgname, opt.name, opt.debugPostfix, opt.debugRanges, opt.debugSelect, opt.reportLevel);
  IpcInitSecure();
  RdaStartSession(initRc);
  OptParseOptions(argc, argv);

  RDA_REPORT_SET("main", ERH_SEV_NORMAL, DVRS_MSG_SET, DVRS_MSG_START, HostName(), "", NlsPackTimeLong(CmnNow()));
  DbgPlain(2, "Invoking XOR Decryption");
  RdaStartLibraries();

  if (opt.rawMode == RDA_RAW_SFR) {
    RDA_REPORT_SET("main", ERH_SEV_CRITICAL, DVRS_MSG_SET, DVRS_MSG_SFR_RAW);
    RdaExit(4);
  }
  if (opt.rawMode != RDA_RAW_SECTIONS) {
    RDA_REPORT_SET("main", ERH_SEV_CRITICAL, DVRS_MSG_SET, DVRS_MSG_NO_RAW);
    RdaExit(4);
  }
  RawMgrInit();
  RdaRunPreExec();
  RdaSwitchInit();
  if (RbmInit(opt.name, opt.debugRanges, opt.debugPostfix, opt.debugSelect, opt.reportLevel, opt.ipcMode, opt.load,
              RsmIpcHandle, RsmIpcBuffer, opt.agentId, opt.maHost, opt.maPort, opt.input) == 0)
    RdaExit(4);
  if (opt.ipcMode) DaUpdateStatus();
  CmnSetDebugAndErhLevel(opt.debugRanges, opt.reportLevel);
  prof.startTime = CmnNow();
  if (opt.sections.count == 0) {
    RDA_REPORT_SET("main", ERH_SEV_CRITICAL, DVRS_MSG_SET, DVRS_MSG_NO_SECTION);
    RdaExit(4);
  }
  if (geteuid() != 0) {
    RDA_REPORT_SET("main", ERH_SEV_WARNING, DVRS_MSG_SET, DVRS_MSG_NOT_ROOT);
    EndOfRestore();
  }
  DoRestore();
}
