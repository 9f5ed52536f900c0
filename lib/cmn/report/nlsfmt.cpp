// Reading catalogue formats and printing typed arguments.  A conversion is
// read into its pieces (argument number, flags, width, precision, conversion
// character) and rebuilt as a small printf text of our own, to which exactly
// one value of the type that text expects is passed.  Widths and precisions are
// capped so that no single conversion can ask for more than NLS_MAX_WIDTH
// characters.
#include "cmn/report/nlsfmt.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/nlsfmt.cpp#1 $";

#define NLS_MAX_WIDTH 4096
#define NLS_NULL_TEXT "(NULL)"

// A character without a kind, such as 'n' or '*', gives -1 and is never passed on to printf.
static int ConvKindOf(char c) {
  switch (c) {
    case 'd':
    case 'i':
      return NLS_CONV_INT32;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return NLS_CONV_UNSIGNED;
    case 'c':
    case 'C':
      return NLS_CONV_CHAR;
    case 'p':
      return NLS_CONV_POINTER;
    case 's':
    case 'S':
      return NLS_CONV_STRING;
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
      return NLS_CONV_DOUBLE;
    default:
      return -1;
  }
}

// strchr also finds the terminating NUL of `set`, so without the first test the loops using this
// would run past the end of a format.
static bool IsIn(char c, const char* set) { return c != '\0' && strchr(set, c) != nullptr; }

// Reads decimal digits at *p (advancing it); the value is capped at `cap`.
static int ReadNumber(const char** p, int cap, int* digits) {
  int value = 0;
  *digits = 0;
  while (isdigit(static_cast<unsigned char>(**p))) {
    // Digits beyond the cap are still consumed but no longer added, so the value cannot overflow:
    // with cap 4096, "99999" stops growing at 9999 and returns 4096.
    if (value <= cap) value = value * 10 + (**p - '0');
    (*p)++;
    (*digits)++;
  }
  return value > cap ? cap : value;
}

// Reads the conversion at p (p[0] == '%', p[1] neither '%' nor NUL).
static int ReadConversion(const char* p, int ordinal, NlsConv* conv) {
  const char* q = p + 1;
  int leadDigits = 0;
  const char* afterDigits = q;
  int n = ReadNumber(&afterDigits, 100000, &leadDigits);
  // Digits are an argument number only when a '$' follows. In "%5d" they are read again from q as
  // the width. Requiring n >= 1 keeps the index n - 1 from becoming negative.
  bool positional = leadDigits > 0 && *afterDigits == '$' && n >= 1;
  const char* s = positional ? afterDigits + 1 : q;

  char flags[8];
  int nflags = 0;
  for (; IsIn(*s, "-+ #0"); s++) {
    // Each flag is kept once, so at most five are stored however often the format repeats them.
    if (nflags < 5 && memchr(flags, *s, static_cast<size_t>(nflags)) == nullptr) flags[nflags++] = *s;
  }
  int widthDigits = 0;
  int width = ReadNumber(&s, NLS_MAX_WIDTH, &widthDigits);
  // Stays -1 without a dot, while ReadNumber sets it to 0 for a bare dot. "%.f" thus keeps its
  // precision of 0 and "%f" gets none.
  int precisionDigits = -1;
  int precision = 0;
  if (*s == '.') {
    s++;
    precision = ReadNumber(&s, NLS_MAX_WIDTH, &precisionDigits);
  }
  // The length modifier sets the width an unsigned conversion prints.
  int hs = 0;
  bool wide = false;
  for (; IsIn(*s, "hlLqjzt"); s++) {
    if (*s == 'h') {
      hs++;
    } else {
      wide = true;
    }
  }
  // The modifiers are left out of the rebuilt text and survive only here: "%hhx" gives 8, "%hx"
  // 16, "%x" 32 and "%lx" 64.
  int bits = wide ? 64 : hs >= 2 ? 8 : hs == 1 ? 16 : 32;

  int kind = ConvKindOf(*s);
  const char* end;
  char convChar;
  if (kind >= 0) {
    end = s + 1;
    convChar = *s;
    conv->argument = positional ? n - 1 : ordinal;
  } else if (positional) {
    end = s;  // ends before the character it cannot read
    kind = NLS_CONV_STRING;
    convChar = 's';
    conv->argument = n - 1;
  } else if (leadDigits > 0) {
    // The digits were also read as a width, or as a flag for a leading zero, so those pieces are
    // cleared. "%3)" prints the third argument unpadded, followed by ")".
    end = afterDigits;  // bare argument number
    kind = NLS_CONV_STRING;
    convChar = 's';
    nflags = 0;
    widthDigits = 0;
    precisionDigits = -1;
    conv->argument = n >= 1 ? n - 1 : ordinal;
  } else {
    // An unreadable character prints the next argument as text and then stands for itself: "%y"
    // gives the argument followed by "y".
    end = s;
    kind = NLS_CONV_STRING;
    convChar = 's';
    conv->argument = ordinal;
  }
  // The index -1 matches no argument, so the conversion prints as if its value were missing, and
  // argKind is never indexed out of range.
  if (conv->argument >= NLS_MAX_CONVERSIONS) conv->argument = -1;
  conv->kind = kind;
  conv->bits = kind == NLS_CONV_UNSIGNED ? bits : 0;

  // Rebuild the conversion from its checked pieces.
  char* out = conv->spec;
  *out++ = '%';
  memcpy(out, flags, static_cast<size_t>(nflags));
  out += nflags;
  // The cap leaves at most four digits, so the size limits never cut a number. The longest text is
  // '%', five flags, four digits, ".4096", the character and the NUL, 17 bytes in all.
  if (widthDigits > 0) out += snprintf(out, 6, "%d", width);
  if (precisionDigits >= 0) out += snprintf(out, 7, ".%d", precision);
  *out++ = convChar;
  *out = '\0';
  return static_cast<int>(end - p);
}

