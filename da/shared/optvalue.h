// What the value of an option must be where a typed mistake is refused (a
// console run): one decimal number that fits, a decimal fraction, or a text
// that is not empty.  Both option parsers (da/bda, da/rda) ask here, so that
// a value is taken or refused alike by every program.
#pragma once

enum class OptValueKind {
  kText,      // any text but the empty one
  kInt,       // one decimal number within a signed 32-bit integer
  kInt64,     // one decimal number within a signed 64-bit integer (a time in seconds since 1970)
  kFraction,  // one decimal fraction, finite ("0.5", "2")
};

// True when `value` (not NULL) is a value of `kind`.  White space around a
// number is allowed, as the C library's readers allow it; anything after it
// is not ("1x", "yesterday", "0x80").
bool OptValueIs(const char* value, OptValueKind kind);
