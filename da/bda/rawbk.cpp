// dvbk's sections and exit (see rawbk.h).
//
// Data: the per-section procedure of the current pass and the countdown of
// a section's data records between two looks at the clock.  A section's
// SysObj lives on RawBackup's stack for the whole call of the procedure; its
// path is first the device's (stat, open, mount check), then the section's
// name (the records).  A data record is reserved in the current block, the device read
// straight into its data area, and committed with the header filled in; a
// reservation that got no bytes is never committed.
#include "bda/rawbk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "bda/bdadc.h"
#include "bda/bdaopt.h"
#include "bda/fsbkmain.h"
#include "bda/status.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/aclload.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "dacmn/dastop.h"
#include "ipc/ipc.h"
#include "shared/bdamsg.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/bda/rawbk.cpp#1 $";

RawSectionProc rawSectionProc = DvbkCloseObj;

// Trace level of the sections.
static const int kLevel = 16;
// Data records between two looks at the clock, and the seconds that must
// have passed for a status.
static const int kCountdown = 8;
static const int64_t kStatusSeconds = 9;

static int recordCountdown = kCountdown;

// ---- One section ----------------------------------------------------------------

int RawBackup(int index) {
  if (index < 0 || index >= opt.sections.count) ErhAssert("RawBackup", rcsid, __LINE__);
  const char* name = opt.sections.items[index];
  const char* real = index < opt.sectionReal.count ? opt.sectionReal.items[index] : " ";
  const char* device = strcmp(real, " ") != 0 ? real : name;
  DbgPlain(kLevel, "Processing section %s", device);
  DbgPlain(kLevel, "Section name : %s", name);

  SysObj obj{};
  if (PosixStatObj(device, &obj) == 0) {
    DbgPlain(kLevel, "PosixStatObj() failed - Try SYS_STAT_OBJ()");
    if (bdaSwitch.SysStatObj(device, &obj) == 0) {
      DbgPlain(kLevel, "SYS_STAT_OBJ() failed - error!");
      BDA_REPORT("RawBackup", ERH_SEV_CRITICAL, BDA_MSG_RAW_STAT, device);
      return 0;
    }
  }
  if (obj.type != OBJ_BDEV && obj.type != OBJ_CDEV) {
    DbgPlain(kLevel, "Redo Object status for non OBJ_BDEV and non OBJ_CDEV");
    if (bdaSwitch.SysStatObj(device, &obj) == 0) return 0;
  }
  if (obj.type != OBJ_BDEV) {
    BDA_REPORT("RawBackup", ERH_SEV_MAJOR, BDA_MSG_RAW_NOT_DEVICE, device);
    return 0;
  }
  SysFileRec* file = bdaSwitch.SysOpenFile(&obj);
  if (file->state == SYS_FILE_FAILED) return 0;  // reported by the open
  if (bdaSwitch.SysIsMounted(file)) {
    BDA_REPORT("RawBackup", ERH_SEV_WARNING, BDA_MSG_RAW_MOUNTED, device);
    ErhClear(rcsid, __LINE__);
  }
  if (bdaSwitch.SysCheckDev(file) == 0) {
    BDA_REPORT("RawBackup", ERH_SEV_CRITICAL, BDA_MSG_RAW_CHECK, device);
    ErhClear(rcsid, __LINE__);
    bdaSwitch.SysCloseFile(file);
    return 0;
  }
  if (bdaSwitch.SysCapacity(file) == 0) {
    int err = errno;
    BDA_REPORT("RawBackup", ERH_SEV_CRITICAL, BDA_MSG_RAW_CAPACITY, device, ErhStrError(err));
    ErhClear(rcsid, __LINE__);
    bdaSwitch.SysCloseFile(file);
    return 0;
  }
  obj.path = name;
  rawSectionProc(file);
  // The procedures have closed the file: its state tells whether it failed.
  int handled = file->state != SYS_FILE_FAILED ? 1 : 0;
  file->obj = nullptr;  // obj leaves with this frame
  return handled;
}

void DvbkCloseObj(SysFileRec* file) {
  prof.objCount++;
  ProfAddTotal(file->obj->size);
  bdaSwitch.SysCloseFile(file);
}

// ---- The backup pass --------------------------------------------------------------

