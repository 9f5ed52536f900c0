// Variable-argument front ends of the catalogue's message formatter.
//
// The arguments travel as a typed list (numbers, texts, pointers), so a
// catalogue text whose conversions do not match its arguments is caught by
// the formatter instead of reading the wrong type from a va_list.
#pragma once

#include "cmn/report/nls.h"
#include "cmn/report/nlsfmt.h"

// The catalogue text (set, number) formatted with `args` (at most 2047
// characters) in the context's message buffer, valid until the next call;
// the look-up's failure text when the catalogue has no such text.
template <class... A>
inline char* NlsGetMessage(int set, int number, const A&... args) {
  return NlsGetMessageVA(set, number, NlsMakeArgs(args...));
}

// The same as NlsGetMessage.
template <class... A>
inline char* NlsGetMessageA(int set, int number, const A&... args) {
  return NlsGetMessageVA(set, number, NlsMakeArgs(args...));
}
