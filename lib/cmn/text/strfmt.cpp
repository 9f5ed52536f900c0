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
    if (length + 1 < size) buffer[length] = c;
    length++;
  }
  void Put(const char* text, size_t n) {
    if (length + 1 < size) {
      size_t room = size - 1 - length;
      size_t stored = n < room ? n : room;
      memcpy(buffer + length, text, stored);
    }
    length += n;
  }
};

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
      if (*modifier != kNone) return nullptr;
      break;
    default:
      return nullptr;
  }
  *letter = *p;
  return p + 1;
}

void PutNumber(Out* out, unsigned long long value, int base, bool upper) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, value, base).ptr;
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

}  // namespace

int StrFormatQuick(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr) return -1;
  // The arguments are read from a copy: a format found unfit half-way leaves
  // the caller's list as it was for vsnprintf.
  va_list ap;
  va_copy(ap, args);
  Out out{buffer, size, 0};
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') p++;
      out.Put(start, static_cast<size_t>(p - start));
      continue;
    }
    Modifier modifier;
    char letter;
    p = Conversion(p + 1, &modifier, &letter);
    if (p == nullptr) {
      va_end(ap);
      return -1;
    }
    switch (letter) {
      case '%':
        out.Put('%');
        break;
      case 'd':
      case 'i':
        if (modifier == kNone) PutSigned(&out, va_arg(ap, int));
        if (modifier == kLong) PutSigned(&out, va_arg(ap, long));
        if (modifier == kLongLong) PutSigned(&out, va_arg(ap, long long));
        if (modifier == kSize) PutSigned(&out, va_arg(ap, ptrdiff_t));
        break;
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = 0;
        if (modifier == kNone) value = va_arg(ap, unsigned);
        if (modifier == kLong) value = va_arg(ap, unsigned long);
        if (modifier == kLongLong) value = va_arg(ap, unsigned long long);
        if (modifier == kSize) value = va_arg(ap, size_t);
        PutNumber(&out, value, letter == 'u' ? 10 : 16, letter == 'X');
        break;
      }
      case 'c':
        out.Put(static_cast<char>(static_cast<unsigned char>(va_arg(ap, int))));
        break;
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        out.Put(text, strlen(text));
        break;
      }
      case 'p': {
        const void* pointer = va_arg(ap, const void*);
        if (pointer == nullptr) {
          out.Put("(nil)", 5);
        } else {
          out.Put("0x", 2);
          PutNumber(&out, reinterpret_cast<uintptr_t>(pointer), 16, false);
        }
        break;
      }
    }
  }
  va_end(ap);
  if (size > 0) buffer[out.length < size ? out.length : size - 1] = '\0';
  return out.length > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(out.length);
}

int StrIntText(char* out, long long value) {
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
    if (n == 9) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  if (n == 0 || *p != '\0') return false;
  *value = v;
  return true;
}

int StrScanQuickInt(const char* field, int* out) {
  if (field == nullptr) return 0;
  bool negative = *field == '-';
  unsigned v;
  if (!Digits(field + (negative ? 1 : 0), &v)) return 0;
  *out = negative ? -static_cast<int>(v) : static_cast<int>(v);
  return 1;
}

int StrScanQuickUInt(const char* field, unsigned* out) {
  if (field == nullptr) return 0;
  unsigned v;
  if (!Digits(field, &v)) return 0;
  *out = v;
  return 1;
}
