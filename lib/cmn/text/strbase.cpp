// Basic text comparisons, prefix tests and small in-place edits.
//
// No state: each function works on the caller's texts only.  A NULL text is
// read as "" (the empty literal below) so that the standard library never sees
// a NULL pointer; heap copies come from safe_malloc and end with one NUL.
#include "cmn/text/strbase.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "cmn/core/safemem.h"

static const char rcsid[] = "$Id: /src/lib/cmn/strbase.cpp#1 $";

static inline const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

int StrCmpA(const char* a, const char* b) { return strcmp(OrEmpty(a), OrEmpty(b)); }

int StrICmpA(const char* a, const char* b) { return strcasecmp(OrEmpty(a), OrEmpty(b)); }

int StrNCmpA(const char* a, const char* b, size_t n) { return strncmp(OrEmpty(a), OrEmpty(b), n); }

int StrNICmpA(const char* a, const char* b, size_t n) { return strncasecmp(OrEmpty(a), OrEmpty(b), n); }

// The NULL rule shared by every prefix test: with a NULL argument the answer
// is "both empty".  Returns -1 when both arguments are present.
template <class A, class B>
static int NullPrefixRule(const A* text, const B* prefix) {
  if (text != nullptr && prefix != nullptr) return -1;
  bool textEmpty = text == nullptr || *text == 0;
  bool prefixEmpty = prefix == nullptr || *prefix == 0;
  return textEmpty && prefixEmpty ? 1 : 0;
}

int StrStartsWith(const char* text, const char* prefix) {
  int rule = NullPrefixRule(text, prefix);
  if (rule >= 0) return rule;
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int StrIStartsWith(const char* text, const char* prefix) {
  int rule = NullPrefixRule(text, prefix);
  if (rule >= 0) return rule;
  for (; *prefix != '\0'; text++, prefix++) {
    if (tolower(static_cast<unsigned char>(*text)) != tolower(static_cast<unsigned char>(*prefix))) return 0;
  }
  return 1;
}

int StrIHasPrefix(const char* text, const char* prefix) { return StrIStartsWith(text, prefix); }

int WStrStartsWith(const uint16_t* text, const uint16_t* prefix) {
  int rule = NullPrefixRule(text, prefix);
  if (rule >= 0) return rule;
  for (; *prefix != 0; text++, prefix++) {
    if (*text != *prefix) return 0;
  }
  return 1;
}

int StrStartsWithW(const char* text, const uint16_t* prefix) {
  int rule = NullPrefixRule(text, prefix);
  if (rule >= 0) return rule;
  for (; *prefix != 0; text++, prefix++) {
    // A byte of 0x80 or above reads as a negative character and never equals a unit.
    if (static_cast<int>(static_cast<signed char>(*text)) != static_cast<int>(*prefix)) return 0;
  }
  return 1;
}

char* StrEndsWith(const char* text, const char* suffix) {
  if (text == nullptr) return nullptr;
  size_t textLength = strlen(text);
  size_t suffixLength = strlen(OrEmpty(suffix));
  if (suffixLength > textLength) return nullptr;
  const char* tail = text + textLength - suffixLength;
  return memcmp(tail, OrEmpty(suffix), suffixLength) == 0 ? const_cast<char*>(tail) : nullptr;
}

char* StrBaseDupSafe(const char* s) {
  s = OrEmpty(s);
  size_t size = strlen(s) + 1;
  char* copy = static_cast<char*>(safe_malloc(size, rcsid, __LINE__));
  memcpy(copy, s, size);
  return copy;
}

char* StrBaseDup(const char* s) { return s != nullptr ? StrBaseDupSafe(s) : nullptr; }

void StrReplaceChar(char* s, char from, char to) {
  if (s == nullptr || from == to) return;
  for (; *s != '\0'; s++) {
    if (*s == from) *s = to;
  }
}

void StrRemoveChar(char* s, char c) {
  if (s == nullptr) return;
  char* out = s;
  for (; *s != '\0'; s++) {
    if (*s != c) *out++ = *s;
  }
  *out = '\0';
}
