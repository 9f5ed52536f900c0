// Record writer: the records of fixed layout, built in place in the current
// block and committed through the buffer manager.
//
// Each writer computes the exact record length, reserves it with BmAlloc
// (nothing numbered yet), fills the header (taking the next sequence number)
// and the body in host order through the field tables of lib/zr4df, and
// commits with BmWrite.  Reserved bytes are left as found in the buffer,
// except in the encryption record, which is zeroed first.
#include "dacmn/bdarec.h"

#include <cstdint>
#include <cstring>

#include "cmn/core/codes.h"
#include "cmn/report/erh.h"
#include "cmn/text/crc.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/bdabuf.h"
#include "dcdedae.h"
#include "zr4df/darec.h"

// Turns the events of a backup into numbered records inside the block that the buffer manager
// currently holds. The functions keep no state of their own: they share the sequence counter in
// BdaPtd and the block, where a successful BmAlloc is followed by the BmWrite of the same record.
// Object data splits this pair: RmAllocObjData hands out the data area, the caller fills it, and
// RmWriteObjData numbers and commits the record. The other writers do both in one call.
// RmWriteStart belongs at the head of a stream because it sets the counter back to 0.
static const char rcsid[] = "$Id: /src/da/dacmn/bdarec.cpp#1 $";

// Level of the writers' own traces.
#define RM_TRACE 23
#define RM_TRACE_ENCRYPT 20

// The counter belongs to whatever context BdaGetPtd yields at the time of the call, so the writers
// here fetch the pointer anew for each record instead of keeping it. A context must exist, as the
// result is dereferenced unchecked.
uint32_t* RmGetRecSeqPtr(void) { return &BdaGetPtd()->recSeqNo; }

// Refuses a text size or offset that its 16-bit field cannot hold: marks
// internal error 1007 under `function` and returns 0.
static int Fits16(uint64_t value, const char* what, const char* function) {
  // The limit itself passes: 65535 is accepted, 65536 is refused. The value arrives as 64 bits so
  // that a huge text is still seen at its true size here.
  if (value <= RM_FIELD16_MAX) return 1;
  ErhMark(ERH_INTERNAL, 0, function, ERH_SEV_CRITICAL, rcsid, __LINE__);
  ErhSetInfoF("%s of %llu bytes does not fit a 16-bit field", what, (unsigned long long)value);
  DbgPlain(RM_TRACE, "[%s] %s of %llu bytes refused", function, what, (unsigned long long)value);
  return 0;
}

// Reserves exactly `length` bytes; NULL when no room was granted.
static unsigned char* Reserve(uint32_t length) {
  int granted = 0;
  // The length is both the wanted and the least acceptable size, so a partial grant is not asked
  // for and `granted` needs no look.
  return BmAlloc((int)length, (int)length, &granted);
}

// Fills the header of the record at `rec` with the next sequence number.
static void PutHeader(unsigned char* rec, uint32_t type, uint32_t subType, uint32_t length) {
  uint32_t* seq = RmGetRecSeqPtr();
  DaRecHeader h;
  // The post-increment puts the old value in the header and leaves the next one in the counter.
  // Call this only once the room is granted, and once per record, or the numbering gets a gap.
  DaRecHeaderInit(&h, type, subType, (*seq)++, length);
  DaRecHeaderPut(rec, &h);
}

// `size` counts the NUL and must be at least 1, since size - 1 bytes are copied. A NULL text was
// measured as size 1, so nothing is read from it and only the NUL is stored.
static void CopyText(unsigned char* to, const char* text, uint32_t size) {
  memcpy(to, text != nullptr ? text : "", size - 1);
  to[size - 1] = '\0';
}

