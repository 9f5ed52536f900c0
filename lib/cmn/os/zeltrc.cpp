// The client option file.  It is read whole on every use and never cached;
// SetZeltrcVar rewrites it whole.  A missing file is the normal case on a
// fresh install: its read failure is not left marked in the error record.
#include "cmn/os/zeltrc.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/text/path.h"
#include "cmn/text/str.h"
#include "cmn/text/strkv.h"
#include "cmn/trace/dbgstack.h"

// Reads, exports and edits the name=value option file in the install base. Each operation builds
// the path from cmnPanBase and loads the whole text to the heap. The exporter and the lookup scan
// that text directly and then free it, while the setter scans a copy and cuts the untouched text
// by offsets found there.
static const char rcsid[] = "$Id: /src/lib/cmn/zeltrc.cpp#1 $";

// A failed join returns the emptied buffer of the context instead of NULL.
const char* CmnZeltrcPath(void) {
  char joined[1024];
  CmnPtd* ptd = CmnGetPtd();
  if (PathJoin(joined, cmnPanBase, ".zeltrc", 1023) == nullptr) {
    ptd->zeltrcPath[0] = '\0';
    return ptd->zeltrcPath;
  }
  return StrPathToSlashTo(joined, ptd->zeltrcPath);
}

char* CmnZeltrcRead(void) { return CmnGetFileString(CmnZeltrcPath()); }

// CmnZeltrcRead whose failure is not left marked (unless something else was
// marked before).
static char* ReadQuietly(void) {
  // The error state is taken before the read, so that an error marked earlier survives and only
  // the one from this read is cleared.
  int before = ErhGetError();
  char* text = CmnZeltrcRead();
  if (text == nullptr && before == 0) ErhClear(rcsid, __LINE__);
  return text;
}

void ExportZeltRcVariables(void) {
  DbgFcnIn(rcsid, __LINE__, "ExportZeltRcVariables", 99, "%s", "");
  char* text = ReadQuietly();
  if (text != nullptr) {
    char* cursor = text;
    char* name = nullptr;
    char* value = nullptr;
    while (StrNextKeyValue(&cursor, &name, &value) == 0) {
      // A line without a value, such as a bare name, exports nothing.
      if (name == nullptr || *name == '\0' || value == nullptr) continue;
      // Room for a name of 255 characters, "=", a value of 1023 and the terminator; the precisions
      // in the format cut longer ones.
      char entry[255 + 1 + 1023 + 1];
      snprintf(entry, sizeof entry, "%.*s=%.*s", 255, name, 1023, value);
      EnvPut(entry);
    }
    safe_free(text, rcsid, __LINE__);
  }
  DbgFcnOut(rcsid, __LINE__, "ExportZeltRcVariables", 99, "%s", "");
}

// The scan stops at the first match, so with duplicate names the earlier line supplies the value.
int GetZeltrcVar(const char* name, char** value) {
  DbgFcnIn(rcsid, __LINE__, "GetZeltrcVar", 99, "name:%s", name != nullptr ? name : "");
  *value = nullptr;
  char* text = ReadQuietly();
  if (text != nullptr) {
    KvScan scan;
    KvScanInit(&scan, text);
    while (KvScanNext(&scan)) {
      if (name != nullptr && strcasecmp(scan.name, name) == 0) {
        *value = StrDup(scan.value);
        break;
      }
    }
    safe_free(text, rcsid, __LINE__);
  }
  int found = *value != nullptr ? 1 : 0;
  DbgFcnOut(rcsid, __LINE__, "GetZeltrcVar", 99, "(bool) %s", found ? "TRUE" : "FALSE");
  return found;
}

int SetZeltrcVar(const char* name, const char* value) {
  DbgFcnIn(rcsid, __LINE__, "SetZeltrcVar", 99, "name:%s, value:%s", name != nullptr ? name : "",
           value != nullptr ? value : "");
  char* read = ReadQuietly();
  // A missing file counts as empty text, which lets the first setting create it.
  std::string old = read != nullptr ? read : "";
  if (read != nullptr) safe_free(read, rcsid, __LINE__);
  if (name == nullptr) name = "";

  // Scan a copy: the scanner writes into its text.
  std::string scratch = old;
  KvScan scan;
  KvScanInit(&scan, scratch.data());
  bool found = false;
  size_t lineStart = 0, restStart = 0;
  while (KvScanNext(&scan)) {
    if (strcasecmp(scan.name, name) == 0) {
      found = true;
      // Both texts have the same layout, so offsets in the copy fit the original. In "#
      // head\nAlpha = a  \n  beta=b\ngamma=c" the name beta starts at 21 and the rest at 28; the
      // indentation before 21 is kept. A NULL cursor means nothing follows.
      lineStart = (size_t)(scan.name - scratch.data());
      restStart = scan.cursor != nullptr ? (size_t)(scan.cursor - scratch.data()) : old.size();
      break;
    }
  }

  int ok = 1;
  std::string text;
  bool write = true;
  if (found) {
    text = old.substr(0, lineStart);
    // Without a value nothing goes between the two parts, which deletes the entry.
    if (value != nullptr) text += std::string(name) + "=" + value + "\n";
    text += old.substr(restStart);
  } else if (value != nullptr) {
    text = old;
    // Without this line feed the new entry would run into the last line, as in "gamma=cdelta=d".
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += std::string(name) + "=" + value + "\n";
  } else {
    // Nothing to delete: the file is left alone, or absent, and the call still succeeds.
    write = false;
  }
  if (write) ok = CmnPutFile(CmnZeltrcPath(), text.data(), (int64_t)text.size(), 0644) == 0 ? 1 : 0;
  DbgFcnOut(rcsid, __LINE__, "SetZeltrcVar", 99, "(bool) %s", ok ? "TRUE" : "FALSE");
  return ok;
}
