// Escapes of the Variant text forms: the 0x01 escape of single-quoted text
// and keys (and of path texts in object names), JSON string escaping in both
// directions, and XML escaping.
//
// Each escape builds its output first and appends it in one step, so a fixed
// buffer without the room is refused as a whole and stays unchanged.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/msg/strutf.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"

// Encodes and decodes text one character at a time into a local string, which AppendOut passes to
// VarStrAppendText; that function returns the place where the new text begins. XML output goes
// through CmnVarStrCatN instead. The short forms without a target argument run the same code on
// the string from CmnVarScratch. The decoders report through `count` how far they read. On a bad
// sequence they still append what was decoded before it, then mark CMN_ERR_ESCAPE and return NULL.
static const char rcsid[] = "$Id: /src/lib/cmn/varescape.cpp#1 $";

// Error code of an invalid escape sequence or JSON string.

char* VarStrAppendText(Variant* string, const char* bytes, int64_t n, int64_t reserve) {
  Variant* s = CmnVarAsString(string, nullptr);
  if (s == nullptr) return nullptr;
  // Kept as an offset, not a pointer, because growing the string may move its buffer.
  int32_t start = s->len;
  // `reserve` is the wanted total length, not an increment, and is raised to the current length if
  // smaller. Strings of another class are not asked to grow.
  if (s->cls == &varClassString) VarStrReserve(s, reserve > start ? reserve : start, true);
  if (!VarStrAppendBytes(s, bytes, n) || s->data.s == nullptr) return nullptr;
  return s->data.s + start;
}

static char* AppendOut(Variant* string, const std::string& out, int64_t reserve) {
  return VarStrAppendText(string, out.data(), static_cast<int64_t>(out.size()), reserve);
}

// Anything but a string counts as 0, so only the new text is reserved for it.
static int64_t LengthOf(const Variant* string) { return VarKind(string) == var_type_string ? string->len : 0; }

// ---- the 0x01 escape ----

char* CmnVarStrEscape(Variant* string, const char* text, int32_t flags) {
  std::string out;
  bool escaped = false;
  bool special = false;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++) {
    char c = *p;
    char code = 0;
    // The escape character is itself escaped whatever the flags say; otherwise the decoder would
    // read it as the start of a code.
    if (c == '\x01') code = '\x01';
    else if (c == '\'' && (flags & VAR_ESC_QUOTE) != 0) code = 'q';
    else if (c == '"' && (flags & VAR_ESC_DQUOTE) != 0) code = 'Q';
    else if (c == '/' && (flags & VAR_ESC_SLASH) != 0) code = 's';
    else if (c == '\\' && (flags & VAR_ESC_BACKSLASH) != 0) code = 'b';
    else if (c == ':' && (flags & VAR_ESC_COLON) != 0) code = 'c';
    if (code != 0) {
      out += '\x01';
      // With VAR_ESC_SLASH, a/b becomes a, 0x01, s, b.
      out += code;
      escaped = true;
      continue;
    }
    out += c;
    if (strchr("\t\n\v\r \"'(),;=[]{}", c) != nullptr) special = true;
  }
  // Quotes are added only where needed: abc stays bare, a b becomes 'a b'. Empty text sets neither
  // flag and stays empty.
  if ((flags & VAR_ESC_ENCLOSE) != 0 && (escaped || special)) out = "'" + out + "'";
  return AppendOut(string, out, LengthOf(string) + static_cast<int64_t>(out.size()));
}

char* CmnEncodePath(const char* text, int32_t flags) {
  // The enclosing flag is removed because BU_DecodePath does not strip quotes and would return
  // them as part of the path.
  return CmnVarStrEscape(CmnVarScratch(nullptr), text, flags & ~VAR_ESC_ENCLOSE);
}