int NlsNextPiece(const char* p, int ordinal, NlsPiece* piece) {
  piece->isConversion = 0;
  piece->text = p;
  piece->textLength = 0;
  piece->consumed = 0;
  if (p == nullptr || *p == '\0') return 0;
  if (*p == '%') {
    // "%%" consumes two characters but yields one, so callers have to advance by `consumed` and
    // print `textLength`.
    if (p[1] == '%') {  // a literal percent sign
      piece->textLength = 1;
      piece->consumed = 2;
      return 2;
    }
    // Once NLS_MAX_CONVERSIONS conversions have been read, each further '%' is plain text. This
    // bounds the writes to scan->conv in NlsScanFormat.
    if (p[1] != '\0' && ordinal < NLS_MAX_CONVERSIONS) {
      piece->isConversion = 1;
      piece->consumed = ReadConversion(p, ordinal, &piece->conv);
      return piece->consumed;
    }
    piece->textLength = 1;  // a final "%", or one beyond the limit
    piece->consumed = 1;
    return 1;
  }
  const char* e = strchr(p, '%');
  piece->textLength = static_cast<int>(e != nullptr ? e - p : static_cast<ptrdiff_t>(strlen(p)));
  piece->consumed = piece->textLength;
  return piece->consumed;
}

int NlsScanFormat(const char* format, NlsFormatScan* scan) {
  scan->count = 0;
  scan->argCount = 0;
  for (int k = 0; k < NLS_MAX_CONVERSIONS; k++) scan->argKind[k] = -1;
  NlsPiece piece;
  // The ordinal counts every conversion, numbered ones included, so in "%2$s %s" the second
  // conversion also takes argument 2.
  for (const char* p = format; NlsNextPiece(p, scan->count, &piece) > 0; p += piece.consumed) {
    if (!piece.isConversion) continue;
    scan->conv[scan->count++] = piece.conv;
    int a = piece.conv.argument;
    if (a < 0) continue;
    // This is the highest argument used, not the number of conversions: "%3$s" alone gives 3.
    if (a + 1 > scan->argCount) scan->argCount = a + 1;
    // When an argument is used more than once, its first conversion decides the kind. The value -1
    // marks arguments not seen so far, which is why the default is filled in only after the loop.
    if (scan->argKind[a] < 0) scan->argKind[a] = piece.conv.kind;
  }
  for (int k = 0; k < NLS_MAX_CONVERSIONS; k++) {
    if (scan->argKind[k] < 0) scan->argKind[k] = NLS_CONV_STRING;
  }
  return scan->argCount;
}

