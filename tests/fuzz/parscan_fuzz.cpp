// Fuzz target for the token scanner of option and keyword texts.
//
// The first input byte chooses the scanner mode (option-list syntax or not)
// and whether compound names are read; the rest is the text, served one
// character at a time as the scanner's callback does for a file or a
// command line.  Scanning must end (every call moves on, the input ends with
// its NUL), every token's text must be a terminated string, and a crash, a
// sanitizer report or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzzcommon.h"
#include "parse/parscan.h"
#include "parse/parserptd.h"

namespace {

volatile size_t sink;

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// Serves the next byte; NUL at the end of the input (and for a NUL in it).
void NextChar(char* current, void* arg1, void*) {
  Source* s = static_cast<Source*>(arg1);
  *current = s->at < s->size ? static_cast<char>(s->data[s->at]) : '\0';
  if (s->at < s->size) s->at++;
}

const ParKeyword kKeywords[] = {
    {"backup", 1000, 1, 7},
    {"COUNT", 1001, 0, 9},
    {"-debug", 1002, 0, 1},
    {nullptr, 0, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  ParserPtd* ptd = ParserGetPtd();
  if (ptd == nullptr) abort();
  ptd->mode = data[0] & 1;
  bool names = (data[0] & 2) != 0;
  Source src = {data + 1, size - 1, 0};
  char current = 0;
  ParScanInput in;
  ParScanInit(&in, NextChar, &current, &src, nullptr, kKeywords);
  // Every token takes at least one character, so the input bounds the loop.
  for (size_t tokens = 0; tokens <= size + 1; tokens++) {
    int32_t flag = 0;
    int64_t value = 0;
    int32_t code = ParScanToken(&in, &flag, &value);
    sink = sink + strlen(ptd->token) + static_cast<size_t>(flag + value);
    if (code == PAR_TOK_EOF || code == PAR_TOK_ERROR) break;
    if (names && code == PAR_TOK_WORD) {
      char name[65];
      code = ParScanName(&in, data[0] & 4, name);
      if (strnlen(name, sizeof name) == sizeof name) abort();
      if (code == PAR_TOK_EOF || code == PAR_TOK_ERROR) break;
    }
    if (tokens == size + 1) abort();  // a token that took no character
  }
  sink = sink + (ParFindKeyValue(1000, kKeywords, 7) != nullptr);
  fz::Clear();
  return 0;
}
