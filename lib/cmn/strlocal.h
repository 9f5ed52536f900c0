// Temporary local copies of a few text utilities of the common library that
// are not merged yet.  Each helper names the function it stands for; delete
// this header once those functions are available and call them instead.
#pragma once

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cmn/safemem.h"

// StrDup: heap copy ending in two NUL bytes; NULL copies as "".
static inline char* LocalStrDup(const char* s, const char* source, int line) {
  if (s == nullptr) s = "";
  size_t n = strlen(s);
  char* copy = static_cast<char*>(safe_malloc(n + 2, source, line));
  memcpy(copy, s, n);
  copy[n] = '\0';
  copy[n + 1] = '\0';
  return copy;
}

// StrCmpA / StrICmpA: NULL reads as "".
static inline int LocalStrCmp(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }
static inline int LocalStrICmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

// StrPathKind: -1 NULL or "", 0 absolute, 2 holds a separator, 5 plain name.
static inline int LocalStrPathKind(const char* p) {
  if (p == nullptr || *p == '\0') return -1;
  if (*p == '/') return 0;
  if (strpbrk(p, "/\\") != nullptr) return 2;
  return 5;
}

// StrPathBaseName: behind the last slash or backslash.
static inline const char* LocalStrPathBaseName(const char* p) {
  if (p == nullptr) return nullptr;
  const char* base = p;
  for (const char* q = p; *q != '\0'; q++)
    if (*q == '/' || *q == '\\') base = q + 1;
  return base;
}

// StrToIntBool: "%d", else "", true/yes/on (1), false/no/off (0).
static inline int LocalStrToIntBool(const char* s, int* v) {
  if (s == nullptr) return 0;
  int x;
  if (sscanf(s, "%d", &x) == 1) {
    *v = x;
    return 1;
  }
  if (*s == '\0' || strcasecmp(s, "true") == 0 || strcasecmp(s, "yes") == 0 || strcasecmp(s, "on") == 0) {
    *v = 1;
    return 1;
  }
  if (strcasecmp(s, "false") == 0 || strcasecmp(s, "no") == 0 || strcasecmp(s, "off") == 0) {
    *v = 0;
    return 1;
  }
  return 0;
}

// StrFormatVA with strict 1: -1 for a NULL buffer, n 0 or a cut text.
static inline int LocalStrFormatStrictVA(char* buf, size_t n, const char* fmt, va_list args) {
  if (buf != nullptr) buf[0] = '\0';
  if (buf == nullptr || n == 0) return -1;
  int len = vsnprintf(buf, n + 1, fmt, args);
  if (len < 0 || (size_t)len > n) return -1;
  return len;
}

// StrPathToSlashTo: slash and backslash separate, runs collapse to one '/',
// a trailing separator is dropped unless the path is only separators; at most
// 1023 characters.
static inline char* LocalStrPathToSlashTo(const char* src, char* dst) {
  size_t o = 0;
  bool pending = false;
  bool any = false;
  for (const char* p = src ? src : ""; *p != '\0' && o < 1023; p++) {
    if (*p == '/' || *p == '\\') {
      pending = true;
      any = true;
      continue;
    }
    if (pending && o < 1022) dst[o++] = '/';
    pending = false;
    dst[o++] = *p;
  }
  if (o == 0 && any) dst[o++] = '/';
  dst[o] = '\0';
  return dst;
}
