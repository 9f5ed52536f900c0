// The Variant record: three machine words, its class record, the kind's data
// word and a length/capacity pair (see cmn/var/var.h for the kinds and every
// operation).
//
// The record is kept apart from the operations so that the context's common
// record (CmnPtd) can hold the variant module's scratch strings.
#pragma once

#include <cstdint>

struct VarClass;
struct VarListEntry;

struct Variant {
  const VarClass* cls;  // NULL: undefined
  union {
    int64_t i;               // integer
    int32_t b;               // boolean (low half), nonzero = true
    char* s;                 // text kinds
    Variant* items;          // array: `cap` slots, the first `len` used
    VarListEntry* entries;   // keyed list: `cap` entries, the first `len` used
    void* p;
  } data;
  int32_t len;  // element count / text length
  int32_t cap;  // element capacity / text capacity (without the NUL)
};
