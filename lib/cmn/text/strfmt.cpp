// Quick formatting of plain printf formats (module strfmt).
#include "cmn/text/strfmt.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// Output into the caller's buffer, cut as vsnprintf cuts: at most size - 1
// bytes stored, the whole length counted.
struct Out {
  char* buffer;
  size_t size;
  size_t length;
  void Put(char c) {
    // Written as length + 1 < size, not length < size - 1, because size - 1 would wrap round for a
    // size of 0. With size 4, places 0 to 2 are filled and place 3 is left for the NUL.
    if (length + 1 < size) buffer[length] = c;
    length++;
  }
  void Put(const char* text, size_t n) {
    if (length + 1 < size) {
      size_t room = size - 1 - length;
      size_t stored = n < room ? n : room;
      memcpy(buffer + length, text, stored);
    }
    // Counts the text that was cut as well, so the caller learns the length that was needed.
    length += n;
  }
};

// StrFormatShape keeps these values as char, and StrFormatCaptureShaped casts them back.
enum Modifier { kNone, kLong, kLongLong, kSize };

// The conversion at `p` (just after '%'): its modifier and letter, and the
// place after it; 0 for a conversion this module does not format.
const char* Conversion(const char* p, Modifier* modifier, char* letter) {
  *modifier = kNone;
  if (*p == 'l') {
    *modifier = kLong;
    p++;
    if (*p == 'l') {
      *modifier = kLongLong;
      p++;
    }
  } else if (*p == 'z') {
    *modifier = kSize;
    p++;
  }
  switch (*p) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      break;
    case 'c':
    case 's':
    case 'p':
    case '%':
      // A modifier here would change the argument's type or meaning, as "%ls" does with wide text,
      // so the format is refused.
      if (*modifier != kNone) return nullptr;
      break;
    default:
      // Flags, widths, precisions and other letters end here, as does a lone '%' at the end: "%5d"
      // fails on the '5', "%.2f" on the '.'.
      return nullptr;
  }
  *letter = *p;
  return p + 1;
}

void PutNumber(Out* out, unsigned long long value, int base, bool upper) {
  // Enough for 64 bits: at most 20 digits in base 10 and 16 in base 16. to_chars writes no NUL, so
  // the length comes from `end`.
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, value, base).ptr;
  // to_chars gives lower-case digits only, so %X needs this pass.
  if (upper) {
    for (char* c = text; c != end; c++) {
      if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  out->Put(text, static_cast<size_t>(end - text));
}

void PutSigned(Out* out, long long value) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  out->Put(text, static_cast<size_t>(end - text));
}

// The value of one conversion from the list, as its bits: signed numbers
// sign-extended, pointers and texts as addresses.
uint64_t Read(va_list* ap, Modifier modifier, char letter) {
  // va_arg must name the type the caller passed, or the arguments after it are misread. An int of
  // -1 becomes 64 one bits here, and the cast back to int64_t in Format gives -1 again.
  switch (letter) {
    case 'd':
    case 'i':
      if (modifier == kLong) return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*ap, long)));
      if (modifier == kLongLong) return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*ap, long long)));
      if (modifier == kSize) return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*ap, ptrdiff_t)));
      return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*ap, int)));
    case 'u':
    case 'x':
    case 'X':
      if (modifier == kLong) return va_arg(*ap, unsigned long);
      if (modifier == kLongLong) return va_arg(*ap, unsigned long long);
      if (modifier == kSize) return va_arg(*ap, size_t);
      return va_arg(*ap, unsigned);
    case 'c':
      // A char passed through "..." arrives as an int.
      return static_cast<uint64_t>(va_arg(*ap, int));
    default:  // 's', 'p'
      return reinterpret_cast<uintptr_t>(va_arg(*ap, const void*));
  }
}

// The text of `format` with the values `next` gives, conversion after
// conversion; -1 at the first conversion this module does not format.
template <class Next>
int Format(char* buffer, size_t size, const char* format, Next next) {
  Out out{buffer, size, 0};
  const char* p = format;
  for (;;) {
    const char* percent = strchr(p, '%');
    if (percent == nullptr) {
      out.Put(p, strlen(p));
      break;
    }
    out.Put(p, static_cast<size_t>(percent - p));
    Modifier modifier;
    char letter;
    p = Conversion(percent + 1, &modifier, &letter);
    // The buffer may already hold the start of the text, without a NUL, so its content does not
    // count after -1.
    if (p == nullptr) return -1;
    // "%%" consumes no value, so `next` must not be called for it.
    if (letter == '%') {
      out.Put('%');
      continue;
    }
    uint64_t value;
    if (!next(modifier, letter, &value)) return -1;
    switch (letter) {
      case 'd':
      case 'i':
        PutSigned(&out, static_cast<int64_t>(value));
        break;
      case 'u':
      case 'x':
      case 'X':
        PutNumber(&out, value, letter == 'u' ? 10 : 16, letter == 'X');
        break;
      case 'c':
        out.Put(static_cast<char>(static_cast<unsigned char>(value)));
        break;
      case 's': {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
        // Matches the text glibc prints for a NULL %s, and keeps strlen away from the NULL
        // pointer.
        if (text == nullptr) text = "(null)";
        out.Put(text, strlen(text));
        break;
      }
      case 'p':
        if (value == 0) {
          out.Put("(nil)", 5);
        } else {
          out.Put("0x", 2);
          PutNumber(&out, value, 16, false);
        }
        break;
    }
  }
  // The NUL follows the text or, when it was cut, takes the last place: a length of 11 in a buffer
  // of 8 puts it at index 7. A size of 0 leaves the buffer untouched.
  if (size > 0) buffer[out.length < size ? out.length : size - 1] = '\0';
  return out.length > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(out.length);
}

}  // namespace

