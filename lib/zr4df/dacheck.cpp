// Reader-side checks of blocks and records, done on the stream-order bytes
// before anything is converted.  What a record must hold comes from the
// layout tables (dalayout.h): the fixed part's size is the smallest sound
// length, and the fields with an area role locate the texts, data and items
// that must lie inside the record.  All sums are computed in 64 bits so that
// no offset or length taken from the stream can wrap around; the only bytes
// read are the header words and the body fields that name offsets and
// lengths, each after it is known to lie inside the used bytes of the block.
#include "zr4df/dacheck.h"

#include <string>

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/report/erh.h"
#include "zr4df/dacvt.h"
#include "zr4df/dalayout.h"

static const char rcsid[] = "$Id: /src/lib/zr4df/dacheck.cpp#1 $";

// Marks the refusal and traces why; always 0.
static int Refuse(const char* function, int line, uint32_t offset, const char* why, uint64_t value) {
  DbgPlain(-1, "[%s] block offset %u refused: %s (%llu)", function, offset, why, (unsigned long long)value);
  ErhMark(ERH_INTERNAL, 0, function, ERH_SEV_CRITICAL, rcsid, line);
  return 0;
}

// Notes `fault` in *found when the caller accepts it; false when the fault
// is to be refused.
static bool Accepted(uint32_t fault, uint32_t accept, uint32_t* found) {
  if ((accept & fault) == 0) return false;
  if (found != nullptr) *found |= fault;
  return true;
}

int DaCheckNetBlockEx(const unsigned char* blk, uint32_t blkSize, uint32_t accept, uint32_t* found) {
  static const char fn[] = "DaCheckNetBlock";
  DbgFcnIn(rcsid, __LINE__, fn, 195, "(%p, %u)", (const void*)blk, blkSize);
  if (found != nullptr) *found = 0;
  int rc = 1;
  if (blk == nullptr) {
    rc = Refuse(fn, __LINE__, 0, "no block", 0);
  } else if (blkSize < DA_BLK_HDR_SIZE) {
    rc = Refuse(fn, __LINE__, 0, "block smaller than its header", blkSize);
  } else if (DaFieldGetNet(daBlkMagicField, blk) != DA_BLK_MAGIC &&
             !Accepted(DA_CHECK_MAGIC, accept, found)) {
    rc = Refuse(fn, __LINE__, 0, "bad block magic", DaFieldGetNet(daBlkMagicField, blk));
  } else {
    uint32_t used = DaFieldGetNet(daBlkUsedField, blk);
    if (used != 0 && (used < DA_BLK_HDR_SIZE || used > blkSize))
      rc = Refuse(fn, __LINE__, daBlkUsedField.off, "bytes used outside the block", used);
  }
  DbgFcnOut(rcsid, __LINE__, fn, 195, "(int) %d", rc);
  return rc;
}

int DaCheckNetBlock(const unsigned char* blk, uint32_t blkSize) { return DaCheckNetBlockEx(blk, blkSize, 0, nullptr); }

// An area of `size` bytes at `off` lies inside a record of `length` bytes,
// at or behind `from`; an empty area may lie anywhere inside.
static bool Inside(uint64_t off, uint64_t size, uint32_t from, uint32_t length) {
  return off + size <= length && (size == 0 || off >= from);
}

// What the fields of a body say about one of its areas.
struct AreaFields {
  uint32_t off;
  uint32_t size;
  uint32_t mapBits;
  bool hasMap;
  bool present;
};