// Positions the device at its start.  A device that cannot be positioned is
// treated as one that could not be opened: its reading would start wherever
// the capacity search left it and be recorded as the section's first bytes.
static void Rewind(SysFileRec* file) {
  if (cmnSys.lseek(file->fd, 0, SEEK_SET) != static_cast<off_t>(-1)) return;
  int err = errno;
  DbgPlain(-2, "%s: lseek 0 failed! errno = %d", file->obj->path, err);
  BDA_REPORT("RawBackupObj", ERH_SEV_MAJOR, BDA_MSG_SEEK, file->obj->path, "0", ErhStrError(err));
  file->state = SYS_FILE_FAILED;
  file->remaining = 0;
  errno = err;
}

// A section whose reading stopped before its measured size (a read that
// failed, or a device that ended early): reported (81/306), and the file
// left failed, so that the section gets an error record (with the read's
// error, or EIO for an end that came too early) and is not counted as done.
static void SectionShort(SysFileRec* file, const char* function) {
  int err = file->state == SYS_FILE_FAILED && errno != 0 ? errno : EIO;
  DbgPlain(-2, "RawDumpSection: bytesLeft > 0 (%d)", static_cast<int>(file->remaining));
  BDA_REPORT(function, ERH_SEV_MAJOR, BDA_MSG_RAW_SHORT, file->obj->path);
  file->state = SYS_FILE_FAILED;
  errno = err;
}

// The data: with -compress a section above 1024 bytes goes through the
// compression library, a smaller one is written as it is.
static void DumpData(SysFileRec* file) {
  if (!opt.compress) {
    RawDumpSection(file);
    return;
  }
  DcStartFile(file);
  if (file->obj->size <= DC_PLAIN_MAX) {
    RawDumpSection(file);
    return;
  }
  if (bdaDcLib.DcCompress(DcRead, DcWrite) == 0) {
    BDA_REPORT("RawBackupObj", ERH_SEV_CRITICAL, BDA_MSG_COMPRESS_FAILED);
    bdaSwitch.SysCloseFile(file);
    BdaExit(4);
    return;
  }
  DcFlush();
}