int StrFormatQuick(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr) return -1;
  // The arguments are read from a copy: a format found unfit half-way leaves
  // the caller's list as it was for vsnprintf.
  va_list ap;
  va_copy(ap, args);
  int r = Format(buffer, size, format, [&ap](Modifier modifier, char letter, uint64_t* value) {
    *value = Read(&ap, modifier, letter);
    return true;
  });
  va_end(ap);
  return r;
}

int StrFormatShapeOf(const char* format, StrFormatShape* shape, int max) {
  // Set before any check, so that a refused format leaves a shape StrFormatCaptureShaped reads as
  // having no values.
  shape->count = -1;
  if (format == nullptr || max > STR_FORMAT_SHAPE_MAX) return -1;
  int n = 0;
  for (const char* p = strchr(format, '%'); p != nullptr; p = strchr(p, '%')) {
    Modifier modifier;
    char letter;
    p = Conversion(p + 1, &modifier, &letter);
    // %s is refused because only its address would be kept, and the text behind it could change or
    // vanish before formatting. The count is tested before the store, so with max 2 a third value
    // conversion fails while "%%" still passes.
    if (p == nullptr || letter == 's' || (letter != '%' && n == max)) return -1;
    if (letter == '%') continue;
    shape->modifiers[n] = static_cast<char>(modifier);
    shape->letters[n] = letter;
    n++;
  }
  shape->count = n;
  return n;
}

// `values` needs room for shape->count entries, and `args` must match the format the shape was
// taken from. The list is read through a copy, so the caller can still use its own.
void StrFormatCaptureShaped(const StrFormatShape* shape, va_list args, uint64_t* values) {
  va_list ap;
  va_copy(ap, args);
  for (int i = 0; i < shape->count; i++)
    values[i] = Read(&ap, static_cast<Modifier>(shape->modifiers[i]), shape->letters[i]);
  va_end(ap);
}

int StrFormatCapture(const char* format, va_list args, uint64_t* values, int max) {
  StrFormatShape shape;
  // The limit is the smaller of the caller's room and the shape's, so neither array can be
  // overrun.
  if (StrFormatShapeOf(format, &shape, max < STR_FORMAT_SHAPE_MAX ? max : STR_FORMAT_SHAPE_MAX) < 0) return -1;
  StrFormatCaptureShaped(&shape, args, values);
  return shape.count;
}

int StrFormatCaptured(char* buffer, size_t size, const char* format, const uint64_t* values, int count) {
  if (format == nullptr) return -1;
  int k = 0;
  return Format(buffer, size, format, [&](Modifier, char letter, uint64_t* value) {
    // More conversions than values, or a %s, ends the formatting with -1. The modifier is not
    // needed, since the values were widened when they were captured.
    if (k == count || letter == 's') return false;
    *value = values[k++];
    return true;
  });
}

int StrIntText(char* out, long long value) {
  // `out` must hold 21 bytes: the longest value, -9223372036854775808, takes 20 characters, and
  // the NUL follows.
  char* end = std::to_chars(out, out + 21, value).ptr;
  *end = '\0';
  return static_cast<int>(end - out);
}

int StrUIntText(char* out, unsigned long long value) {
  char* end = std::to_chars(out, out + 21, value).ptr;
  *end = '\0';
  return static_cast<int>(end - out);
}

// Nine digits at most: no value can overflow, and sscanf reads the same.
static bool Digits(const char* p, unsigned* value) {
  unsigned v = 0;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; p++, n++) {
    // A tenth digit is refused even when it is a leading zero, so the limit is on length and not
    // on value. The largest result, 999999999, fits an int with either sign.
    if (n == 9) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  // An empty field, a lone '-' or anything behind the digits, even a space, is refused.
  if (n == 0 || *p != '\0') return false;
  *value = v;
  return true;
}

int StrScanQuickInt(const char* field, int* out) {
  if (field == nullptr) return 0;
  bool negative = *field == '-';
  unsigned v;
  // On refusal *out keeps its old value, so the caller can turn to a slower reader.
  if (!Digits(field + (negative ? 1 : 0), &v)) return 0;
  *out = negative ? -static_cast<int>(v) : static_cast<int>(v);
  return 1;
}

int StrScanQuickUInt(const char* field, unsigned* out) {
  if (field == nullptr) return 0;
  unsigned v;
  // No sign is skipped here, so "-1" is refused at its first character.
  if (!Digits(field, &v)) return 0;
  *out = v;
  return 1;
}
