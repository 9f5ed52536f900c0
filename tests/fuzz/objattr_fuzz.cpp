// Fuzz target for the restore's reader of object attribute records
// (RdaObjAttrFill): the input is one record in stream order, as it stands in
// a block behind the block header.  It passes the stream check first, as
// every record the restore reads does, is turned to host order and copied
// to the heap with exactly its stated length, so a read behind it is a
// sanitizer report.  A record that is taken must give a terminated name of
// at most OBJ_ATTR_NAME_MAX bytes; one refused for a longer name leaves a
// terminated beginning of it, of at most that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzcommon.h"
#include "fuzzrecord.h"
#include "rda/objattr.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    return true;
  }();
  (void)ready;
  std::vector<char> copy = fz::CheckedRecord(data, size);
  if (copy.empty()) return 0;
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  int taken = RdaObjAttrFill(reinterpret_cast<const unsigned char*>(copy.data()), &info, name);
  size_t n = strnlen(name, sizeof(name));
  if (taken == 1 && (n > OBJ_ATTR_NAME_MAX || n != info.nameLen || info.name != name)) abort();
  if (taken == RDA_OBJATTR_LONG_NAME && n > OBJ_ATTR_NAME_MAX) abort();
  return 0;
}
