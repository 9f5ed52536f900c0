// Reader-side checks of blocks and records, done on the stream-order bytes
// before anything is converted.  All sums are computed in 64 bits so that no
// offset or length taken from the stream can wrap around; the only bytes read
// are the header words and the body fields that name offsets and lengths,
// each after it is known to lie inside the used bytes of the block.
#include "zr4df/dacheck.h"

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/report/erh.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/lib/zr4df/dacheck.cpp#1 $";

// Marks the refusal and traces why; always 0.
static int Refuse(const char* function, int line, uint32_t offset, const char* why, uint64_t value) {
  DbgPlain(-1, "[%s] block offset %u refused: %s (%llu)", function, offset, why, (unsigned long long)value);
  ErhMark(ERH_INTERNAL, 0, function, ERH_SEV_CRITICAL, rcsid, line);
  return 0;
}

int DaCheckNetBlock(const unsigned char* blk, uint32_t blkSize) {
  static const char fn[] = "DaCheckNetBlock";
  DbgFcnIn(rcsid, __LINE__, fn, 195, "(%p, %u)", (const void*)blk, blkSize);
  int rc = 1;
  if (blk == nullptr) {
    rc = Refuse(fn, __LINE__, 0, "no block", 0);
  } else if (blkSize < DA_BLK_HDR_SIZE) {
    rc = Refuse(fn, __LINE__, 0, "block smaller than its header", blkSize);
  } else if (DaGetBe32(blk) != DA_BLK_MAGIC) {
    rc = Refuse(fn, __LINE__, 0, "bad block magic", DaGetBe32(blk));
  } else {
    uint32_t used = DaGetBe32(blk + 32);
    if (used != 0 && (used < DA_BLK_HDR_SIZE || used > blkSize))
      rc = Refuse(fn, __LINE__, 32, "bytes used outside the block", used);
  }
  DbgFcnOut(rcsid, __LINE__, fn, 195, "(int) %d", rc);
  return rc;
}

// The smallest length a record of this type and subtype can have.
static uint32_t MinLength(uint32_t type, uint32_t subType) {
  switch (type) {
    case DA_REC_START:
      return DA_START_FIXED;
    case DA_REC_OBJ_ATTR:
    case DA_REC_TYPE12:
      return DA_OBJATTR_FIXED;
    case DA_REC_OBJ_SYS:
      if (subType == DA_SUB_SYS_ACL) return DA_SYSACL_FIXED;
      if (subType == DA_SUB_SYS_XATTR) return DA_SYSXATTR_FIXED;
      return DA_REC_HDR_SIZE;  // other platforms' subtypes: nothing inside is read here
    case DA_REC_OBJ_DATA:
    case DA_REC_TYPE9:
      return DA_OBJDATA_FIXED;
    case DA_REC_OBJ_ERR:
      return DA_OBJERR_FIXED;
    case DA_REC_OBJ_END:
      return DA_OBJEND_SIZE;
    case DA_REC_END:
      return DA_END_SIZE;
    case DA_REC_TYPE8:
    case DA_REC_TYPE10:
      return DA_WIDEATTR_FIXED;
    case DA_REC_ENCRYPT:
      return DA_ENCRYPT_SIZE;
    default:
      return DA_REC_HDR_SIZE;
  }
}

// Bytes behind the converted fields of each body: an area the body names must
// not overlap those fields, or converting the record would change the area
// (a text could lose its NUL).  Type-2 bodies are never converted, so their
// areas only have to lie behind the header.
static const uint32_t kStartAreas = 84;
static const uint32_t kAttrAreas = 96;
static const uint32_t kSysAreas = DA_REC_HDR_SIZE;
static const uint32_t kDataAreas = 60;
static const uint32_t kErrAreas = 44;
static const uint32_t kWideAreas = DA_WIDEATTR_FIXED;
static const uint32_t kEncAreas = 64;

// An area of `size` bytes at `off` lies inside a record of `length` bytes,
// at or behind `from`; an empty area may lie anywhere inside.
static bool Inside(uint64_t off, uint64_t size, uint32_t from, uint32_t length) {
  return off + size <= length && (size == 0 || off >= from);
}

// A text of `size` bytes (NUL included) at `off` lies inside the record and
// ends with its NUL; an empty area holds no text and is accepted.
static bool TextInside(const unsigned char* rec, uint64_t off, uint64_t size, uint32_t from, uint32_t length) {
  if (!Inside(off, size, from, length)) return false;
  return size == 0 || rec[off + size - 1] == '\0';
}

