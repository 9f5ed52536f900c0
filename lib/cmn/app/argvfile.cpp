// The option-file reader.  Words of any length are kept whole; a file that
// cannot be opened is reported as a warning in the catalogue's words
// ([12:1033] with the path and the system error).
#include "cmn/app/argvfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/argvfile.cpp#1 $";

static void AddWord(ArgvVector* vector, const std::string& word) {
  DbgPlain(12, "\t%s", word.c_str());
  ArgvAddCopy(vector, word.c_str());
}

void ArgvRead(ArgvVector* vector, const char* path) {
  DbgMessageM(rcsid, __LINE__, 12, "");
  DbgPlain(12, "%s", "ArgvRead");
  if (path == nullptr) ErhAssertText("ArgvRead", rcsid, __LINE__);
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    int err = errno;
    if (err != ENOENT) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ArgvRead", "fopen", path);
    // Both texts are copied out of the context buffers they are returned in:
    // the catalogue and the report may reuse those buffers.
    std::string sysText = ErhStrError(err);
    std::string text = NlsGetMessageVA(CMN_MSG_SET, CMN_MSG_OPT_FILE, NlsMakeArgs(path, sysText));
    ErhReportText("ArgvRead", ERH_SEV_WARNING, text.c_str(), rcsid, __LINE__);
    errno = err;
    return;
  }
  int c = getc(f);
  for (;;) {
    while (c != EOF && isspace(c)) c = getc(f);
    if (c == EOF) break;
    if (c == '#') {
      while (c != EOF && c != '\n') c = getc(f);
      if (c == '\n') c = getc(f);
      continue;
    }
    std::string word;
    if (c == '"') {
      c = getc(f);
      while (c != EOF && c != '"' && c != '\n') {
        if (c == '\\') {
          int d = getc(f);
          if (d == EOF) {
            c = d;
            break;
          }
          if (d != '"' && d != '\n') word += '\\';
          word += (char)d;
        } else {
          word += (char)c;
        }
        c = getc(f);
      }
      if (c == '"') c = getc(f);
    } else {
      while (c != EOF && !isspace(c)) {
        word += (char)c;
        c = getc(f);
      }
    }
    if (!word.empty()) AddWord(vector, word);
  }
  if (fclose(f) != 0) CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(%s)", "ArgvRead", "fclose", path);
}
