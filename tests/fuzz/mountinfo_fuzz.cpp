// Fuzz target for the reading of the kernel's detailed mount list
// (mountinfo), which the backup agents read to find the mounts whose stat
// can hang: the input is one list; each line must parse or be refused, a
// parsed line's fields hold no more than the line's bytes, and the whole list
// read from a file gives the lines that parse.  A crash or a sanitizer
// report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzcommon.h"
#include "shared/mounttab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    return true;
  }();
  (void)ready;
  fz::Exact input(data, size);
  size_t parsed = 0;
  const char* text = input.get();
  for (size_t at = 0; at < size;) {
    size_t nl = at;
    while (nl < size && text[nl] != '\n') nl++;
    // Each line on a heap copy of its own: a read past it is a report.
    fz::Exact line(data + at, nl - at);
    DaMountInfo m;
    if (DaMountInfoParse(line.get(), static_cast<size_t>(line.size()), &m)) {
      parsed++;
      size_t fields = m.root.size() + m.dir.size() + m.type.size() + m.source.size();
      if (fields > static_cast<size_t>(line.size())) abort();
    }
    at = nl + 1;
  }
  static const std::string path = fz::ScratchDir() + "/mountinfo";
  fz::WriteFile(path, data, size);
  std::vector<DaMountInfo> all;
  if (!DaMountInfoRead(path.c_str(), &all)) abort();
  if (all.size() != parsed) abort();
  fz::Clear();
  return 0;
}