char* BU_DecodePath(Variant* string, const char* text, int32_t* count) {
  if (text == nullptr) text = "";
  std::string out;
  size_t i = 0;
  bool bad = false;
  while (text[i] != '\0') {
    if (text[i] != '\x01') {
      out += text[i++];
      continue;
    }
    // Escape codes and the characters they stand for, position by position.
    static const char kCode[] = "\x01" "Qbcqs";
    static const char kPlain[] = "\x01\"\\:'/";
    // The end of the text is tested first because strchr also finds the terminator of kCode, and
    // the step of two would then run past the end.
    const char* decoded = text[i + 1] != '\0' ? strchr(kCode, text[i + 1]) : nullptr;
    if (decoded == nullptr) {
      bad = true;
      break;
    }
    // Both tables must keep the same order: code s is at index 5, where kPlain holds the slash.
    out += kPlain[decoded - kCode];
    i += 2;
  }
  // After a failure this is the index of the 0x01 that could not be decoded: for a, 0x01, x it is
  // 1, and the a is still appended.
  if (count != nullptr) *count = static_cast<int32_t>(i);
  char* start = AppendOut(string, out, LengthOf(string) + static_cast<int64_t>(out.size()));
  if (bad) {
    ErhMark(CMN_ERR_ESCAPE, 0, "BU_DecodePath::InvalidCharacterSequence", ERH_SEV_MAJOR, rcsid, __LINE__);
    return nullptr;
  }
  return start;
}

char* CmnDecodePath(const char* text, int32_t* count) { return BU_DecodePath(CmnVarScratch(nullptr), text, count); }

// ---- JSON ----

char* CmnVarStrEscapeJSON(Variant* string, const char* text) {
  std::string out;
  size_t n = 0;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++, n++) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += *p; break;
    }
  }
  // A character grows to two at most, so twice the source length is enough: 3 characters reserve
  // 6.
  return AppendOut(string, out, LengthOf(string) + 2 * static_cast<int64_t>(n));
}

char* CmnEscapeJSON(const char* text) { return CmnVarStrEscapeJSON(CmnVarScratch(nullptr), text); }

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* StrUnescapeJSON(Variant* string, const char* text, int32_t* count) {
  // The text is expected to start after the opening quote.
  if (text == nullptr) text = "";
  std::string out;
  size_t i = 0;
  const char* failure = nullptr;
  for (;;) {
    char c = text[i];
    if (c == '\0') {
      failure = "StrUnescapeJSON::NoClosingQuote";
      break;
    }
    // The closing quote is not consumed: for ab" the count is 2, and the caller steps over the
    // quote.
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    char e = text[i + 1];
    static const char kCode[] = "\\\"/bfnrt";
    static const char kPlain[] = "\\\"/\b\f\n\r\t";
    const char* simple = e != '\0' ? strchr(kCode, e) : nullptr;
    if (e == '\0') {
      i++;
      failure = "StrUnescapeJSON::NoClosingQuote";
      break;
    }
    if (simple != nullptr) {
      out += kPlain[simple - kCode];
      i += 2;
      continue;
    }
    if (e != 'u') {
      // The error information is the rest of the text, starting at the unknown letter after the
      // backslash.
      ErhSetInfo(text + i + 1);
      failure = "StrUnescapeJSON::InvalidCharacterSequence";
      i++;
      break;
    }
    uint16_t unit[2] = {0, 0};
    int k = 0;
    for (; k < 4; k++) {
      int h = HexValue(text[i + 2 + k]);
      if (h < 0) break;
      // Each digit shifts the earlier ones up by four bits: 0041 gives 0, 0, 4 and then 0x41, the
      // letter A.
      unit[0] = static_cast<uint16_t>(unit[0] << 4 | h);
    }
    if (k < 4) {
      failure = "StrUnescapeJSON::InvalidUnicodeCharacter";
      // Moves from the backslash to the u, so that is where the reported count points.
      i++;
      break;
    }
    char utf8[8];
    int n = StrUtf16ToUtf8(utf8, unit, 7);
    out.append(utf8, static_cast<size_t>(n));
    // Six characters are used up: the backslash, the u and four digits.
    i += 6;
  }
  if (count != nullptr) *count = static_cast<int32_t>(i);
  char* start = AppendOut(string, out, LengthOf(string) + static_cast<int64_t>(out.size()));
  if (failure != nullptr) {
    ErhMark(CMN_ERR_ESCAPE, 0, failure, ERH_SEV_MAJOR, rcsid, __LINE__);
    return nullptr;
  }
  return start;
}

char* CmnUnescapeJSON(const char* text, int32_t* count) {
  return StrUnescapeJSON(CmnVarScratch(nullptr), text, count);
}

// ---- XML ----

Variant* CmnVarStrEscapeXML(Variant* result, Variant* string, const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++) {
    switch (*p) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Each source character is replaced once, so text that is already escaped is escaped again:
      // &lt; becomes &amp;lt;.
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p; break;
    }
  }
  return CmnVarStrCatN(result, string, out.data(), static_cast<int32_t>(out.size()));
}
