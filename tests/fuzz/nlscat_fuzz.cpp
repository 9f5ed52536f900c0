// Fuzz target for the reader of message-catalogue files.
//
// The input is a catalogue file as it lies on disk.  It is written as the
// "C" catalogue of a scratch directory and opened the way a program opens its
// catalogue; then the texts its index names (and a few it does not) are
// looked up raw, as formats with arguments of every kind, and as keywords,
// and the file is closed again.  A crash, a sanitizer report or a leak
// is a finding; a refused file or a missing text is an ordinary result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/core/cmndefine.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "fuzzcommon.h"

namespace {

volatile size_t sink;
std::string catalogue;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void LookUp(int set, int number) {
  int found = 0;
  const char* raw = NlsGetRawMessage(set, number, &found);
  sink = sink + strlen(raw) + static_cast<size_t>(found);
  // The text as a format with an argument of every kind (and fewer than a
  // format may ask for).
  static int somewhere;
  const char* text = NlsGetMessageVA(set, number, NlsMakeArgs(-1, "text", 2.5, 0x100000001ull, &somewhere));
  sink = sink + strlen(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // Every missing text is an unexpected event that the library appends to
  // debug.log with a stack dump: half the time of an input.  Traced no more.
  cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
  std::string dir = fz::ScratchDir() + "/C";
  std::filesystem::create_directories(dir);
  catalogue = dir + "/" NLS_CAT_FILE;
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", fz::ScratchDir().c_str());
  setenv("LC_ALL", "C", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  NlsCloseAll();
  fz::WriteFile(catalogue, data, size);
  if (NlsOpenCatalog() == 0) {
    // The first entries of the index as the file states them.
    for (size_t at = 12; at + 12 <= size && at < 12 + 12 * 6; at += 12) {
      LookUp(static_cast<int>(Le32(data + at)), static_cast<int>(Le32(data + at + 4)));
    }
    // Keys the index may not hold, at and beyond its limits.
    int found = 0;
    sink = sink + strlen(NlsGetRawMessage(255, 65535, &found)) + strlen(NlsGetRawMessage(256, 1, &found)) +
           strlen(NlsGetRawMessage(-1, 1, &found));
    sink = sink + strlen(NlsGetKeyword11(1)) + strlen(NlsGetKeyword149(1));
  }
  NlsCloseAll();
  fz::Clear();
  return 0;
}
