// Escapes and character replacement in names, and hexadecimal text.  Heap
// results come from safe_malloc; the scratch results are the rotating scratch
// strings (16 in turn) so that a few can be used in one trace line.
#include "cmn/text/strescape.h"

#include <cctype>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/text/str.h"

// Rewrites names so that they can serve as file names or URL parts, and turns bytes into
// hexadecimal text and back. The escaping functions collect their output in a std::string and hand
// it over as a heap copy through StrDupLen, while the replacing functions edit the caller's text
// in place. One digit table and HexValue serve both the escapes and the plain hexadecimal forms.
// The scratch forms only add a rotating buffer around StrBytesToHex and StrHexToBytes, so their
// result lasts until its buffer comes round again.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/strescape.cpp#1 $";

static const char hexDigits[] = "0123456789ABCDEF";

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* StrTail(const char* s, size_t n) {
  if (s == nullptr) return nullptr;
  size_t len = strlen(s);
  return len > n ? s + (len - n) : s;
}

static bool IsNameBreaker(char c, int flags) {
  // Without this test the NUL would count as a control character below 0x20, and strchr would also
  // find it at the end of its list.
  if (c == '\0') return false;
  if (flags & STR_SEP_SLASH_ONLY) return c == '/';
  // The cast keeps bytes of 0x80 and above from being negative, and so below 0x20, where char is
  // signed.
  if ((unsigned char)c < 0x20) return true;
  if (strchr("/\\:?*\"<>|", c) != nullptr) return true;
  return !(flags & STR_SEP_NO_PLUS_AMP) && (c == '+' || c == '&');
}

char* StrFindPathSep(const char* s, int flags) {
  if (s == nullptr) return nullptr;
  for (const char* p = s; *p != '\0'; p++)
    if (IsNameBreaker(*p, flags)) return const_cast<char*>(p);
  return nullptr;
}

char* StrReplacePathSeparators(char* s, char c) {
  if (s == nullptr) return nullptr;
  // A NUL written into the text would cut it short at the first replaced character.
  if (c == '\0') c = '_';
  // The search resumes behind the replaced character, so a `c` that is itself a separator, such as
  // '/', cannot hold the loop in place.
  for (char* p = StrFindPathSep(s, 0); p != nullptr; p = StrFindPathSep(p + 1, 0)) *p = c;
  return s;
}

char* StrSpacesToUnderscores(char* s) {
  if (s == nullptr || *s == '\0') return nullptr;
  for (char* p = s; *p != '\0'; p++)
    if (isspace((unsigned char)*p)) *p = '_';
  return s;
}

char* StrEscapeFileName(const char* s) {
  std::string out;
  for (const char* p = s != nullptr ? s : ""; *p != '\0'; p++) {
    char c = *p;
    // The escape character is doubled so that a '%' from the name can be told from one that starts
    // an escape.
    if (c == '%') {
      out += "%%";
    } else if (strchr("\"*/:<>?\\|", c) != nullptr) {
      out += '%';
      // The high half of the byte comes first: '*' is 0x2A, giving digits 2 and A.
      out += hexDigits[(unsigned char)c >> 4];
      out += hexDigits[(unsigned char)c & 15];
    } else {
      out += c;
    }
  }
  return StrDupLen(out.data(), out.size());
}

char* StrUnescapeFileName(const char* s) {
  std::string out;
  for (const char* p = s != nullptr ? s : ""; *p != '\0'; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // This must come before the digit test, which would reject the second '%' as no hexadecimal
    // digit.
    if (p[1] == '%') {
      out += '%';
      p++;
      continue;
    }
    if (p[1] == '\0' || p[2] == '\0') {
      out += *p;
      continue;
    }
    int hi = HexValue(p[1]), lo = HexValue(p[2]);
    if (hi < 0 || lo < 0) return nullptr;
    out += (char)(hi * 16 + lo);
    // Skips the two digits; the loop's own step then passes the '%' position.
    p += 2;
  }
  return StrDupLen(out.data(), out.size());
}

char* StrUrlEncode(const char* s) {
  std::string out;
  for (const char* p = s != nullptr ? s : ""; *p != '\0'; p++) {
    unsigned char c = (unsigned char)*p;
    // isalnum follows the locale and may accept bytes above ASCII, so the range test makes sure
    // those are written as %XX.
    if (isalnum(c) && c < 0x80) {
      out += (char)c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 15];
    }
  }
  return StrDupLen(out.data(), out.size());
}

int StrBytesToHex(const void* bytes, size_t n, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  // The text is emptied before the input checks, so a -1 for missing bytes still leaves a
  // terminated buffer.
  buf[0] = '\0';
  if (n == 0 || bytes == nullptr) return -1;
  // Two digits per byte and the NUL must fit: at most (size - 1) / 2 bytes.
  size_t fit = (size - 1) / 2;
  size_t count = n < fit ? n : fit;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; i++) {
    buf[2 * i] = hexDigits[b[i] >> 4];
    buf[2 * i + 1] = hexDigits[b[i] & 15];
  }
  buf[2 * count] = '\0';
  return count == n ? 0 : -1;
}

int StrHexToBytes(const char* text, void* buf, size_t n, size_t* count) {
  if (count != nullptr) *count = 0;
  if (text == nullptr || *text == '\0') return -1;
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t stored = 0;
  int rc = 0;
  for (const char* p = text; stored < n && *p != '\0'; p += 2) {
    int hi = HexValue(p[0]);
    // The second character is read only after a valid first one, so at worst it is the closing
    // NUL, which fails as a digit.
    int lo = hi < 0 ? -1 : HexValue(p[1]);
    if (lo < 0) {
      rc = -1;
      break;
    }
    out[stored++] = (unsigned char)(hi * 16 + lo);
  }
  if (count != nullptr) *count = stored;
  return rc;
}

const char* StrBytesToHexScratch(const void* bytes, size_t n) {
  char* buf = CmnScratchText((int32_t)(2 * n));
  buf[0] = '\0';
  // The size counts the NUL as well: with 2 * n + 1 the fit is exactly n bytes.
  if (n > 0 && bytes != nullptr) StrBytesToHex(bytes, n, buf, 2 * n + 1);
  return buf;
}

const char* StrHexToBytesScratch(const char* text, size_t* n) {
  if (n != nullptr) *n = 0;
  size_t len = text != nullptr ? strlen(text) : 0;
  // With an even length every pair is complete, and len / 2 below covers the whole text.
  if (len == 0 || len % 2 != 0) return nullptr;
  char* buf = CmnScratchText((int32_t)(len / 2 + 1));  // the bytes and two NULs
  size_t count = 0;
  if (StrHexToBytes(text, buf, len / 2, &count) != 0) return nullptr;
  buf[count] = '\0';
  if (n != nullptr) *n = count;
  return buf;
}
