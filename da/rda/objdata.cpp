// The data path of the active object: its data records, from the one in
// curRec to the first record that is not one of its data records, which is
// left in curRec for the record loop.  Data is taken only within its record
// (the stream checks keep it there; it is checked again here).
#include <cstring>
#include <string>

#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dastop.h"
#include "dacmn/rdabuf.h"
#include "rda/conflict.h"
#include "rda/decrypt.h"
#include "rda/madelink.h"
#include "rda/posix.h"
#include "rda/rdahlink.h"
#include "rda/rdamain.h"
#include "rda/rdadamage.h"
#include "rda/rdadecode.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/objdata.cpp#1 $";

// Seconds between status messages.
static const int kStatusInterval = 4;

char* RdaReadRecord(const char* function) {
  if (CmnNow() - prof.lastStatus > kStatusInterval) DaUpdateStatus();
  // A stop signal ends the restore before the next record.
  DaStopPoll();
  curRec = RbmRead();
  RdaDamageNoteRead();
  if (curRec == nullptr) {
    if (RbmGetState() == RBM_STATE_ABORTED) RdaExit(1);
    RDA_REPORT(function, ERH_SEV_CRITICAL, RDA_MSG_NO_RECORD);
    // The object being restored is cut here.
    RdaDamageActive();
  }
  return curRec;
}

void RdaSysRecInto(SysActEntry* entry) {
  if (bdaSwitch.SysAclRec(curRec, entry) == 0) {
    DbgPlain(99, "SYS_ACL_REC() failed.  Masking off FLAG_SYS_ATTR flag.");
    entry->obj.objFlags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR);
  }
}

void RdaSysRec(int index) {
  if (index == -1) return;
  RdaSysRecInto(&SysActArray[index]);
}

// The data record in curRec: its header, body and data (NULL when the data
// would not lie inside the record).
struct DataView {
  DaRecHeader h;
  DaObjDataRecord d;
  char* data;
  uint32_t length;
};

static void ViewData(DataView* v) {
  const unsigned char* rec = reinterpret_cast<const unsigned char*>(curRec);
  DaRecHeaderGet(rec, &v->h);
  DaObjDataRecGet(rec, &v->d);
  v->length = DaObjDataLengthOf(&v->d, v->h.version);
  v->data = nullptr;
  if (v->d.dataOff <= v->h.length && v->length <= v->h.length - v->d.dataOff) v->data = curRec + v->d.dataOff;
}

// A symbolic link's target: its text with its NUL must be the data exactly.
static void LinkData(const DataView& v) {
  SysActEntry* a = &SysActArray[SysActNext];
  int r = DecodeDecrypt(v.d.encodeWord, v.data, v.length);
  if (r != 0) RdaExit(r);
  const char* nul = v.length > 0 ? static_cast<const char*>(memchr(v.data, 0, v.length)) : nullptr;
  std::string target = nul != nullptr ? std::string(v.data, nul - v.data) : std::string(v.data, v.length);
  DbgPlain(7, "SoftLink to: %s \n", target.c_str());
  if (nul == nullptr || static_cast<uint32_t>(nul - v.data) + 1 != v.length) {
    RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_LINK_DIR, a->obj.path, target.c_str(),
               "slink content does not match data length!");
    // No link was made: the object does not count.
    a->status = SYS_ACT_CREATE_FAILED;
    return;
  }
  if (a->linkTarget != nullptr) safe_free(a->linkTarget, rcsid, __LINE__);
  a->linkTarget = static_cast<char*>(safe_malloc(target.size() + 1, rcsid, __LINE__));
  memcpy(a->linkTarget, target.c_str(), target.size() + 1);
  if (ResolveConflict(a->obj.type, a->obj.path, &a->status, &a->applyAtr, 0, a->obj.mtime, a->obj.objFlags) == 1 &&
      !opt.preview) {
    if (bdaSwitch.SysCreateObject(a) != 0) {
      RdaMadeLinkAdd(a->obj.path);
    } else {
      int err = errno;
      RdaStopIfOutOfFiles(err, a->obj.path);
      RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_LINK_DIR, a->obj.path, target.c_str(), ErhStrError(err));
      a->status = SYS_ACT_CREATE_FAILED;
    }
  }
  if (a->obj.objFlags & FLAG_HLINK_DATA) {
    DbgPlain(10, "Hard Link Object: %s \n", a->obj.path);
    if (!opt.preview) CreateHardLinks(a);
  }
}

// Writes one record's data of a file.  Returns true when the data path
// stops: decompression took the object's further records itself.
static bool WriteData(SysActEntry* a, const DataView& v) {
  int r = DecodeDecrypt(v.d.encodeWord, v.data, v.length);
  if (r != 0) RdaExit(r);
  if (v.d.compressWord != 0) return RdaCompressedData(a, v.d.compressWord, v.data, v.length) != 0;
  DbgPlain(4, "Restoring file: %s\nRecord size: %u\n", a->obj.path, v.length);
  uint32_t n = static_cast<uint32_t>(RdaBoundData(a, v.length));
  if (n > 0) bdaSwitch.SysRestoreData(a, v.data, n);
  return false;
}

void RdaObjDataRec(void) {
  DataView v;
  ViewData(&v);
  SysActEntry* a = &SysActArray[SysActNext];
  DbgPlain(11, "File: %s\nRecord data length: High %u Low %u\n ULONG: %u\n", a->obj.path,
           static_cast<unsigned>(v.d.lenHigh), static_cast<unsigned>(v.d.lenLow), v.length);
  if (v.d.objId != a->obj.objID || v.data == nullptr) {
    DbgPlain(10, "Wrong objID: %d - %d \n", static_cast<int>(v.d.objId), static_cast<int>(a->obj.objID));
    FinishActiveRestore();
    return;
  }
  if (a->obj.type == OBJ_SLINK) {
    LinkData(v);
    return;
  }
  for (;;) {
    a = &SysActArray[SysActNext];
    if (v.d.objId != a->obj.objID || a->status == SYS_ACT_DATA_FAILED || v.data == nullptr) {
      DbgPlain(10, "Wrong objID: %d - %d \n", static_cast<int>(v.d.objId), static_cast<int>(a->obj.objID));
      FinishActiveRestore();
      return;
    }
    if (a->obj.type == OBJ_DIR || a->obj.type == OBJ_CDF) {
      if (!opt.preview && opt.full) TapeDirEntFromNames(a, v.data, v.length);
      DbgPlain(2, "Directory entry ! ");
    } else if (opt.preview) {
      DispEncrPrevMsg(v.d.encodeWord);
    } else if (WriteData(a, v)) {
      return;
    }
    ProfAddDone(v.length);
    if (RdaReadRecord("ObjDataRec") == nullptr) return;
    ViewData(&v);
    if (v.h.type != DA_REC_OBJ_DATA) return;
    DbgPlain(11, "File: %s\nRecType: %d\tRecord data length: High %u Low %u\tULONG: %u\n", a->obj.path,
             static_cast<int>(v.h.type), static_cast<unsigned>(v.d.lenHigh), static_cast<unsigned>(v.d.lenLow),
             v.length);
  }
}
