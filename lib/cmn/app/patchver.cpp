// The version line with the installed patch level.  The install base holds
// one marker file per installed component (".CII_<component>", one line per
// installed file) and one patch file per patched component
// (".patch_<component>", lines ending in "(<level>)").  The branding library
// gives the product name and the version shown without a patch level; it is
// loaded on first use and kept for the process.
#include "cmn/app/patchver.h"

#include <strings.h>
#include <sys/types.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/cmnlib.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/procinfo.h"
#include "cmn/os/zr4dir.h"
#include "cmn/report/erh.h"
#include "cmn/text/strtime.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/patchver.cpp#1 $";

// Text numbers of the branding library.
#define BRAND_PRODUCT_NAME 4
#define BRAND_VERSION 100

static const char kBrandLibrary[] = "libLabelr_64bit.so";

typedef const char* (*GetBrandStringFn)(int id);

// The branding library's text `id`; without the library, the product
// record's name and version stand in.  Loading is tried once per process; a
// failed load leaves the caller's error record as it was.
static const char* BrandString(int id) {
  static bool tried;
  static GetBrandStringFn getBrandString;
  if (!tried) {
    tried = true;
    ErhPtd* e = ErhGetErrorPtr();
    ErhPtd saved;
    if (e != nullptr) saved = *e;
    std::string path = std::string(cmnPanLib64) + "/" + kBrandLibrary;
    void* handle = ZR4_LoadLibraryNow(path.c_str());
    if (handle == nullptr) handle = ZR4_LoadLibraryNow(kBrandLibrary);
    if (handle != nullptr) getBrandString = reinterpret_cast<GetBrandStringFn>(ZR4_GetProcAddress(handle, "GetBrandString"));
    if (e != nullptr) *e = saved;
  }
  const char* text = getBrandString != nullptr ? getBrandString(id) : nullptr;
  if (text != nullptr) return text;
  return id == BRAND_PRODUCT_NAME ? productID.name : productID.version;
}

// The version a "BDL" level stands for: "BDL" + three characters gives
// "A.0x.yz", "BDL" + four characters "A.wx.yz".  False for other levels.
static bool VersionFromBdl(const std::string& level, std::string* version) {
  if (level.compare(0, 3, "BDL") != 0) return false;
  std::string digits = level.substr(3);
  char text[32];
  if (digits.size() == 3) {
    snprintf(text, sizeof text, "A.0%c.%c%c", digits[0], digits[1], digits[2]);
  } else if (digits.size() == 4) {
    snprintf(text, sizeof text, "A.%c%c.%c%c", digits[0], digits[1], digits[2], digits[3]);
  } else {
    return false;
  }
  *version = text;
  return true;
}

// Splits "<text> (<level>)" into the text before '(' and the level; false
// when the line has no part in parentheses after some text.
static bool SplitLevel(const std::string& line, std::string* before, std::string* level) {
  size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return false;
  size_t close = line.find(')', open + 1);
  if (close == std::string::npos) return false;
  *before = line.substr(0, open);
  *level = line.substr(open + 1, close - open - 1);
  return true;
}

// Lines of a text, without their line ends.
template <typename Fn>
static bool ForEachLine(const char* text, Fn fn) {
  const char* p = text;
  while (*p != '\0') {
    size_t n = strcspn(p, "\r\n");
    if (fn(std::string(p, n))) return true;
    p += n;
    while (*p == '\r' || *p == '\n') p++;
  }
  return false;
}

// True when a line of a marker file names the executable: its first word is
// longer than the name and ends in '/' followed by it (any case).
static bool MarkerNamesExe(const char* text, const std::string& exe) {
  return ForEachLine(text, [&](const std::string& line) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
    std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word.size() <= exe.size()) return false;
    size_t tail = word.size() - exe.size();
    return word[tail - 1] == '/' && strcasecmp(word.c_str() + tail, exe.c_str()) == 0;
  });
}