int RmWriteStart(uint32_t agentId, uint32_t startTime, uint32_t sinceTime, uint32_t objType, uint32_t level,
                 uint32_t access1, uint32_t access2, uint32_t protection1, uint32_t protection2, const char* boName,
                 const char* boDesc, const char* appName, const char* appDesc) {
  static const char fn[] = "RmWriteStart";
  const char* texts[4] = {boName, boDesc, appName, appDesc};
  static const char* const what[4] = {"boName", "boDesc", "appName", "appDesc"};
  uint64_t sizes[4];
  uint64_t offsets[4];
  // The texts lie back to back behind the fixed part. With "db", NULL, "app" and "" the sizes are
  // 3, 1, 4 and 1, the offsets 116, 119, 120 and 124, and the record length is 125.
  uint64_t at = DA_START_FIXED;
  for (int i = 0; i < 4; i++) {
    sizes[i] = strlen(texts[i] != nullptr ? texts[i] : "") + 1;
    offsets[i] = at;
    at += sizes[i];
  }
  DbgPlain(RM_TRACE, "[%s] boName  (addr) = %p, boNameSize  = %d", fn, (const void*)boName, (int)sizes[0]);
  DbgPlain(RM_TRACE, "[%s] boDesc  (addr) = %p, boDescSize  = %d", fn, (const void*)boDesc, (int)sizes[1]);
  DbgPlain(RM_TRACE, "[%s] appName (addr) = %p, appNameSize = %d", fn, (const void*)appName, (int)sizes[2]);
  DbgPlain(RM_TRACE, "[%s] appDesc (addr) = %p, appDescSize = %d", fn, (const void*)appDesc, (int)sizes[3]);
  for (int i = 0; i < 4; i++) {
    // Offsets need their own check because earlier texts push later ones out, even when each size
    // fits. Once both pass, the total is at most 65535 + 65535 = 131070, so the narrowing casts of
    // `at` below lose nothing.
    if (!Fits16(sizes[i], what[i], fn) || !Fits16(offsets[i], "text offset", fn)) return 0;
  }
  *RmGetRecSeqPtr() = 0;
  // A refused text has returned by now with the numbering untouched. From here on the counter
  // stands at 0, even if this reservation fails.
  unsigned char* rec = Reserve((uint32_t)at);
  if (rec == nullptr) return 0;
  PutHeader(rec, DA_REC_START, DA_SUB_START, (uint32_t)at);
  // The initialiser is positional and must follow the field order of DaStartRecord, which differs
  // from the parameter order: the two times come after the protection words.
  DaStartRecord b = {agentId,
                     objType,
                     level,
                     access1,
                     access2,
                     protection1,
                     protection2,
                     startTime,
                     sinceTime,
                     (uint16_t)sizes[0],
                     (uint16_t)offsets[0],
                     (uint16_t)sizes[1],
                     (uint16_t)offsets[1],
                     (uint16_t)sizes[2],
                     (uint16_t)offsets[2],
                     (uint16_t)sizes[3],
                     (uint16_t)offsets[3]};
  DaStartRecPut(rec, &b);
  for (int i = 0; i < 4; i++) CopyText(rec + offsets[i], texts[i], (uint32_t)sizes[i]);
  return BmWrite((int)at);
}

int RmWriteEnd(uint32_t agentId, uint32_t startTime, uint32_t endTime, uint32_t word44, uint32_t endStatus) {
  unsigned char* rec = Reserve(DA_END_SIZE);
  if (rec == nullptr) return 0;
  PutHeader(rec, DA_REC_END, DA_SUB_END, DA_END_SIZE);
  DaEndRecord b = {agentId, startTime, endTime, word44, endStatus};
  DaEndRecPut(rec, &b);
  return BmWrite(DA_END_SIZE);
}

// `recType` reaches only the header; the body is laid out the same way for every type.
int RmWriteObjAttribute(uint32_t recType, const SysObj* obj) {
  static const char fn[] = "RmWriteObjAttribute";
  if (obj == nullptr) ErhAssert(fn, rcsid, __LINE__);
  const char* name = obj->fakePath != nullptr ? obj->fakePath : obj->path;
  uint64_t nameSize = strlen(name != nullptr ? name : "") + 1;
  if (!Fits16(nameSize, "object name", fn)) return 0;
  uint32_t length = DA_OBJATTR_FIXED + (uint32_t)nameSize;
  unsigned char* rec = Reserve(length);
  if (rec == nullptr) return 0;
  PutHeader(rec, recType, DA_SUB_OBJ_ATTR, length);
  DaObjAttrRecord b;
  b.objId = obj->objID;
  b.objType = (uint32_t)obj->type;
  b.objFlags = obj->objFlags;
  // Ids are split into 16-bit halves stored in separate fields: uid 70000 gives uidLow 4464 and
  // uidHigh 1. Both halves must be written for a reader to rebuild the id.
  b.uidLow = (uint16_t)(obj->uid & 0xFFFFu);
  b.gidLow = (uint16_t)(obj->gid & 0xFFFFu);
  b.mode = (uint16_t)(obj->mode & 0xFFFFu);
  b.firstTime = (uint32_t)obj->firstTime;
  b.ctime = (uint32_t)obj->ctime;
  b.mtime = (uint32_t)obj->mtime;
  b.atime = (uint32_t)obj->atime;
  b.sizeLow = (uint32_t)(uint64_t)obj->size;
  b.allocLow = (uint32_t)(uint64_t)obj->allocSize;
  b.nameSize = (uint16_t)nameSize;
  b.nameOff = DA_OBJATTR_FIXED;
  b.rdev = obj->rdev;
  b.uidHigh = (uint16_t)(obj->uid >> 16);
  b.gidHigh = (uint16_t)(obj->gid >> 16);
  // The cast to unsigned comes before the shift, so no sign bits are drawn in. A size of
  // 5368709120 gives sizeHigh 1 and sizeLow 1073741824.
  b.sizeHigh = (uint32_t)((uint64_t)obj->size >> 32);
  b.allocHigh = (uint32_t)((uint64_t)obj->allocSize >> 32);
  static_assert(sizeof b.sysArea == sizeof obj->sysArea, "system-specific areas of one size");
  memcpy(b.sysArea, obj->sysArea, sizeof b.sysArea);
  DaObjAttrRecPut(rec, &b);
  CopyText(rec + DA_OBJATTR_FIXED, name, (uint32_t)nameSize);
  return BmWrite((int)length);
}

