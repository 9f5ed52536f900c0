// Internal to the identifier-text modules (obstr, guid, xjid, sessid,
// optstr): small text helpers that stand in for the common string utilities
// and the context's rotating scratch strings until those modules exist.  Not
// part of any public interface; each replacement is named at its helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cmn/dbg.h"

// Bounded copy: at most `max` characters of `src` (NULL as ""), always
// terminated; returns the number copied, -1 for a NULL destination.
// (Replaced by StrCopy.)
static inline int32_t LocalStrCopy(char* dst, const char* src, size_t max) {
  if (dst == nullptr) {
    DbgPlain(-2, "[StrCopy] WARNING: got NULL pointer for destination!");
    return -1;
  }
  size_t len = src != nullptr ? strnlen(src, max) : 0;
  if (len > 0) memmove(dst, src, len);
  dst[len] = '\0';
  return (int32_t)len;
}

// Counted copy: exactly min(n, max) bytes of `src`, then a NUL; the source
// must hold them.  Returns that count, -1 for a NULL destination.
// (Replaced by StrNCopy.)
static inline int32_t LocalStrNCopy(char* dst, const char* src, size_t n, size_t max) {
  if (dst == nullptr) {
    DbgPlain(-2, "[StrNCopy] WARNING: got NULL pointer for destination!");
    return -1;
  }
  size_t len = n < max ? n : max;
  if (len > 0) memmove(dst, src, len);
  dst[len] = '\0';
  return (int32_t)len;
}

// A scratch text of room for n characters, taken in turn from a ring of 16,
// so that each stays valid until 16 further ones have been taken.  The ring
// is per process here.  (Replaced by CmnVarScratchBuf.)
static inline char* LocalScratchBuf(size_t n) {
  static std::string ring[16];
  static unsigned next;
  std::string& s = ring[next];
  next = (next + 1) % 16;
  s.assign(n + 1, '\0');
  return s.data();
}
