// Fuzz target for the loader of a restore's checkpoint file (CkpParseFile):
// the file lies in a directory of the install tree and is read whole by a
// resumed restore.  The input is the file's bytes, copied to the heap with
// exactly its length, so a read behind it is a sanitizer report.  With the
// first byte odd the slots' CRCs are set right first (when the input holds
// two slots), so that the slot fields and the level builder are reached.  A
// file that loads must give counts in range and a path for every level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/text/crc.h"
#include "fuzzcommon.h"
#include "rda/ckprestore.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    return true;
  }();
  (void)ready;
  std::vector<unsigned char> copy(data, data + size);
  size_t stride = CkpSlotStride();
  if (size > 0 && (data[0] & 1) && size >= 2 * stride) {
    for (size_t at : {size_t{0}, stride}) {
      uint32_t crc = CmnGenerateCRC(copy.data() + at, CKP_OFF_CRC);
      memcpy(copy.data() + at + CKP_OFF_CRC, &crc, 4);
    }
  }
  unsigned char* heap = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(heap, copy.data(), size);
  CkpResumeRec rec{};
  int hardlinks = 0;
  int rc = CkpParseFile(heap, size, &rec, &hardlinks);
  if (rc == CKP_LOAD_OK) {
    if (rec.object == nullptr || rec.objectPrecise == nullptr) abort();
    if (strlen(rec.object) >= CKP_OBJECT_BYTES || strlen(rec.objectPrecise) >= CKP_PRECISE_BYTES) abort();
    if (rec.numTimestamps < 0 || rec.numTimestamps > CKP_MAX_LEVELS || rec.numSkippedTimestamps < 0) abort();
    for (int i = 0; i < rec.numTimestamps; i++)
      if (rec.levels == nullptr || rec.levels[i].path == nullptr) abort();
  } else if (rc != CKP_LOAD_BLANK && rc != CKP_LOAD_SHORT && rc != CKP_LOAD_CRC0 && rc != CKP_LOAD_CRC1 &&
             rc != CKP_LOAD_BAD) {
    abort();
  }
  CkpResumeRecFree(&rec);
  free(heap);
  return 0;
}