// ---- Converting typed values --------------------------------------------

static int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  // Converting a double outside the range is undefined in C++, so it is clamped first. The literal
  // rounds up to 2^63, the first value that no longer fits, hence >=.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Brings every kind to one 64-bit pattern, from which each integer conversion takes the bits it
// needs. Text is read as a decimal number up to the first character that does not fit: "12ab"
// gives 12, "ab" gives 0.
static uint64_t ArgBits(const NlsArg* a) {
  if (a == nullptr) return 0;
  switch (a->kind) {
    case NLS_ARG_INT:
      return static_cast<uint64_t>(a->i);
    case NLS_ARG_UINT:
      return a->u;
    case NLS_ARG_DOUBLE:
      return static_cast<uint64_t>(DoubleToInt64(a->d));
    case NLS_ARG_STR:
      return a->s != nullptr ? static_cast<uint64_t>(strtoll(a->s, nullptr, 10)) : 0;
    case NLS_ARG_PTR:
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a->p));
    default:
      return 0;
  }
}

static double ArgDouble(const NlsArg* a) {
  if (a == nullptr) return 0;
  switch (a->kind) {
    case NLS_ARG_INT:
      return static_cast<double>(a->i);
    case NLS_ARG_UINT:
      return static_cast<double>(a->u);
    case NLS_ARG_DOUBLE:
      return a->d;
    case NLS_ARG_STR:
      return a->s != nullptr ? strtod(a->s, nullptr) : 0;
    default:
      return 0;
  }
}

// The result is either the argument's own string or `scratch`, so it must not be used beyond the
// life of either. NULL means there is no text, which NlsFormatArg prints as (NULL).
const char* NlsArgText(const NlsArg* arg, char* scratch, size_t size) {
  if (arg == nullptr) return nullptr;
  switch (arg->kind) {
    case NLS_ARG_STR:
      return arg->s;
    case NLS_ARG_INT:
      snprintf(scratch, size, "%lld", static_cast<long long>(arg->i));
      return scratch;
    case NLS_ARG_UINT:
      snprintf(scratch, size, "%llu", static_cast<unsigned long long>(arg->u));
      return scratch;
    case NLS_ARG_DOUBLE:
      snprintf(scratch, size, "%g", arg->d);
      return scratch;
    case NLS_ARG_PTR:
      snprintf(scratch, size, "%p", arg->p);
      return scratch;
    default:
      return nullptr;
  }
}

// The printf text of `conv` with only the flags in `keep`, and `length` inserted
// before the conversion character `convChar`.
static void Respec(char* out, size_t size, const NlsConv* conv, const char* keep, const char* length, char convChar) {
  size_t n = 0;
  const char* s = conv->spec + 1;
  out[n++] = '%';
  for (; IsIn(*s, "-+ #0"); s++) {
    // Only the flags in `keep` pass, because printf leaves some pairs undefined, such as '#' with
    // d or '0' with s.
    if (strchr(keep, *s) != nullptr) out[n++] = *s;
  }
  while (*s != '\0' && s[1] != '\0' && n + 1 < size) out[n++] = *s++;  // width and precision
  // "%-5d" with length "ll" comes out as "%-5lld", matching the 64-bit value that is passed.
  snprintf(out + n, size - n, "%s%c", length, convChar);
}

// snprintf returns the length it wanted, not what it stored: a wanted 10 in a buffer of 8 becomes
// 7. An error counts as nothing written, so callers can add the result to their position.
static int Clip(int written, size_t size) {
  if (written < 0) return 0;
  return static_cast<size_t>(written) >= size ? static_cast<int>(size - 1) : written;
}