int RmWriteObjAttr(const SysObj* obj) { return RmWriteObjAttribute(DA_REC_OBJ_ATTR, obj); }

unsigned char* RmAllocObjData(int size, int* room) {
  if (room != nullptr) *room = 0;
  // At most what an int holds once the fixed part is added; the block gives
  // less anyway.
  int64_t want = (int64_t)size + DA_OBJDATA_FIXED;
  if (want > INT32_MAX) want = INT32_MAX;
  int granted = 0;
  // The minimum is the fixed part plus one byte, so a granted record has room for data. If 1000
  // bytes are granted, the caller gets a room of 912. No number is taken yet; that happens in
  // RmWriteObjData.
  unsigned char* rec = BmAlloc((int)want, DA_OBJDATA_FIXED + 1, &granted);
  if (rec == nullptr) return nullptr;
  if (room != nullptr) *room = granted - (int)DA_OBJDATA_FIXED;
  return rec + DA_OBJDATA_FIXED;
}

int RmWriteObjData(unsigned char* data, uint32_t objId, uint32_t length, uint32_t posLow, uint32_t posHigh,
                   uint32_t compressWord, uint32_t encodeWord) {
  if (data == nullptr) ErhAssert("RmWriteObjData", rcsid, __LINE__);
  // Steps back over the 88 fixed bytes to the record start, so `data` must be the very address
  // RmAllocObjData returned, not one advanced while filling.
  unsigned char* rec = data - DA_OBJDATA_FIXED;
  // The record shrinks to the bytes really used: `length` may be below the room granted, and only
  // this total is committed.
  uint32_t total = length + DA_OBJDATA_FIXED;
  PutHeader(rec, DA_REC_OBJ_DATA, DA_SUB_OBJ_DATA, total);
  DaObjDataRecord b = {objId,
                       posLow,
                       posHigh,
                       (uint16_t)(length & 0xFFFFu),
                       (uint16_t)DA_OBJDATA_FIXED,
                       compressWord,
                       encodeWord,
                       (uint16_t)(length >> 16),
                       0};
  DaObjDataRecPut(rec, &b);
  return BmWrite((int)total);
}

int RmWriteObjErr(const SysObj* obj, uint32_t errCode) {
  static const char fn[] = "RmWriteObjErr";
  if (obj == nullptr) ErhAssert(fn, rcsid, __LINE__);
  // Uses the real path even when fakePath is set, unlike the attribute record.
  const char* path = obj->path != nullptr ? obj->path : "";
  DbgPlain(-2, "[%s:%d][RmWriteObjErr] DA_REC_OBJ_ERR has been generated for [%s]!", "bdarec.cpp", __LINE__, path);
  uint64_t pathSize = strlen(path) + 1;
  if (!Fits16(pathSize, "object path", fn)) return 0;
  uint32_t length = DA_OBJERR_FIXED + (uint32_t)pathSize;
  unsigned char* rec = Reserve(length);
  if (rec == nullptr) return 0;
  PutHeader(rec, DA_REC_OBJ_ERR, DA_SUB_OBJ_ERR, length);
  DaObjErrRecord b = {obj->objID, errCode, (uint16_t)pathSize, (uint16_t)DA_OBJERR_FIXED};
  DaObjErrRecPut(rec, &b);
  CopyText(rec + DA_OBJERR_FIXED, path, (uint32_t)pathSize);
  return BmWrite((int)length);
}

