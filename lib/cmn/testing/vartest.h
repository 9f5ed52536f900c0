// Test helpers of the variant tests: short constructors and a holder that
// releases its Variant at the end of a test.
#pragma once

#include <cstdint>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"

namespace vt {

// Owns a Variant for the length of a test; &held gives the Variant.
struct Held {
  Variant v = VarUndef;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { CmnVarFree(&v); }
  Variant* operator&() { return &v; }
};

inline Variant Int(int64_t value) {
  Variant r;
  return *CmnVarNewInt(&r, value);
}

inline Variant Bool(int32_t value) {
  Variant r;
  return *CmnVarNewBool(&r, value);
}

inline Variant Str(const char* text) {
  Variant r;
  return *CmnVarNewString(&r, text);
}

// The end of the pairs of the list constructors.
inline const char* const kEnd = nullptr;

// The value's text, "(null)" when it has none.
inline std::string Text(const Variant* v) {
  const char* s = CmnVarGetString(v);
  return s != nullptr ? std::string(s) : "(null)";
}

inline int Kind(const Variant* v) { return (v == nullptr || v->cls == nullptr) ? -1 : v->cls->type; }

// The value written with the given flags ("" when nothing is written).
inline std::string Write(const Variant* v, int32_t flags) {
  char* text = CmnVarToTextFlags(v, flags);
  std::string s = text != nullptr ? text : "";
  safe_free(text, "vartest.h", __LINE__);
  return s;
}

// One-line own notation, the compact form used to state expected values.
inline std::string Compact(const Variant* v) { return Write(v, 3); }

}  // namespace vt