int NlsFormatArg(char* dst, size_t size, const NlsConv* conv, const NlsArg* arg, int padTexts) {
  if (dst == nullptr || size == 0) return 0;
  dst[0] = '\0';
  // A present argument of kind NLS_ARG_NONE is treated like a missing one.
  const NlsArg* a = (arg != nullptr && arg->kind != NLS_ARG_NONE) ? arg : nullptr;
  char spec[40];
  char convChar = conv->spec[strlen(conv->spec) - 1];
  int n = 0;
  switch (conv->kind) {
    case NLS_CONV_INT32: {
      // A 32-bit conversion reads the low 32 bits of the value as signed.
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(ArgBits(a)));
      Respec(spec, sizeof spec, conv, "-+ 0", "ll", convChar);
      n = snprintf(dst, size, spec, static_cast<long long>(v));
      break;
    }
    case NLS_CONV_UNSIGNED: {
      // Printed with the conversion's own width, as printf reads it: "%x" of
      // -1 is ffffffff, "%lx" of it ffffffffffffffff.
      uint64_t v = ArgBits(a);
      // Shifting by 64 would be undefined, so the full width is left unmasked. With 16 bits the
      // mask is 0xFFFF and -1 prints as ffff.
      if (conv->bits < 64) v &= (UINT64_C(1) << conv->bits) - 1;
      Respec(spec, sizeof spec, conv, "-#0", "ll", convChar);
      n = snprintf(dst, size, spec, static_cast<unsigned long long>(v));
      break;
    }
    case NLS_CONV_CHAR:
      Respec(spec, sizeof spec, conv, "-", "", 'c');
      n = snprintf(dst, size, spec, static_cast<int>(static_cast<unsigned char>(ArgBits(a))));
      break;
    case NLS_CONV_POINTER:
      Respec(spec, sizeof spec, conv, "-", "", 'p');
      n = snprintf(dst, size, spec, reinterpret_cast<void*>(static_cast<uintptr_t>(ArgBits(a))));
      break;
    case NLS_CONV_DOUBLE:
      // The rebuilt text can be used as it stands, since all five flags are valid for floating
      // conversions and it holds no length modifier.
      n = snprintf(dst, size, conv->spec, ArgDouble(a));
      break;
    default: {
      char scratch[64];
      const char* text = NlsArgText(a, scratch, sizeof scratch);
      if (text == nullptr) text = NLS_NULL_TEXT;
      // Without `padTexts` the width and precision are ignored and the text goes out unpadded,
      // limited only by the buffer.
      if (padTexts) {
        Respec(spec, sizeof spec, conv, "-", "", 's');
        n = snprintf(dst, size, spec, text);
      } else {
        n = snprintf(dst, size, "%s", text);
      }
      break;
    }
  }
  return Clip(n, size);
}

int NlsFormatTyped(char* dst, size_t size, const char* format, NlsArgList args) {
  if (dst == nullptr || size == 0) return 0;
  size_t len = 0;
  dst[0] = '\0';
  NlsPiece piece;
  int ordinal = 0;
  // Stops when only the byte for the NUL is left. A NULL format yields no piece, so the result is
  // the empty string.
  for (const char* p = format; len + 1 < size && NlsNextPiece(p, ordinal, &piece) > 0; p += piece.consumed) {
    if (!piece.isConversion) {
      size_t n = static_cast<size_t>(piece.textLength);
      if (n > size - 1 - len) n = size - 1 - len;
      memcpy(dst + len, piece.text, n);
      len += n;
      dst[len] = '\0';
      continue;
    }
    ordinal++;
    int a = piece.conv.argument;
    // An index without a value becomes a null pointer, which NlsFormatArg prints as 0 or (NULL)
    // and does not read past the array.
    const NlsArg* arg = (a >= 0 && a < args.count && args.items != nullptr) ? &args.items[a] : nullptr;
    len += static_cast<size_t>(NlsFormatArg(dst + len, size - len, &piece.conv, arg, 1));
  }
  return static_cast<int>(len);
}

// Accepts a format only when its first '%' starts a floating conversion and no other '%' follows,
// so that it takes exactly one double. "%8.2f" gives 1; "%.2f%%", "%lf" and "%*f" give 0. Width
// and precision may have three digits at most.
int NlsIsDoubleFormat(const char* format) {
  if (format == nullptr) return 0;
  const char* pct = strchr(format, '%');
  if (pct == nullptr) return 0;
  const char* s = pct + 1;
  while (IsIn(*s, "-+ #0")) s++;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(*s))) s++, digits++;
  if (digits > 3) return 0;
  if (*s == '.') {
    s++;
    digits = 0;
    while (isdigit(static_cast<unsigned char>(*s))) s++, digits++;
    if (digits > 3) return 0;
  }
  if (!IsIn(*s, "eEfFgG")) return 0;
  return strchr(s + 1, '%') == nullptr ? 1 : 0;
}
