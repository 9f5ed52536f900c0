// Reading an object's attribute record into ObjAttrInfo.  Every offset and
// length taken from the record is checked against the record's own length
// first: the stream checks know the layout of each type, but type 10 is
// read here in the layout of type 1, and a name is only taken up to its end
// inside the record.  A name longer than OBJ_ATTR_NAME_MAX bytes is never
// taken cut: the object would be restored under another name.
#include "rda/objattr.h"

#include <cstring>

#include "cmn/msg/strutf.h"
#include "cmn/trace/dbg.h"
#include "dacmn/sysobj.h"
#include "zr4df/darec.h"

// Stand-in ids of an object whose record carries none.
static const uint32_t kNoOwner = 4294967294u;  // -2

// Where the system-specific area lies in the layout of type 1.
static const uint32_t kSysAreaOff = DA_OBJATTR_FIXED - DA_OBJATTR_SYSAREA;

// Copies the 8-bit name at [off, off + size) of a record of `length` bytes,
// up to its NUL.  1; 0 when it lies outside the record or has no NUL inside
// it; RDA_OBJATTR_LONG_NAME when it is longer than OBJ_ATTR_NAME_MAX bytes
// (its first OBJ_ATTR_NAME_MAX bytes copied, to name it).
static int CopyName(const unsigned char* rec, uint32_t length, uint32_t off, uint32_t size, char* nameBuf) {
  if (off < DA_REC_HDR_SIZE || off >= length || size == 0) return 0;
  uint32_t avail = length - off;
  if (size > avail) size = avail;
  const void* nul = memchr(rec + off, 0, size);
  if (nul == nullptr) return 0;
  size_t n = static_cast<const unsigned char*>(nul) - (rec + off);
  const bool tooLong = n > OBJ_ATTR_NAME_MAX;
  if (tooLong) n = OBJ_ATTR_NAME_MAX;
  memcpy(nameBuf, rec + off, n);
  nameBuf[n] = '\0';
  return tooLong ? RDA_OBJATTR_LONG_NAME : 1;
}

// The UTF-16 name (little-endian, as the writing hosts store it) at `off`,
// converted to UTF-8.  1; 0 without a 16-bit NUL inside the record;
// RDA_OBJATTR_LONG_NAME when it has more than OBJ_ATTR_NAME_MAX units or
// bytes in UTF-8 (its first OBJ_ATTR_NAME_MAX bytes kept, to name it).
static int CopyWideName(const unsigned char* rec, uint32_t length, uint32_t off, char* nameBuf) {
  if (off < DA_REC_HDR_SIZE || off >= length) return 0;
  uint32_t units = (length - off) / 2;
  uint16_t wide[OBJ_ATTR_NAME_BUF];
  uint32_t n = 0;
  for (;; n++) {
    if (n >= units) return 0;
    uint16_t c = static_cast<uint16_t>(rec[off + 2 * n] | rec[off + 2 * n + 1] << 8);
    if (c == 0) break;
    if (n < OBJ_ATTR_NAME_MAX) wide[n] = c;
  }
  wide[n < OBJ_ATTR_NAME_MAX ? n : OBJ_ATTR_NAME_MAX] = 0;
  // At most four bytes for each unit, and the NUL.
  char utf8[4 * OBJ_ATTR_NAME_MAX + 1];
  if (StrUtf16ToUtf8(utf8, wide, static_cast<int>(sizeof utf8) - 1) < 0) utf8[0] = '\0';
  size_t bytes = strlen(utf8);
  const bool tooLong = n > OBJ_ATTR_NAME_MAX || bytes > OBJ_ATTR_NAME_MAX;
  if (bytes > OBJ_ATTR_NAME_MAX) bytes = OBJ_ATTR_NAME_MAX;
  memcpy(nameBuf, utf8, bytes);
  nameBuf[bytes] = '\0';
  return tooLong ? RDA_OBJATTR_LONG_NAME : 1;
}

int RdaObjAttrFill(const unsigned char* rec, ObjAttrInfo* info, char* nameBuf) {
  memset(info, 0, sizeof(*info));
  nameBuf[0] = '\0';
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  info->recType = h.type;
  info->subType = h.subType;
  info->name = nameBuf;
  if (h.type == DA_REC_TYPE8) {
    DbgPlain(10, "AttrSubType : %d", static_cast<int>(h.subType));
    if (h.length < DA_WIDEATTR_FIXED) return 0;
    DaWideAttrRecord w;
    DaWideAttrRecGet(rec, &w);
    info->objID = w.words[0];
    info->type = w.words[3];
    info->objFlags = w.words[4] & ~static_cast<uint32_t>(FLAG_SYS_ATTR);
    info->uid = info->gid = kNoOwner;
    info->mode = 0400;
    info->time0 = info->ctime = info->mtime = info->atime = w.words[11];
    info->size = info->allocSize = static_cast<int64_t>(static_cast<uint64_t>(w.words[14]) << 32 | w.words[13]);
    int copied = CopyWideName(rec, h.length, w.halves[3], nameBuf);
    if (copied != 1) return copied;
  } else if (h.type == DA_REC_OBJ_ATTR || h.type == DA_REC_TYPE10 || h.type == DA_REC_TYPE12) {
    if (h.length < DA_OBJATTR_FIXED) return 0;
    DaObjAttrRecord a;
    DaObjAttrRecGet(rec, &a);
    info->objID = a.objId;
    info->type = a.objType;
    info->objFlags = a.objFlags;
    info->uid = static_cast<uint32_t>(a.uidHigh) << 16 | a.uidLow;
    info->gid = static_cast<uint32_t>(a.gidHigh) << 16 | a.gidLow;
    info->mode = a.mode;
    info->time0 = a.firstTime;
    info->ctime = a.ctime;
    info->mtime = a.mtime;
    info->atime = a.atime;
    info->rdev = a.rdev;
    info->size = static_cast<int64_t>(static_cast<uint64_t>(a.sizeHigh) << 32 | a.sizeLow);
    info->allocSize = static_cast<int64_t>(static_cast<uint64_t>(a.allocHigh) << 32 | a.allocLow);
    info->sysArea = rec + kSysAreaOff;
    int copied = CopyName(rec, h.length, a.nameOff, a.nameSize, nameBuf);
    if (copied != 1) return copied;
  } else {
    return 0;
  }
  info->nameLen = static_cast<uint16_t>(strlen(nameBuf));
  return 1;
}
