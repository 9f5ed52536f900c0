// Fuzz target for the unpacking and rendering of packed catalogue messages.
//
// The input is a report message as a peer sends it (packed, with 0x03 field
// ends, or with NUL field ends, with tokens and nested references).  It is
// rendered the ways a receiver does: as a whole text of its own
// (NlsFormatPackedMessage, SKPrintf, NlsFormatTextMessage), as a C string
// given exactly (its bytes up to its first NUL: nothing behind it may be
// read; NlsFormatPackedMessage, NlsFormatNestedMessage, PrintPackedMessage),
// and as the body the context's string message received with its length
// (NlsFormatCurrentMessage, NlsFormatNestedMessage, PrintPackedMessage).  The
// catalogue is a small one written at start with formats of every kind of
// conversion.  A crash, a sanitizer report or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/core/cmndefine.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlscatw.h"
#include "cmn/report/nlspack.h"
#include "fuzzcommon.h"

namespace {

const NlsCatEntry kCatalogue[] = {
    {11, 2050, "MB"},
    {11, 9101, "%s; %s"},
    {12, 1, "Report: %s"},
    {12, 2, "%s then %s"},
    {12, 8, "(message too long)"},
    {80, 5, "Cannot open %s (error %d)"},
    {80, 6, "%2$s before %1$s"},
    {80, 7, "100%% of %s"},
    {80, 8, "[%5d|%-20s|%x|%u|%c|%.1f]"},
    {80, 9, "value %s"},
    {80, 10, "%1 and %2"},
    {80, 11, "no conversions"},
    {80, 12, "%lx %llu %hx %hhu %o %#lo %X %p %e %G %C %S %n %*d %.*s %99999d"},
    {80, 13, "%50$s %3$d %s%s%s"},
};

// Writes the catalogue as <scratch>/C/zelt.cat and makes it the context's.
void WriteCatalogue() {
  std::string bytes = NlsCatBytes(kCatalogue, static_cast<int>(sizeof kCatalogue / sizeof kCatalogue[0]));
  std::string dir = fz::ScratchDir() + "/C";
  std::filesystem::create_directories(dir);
  fz::WriteFile(dir + "/" NLS_CAT_FILE, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s", fz::ScratchDir().c_str());
  setenv("LC_ALL", "C", 1);
  NlsCloseAll();
  if (NlsOpenCatalog() != 0) abort();
}

FILE* devNull;

void Drop(char* rendered) { safe_free(rendered, "nlspack_fuzz", __LINE__); }

// The input with two NULs behind it: a whole text of its own.
std::vector<char> Whole(const uint8_t* data, size_t size) {
  std::vector<char> t(data, data + size);
  t.push_back('\0');
  t.push_back('\0');
  return t;
}

// The input as a C string of exactly its bytes up to its first NUL (one is
// added when it has none).
fz::Exact CString(const uint8_t* data, size_t size) {
  const void* nul = memchr(data, 0, size);
  size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1 : size;
  fz::Exact text(data, n);
  if (nul == nullptr) text.bytes.push_back(0);
  text.bytes.shrink_to_fit();
  return text;
}

// The input as the body the context's string message received.
void Receive(fz::Exact* body, const uint8_t* data, size_t size) {
  *body = fz::Exact(data, size);
  StrParseInitL(StrMsgGetPtd(), body->get(), body->size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // Every missing text is an unexpected event that the library appends to
  // debug.log with a stack dump: half the time of an input.  Traced no more.
  cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
  WriteCatalogue();
  devNull = fopen("/dev/null", "w");
  if (devNull == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;

  std::vector<char> whole = Whole(data, size);
  Drop(NlsFormatPackedMessage(whole.data()));
  whole = Whole(data, size);
  Drop(SKPrintf(whole.data()));
  whole = Whole(data, size);
  Drop(NlsFormatTextMessage(whole.data()));
  whole = Whole(data, size);
  PrintPackedMessage(devNull, whole.data());

  fz::Exact text = CString(data, size);
  Drop(NlsFormatPackedMessage(text.get()));
  text = CString(data, size);
  Drop(NlsFormatNestedMessage(text.get()));
  text = CString(data, size);
  PrintPackedMessage(devNull, text.get());

  if (size > 0) {
    fz::Exact body(data, size);
    Receive(&body, data, size);
    Drop(NlsFormatCurrentMessage());
    Receive(&body, data, size);
    Drop(NlsFormatNestedMessage(nullptr));
    Receive(&body, data, size);
    PrintPackedMessage(devNull, nullptr);
    StrMsgDropReceived();
  }
  fz::Clear();
  return 0;
}
