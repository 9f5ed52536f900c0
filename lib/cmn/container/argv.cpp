// ArgvVector and its buffer reader.
//
// Invariant after any addition: count < capacity and items[count] == NULL.
#include "cmn/container/argv.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Keeps a list of heap strings that doubles as a NULL-terminated argument vector. Additions end in
// ArgvAdd or ArgvInsert, which call GrowTo before the item and its terminator would run out of
// slots. ArgvReadFromBuffer cuts a text into words and appends each through ArgvAddCopy. A vector
// must pass through ArgvInit before its first use, and ArgvFree puts it back into the state of an
// ArgvInit with 0, so it can be filled again.
static const char rcsid[] = "$Id: /src/lib/cmn/argv.cpp#1 $";

static const int kGrowStep = 50;

// Overwrites the record without freeing earlier items. Since one slot is kept for the terminator,
// a capacity of 3 takes two items before the third makes it grow.
void ArgvInit(ArgvVector* vector, int n) {
  if (n < 0) n = 0;
  vector->capacity = n;
  vector->count = 0;
  vector->items = n > 0 ? static_cast<char**>(safe_calloc((size_t)n, sizeof(char*), rcsid, __LINE__)) : nullptr;
}

// Makes room for `want` slots (zeroing the new ones); capacity in steps of 50.
static void GrowTo(ArgvVector* vector, int want) {
  if (vector->items != nullptr && want <= vector->capacity) return;
  // Slots below the old capacity keep their pointers; the ones from there on come from realloc
  // with undefined content and are cleared below.
  int old = vector->items != nullptr ? vector->capacity : 0;
  int cap = vector->capacity > 0 ? vector->capacity : 0;
  while (cap < want) cap += kGrowStep;
  if (cap == 0) cap = kGrowStep;
  vector->items = static_cast<char**>(safe_realloc(vector->items, sizeof(char*) * (size_t)cap, rcsid, __LINE__));
  memset(vector->items + old, 0, sizeof(char*) * (size_t)(cap - old));
  vector->capacity = cap;
}

void ArgvReserve(ArgvVector* vector, int n) {
  if (n < 0) n = 0;
  // The extra slot is for the terminator: 120 items and n = 100 ask for 221 slots, which takes a
  // capacity of 153 to 253.
  GrowTo(vector, vector->count + n + 1);
  memset(vector->items + vector->count, 0, sizeof(char*) * (size_t)(n + 1));
}

char* ArgvAdd(ArgvVector* vector, char* heapString) {
  if (vector == nullptr) return nullptr;
  // The item goes to slot count and the NULL to count + 1, so both must lie below the capacity.
  // The string must be a block that safe_free accepts, because ArgvFree releases it that way.
  if (vector->count + 1 >= vector->capacity) GrowTo(vector, vector->capacity + kGrowStep);
  vector->items[vector->count++] = heapString;
  vector->items[vector->count] = nullptr;
  return heapString;
}

char* ArgvAddCopy(ArgvVector* vector, const char* text) {
  if (vector == nullptr) return nullptr;
  return ArgvAdd(vector, StrDup(text));
}

int ArgvAddList(ArgvVector* vector, const char* text, ...) {
  int n = 0;
  va_list ap;
  va_start(ap, text);
  for (const char* t = text; t != nullptr; t = va_arg(ap, const char*)) {
    ArgvAddCopy(vector, t);
    n++;
  }
  va_end(ap);
  return n;
}

void ArgvInsert(ArgvVector* vector, const char* text, int index) {
  if (vector == nullptr || text == nullptr || index < 0 || index > vector->count) return;
  if (vector->count + 1 >= vector->capacity) GrowTo(vector, vector->capacity + kGrowStep);
  // Moves count - index pointers up by one, none when index equals count. The last one lands on
  // the old terminator, so a new NULL is written after the count is raised.
  memmove(vector->items + index + 1, vector->items + index, sizeof(char*) * (size_t)(vector->count - index));
  vector->items[index] = StrDup(text);
  vector->count++;
  vector->items[vector->count] = nullptr;
}

// Returns the vector's own pointer, which stays the property of the vector.
char* ArgvFind(ArgvVector* vector, const char* text) {
  if (vector == nullptr) return nullptr;
  for (int i = 0; i < vector->count; i++)
    if (StrCmpA(vector->items[i], text) == 0) return vector->items[i];
  return nullptr;
}

void ArgvRemove(ArgvVector* vector, int index) {
  if (vector == nullptr || index < 0 || index >= vector->count) return;
  // The item's pointer is overwritten here, so the caller has to fetch it from items before the
  // call or lose the string.
  memmove(vector->items + index, vector->items + index + 1, sizeof(char*) * (size_t)(vector->count - index - 1));
  vector->count--;
  vector->items[vector->count] = nullptr;
}

void ArgvFree(ArgvVector* vector) {
  if (vector == nullptr) return;
  for (int i = 0; i < vector->count; i++)
    if (vector->items[i] != nullptr) safe_free(vector->items[i], rcsid, __LINE__);
  if (vector->items != nullptr) safe_free(vector->items, rcsid, __LINE__);
  vector->items = nullptr;
  vector->capacity = 0;
  vector->count = 0;
}

int ArgvReadFromBuffer(ArgvVector* vector, const char* text) {
  DbgFcnIn(rcsid, __LINE__, "ArgvReadFromBuffer", 99, "%s", "");
  if (text == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "ArgvReadFromBuffer", 99, "%s", "0");
    return 0;
  }
  int n = 0;
  const char* p = text;
  for (;;) {
    while (*p != '\0' && isspace((unsigned char)*p)) p++;
    if (*p == '\0') break;
    // Tested just where a word would begin, so a#b stays one word. The line feed that ends the
    // comment is then skipped as white space.
    if (*p == '#') {
      while (*p != '\0' && *p != '\n') p++;
      continue;
    }
    std::string word;
    if (*p == '"' || *p == '\'') {
      char quote = *p++;
      while (*p != '\0' && *p != quote) {
        // A backslash is dropped before either kind of quote, whichever one is open; before other
        // characters it stays, so 'a\b' keeps its backslash.
        if (*p == '\\' && (p[1] == '"' || p[1] == '\'')) p++;
        word += *p++;
      }
      // An unclosed quote runs to the end of the text and still gives a word. After a closing
      // quote the word is complete, so "ab"cd yields ab and cd.
      if (*p == quote) p++;
    } else {
      while (*p != '\0' && !isspace((unsigned char)*p)) word += *p++;
    }
    ArgvAddCopy(vector, word.c_str());
    n++;
  }
  DbgFcnOut(rcsid, __LINE__, "ArgvReadFromBuffer", 99, "(int) %d", n);
  return n;
}
