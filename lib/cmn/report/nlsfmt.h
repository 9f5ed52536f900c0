// Typed arguments of catalogue messages and the reading of catalogue formats.
//
// A catalogue text is a printf-like format read from a file on disk, and the
// arguments come from the program.  Neither side may decide alone how the
// other is read: every argument travels as a tagged value (`NlsArg`), and each
// conversion of the format converts the value it names to what the conversion
// needs (a 32-bit or 64-bit integer, a double, a text) before printing it.  An
// argument that the caller did not give reads as a NULL text.  Nothing of a
// catalogue format ever reaches printf except one conversion at a time, rebuilt
// from its checked pieces.
//
// Reading a format: "%%" is a literal percent sign and a final "%" a literal
// "%".  Every other "%" begins one conversion:
//   positional  "%" n "$" flags width .precision length conv   (argument n-1)
//   ordered     "%" flags width .precision length conv         (conversion k
//               of the format, counted from 0, takes argument k)
//   bare number "%" n followed by anything else                (argument n-1,
//               a text)
// A conversion whose character is none of d i o u x X c C p s S f F g G e E
// ends before that character and takes its argument as a text.  A format holds
// at most NLS_MAX_CONVERSIONS conversions; later "%" signs are literal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Kinds of a typed argument.
enum NlsArgKind { NLS_ARG_NONE = 0, NLS_ARG_INT, NLS_ARG_UINT, NLS_ARG_DOUBLE, NLS_ARG_STR, NLS_ARG_PTR };

namespace nls_detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
template <class P>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<P> && (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<P>>, char> ||
                             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<P>>, unsigned char>);
}  // namespace nls_detail

// One argument with its type.  Built implicitly from integers, enums, bool,
// floating-point numbers, C texts (NULL allowed), std::string and other
// pointers; the text kinds keep a pointer, so the value must outlive the call.
struct NlsArg {
  int kind;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const char* s;
    const void* p;
  };

  constexpr NlsArg() : kind(NLS_ARG_NONE), i(0) {}

  template <class T>
  NlsArg(const T& value) : kind(NLS_ARG_NONE), i(0) {  // NOLINT: implicit by design
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, NlsArg>) {
      kind = value.kind;
      u = value.u;
    } else if constexpr (std::is_same_v<U, bool>) {
      kind = NLS_ARG_INT;
      i = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
      kind = NLS_ARG_INT;
      i = static_cast<int64_t>(value);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind = NLS_ARG_INT;
      i = value;
    } else if constexpr (std::is_integral_v<U>) {
      kind = NLS_ARG_UINT;
      u = value;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind = NLS_ARG_DOUBLE;
      d = static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::string>) {
      kind = NLS_ARG_STR;
      s = value.c_str();
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      kind = NLS_ARG_STR;
      s = nullptr;
    } else if constexpr (std::is_array_v<U>) {
      static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>, "only char arrays are texts");
      kind = NLS_ARG_STR;
      s = value;
    } else if constexpr (nls_detail::kIsCharPointer<U>) {
      kind = NLS_ARG_STR;
      s = reinterpret_cast<const char*>(value);
    } else if constexpr (std::is_pointer_v<U>) {
      kind = NLS_ARG_PTR;
      p = static_cast<const void*>(value);
    } else {
      static_assert(nls_detail::kAlwaysFalse<T>, "catalogue arguments are numbers, texts or pointers");
    }
  }
};

// The argument list of a catalogue message: `count` values at `items`.
struct NlsArgList {
  const NlsArg* items;
  int count;
};

// A typed list that owns its array; converts to NlsArgList.  Made by
// NlsMakeArgs; as a temporary it lives until the end of the full expression,
// so NlsGetMessageVA(set, n, NlsMakeArgs(a, b)) is safe.
template <int N>
struct NlsArgPack {
  NlsArg items[N + 1];
  operator NlsArgList() const { return NlsArgList{items, N}; }  // NOLINT: implicit by design
};

template <class... A>
inline NlsArgPack<static_cast<int>(sizeof...(A))> NlsMakeArgs(const A&... args) {
  return NlsArgPack<static_cast<int>(sizeof...(A))>{{NlsArg(args)..., NlsArg()}};
}

// Kinds of conversion, by conversion character.
enum NlsConvKind {
  NLS_CONV_STRING = 0,  // s S, and every conversion read as a text
  NLS_CONV_INT32,       // d i: a 32-bit signed integer
  NLS_CONV_UNSIGNED,    // o u x X: an unsigned integer of the conversion's width
  NLS_CONV_CHAR,        // c C: one character
  NLS_CONV_POINTER,     // p
  NLS_CONV_DOUBLE       // f F g G e E
};

#define NLS_MAX_CONVERSIONS 50

// One conversion as read from a format.
struct NlsConv {
  int argument;  // argument number from 0; -1 when it names none (beyond the limit)
  int kind;      // NlsConvKind
  int bits;      // width of an unsigned conversion by its length modifier: none
                 // 32, "h" 16, "hh" 8, any of l ll L q j z t 64 (printf reads
                 // the value so); 0 for the other kinds
  char spec[24]; // "%", flags, width, .precision and the conversion character;
                 // no argument number and no length modifier ("%s" for texts read
                 // from a broken conversion)
};

// One piece of a format: literal text or one conversion.
struct NlsPiece {
  int consumed;      // bytes of the format taken by the piece
  int isConversion;  // 1: `conv` is valid; 0: `text` / `textLength` is literal text
  const char* text;
  int textLength;
  NlsConv conv;
};

// Reads the piece that starts at `p` (not at the end of the text); `ordinal`
// is the number of conversions read before it in the same format.  Returns
// the bytes consumed (0 at the end of the text).
int NlsNextPiece(const char* p, int ordinal, NlsPiece* piece);

// The conversions of a whole format.
struct NlsFormatScan {
  int count;                           // conversions read
  int argCount;                        // highest argument number named + 1
  int argKind[NLS_MAX_CONVERSIONS];    // kind of the first conversion naming each
                                       // argument; NLS_CONV_STRING when none does
  NlsConv conv[NLS_MAX_CONVERSIONS];
};

// Reads every conversion of `format` (NULL as empty) into `scan`.  Returns the
// number of arguments the format takes (scan->argCount).
int NlsScanFormat(const char* format, NlsFormatScan* scan);

// Writes the argument `arg` (NULL or of kind NONE: missing) converted as `conv`
// requires into `dst` (`size` bytes, always terminated, cut to fit).  A text is
// padded and cut by the conversion's width and precision when `padTexts` is
// non-zero and copied unchanged otherwise; a missing or NULL text reads
// "(NULL)".  Returns the length written.
int NlsFormatArg(char* dst, size_t size, const NlsConv* conv, const NlsArg* arg, int padTexts);

// The text of a string argument: the pointer itself for a text (NULL for a
// NULL text or a missing argument), else the value printed into `scratch`
// (`size` bytes).
const char* NlsArgText(const NlsArg* arg, char* scratch, size_t size);

// printf of a catalogue `format` with typed arguments into `dst` (`size`
// bytes, always terminated, cut to fit): literal text kept, "%%" as "%", each
// conversion replaced by NlsFormatArg with texts padded.  Returns the length.
int NlsFormatTyped(char* dst, size_t size, const char* format, NlsArgList args);

// 1 when `format` is exactly one floating-point conversion (flags "-+ #0",
// width and precision of at most three digits each, one of e E f F g G) with
// no other "%" anywhere, else 0.  Only such a format may print a double that
// arrived from outside.
int NlsIsDoubleFormat(const char* format);
