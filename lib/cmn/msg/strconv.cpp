// Byte order, naive widening and narrowing, iconv character sets and the
// 0x03 escaping of nested string messages.
//
// 16-bit texts are handled byte by byte in little-endian order, so a text may
// sit at any address.
#include "cmn/msg/strconv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"

// Changes texts between 8-bit and 16-bit units, swaps byte order, converts character sets and
// rewrites the field ends of string messages. The width routines map bytes to units without regard
// to any character set; the two StrConv functions share Convert, which goes through iconv. The Dup
// functions measure, allocate with safe_malloc and then call the copying routine, while Convert
// allocates with calloc, so the two kinds of result need different release calls. The message
// escapes take their range from StrMsgSize, except StrUnescapeFieldEnds, which runs to the first
// NUL.
static const char rcsid[] = "$Id: /src/lib/cmn/strconv.cpp#1 $";

#define NESTED_FIELD_END '\x03'

static uint32_t GetUnit(const uint16_t* p, int64_t i) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p) + 2 * i;
  return (uint32_t)b[1] << 8 | b[0];
}

static void PutUnit(uint16_t* p, int64_t i, uint32_t u) {
  unsigned char* b = reinterpret_cast<unsigned char*>(p) + 2 * i;
  b[0] = static_cast<unsigned char>(u);
  b[1] = static_cast<unsigned char>(u >> 8);
}

static void SwapUnit(uint16_t* p, int64_t i) {
  unsigned char* b = reinterpret_cast<unsigned char*>(p) + 2 * i;
  unsigned char t = b[0];
  b[0] = b[1];
  b[1] = t;
}

int WStrSwapN(uint16_t* units, int n) {
  if (units == nullptr) return -1;
  for (int i = 0; i < n; i++) SwapUnit(units, i);
  return 1;
}

// A zero unit reads as zero in either byte order, so the end test works on units not yet swapped.
// A single NUL unit only separates two strings; a second one right behind it ends the list.
int WStrSwapList(uint16_t* p) {
  if (p == nullptr) return -1;
  for (int64_t i = 0;; i++) {
    if (GetUnit(p, i) == 0) {
      if (GetUnit(p, i + 1) == 0) break;
      continue;
    }
    SwapUnit(p, i);
  }
  return 1;
}

int WStrWidenWithBom(char* buf) {
  if (buf == nullptr) return -1;
  // Bytes up to and including the two terminating NULs.
  int64_t n = 0;
  while (!(buf[n] == '\0' && buf[n + 1] == '\0')) n++;
  // Counts both closing NULs: for "ab", "c" the loop stops at index 4, n becomes 6, and 2 + 2 x 6
  // = 14 bytes are written.
  n += 2;
  unsigned char* b = reinterpret_cast<unsigned char*>(buf);
  // Runs from the end because byte i moves up to 2 + 2i; going forward would overwrite bytes not
  // yet read.
  for (int64_t i = n - 1; i >= 0; i--) {
    b[2 + 2 * i] = b[i];
    b[3 + 2 * i] = 0;
  }
  b[0] = 0xFF;
  b[1] = 0xFE;
  return 1;
}

int WStrLen(const uint16_t* p) {
  if (p == nullptr) return 0;
  int n = 0;
  while (GetUnit(p, n) != 0) n++;
  return n;
}

int StrLenInt(const char* s) { return s != nullptr ? static_cast<int>(strlen(s)) : 0; }

// A NULL dst measures just as n = 0 does. Otherwise dst needs room for n + 1 bytes, since the NUL
// is written behind up to n copied ones.
int WStrToStr(char* dst, const uint16_t* src, int n) {
  if (n == 0 || dst == nullptr) return WStrLen(src);
  int i = 0;
  if (src != nullptr) {
    for (; i < n; i++) {
      uint32_t u = GetUnit(src, i);
      if (u == 0) break;
      dst[i] = static_cast<char>(u & 0xFF);
    }
  }
  dst[i] = '\0';
  return i;
}

int StrToWStr(uint16_t* dst, const char* src, int n) {
  if (src == nullptr) src = "";
  if (n == 0 || dst == nullptr) return StrLenInt(src);
  int i = 0;
  for (; i < n && src[i] != '\0'; i++) {
    // The cast through signed char makes the result independent of whether plain char is signed on
    // the platform: 0x80 becomes -128 and then 0xFF80.
    PutUnit(dst, i, static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(src[i]))));
  }
  PutUnit(dst, i, 0);
  return i;
}