// Checks what the body of a record of known type and sufficient length
// points to.  Returns nullptr when it is sound, else the reason.
static const char* BodyFault(const unsigned char* rec, uint32_t type, uint32_t subType, uint32_t length) {
  switch (type) {
    case DA_REC_START:
      for (int i = 0; i < 4; i++) {
        const unsigned char* f = rec + 68 + 4 * i;
        if (!TextInside(rec, DaGetBe16(f + 2), DaGetBe16(f), kStartAreas, length))
          return "start record text outside the record or without its NUL";
      }
      return nullptr;
    case DA_REC_OBJ_ATTR:
    case DA_REC_TYPE12:
      if (!TextInside(rec, DaGetBe16(rec + 78), DaGetBe16(rec + 76), kAttrAreas, length))
        return "name outside the record or without its NUL";
      return nullptr;
    case DA_REC_OBJ_SYS:
      if (subType == DA_SUB_SYS_ACL) {
        if (!Inside(DaGetLe32(rec + 48), DaGetLe32(rec + 44), kSysAreas, length)) return "ACL bytes outside the record";
      } else if (subType == DA_SUB_SYS_XATTR) {
        if (!TextInside(rec, DaGetLe32(rec + 40), DaGetLe32(rec + 36), kSysAreas, length))
          return "attribute name outside the record or without its NUL";
        if (!Inside(DaGetLe32(rec + 48), DaGetLe32(rec + 44), kSysAreas, length))
          return "attribute value outside the record";
      }
      return nullptr;
    case DA_REC_OBJ_DATA:
    case DA_REC_TYPE9: {
      uint64_t dataLen = (uint64_t)DaGetBe16(rec + 44) | (uint64_t)DaGetBe16(rec + 56) << 16;
      uint64_t bitmap = subType == DA_SUB_DIR_LIST ? ((uint64_t)DaGetBe16(rec + 58) + 7) / 8 : 0;
      if (!Inside(DaGetBe16(rec + 46), dataLen + bitmap, kDataAreas, length)) return "data outside the record";
      return nullptr;
    }
    case DA_REC_OBJ_ERR:
      if (!TextInside(rec, DaGetBe16(rec + 42), DaGetBe16(rec + 40), kErrAreas, length))
        return "path outside the record or without its NUL";
      return nullptr;
    case DA_REC_TYPE8:
    case DA_REC_TYPE10: {
      uint32_t nameOff = DaGetBe16(rec + 102);
      if (nameOff < kWideAreas || nameOff > length) return "name offset outside the record";
      return nullptr;
    }
    case DA_REC_ENCRYPT: {
      int items = DaGetBe16(rec + 34) != 0 ? 3 : 2;
      for (int i = 0; i < items; i++)
        if (!Inside(DaGetBe32(rec + 36 + 8 * i), DaGetBe32(rec + 40 + 8 * i), kEncAreas, length))
          return "encryption item outside the record";
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// Checks the record at `recOffset`; nullptr when it may be converted, else
// the reason, with the offending value in `value`.
static const char* RecordFault(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset, uint64_t* value) {
  *value = recOffset;
  if (blk == nullptr) return "no block";
  if (recOffset < DA_BLK_HDR_SIZE || recOffset % 8 != 0)
    return "record not on an 8-byte boundary behind the block header";
  *value = blkEnd;
  if ((uint64_t)recOffset + DA_REC_HDR_SIZE > blkEnd) return "record header past the used bytes";
  const unsigned char* rec = blk + recOffset;
  uint32_t type = DaGetBe32(rec + 4);
  uint32_t subType = DaGetBe32(rec + 8);
  uint32_t length = DaGetBe32(rec + 20);
  *value = DaGetBe32(rec);
  if (*value != DA_REC_MAGIC) return "bad record magic";
  *value = type;
  if (DaCvtFind((int32_t)type, DA_CVT_TO_HOST) == nullptr) return "unknown record type";
  if (length == 0) return nullptr;  // end of the block's records: only the header gets converted
  *value = length;
  if (length < MinLength(type, subType)) return "record length too small for its type";
  if ((uint64_t)recOffset + length > blkEnd) return "record length past the used bytes";
  return BodyFault(rec, type, subType, length);
}

int DaCheckNetRec(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset) {
  static const char fn[] = "DaCheckNetRec";
  DbgFcnIn(rcsid, __LINE__, fn, 195, "(%p, %u, %u)", (const void*)blk, blkEnd, recOffset);
  uint64_t value = 0;
  const char* fault = RecordFault(blk, blkEnd, recOffset, &value);
  int rc = fault == nullptr ? 1 : Refuse(fn, __LINE__, recOffset, fault, value);
  DbgFcnOut(rcsid, __LINE__, fn, 195, "(int) %d", rc);
  return rc;
}