// The installed patch level of the component that holds the executable, as
// a version; empty when there is none.
static std::string GetPatchVersion(const std::string& exe) {
  DbgFcnIn(rcsid, __LINE__, "GetPatchVersion", 99, "exe:%s", exe.c_str());
  if (cmnPanBase[0] == '\0') CmnInitializeEnvironment();
  std::string base = cmnPanBase;
  std::string component;
  ZR4_FINDDATA search = {};
  char name[1024];
  char pattern[1100];
  snprintf(pattern, sizeof pattern, "%s%c%s*", base.c_str(), '/', ".CII_");
  for (int rc = ZR4_FindFirstFile(&search, pattern, name); rc == 0 && component.empty();
       rc = ZR4_FindNextFile(&search, name)) {
    char* text = CmnGetFileString((base + "/" + name).c_str());
    if (text != nullptr && MarkerNamesExe(text, exe)) {
      const char* underscore = strchr(name, '_');
      component = underscore != nullptr ? underscore + 1 : "";
      for (char& c : component) c = (char)tolower((unsigned char)c);
    }
    safe_free(text, rcsid, __LINE__);
  }
  ZR4_FindClose(&search);

  std::string version;
  if (!component.empty()) {
    char patchPath[1100];
    snprintf(patchPath, sizeof patchPath, "%s%c%s%s", base.c_str(), '/', ".patch_", component.c_str());
    char* text = CmnGetFileString(patchPath);
    if (text != nullptr) {
      ForEachLine(text, [&](const std::string& line) {
        std::string before, level;
        if (!SplitLevel(line, &before, &level)) return false;
        if (!VersionFromBdl(level, &version)) {
          std::string head = level.substr(0, level.find('_'));
          version = (head.size() == 4 ? "A.0" : "A.") + head;
        }
        return true;
      });
      safe_free(text, rcsid, __LINE__);
    }
    if (!version.empty()) DbgPlain(30, "[%s] version:%s", "UnpackPatchVersion", version.c_str());
  }
  DbgFcnOut(rcsid, __LINE__, "GetPatchVersion", 99, "(str) %s", version.c_str());
  return version;
}

void UnpackPatchVersion(size_t size, char* destination) {
  if (destination == nullptr || size == 0) return;
  char* program = StrDupTrimmed(CmnGetProgName());
  if (program == nullptr) program = StrDup("");
  char built[256];
  StrFromTimeEx(built, sizeof built, 5, (time_t)bldDate);

  std::string version;
  if (strcmp(program, "INET") != 0) {
    char exe[256];
    std::string name = CmnGetOwnExeName(exe) == 0 ? exe : program;
    version = GetPatchVersion(name);
  }
  if (version.empty()) version = BrandString(BRAND_VERSION);

  int n = snprintf(destination, size, "%s %s%s: %s, internal build %s, built on %s", BrandString(BRAND_PRODUCT_NAME),
                   version.c_str(), "", program, bldNoStr, built);
  if (n < 0 || (size_t)n >= size - 1) destination[0] = '\0';
  safe_free(program, rcsid, __LINE__);
}

void ProductVersionDisplay(const char* text, char* display, char* version) {
  if (display != nullptr) display[0] = '\0';
  if (version != nullptr) version[0] = '\0';
  if (text == nullptr) return;
  std::string before, level, result;
  if (!SplitLevel(text, &before, &level)) {
    if (display != nullptr) StrCopy(display, text, 255);
    return;
  }
  if (!VersionFromBdl(level, &result)) {
    int major = atoi(level.c_str());
    size_t dot = level.find('.');
    char buf[256];
    snprintf(buf, sizeof buf, "A.%02d.%s", major, dot != std::string::npos ? level.c_str() + dot + 1 : "");
    result = buf;
  }
  while (!before.empty() && isspace((unsigned char)before.back())) before.pop_back();
  if (version != nullptr) StrCopy(version, result.c_str(), 255);
  if (display != nullptr) {
    char buf[600];
    snprintf(buf, sizeof buf, "%s (%s)", before.c_str(), result.c_str());
    StrCopy(display, buf, 255);
  }
}