int RmWriteObjEnd(const SysObj* obj, uint32_t status) {
  if (obj == nullptr) ErhAssert("RmWriteObjEnd", rcsid, __LINE__);
  unsigned char* rec = Reserve(DA_OBJEND_SIZE);
  if (rec == nullptr) return 0;
  PutHeader(rec, DA_REC_OBJ_END, DA_SUB_OBJ_END, DA_OBJEND_SIZE);
  DaObjEndRecord b = {obj->objID, status};
  DaObjEndRecPut(rec, &b);
  return BmWrite(DA_OBJEND_SIZE);
}

int RmWritePad(int size) {
  int64_t want = (int64_t)size + DA_REC_HDR_SIZE;
  if (want > INT32_MAX) want = INT32_MAX;
  int granted = 0;
  unsigned char* rec = BmAlloc((int)want, DA_REC_HDR_SIZE, &granted);
  if (rec == nullptr) return 0;
  // The header must carry the granted size, not the wanted one. With size 100 and 50 bytes
  // granted, the record is 50 bytes long and holds 18 filler bytes; a grant of 32 is a bare
  // header.
  PutHeader(rec, DA_REC_PAD, DA_SUB_PAD, (uint32_t)granted);
  memset(rec + DA_REC_HDR_SIZE, 'x', (size_t)granted - DA_REC_HDR_SIZE);
  return BmWrite(granted);
}

int RmCreateObjEncryptRec(void* daeCtx) {
  if (daeCtx == nullptr) {
    DbgPlain(RM_TRACE_ENCRYPT, "daeCtxPtr == NULL");
    return 1;
  }
  // Holds key material on the stack, so each path out after the fetch wipes it. explicit_bzero is
  // used because a plain memset of a dying buffer may be optimised away.
  unsigned char meta[DAE_META_LEN];
  if (DaeRecvEncryptMetaData(daeCtx, meta) != DAE_SUCCESS) {
    explicit_bzero(meta, sizeof meta);
    DbgPlain(RM_TRACE_ENCRYPT, "DaeRecvEncryptMetaData Failed");
    return 0;
  }
  DbgPlain(RM_TRACE_ENCRYPT, "Backup encryption Record Info:");
  unsigned char* rec = Reserve(DA_ENCRYPT_SIZE);
  if (rec == nullptr) {
    explicit_bzero(meta, sizeof meta);
    DbgPlain(RM_TRACE_ENCRYPT, "ENCRYPTION : BmAlloc() failed to allocate %d bytes", (int)DA_ENCRYPT_SIZE);
    return 0;
  }
  memset(rec, 0, DA_ENCRYPT_SIZE);
  PutHeader(rec, DA_REC_ENCRYPT, DA_SUB_ENCRYPT, DA_ENCRYPT_SIZE);
  // Item offsets counted from the record start. They are 16 bytes apart and the record ends at
  // 144, so an item longer than 16 bytes would overrun its slot.
  enum : uint32_t { kItem1 = 96, kItem2 = 112, kItem3 = 128 };
  DaEncryptRecord b = {meta[DAE_META_TYPE],
                       1,
                       kItem1,
                       DAE_META_ITEM_LEN,
                       kItem2,
                       DAE_META_ITEM_LEN,
                       kItem3,
                       DAE_META_ITEM_LEN,
                       CmnGenerateCRC(meta + DAE_META_KEY, DAE_KEY_LEN)};
  DaEncryptRecPut(rec, &b);
  // ITEM2 goes into the first slot and ITEM1 into the second; the stored layout depends on this
  // order.
  memcpy(rec + kItem1, meta + DAE_META_ITEM2, DAE_META_ITEM_LEN);
  memcpy(rec + kItem2, meta + DAE_META_ITEM1, DAE_META_ITEM_LEN);
  memcpy(rec + kItem3, meta + DAE_META_ITEM3, DAE_META_ITEM_LEN);
  // The CRC and the items have been copied by now, so the buffer can be wiped before the commit,
  // whatever its outcome.
  explicit_bzero(meta, sizeof meta);
  if (BmWrite(DA_ENCRYPT_SIZE) != 1) {
    DbgPlain(RM_TRACE_ENCRYPT, "BmWrite() failed to send record");
    return 0;
  }
  return 1;
}
