// Stand-in for the rotating scratch strings of the variant module, used by
// the text modules until that module exists (then CmnVarScratchBuf replaces
// LocalScratchBuf).  Not part of the library's interface.
#pragma once

#include <cstddef>

#include "cmn/safemem.h"

// A scratch text with room for `n` characters and a NUL at position n; sixteen
// are handed out in turn, so each stays valid until sixteen more were taken.
inline char* LocalScratchBuf(size_t n) {
  static char* ring[16];
  static size_t room[16];
  static int next;
  int k = next;
  next = (next + 1) % 16;
  if (ring[k] == nullptr || room[k] < n + 1) {
    ring[k] = static_cast<char*>(safe_realloc(ring[k], n + 1, "$Id: /src/lib/cmn/strstandin.h#1 $", __LINE__));
    room[k] = n + 1;
  }
  ring[k][n] = '\0';
  return ring[k];
}
