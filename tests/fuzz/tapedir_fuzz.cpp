// Fuzz target for the restore's readers of directory-listing records (8-bit
// and UTF-16 names) and for the check of backed-up names.
//
// The first input byte picks the reader (even: 8-bit, odd: UTF-16) and the
// second where the rest is cut into two records, so that a name cut at the
// end of the first is joined with the second's first name.  Each record is
// a heap copy of exactly its bytes: a read behind it is a sanitizer report.
// Afterwards every name of the listing must be a terminated text no longer
// than the input.  The whole rest, as one text, goes through the name check;
// a name it accepts must begin with "/" and hold no "." or ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzcommon.h"
#include "rda/rdaname.h"
#include "rda/tapedirent.h"

// Nothing here ends the process; a call would be a finding.
[[noreturn]] void RdaExit(int) { abort(); }

static bool Climbs(const std::string& name) {
  std::string padded = name + "/";
  return padded.find("/./") != std::string::npos || padded.find("/../") != std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  bool unicode = data[0] & 1;
  size_t rest = size - 2;
  size_t cut = rest == 0 ? 0 : data[1] % (rest + 1);
  const uint8_t* body = data + 2;
  SysActEntry entry{};
  entry.obj.objID = 1;
  entry.obj.type = OBJ_DIR;
  for (int part = 0; part < 2; part++) {
    size_t from = part == 0 ? 0 : cut;
    size_t length = part == 0 ? cut : rest - cut;
    std::vector<char> record(body + from, body + from + length);
    record.shrink_to_fit();
    const char* bytes = record.empty() ? nullptr : record.data();
    if (unicode)
      TapeDirEntFromUnicode(&entry, bytes, static_cast<uint32_t>(length));
    else
      TapeDirEntFromNames(&entry, bytes, static_cast<uint32_t>(length));
  }
  if (TapeDirEnt.count > TapeDirEnt.capacity) abort();
  for (uint32_t i = 0; i < TapeDirEnt.count; i++) {
    const char* name = TapeDirEnt.items[i].name;
    if (name == nullptr || strlen(name) > (unicode ? 3 * rest : rest)) abort();
  }
  TapeDirEntFree(&TapeDirEnt);
  std::string name(reinterpret_cast<const char*>(body), rest);
  name.resize(strlen(name.c_str()));
  if (RdaNameIsSafe(name.c_str()) && (name.empty() || name[0] != '/' || Climbs(name))) abort();
  return 0;
}
