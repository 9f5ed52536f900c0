// Fuzz target for the reader of stream blocks and records.
//
// The input is one block as it arrives from the media.  The target reads it
// the way the restore buffer manager does: check and convert the block
// header, then for each record check it, convert it to host order, look at
// every area its body names, and convert it back.  A crash, a sanitizer
// report, an area outside its record, a text without its NUL or a round trip
// that changes bytes is a finding.  When the block header is refused the
// records are still walked with the whole input as used bytes, so that the
// record checks see garbage headers too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/report/erh.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/tests/fuzz/zr4df_fuzz.cpp#1 $";

static volatile unsigned sink;

// The area [off, off + size) must lie inside the record; reading it lets the
// sanitizer see any byte outside the input.
static void Area(const unsigned char* rec, uint32_t length, uint64_t off, uint64_t size) {
  if (off + size > length) abort();
  for (uint64_t i = 0; i < size; i++) sink = sink + rec[off + i];
}

// A text area must also end with its NUL, so that a reader may take it as a
// C string.
static void Text(const unsigned char* rec, uint32_t length, uint64_t off, uint64_t size) {
  Area(rec, length, off, size);
  if (size > 0 && strnlen(reinterpret_cast<const char*>(rec + off), size) >= size) abort();
}

// Looks at what the body of a host-order record names.
static void ReadBody(const unsigned char* rec, const DaRecHeader& h) {
  switch (h.type) {
    case DA_REC_START: {
      DaStartRecord s;
      DaStartRecGet(rec, &s);
      Text(rec, h.length, s.boNameOff, s.boNameSize);
      Text(rec, h.length, s.boDescOff, s.boDescSize);
      Text(rec, h.length, s.appNameOff, s.appNameSize);
      Text(rec, h.length, s.appDescOff, s.appDescSize);
      break;
    }
    case DA_REC_OBJ_ATTR:
    case DA_REC_TYPE12: {
      DaObjAttrRecord a;
      DaObjAttrRecGet(rec, &a);
      Text(rec, h.length, a.nameOff, a.nameSize);
      break;
    }
    case DA_REC_OBJ_SYS:
      if (h.subType == DA_SUB_SYS_ACL) {
        DaSysAclRecord a;
        DaSysAclRecGet(rec, &a);
        Area(rec, h.length, a.aclOff, a.aclLen);
      } else if (h.subType == DA_SUB_SYS_XATTR) {
        DaSysXattrRecord x;
        DaSysXattrRecGet(rec, &x);
        Text(rec, h.length, x.nameOff, x.nameLen);
        Area(rec, h.length, x.valueOff, x.valueLen);
      }
      break;
    case DA_REC_OBJ_DATA:
    case DA_REC_TYPE9: {
      DaObjDataRecord d;
      DaObjDataRecGet(rec, &d);
      uint64_t bitmap = h.subType == DA_SUB_DIR_LIST ? (d.bitCount + 7u) / 8 : 0;
      Area(rec, h.length, d.dataOff, (uint64_t)DaObjDataLengthOf(&d, h.version) + bitmap);
      break;
    }
    case DA_REC_OBJ_ERR: {
      DaObjErrRecord e;
      DaObjErrRecGet(rec, &e);
      Text(rec, h.length, e.pathOff, e.pathSize);
      break;
    }
    case DA_REC_TYPE8:
    case DA_REC_TYPE10: {
      DaWideAttrRecord w;
      DaWideAttrRecGet(rec, &w);
      Area(rec, h.length, w.halves[DA_WIDE_NAMEOFF], 0);
      break;
    }
    case DA_REC_ENCRYPT: {
      DaEncryptRecord e;
      DaEncryptRecGet(rec, &e);
      Area(rec, h.length, e.item1Off, e.item1Len);
      Area(rec, h.length, e.item2Off, e.item2Len);
      if (e.hasThird != 0) Area(rec, h.length, e.item3Off, e.item3Len);
      break;
    }
    default:
      break;
  }
}

static void ReadRecords(unsigned char* blk, uint32_t used) {
  uint32_t idx = DA_BLK_HDR_SIZE;
  while (idx < used && DaCheckNetRec(blk, used, idx) == 1) {
    unsigned char* rec = blk + idx;
    uint32_t length = DaGetBe32(rec + 20);
    std::vector<unsigned char> stream(rec, rec + (length != 0 ? length : DA_REC_HDR_SIZE));
    NetHostRec(rec);
    DaRecHeader h;
    DaRecHeaderGet(rec, &h);
    if (h.length != 0) ReadBody(rec, h);
    HostNetRec(rec);
    if (memcmp(stream.data(), rec, stream.size()) != 0) abort();
    if (length == 0) break;
    idx += (uint32_t)DaAlign8(length);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size heap copy: any read past the input is a sanitizer report.
  std::vector<unsigned char> blk(data, data + size);
  uint32_t blkSize = (uint32_t)size;
  if (DaCheckNetBlock(blk.data(), blkSize) == 1) {
    DaBlkHeaderToHost(blk.data());
    DaBlockHeader h;
    DaBlockHeaderGet(blk.data(), &h);
    ReadRecords(blk.data(), h.bytesUsed);
  } else {
    ReadRecords(blk.data(), blkSize);
  }
  ErhClear(rcsid, __LINE__);
  return 0;
}
