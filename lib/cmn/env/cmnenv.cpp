// Sorted NAME=value list.  Names end at their first '=' (the second one for a
// name that begins with '='); comparing them as if each ended in a NUL keeps
// NAME and NAME=value lookups in one order.
#include "cmn/env/env.h"

#include <cctype>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"

// Keeps environment texts sorted by name in an ArgvVector. CmnEnvFind does the binary search on
// which both adding and lookup rest, and its insertion index is what keeps the list sorted and
// names unique. Items put into the vector by another route must follow the same order, or searches
// miss them.
static const char rcsid[] = "$Id: /src/lib/cmn/cmnenv.cpp#1 $";

static size_t NameLength(const char* s) {
  // For "=C:=x" the search starts behind the first '=', finds 2 characters and returns 3, so the
  // name is "=C:".
  if (s[0] == '=') return 1 + strcspn(s + 1, "=");
  return strcspn(s, "=");
}

int CmnEnvCompare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  size_t la = NameLength(a), lb = NameLength(b);
  size_t n = la > lb ? la : lb;
  for (size_t i = 0; i < n; i++) {
    // Past its end a name counts as 0, so a prefix sorts first: "AB=1" against "abc" differs at
    // index 2, where 0 minus 'c' is negative.
    int ca = i < la ? tolower((unsigned char)a[i]) : 0;
    int cb = i < lb ? tolower((unsigned char)b[i]) : 0;
    if (ca != cb) return ca - cb;
  }
  return 0;
}

int CmnEnvFind(ArgvVector* vector, const char* text, CmnEnvCompareFn compare, int* index) {
  if (text == nullptr) ErhAssertText("CmnEnvFind", rcsid, __LINE__);
  if (compare == nullptr) compare = CmnEnvCompare;
  // The search range is lo up to but not including hi. A NULL vector gives an empty range, hence
  // not found with index 0.
  int lo = 0, hi = vector != nullptr ? vector->count : 0;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = compare(vector->items[mid], text);
    if (c == 0) {
      if (index != nullptr) *index = mid;
      return 1;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // All items before lo compare lower and all from lo on higher, so inserting at lo preserves the
  // order.
  if (index != nullptr) *index = lo;
  return 0;
}

void CmnEnvAdd(ArgvVector* vector, const char* text) {
  if (vector == nullptr || text == nullptr) ErhAssertText("CmnEnvAdd", rcsid, __LINE__);
  int index = 0;
  if (CmnEnvFind(vector, text, CmnEnvCompare, &index)) {
    safe_free(vector->items[index], rcsid, __LINE__);
    // The new text can take the same slot because the order depends on the name alone, which is
    // equal apart from case.
    vector->items[index] = StrDup(text);
  } else {
    ArgvInsert(vector, text, index);
  }
}

void CmnEnvAddNameValue(ArgvVector* vector, const char* name, const char* value) {
  std::string text = std::string(name != nullptr ? name : "") + "=" + (value != nullptr ? value : "");
  CmnEnvAdd(vector, text.c_str());
}

const char* CmnEnvGet(ArgvVector* vector, const char* name) {
  int index = 0;
  if (vector == nullptr || name == nullptr || !CmnEnvFind(vector, name, CmnEnvCompare, &index)) return nullptr;
  const char* item = vector->items[index];
  size_t n = NameLength(item);
  // An item without '=' yields a pointer to its closing NUL, an empty value, so NULL is left to
  // mean that the name is absent.
  return item[n] == '=' ? item + n + 1 : item + n;
}

void CmnEnvFree(int count, char** items) {
  if (items == nullptr) return;
  for (int i = 0; i < count; i++)
    if (items[i] != nullptr) safe_free(items[i], rcsid, __LINE__);
  safe_free(items, rcsid, __LINE__);
}

void CmnEnvDump(ArgvVector* vector, int level) {
  if (!DbgIsLevelOn(level)) return;
  DbgPlain(level, "===============================================");
  DbgPlain(level, " CmnEnv:");
  for (int i = 0; vector != nullptr && i < vector->count; i++) DbgPlain(level, "\t|%s", vector->items[i]);
  DbgPlain(level, "\n");
}

void CmnEnvExport(ArgvVector* vector) {
  for (int i = 0; vector != nullptr && i < vector->count; i++) EnvPut(vector->items[i]);
}
