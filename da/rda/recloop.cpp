// The record loop of the file-system restore: reads the record stream and
// hands each record to the layer that takes it, through a dispatch table.
//
// The loop is in one of three places: here, dispatching curRec; inside the
// data path of the active object, which reads that object's records itself;
// or inside decompression, where ReadData reads them.  Each of them leaves
// in curRec the record to go on from (NULL when the stream ended).  The
// program (fsrs.cpp) decides the exit; a record that ends the restore (a
// foreign start record, a failed encryption record) calls RdaExit itself.
#include "rda/recloop.h"

#include <cstring>

#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "rda/ckprestore.h"
#include "rda/decrypt.h"
#include "rda/posix.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/recloop.cpp#1 $";

// Seconds between status messages of the record loop.
static const int kStatusInterval = 4;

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
      // A resumed restore keeps those of a directory it passes over for its
      // attributes (rda/ckprestore.h).
      SysActEntry* skipped = Ckp_SkippedDirectoryRecords();
      if (SysActNext == -1 && DirActNext == -1 && skipped != nullptr)
        RdaSysRecInto(skipped);
      else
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

int RdaRecordLoop(void) {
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
  return drCompleted ? 1 : 0;
}
