// Fuzz target for the readers of variant texts and files.
//
// The first input byte chooses the reader flags; the rest is the text.  It is
// read in the own notation (as it stands and as base64, with and without
// braces around the top level), which must leave the text exactly as it was;
// the value read is written in every form, and the text written of a value
// read without error must read back, without error, to the same text.  Then the text is read as the files a program
// keeps (variant file, lines, INI, a whole string) and as a string-message
// field of a peer.  A crash, a sanitizer report, a leak, a changed input or a
// round trip that changes the text is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "fuzzcommon.h"

namespace {

volatile size_t sink;
std::string file;

std::string Write(const Variant* v, int32_t flags) {
  char* text = CmnVarToTextFlags(v, flags);
  std::string out = text != nullptr ? text : "";
  safe_free(text, "vartext_fuzz", __LINE__);
  return out;
}

// Reads `text` with `flags` and checks that the reader gave it back intact.
// Returns false after a syntax error (the value is then what was read before
// it).
bool Read(Variant* out, std::vector<char> text, int32_t flags) {
  std::vector<char> before = text;
  VarTextOptions options = {};
  options.flags = flags;
  CmnVarParse(out, text.data(), &options);
  if (text != before) abort();
  return options.status == 0;
}

void ReadFiles() {
  Variant v = VarUndef;
  CmnVarLoadFile(&v, file.c_str());
  sink = sink + Write(&v, VAR_TEXT_FILE).size();
  CmnVarFree(&v);
  CmnVarLoadFileAs(&v, file.c_str(), VAR_FILE_STRING);
  CmnVarFree(&v);
  CmnVarLoadFileAs(&v, file.c_str(), VAR_FILE_LINES);
  CmnVarFree(&v);
  CmnVarLoadLines(&v, file.c_str(), 0);
  CmnVarFree(&v);
  CmnVarLoadIniFile(&v, file.c_str(), 0);
  Variant ini = VarUndef;
  CmnVarNewString(&ini, "");
  CmnVarWriteIni(&v, &ini);
  CmnVarFree(&ini);
  CmnVarFree(&v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  file = fz::ScratchDir() + "/value.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  int32_t flags = (data[0] & 1 ? VAR_TEXT_TOPLEVEL : 0) | (data[0] & 2 ? VAR_TEXT_BASE64 : 0);
  const uint8_t* text = data + 1;
  size_t length = size - 1;

  Variant v = VarUndef;
  bool sound = Read(&v, fz::Text(text, length), flags);
  std::string own = Write(&v, VAR_TEXT_ONELINE);
  sink = sink + Write(&v, 0).size() + Write(&v, VAR_TEXT_JSON).size() +
         Write(&v, VAR_TEXT_JSON | VAR_TEXT_XML).size() + Write(&v, VAR_TEXT_XML).size() +
         Write(&v, VAR_TEXT_MASK).size();
  // What the writer makes of a value read without error reads back to the
  // same value (a partial value after an error may hold entries that the own
  // notation cannot express).
  if (sound && !own.empty()) {
    Variant again = VarUndef;
    if (!Read(&again, std::vector<char>(own.begin(), own.end() + 1), 0)) abort();
    if (Write(&again, VAR_TEXT_ONELINE) != own) abort();
    CmnVarFree(&again);
  }
  CmnVarFree(&v);

  fz::WriteFile(file, text, length);
  ReadFiles();

  // A value as one string-message field of a peer.
  StrMsg m{};
  std::string body = std::string("7\0 ", 3) + std::string(reinterpret_cast<const char*>(text), length);
  fz::Exact exact(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (StrParseInitL(&m, exact.get(), exact.size()) == 7) {
    CmnVarFromStr(&v, &m);
    CmnVarFree(&v);
  }
  StrMsgFreeBuffersL(&m);
  fz::Clear();
  return 0;
}
