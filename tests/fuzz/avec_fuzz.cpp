// Fuzz target for the word-file reader AvecRead: the input is the whole
// file.  Every word it adds must be non-empty and at most AVEC_WORD_MAX
// characters long, the count it returns must be what it added, and the
// vector must stay whole.  A crash, a sanitizer report or a broken rule is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dacmn/avec.h"
#include "fuzzcommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    fz::QuietLogs();
    path = fz::ScratchDir() + "/words";
  }
  fz::WriteFile(path, data, size);
  Avec v;
  AvecInit(&v, 1);
  AvecAdd(&v, "first");
  int added = AvecRead(&v, path.c_str());
  if (added < 0 || added != v.count - 1 || v.count > v.capacity) abort();
  if (strcmp(AvecGet(&v, 0), "first") != 0) abort();
  for (int i = 1; i < v.count; i++) {
    size_t n = strlen(AvecGet(&v, i));
    if (n == 0 || n > AVEC_WORD_MAX) abort();
    if (v.flags[i] != 0) abort();
  }
  if (AvecGet(&v, v.count) != nullptr) abort();
  AvecFree(&v);
  fz::Clear();
  return 0;
}
