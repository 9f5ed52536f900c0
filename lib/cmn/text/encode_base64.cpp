// Base64 and the 6-bit printable encoding.
//
// Encoding works on whole groups of 3 bytes (4 characters); a short last group
// is padded with zero bits and "=" characters.  Decoding reads groups of 4
// characters, accepts one CR LF pair before each group and refuses anything
// that does not form complete groups.
#include "cmn/text/encode_base64.h"

#include <cstdint>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"

static const char rcsid[] = "$Id: /src/lib/cmn/encode_base64.cpp#1 $";

static const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#define BASE64_LINE 76

char* CmnBase64Encode(const void* data, size_t len, int flags) {
  if (data == nullptr) return nullptr;
  if ((flags & CMN_BASE64_STRLEN) != 0 && len == 0) len = strlen(static_cast<const char*>(data));
  if (len == 0) return nullptr;

  const bool lineBreaks = (flags & CMN_BASE64_LINES) != 0;
  size_t chars = (len + 2) / 3 * 4;
  size_t total = chars + (lineBreaks ? chars / BASE64_LINE * 2 : 0) + 1;
  char* out = static_cast<char*>(safe_malloc(total, rcsid, __LINE__));

  const unsigned char* in = static_cast<const unsigned char*>(data);
  size_t pos = 0;
  size_t lineCount = 0;
  auto put = [&](char c) {
    out[pos++] = c;
    if (lineBreaks && ++lineCount == BASE64_LINE) {
      out[pos++] = '\r';
      out[pos++] = '\n';
      lineCount = 0;
    }
  };
  for (size_t i = 0; i < len; i += 3) {
    size_t left = len - i;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    put(base64Alphabet[(group >> 18) & 63]);
    put(base64Alphabet[(group >> 12) & 63]);
    put(left > 1 ? base64Alphabet[(group >> 6) & 63] : '=');
    put(left > 2 ? base64Alphabet[group & 63] : '=');
  }
  out[pos] = '\0';
  return out;
}

// Value of a base64 character, -1 for anything outside the alphabet.
static int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Marks the failure and frees the partial output.  Only characters left over
// behind the last group get the trace line naming what remains; a bad
// character inside a group is reported by the mark alone.
static char* Base64Fail(char* out, bool leftOver, size_t left, size_t decoded, const char* rest) {
  if (leftOver) {
    DbgPlain(-2, "ncypher:%d, nplain:%d, cypher:%s", static_cast<int>(left), static_cast<int>(decoded), rest);
  }
  ErhMark(CMN_ERR_BADDATA, 0, "base64decode", ERH_SEV_MAJOR, rcsid, __LINE__);
  safe_free(out, rcsid, __LINE__);
  return nullptr;
}

char* base64decode(const char* text, size_t* len) {
  if (text == nullptr) text = "";
  size_t n = strlen(text);
  char* out = static_cast<char*>(safe_malloc(n + 1, rcsid, __LINE__));
  unsigned char* dst = reinterpret_cast<unsigned char*>(out);
  size_t decoded = 0;
  size_t i = 0;
  bool ended = false;
  while (!ended && n - i >= 4) {
    if (text[i] == '\r' && text[i + 1] == '\n') i += 2;
    if (n - i < 4) break;
    const unsigned char* g = reinterpret_cast<const unsigned char*>(text + i);
    int v0 = Base64Value(g[0]);
    int v1 = Base64Value(g[1]);
    int v2 = Base64Value(g[2]);
    int v3 = Base64Value(g[3]);
    bool pad2 = g[2] == '=';
    bool pad3 = g[3] == '=';
    if (v0 < 0 || v1 < 0 || (v2 < 0 && !pad2) || (v3 < 0 && !pad3) || (pad2 && !pad3)) {
      return Base64Fail(out, false, n - i, decoded, text + i);
    }
    uint32_t group = (uint32_t)v0 << 18 | (uint32_t)v1 << 12 | (uint32_t)(pad2 ? 0 : v2) << 6 | (uint32_t)(pad3 ? 0 : v3);
    dst[decoded++] = static_cast<unsigned char>(group >> 16);
    if (!pad2) dst[decoded++] = static_cast<unsigned char>(group >> 8);
    if (!pad3) dst[decoded++] = static_cast<unsigned char>(group);
    ended = pad3;
    i += 4;
  }
  if (i < n) return Base64Fail(out, true, n - i, decoded, text + i);
  out[decoded] = '\0';
  if (len != nullptr) *len = decoded;
  return out;
}

char* CmnBase64Decode(const char* text) { return base64decode(text, nullptr); }

int StrSixBitEncode(const char* data, char** out) {
  if (out == nullptr) return 0;
  if (data == nullptr) {
    *out = nullptr;
    return 0;
  }
  size_t n = strlen(data);
  char* res = static_cast<char*>(safe_calloc((n + 2) / 3 * 4 + 1, 1, rcsid, __LINE__));
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t pos = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) group |= in[i + 2];
    for (int k = 3; k >= 0; k--) res[pos++] = static_cast<char>(((group >> (6 * k)) & 63) + 32);
  }
  *out = res;
  return 0;
}

int StrSixBitDecode(const char* text, char** out) {
  if (out == nullptr) return 0;
  if (text == nullptr) {
    *out = nullptr;
    return 0;
  }
  size_t n = strlen(text);
  char* res = static_cast<char*>(safe_calloc(n / 4 * 3 + 3 + 1, 1, rcsid, __LINE__));
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t pos = 0;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t group = 0;
    size_t chars = n - i < 4 ? n - i : 4;
    for (size_t k = 0; k < 4; k++) group = group << 6 | (k < chars ? ((in[i + k] - 32u) & 63u) : 0u);
    // A group of c characters carries (6 c) / 8 whole bytes.
    size_t bytes = chars * 6 / 8;
    for (size_t k = 0; k < bytes; k++) res[pos++] = static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
  }
  *out = res;
  return 0;
}