void RawBackupObj(SysFileRec* file) {
  SysObj* obj = file->obj;
  if (RmWriteObjAttr(obj) != 1) {
    BDA_REPORT("RawBackupObj", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    bdaSwitch.SysCloseFile(file);
    BdaExit(4);
    return;
  }
  if (opt.encrypt != 0 && CreateEncryptRec() != 1) {
    bdaSwitch.SysCloseFile(file);
    BdaExit(4);
    return;
  }
  if (file->state != SYS_FILE_FAILED) {
    Rewind(file);
    if (file->state != SYS_FILE_FAILED) DumpData(file);
    // Compressed data ends where the reads ended: a section cut short there
    // is as short as one written plainly.
    if (file->state != SYS_FILE_FAILED && file->remaining > 0) SectionShort(file, "RawBackupObj");
  }
  // The close keeps a failed state (and errno is taken before it).
  int failed = file->state == SYS_FILE_FAILED;
  int err = errno;
  bdaSwitch.SysCloseFile(file);
  if (failed) file->state = SYS_FILE_FAILED;
  int written = failed ? RmWriteObjErr(obj, static_cast<uint32_t>(err)) : RmWriteObjEnd(obj, 0);
  if (written != 1) {
    BDA_REPORT("RawBackupObj", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    BdaExit(4);
    return;
  }
  if (!failed) prof.objDone++;
}

// The status, every 8 records when more than 9 seconds have passed.
static void StatusWhenDue(void) {
  if (--recordCountdown > 0) return;
  recordCountdown = kCountdown;
  if (CmnNow() - prof.lastStatusTime > kStatusSeconds) BdaUpdateStatus();
}

void RawDumpSection(SysFileRec* file) {
  SysObj* obj = file->obj;
  int64_t block = std::max<int64_t>(opt.blkSize, 1);
  const int64_t fixed = DA_OBJDATA_FIXED;
  block = std::min<int64_t>(block, RAW_RECORD_MAX - fixed);
  recordCountdown = kCountdown;  // the records of this section
  while (file->remaining > 0) {
    if (file->state != SYS_FILE_OPEN) {
      SectionShort(file, "RawDumpSection");
      return;
    }
    int64_t least = block + fixed;
    int64_t most = least + std::min<int64_t>(file->remaining, RAW_RECORD_MAX - least);
    int granted = 0;
    unsigned char* rec = BmAlloc(static_cast<int>(most), static_cast<int>(least), &granted);
    if (rec == nullptr) {
      BDA_REPORT("RawDumpSection", ERH_SEV_CRITICAL, BDA_MSG_WRITE_START);
      bdaSwitch.SysCloseFile(file);
      BdaExit(4);
      return;
    }
    uint32_t total = static_cast<uint32_t>(fixed + (granted - fixed) / block * block);
    unsigned char* data = rec + fixed;
    int64_t offset = file->done;
    DbgPlain(kLevel, "RawDumpSection: SYS_READ_FILE(%d)", static_cast<int>(total - fixed));
    int n = bdaSwitch.SysReadFile(file, reinterpret_cast<char*>(data), total - static_cast<uint32_t>(fixed));
    if (n <= 0) {
      // The end or a failure: nothing committed, the state tells which.  A
      // read that gave nothing and left the file open counts as the end.
      if (file->state == SYS_FILE_OPEN) file->state = SYS_FILE_END;
      continue;
    }
    // The room past the data is part of the record: no stale bytes of the
    // buffer travel in it.
    memset(data + n, 0, total - fixed - static_cast<uint32_t>(n));
    DcTransform(data, static_cast<uint32_t>(n), "RawDumpSection");
    DaRecHeader h;
    DaRecHeaderInit(&h, DA_REC_OBJ_DATA, DA_SUB_OBJ_DATA, (*RmGetRecSeqPtr())++, total);
    DaRecHeaderPut(rec, &h);
    uint32_t length = static_cast<uint32_t>(n);
    DaObjDataRecord body = {obj->objID,
                            static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32),
                            static_cast<uint16_t>(length & 0xFFFFu),
                            static_cast<uint16_t>(fixed),
                            0,
                            dcRec.encodeWord,
                            static_cast<uint16_t>(length >> 16),
                            0};
    DaObjDataRecPut(rec, &body);
    if (BmWrite(static_cast<int>(total)) != 1) {
      BDA_REPORT("RawDumpSection", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
      bdaSwitch.SysCloseFile(file);
      BdaExit(4);
      return;
    }
    ProfAddDone(n);
    StatusWhenDue();
  }
}

// ---- Exit --------------------------------------------------------------------------

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

void DvbkExit(int code) {
  static int exiting;
  if (exiting++) {
    DbgPlain(-2, "[%s] called again with %d while exiting", "DvbkExit", code);
    CmnExitProcess(code);
  }
  DaStopEnding();
  DbgFcnIn(rcsid, __LINE__, "DvbkExit", 1, "cc=%d", code);
  if (BmExit(code) != 1 && code == 0) code = 4;
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && bdaSwitch.SysCloseFile != nullptr)
    bdaSwitch.SysCloseFile(&SysFile);
  code |= BdaRunPostExec(code);
  BdaReportStopped(code);
  BDA_REPORT("DvbkExit", ERH_SEV_NORMAL, code == 0 ? BDA_MSG_END_OK : BDA_MSG_END_FAILED, host_mnt, OptShownName(),
             NlsPackTimeLong(CmnNow()));
  BdaUpdateStatus();
  if (opt.ipcMode && ManagerHandle() >= 0) {
    BdaSendLastMessage(code);
    CmnSleepMs(DVBK_CLOSE_PAUSE_MS);
    if (IpcShutdownAndCloseConnection(ManagerHandle()) < 0) {
      DbgPlain(10, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", "DvbkExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    *DaConIpcHandlePtr() = -1;
  }
  DcEndLibraries();
  LinuxDynUnlinkAclLib();
  // The options last: the script, the name and the mode above may lie in the
  // words that OptFree releases.
  OptFree();
  IpcTerminate();
  DbgPlain(1, "%s: will exit with exit code %d", "DvbkExit", code);
  DbgFcnOut(rcsid, __LINE__, "DvbkExit", 1, "(int) %d", code);
  CmnExit();
  CmnExitProcess(code);
}
