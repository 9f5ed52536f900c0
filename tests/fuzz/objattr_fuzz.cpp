// Fuzz target for the restore's reader of object attribute records
// (RdaObjAttrFill): the input is one record in stream order, as it stands in
// a block behind the block header.  It passes the stream check first, as
// every record the restore reads does, is turned to host order and copied
// to the heap with exactly its stated length, so a read behind it is a
// sanitizer report.  A record that is taken must give a terminated name of
// at most OBJ_ATTR_NAME_MAX bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzcommon.h"
#include "rda/objattr.h"
#include "zr4df/dacheck.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

static const uint32_t kBlockHeader = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    return true;
  }();
  (void)ready;
  if (size < DA_REC_HDR_SIZE || size > 65536) return 0;
  std::vector<unsigned char> blk(kBlockHeader + size);
  memcpy(blk.data() + kBlockHeader, data, size);
  uint32_t blkEnd = static_cast<uint32_t>(blk.size());
  if (!DaCheckNetRec(blk.data(), blkEnd, kBlockHeader)) return 0;
  unsigned char* rec = blk.data() + kBlockHeader;
  NetHostRec(rec);
  DaRecHeader h;
  DaRecHeaderGet(rec, &h);
  if (h.length < DA_REC_HDR_SIZE) return 0;
  std::vector<unsigned char> copy(rec, rec + h.length);
  copy.shrink_to_fit();
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  if (RdaObjAttrFill(copy.data(), &info, name)) {
    size_t n = strnlen(name, sizeof(name));
    if (n > OBJ_ATTR_NAME_MAX || n != info.nameLen || info.name != name) abort();
  }
  return 0;
}