uint16_t* StrToWStrDup(const char* s) {
  if (s == nullptr) s = "";
  int n = StrLenInt(s);
  uint16_t* out = static_cast<uint16_t*>(safe_malloc((static_cast<size_t>(n) + 1) * 2, rcsid, __LINE__));
  // A count of 0 would make StrToWStr measure and write nothing, so the empty text gets its NUL
  // unit here.
  if (n == 0) {
    PutUnit(out, 0, 0);
  } else {
    StrToWStr(out, s, n);
  }
  return out;
}

uint16_t* StrToWStrDupNull(const char* s) { return s != nullptr ? StrToWStrDup(s) : nullptr; }

char* WStrToStrDup(const uint16_t* p) {
  if (p == nullptr) return nullptr;
  int n = WStrLen(p);
  char* out = static_cast<char*>(safe_malloc(static_cast<size_t>(n) + 1, rcsid, __LINE__));
  // As in StrToWStrDup, a count of 0 means measuring to WStrToStr, so the NUL must be stored here.
  if (n == 0) {
    out[0] = '\0';
  } else {
    WStrToStr(out, p, n);
  }
  return out;
}

const char* StrNextWord(const char* s, char* dst) {
  if (s == nullptr) {
    if (dst != nullptr) dst[0] = '\0';
    return nullptr;
  }
  while (*s == ' ') s++;
  size_t n = 0;
  while (s[n] != '\0' && s[n] != ' ') n++;
  if (dst != nullptr) {
    // Only the copy is cut at 255 characters; the position still moves past the whole word, so its
    // tail is not returned as another word.
    size_t copy = n < 255 ? n : 255;
    memcpy(dst, s, copy);
    dst[copy] = '\0';
  }
  s += n;
  // Just one blank is consumed; further ones are skipped at the start of the next call.
  if (*s == ' ') s++;
  return s;
}

// iconv of the whole text into a zero-filled calloc area of 3 x (strlen + 1).
static char* Convert(const char* text, const char* to, const char* from) {
  if (text == nullptr || to == nullptr || from == nullptr) return nullptr;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  size_t inLeft = strlen(text);
  // Four Latin-1 bytes give an area of 15 bytes, 14 of them usable. Output that does not fit makes
  // iconv fail with -1, and the caller gets NULL rather than a cut text.
  size_t outSize = 3 * (inLeft + 1);
  char* out = static_cast<char*>(calloc(outSize, 1));
  if (out == nullptr) {
    iconv_close(cd);
    return nullptr;
  }
  char* in = const_cast<char*>(text);
  char* outPos = out;
  // The last byte stays zero: the result is always terminated.
  size_t outLeft = outSize - 1;
  size_t r = iconv(cd, &in, &inLeft, &outPos, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) {
    free(out);
    return nullptr;
  }
  return out;
}

char* StrConvToUtf8(const char* text, const char* charset) { return Convert(text, "utf8", charset); }

char* StrConvFromUtf8(const char* text, const char* charset) { return Convert(text, charset, "UTF-8"); }

int StrCharsetUsable(const char* charset) {
  if (charset == nullptr) return 0;
  // A converter from UTF-8 to itself says nothing; Latin-1 stands in for it.
  const char* from = strcmp(charset, "UTF-8") == 0 ? "ISO-8859-1" : charset;
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  iconv_close(cd);
  return 1;
}

static void Replace(char* text, int count, char from, char to) {
  for (int i = 0; i < count; i++) {
    if (text[i] == from) text[i] = to;
  }
}

void StrMsgEscapeNested(char* text) {
  if (text != nullptr) Replace(text, StrMsgSize(text) - 2, '\0', NESTED_FIELD_END);
}

// Reverses StrMsgEscapeNested, which leaves the two closing NULs in place so that StrMsgSize still
// finds the same end. A text from StrMsgEscapeAll has just one NUL left and goes through
// StrUnescapeFieldEnds instead.
void StrMsgUnescapeNested(char* text) {
  if (text != nullptr) Replace(text, StrMsgSize(text) - 2, NESTED_FIELD_END, '\0');
}

void StrMsgEscapeAll(char* text) {
  if (text != nullptr) Replace(text, StrMsgSize(text) - 1, '\0', NESTED_FIELD_END);
}

int StrUnescapeFieldEnds(char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  // The end test looks at the next byte before it is changed, so a NUL stored by the loop does not
  // stop it. The count is the only record of the full length afterwards, as strlen would now stop
  // at the first field.
  for (; text[n] != '\0'; n++) {
    if (text[n] == NESTED_FIELD_END) text[n] = '\0';
  }
  return n;
}