// Checks the areas that the body of a record of sufficient length names,
// from the stream-order fields of its layout.  Every area must lie inside the
// record behind its fixed part (or its item space): an area among the
// converted fields would change when the record is converted (a text could
// lose its NUL), and one among the reserved bytes would hand them out as
// data.  A text must end with its NUL.  Returns
// nullptr when the body is sound, else the name of the first bad area.
// `lowOnly`: a size's high half is not part of it (records of version 1001
// and lower).
static const char* BodyFault(const unsigned char* rec, const DaLayout* layout, uint32_t subType, uint32_t length,
                             bool lowOnly) {
  if (layout->nAreas == 0) return nullptr;
  AreaFields areas[DA_MAX_AREAS];
  for (uint32_t i = 0; i < layout->nAreas; i++) areas[i] = {0, 0, 0, false, true};
  for (uint32_t i = layout->roleBegin; i < layout->roleEnd; i++) {
    const DaField& f = layout->fields[i];
    if (f.role == DA_ROLE_VALUE) continue;
    AreaFields& a = areas[f.area];
    uint32_t v = DaFieldGetNet(f, rec);
    switch (f.role) {
      case DA_ROLE_OFF: a.off = v; break;
      case DA_ROLE_SIZE: a.size |= v; break;
      case DA_ROLE_SIZEHIGH:
        if (!lowOnly) a.size |= v << 16;
        break;
      case DA_ROLE_MAPBITS:
        a.mapBits = v;
        a.hasMap = subType == DA_SUB_DIR_LIST;  // only a listing appends a bit map
        break;
      case DA_ROLE_PRESENT: a.present = v != 0; break;
      default: break;
    }
  }
  uint32_t from = layout->areasFrom > layout->convertedEnd ? layout->areasFrom : layout->convertedEnd;
  for (uint32_t i = 0; i < layout->nAreas; i++) {
    const AreaFields& a = areas[i];
    if (!a.present) continue;
    uint64_t size = (uint64_t)a.size + (a.hasMap ? ((uint64_t)a.mapBits + 7) / 8 : 0);
    bool sound;
    switch (layout->areas[i].kind) {
      case DA_AREA_TEXT: sound = Inside(a.off, size, from, length) && (size == 0 || rec[a.off + size - 1] == '\0'); break;
      case DA_AREA_UNSIZED: sound = a.off >= from && a.off <= length; break;
      default: sound = Inside(a.off, size, from, length); break;
    }
    if (!sound) return layout->areas[i].what;
  }
  return nullptr;
}

// Why a record is refused: the reason, the body area it concerns (or
// nullptr) and the offending value.
struct Fault {
  const char* why = nullptr;
  const char* area = nullptr;
  uint64_t value = 0;
};

static bool Fail(Fault* fault, const char* why) {
  fault->why = why;
  return false;
}

// Checks the record at `recOffset`; returns false, with `*fault` filled,
// when it must not be converted.
static bool RecordSound(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset, uint32_t accept,
                        uint32_t* found, Fault* fault) {
  fault->value = recOffset;
  if (blk == nullptr) return Fail(fault, "no block");
  if (recOffset < DA_BLK_HDR_SIZE || recOffset % 8 != 0)
    return Fail(fault, "record not on an 8-byte boundary behind the block header");
  fault->value = blkEnd;
  if ((uint64_t)recOffset + DA_REC_HDR_SIZE > blkEnd) return Fail(fault, "record header past the used bytes");
  const unsigned char* rec = blk + recOffset;
  uint32_t type = DaFieldGetNet(daRecTypeField, rec);
  uint32_t subType = DaFieldGetNet(daRecSubTypeField, rec);
  uint32_t length = DaFieldGetNet(daRecLengthField, rec);
  fault->value = DaFieldGetNet(daRecMagicField, rec);
  if (fault->value != DA_REC_MAGIC && !Accepted(DA_CHECK_MAGIC, accept, found)) return Fail(fault, "bad record magic");
  fault->value = type;
  const DaLayout* layout = DaRecLayout(type, subType);
  if (DaCvtFind((int32_t)type, DA_CVT_TO_HOST) == nullptr || layout == nullptr) {
    if (!Accepted(DA_CHECK_UNKNOWN_TYPE, accept, found)) return Fail(fault, "unknown record type");
    layout = &daOpaqueLayout;  // only the header is known
  }
  if (length == 0) return true;  // end of the block's records: only the header gets converted
  fault->value = length;
  if (length < layout->fixed) return Fail(fault, "record length too small for its type");
  if ((uint64_t)recOffset + length > blkEnd) return Fail(fault, "record length past the used bytes");
  bool lowOnly = DaFieldGetNet(daRecVersionField, rec) <= DA_REC_VERSION_SHORT;
  fault->area = BodyFault(rec, layout, subType, length, lowOnly);
  return fault->area == nullptr || Fail(fault, "outside the record or a text without its NUL");
}

int DaCheckNetRecEx(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset, uint32_t accept,
                    uint32_t* found) {
  static const char fn[] = "DaCheckNetRec";
  if (found != nullptr) *found = 0;
  Fault fault;
  int rc = 1;
  if (!RecordSound(blk, blkEnd, recOffset, accept, found, &fault)) {
    std::string why = fault.area != nullptr ? std::string(fault.area) + " " + fault.why : fault.why;
    rc = Refuse(fn, __LINE__, recOffset, why.c_str(), fault.value);
  }
  return rc;
}

int DaCheckNetRec(const unsigned char* blk, uint32_t blkEnd, uint32_t recOffset) {
  return DaCheckNetRecEx(blk, blkEnd, recOffset, 0, nullptr);
}
