// String Variants: conversions (code points, line ends, UTF-16), editing in
// place (replace, trim, translate) and values built from texts (split, URL
// parts), with the two plain-text searches that go with them.
//
// Every operation that replaces a whole text checks the room first, so a
// fixed buffer or view that cannot hold the result is left unchanged.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strutf.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

// Converts, edits and builds string Variants, and takes delimited texts and URLs apart. The
// conversions obtain their target through CmnVarAsString and leave through VarStrResult or
// VarStrFail, which both get the result, the target and a local Variant. The editing functions
// change the Variant itself and return a count, with -1 for a refused call. URL splitting runs
// CmnVarStrSplit twice, on host and port and on the query parameters, and a replace that ignores
// case searches with StrIStr. An edit that ends with a new length also leaves a NUL behind the
// text, because the C string searches here read up to that NUL.
static const char rcsid[] = "$Id: /src/lib/cmn/varstredit.cpp#1 $";

// Replaces the whole text by `n` bytes that do not lie in the string's own
// buffer.  False (string unchanged) when a fixed buffer or view lacks room.
static bool SetContent(Variant* s, const char* bytes, int64_t n) {
  // cap does not count the terminator: with a cap of 8, 8 bytes still fit and the NUL goes to
  // index 8.
  if (s->cls != &varClassString && (s->data.s == nullptr || n > s->cap)) return false;
  int32_t old = s->len;
  // The old text counts as gone while room is reserved; its length comes back if that fails.
  s->len = 0;
  if (!VarStrReserve(s, n, true)) {
    s->len = old;
    return false;
  }
  memcpy(s->data.s, bytes, static_cast<size_t>(n));
  s->len = static_cast<int32_t>(n);
  s->data.s[n] = '\0';
  return true;
}

// ---- conversions ----

// UTF-8 (RFC 3629) of one code point below U+110000 into `b`; the byte count.
static int EncodeUtf8(uint32_t c, char* b) {
  // Surrogates are not filtered here, so the caller must reject them first, and `b` needs room for
  // 4 bytes. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | c >> 6);
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | c >> 12);
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  b[0] = static_cast<char>(0xF0 | c >> 18);
  b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  b[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends the code points up to the first 0 to the text already in the target; a null list appends
// nothing. It is all or nothing: an illegal code point or a failed append takes back what this
// call had added.
Variant* UTF32ToUTF8(Variant* result, Variant* target, const uint32_t* codePoints) {
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  if (s == nullptr) return VarStrFail(result, target, &local);
  int32_t before = s->len;
  bool ok = true;
  for (const uint32_t* p = codePoints; ok && p != nullptr && *p != 0; p++) {
    uint32_t c = *p;
    // Only a string of the growing class is enlarged ahead; the 6 bytes cover the 4 that
    // EncodeUtf8 writes at most.
    if (s->cls == &varClassString) VarStrReserve(s, static_cast<int64_t>(s->len) + 6, true);
    const char* problem = nullptr;
    if (c >= 0xD800 && c <= 0xDFFF) problem = "UTF32ToUTF8: UTF16 surrogate pair is illegal. ch:%x";
    if (c > 0x10FFFF) problem = "UTF32ToUTF8: codepoint > UTF32MAX. ch:%x";
    if (problem != nullptr) {
      DbgMessageM(rcsid, __LINE__, -2, "");
      DbgDumpStack(-2);
      DbgPlain(-2, problem, c);
      ok = false;
      break;
    }
    char b[4];
    ok = VarStrAppendBytes(s, b, EncodeUtf8(c, b)) != 0;
  }
  if (ok) ok = VarStrReserve(s, s->len, true) != 0;
  if (!ok) {
    // The start is kept as an index, not a pointer, so it still holds if the buffer moved while
    // growing.
    s->len = before;
    if (s->data.s != nullptr) s->data.s[before] = '\0';
    return VarStrFail(result, target, &local);
  }
  return VarStrResult(result, target, &local);
}

Variant* CmnVarAddCr(Variant* result, Variant* target, const char* text) {
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  if (s == nullptr) return VarStrFail(result, target, &local);
  if (text == nullptr) return VarStrResult(result, target, &local);
  // The new text is built apart from the target, so `text` may point into the target's own buffer,
  // which the memcpy in SetContent would not allow.
  std::string out;
  for (const char* p = text; *p != '\0'; p++) {
    // An LF that already follows a CR is left alone, so "a\nb\r\n" becomes "a\r\nb\r\n" and a
    // second run changes nothing.
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  if (!SetContent(s, out.data(), static_cast<int64_t>(out.size()))) return VarStrFail(result, target, &local);
  return VarStrResult(result, target, &local);
}

Variant* CmnVarStrFromUtf16(Variant* result, Variant* target, const uint16_t* text) {
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  if (s == nullptr) return VarStrFail(result, target, &local);
  if (text == nullptr) return VarStrResult(result, target, &local);
  // The first pass only measures. Its size includes the terminator, so even an empty text measures
  // 1 and anything below that is a failure.
  int size = StrUtf16ToUtf8Ex(text, nullptr, 0, STRCONV_MEASURE | STRCONV_NO_BOM);
  if (size < 1) return VarStrFail(result, target, &local);
  int64_t n = size - 1;
  if (s->cls != &varClassString && (s->data.s == nullptr || n > s->cap)) return VarStrFail(result, target, &local);
  s->len = 0;
  VarStrReserve(s, n, true);
  StrMsg out;
  // The StrMsg serves as a window onto the string's own buffer, so the second pass writes straight
  // into it. Its size is cap + 1 because it counts the terminator, and the final length is read
  // back from it.
  memset(&out, 0, sizeof out);
  out.buf = s->data.s;
  out.size = s->cap + 1;
  StrUtf16ToUtf8Ex(text, &out, 0, STRCONV_NO_BOM);
  s->len = out.len;
  s->data.s[s->len] = '\0';
  return VarStrResult(result, target, &local);
}

// ---- editing in place ----

int32_t CmnVarStrReplace(Variant* v, const char* pattern, const char* replacement, int32_t flags) {
  if (v == nullptr || !VarIsDefined(v)) return 0;
  Variant* s = CmnVarAsString(v, nullptr);
  if (s == nullptr) return -1;
  if (s->data.s == nullptr || s->len == 0) return 0;
  // Undefined or empty text has already returned 0, whatever the pattern, so this -1 concerns
  // non-empty text only.
  if (s->cls != &varClassString || pattern == nullptr || *pattern == '\0') return -1;
  if (replacement == nullptr) replacement = "";
  const bool ignoreCase = (flags & VAR_STR_NOCASE) != 0;
  const size_t plen = strlen(pattern);
  const size_t rlen = strlen(replacement);
  const char* text = s->data.s;
  const size_t tlen = static_cast<size_t>(s->len);
  auto same = [&](const char* at) {
    return (ignoreCase ? StrNICmpA(at, pattern, plen) : StrNCmpA(at, pattern, plen)) == 0;
  };

  // Find the matches first; they never overlap.
  std::vector<size_t> matches;
  // The leading and trailing bits are cleared when used and give one match each at most. Any other
  // bit stays set and repeats the search from behind the last match until nothing is found.
  int mode = flags & 0xFF;
  if (mode == 0) mode = VAR_STR_EVERY;
  size_t pos = 0;
  while (mode != 0) {
    bool found = false;
    size_t at = 0;
    if ((mode & VAR_STR_LEADING) != 0) {
      mode &= ~VAR_STR_LEADING;
      found = pos == 0 && tlen >= plen && same(text);
      at = 0;
    } else if ((mode & VAR_STR_TRAILING) != 0) {
      mode &= ~VAR_STR_TRAILING;
      // A trailing occurrence must not overlap a leading one already replaced.
      found = tlen >= plen && tlen - plen >= pos && same(text + tlen - plen);
      // With a pattern longer than the text this subtraction wraps, but `found` is false then and
      // the value is never used.
      at = tlen - plen;
    } else {
      const char* f = ignoreCase ? StrIStr(text + pos, pattern) : StrStrNS(text + pos, pattern);
      found = f != nullptr;
      if (found) at = static_cast<size_t>(f - text);
    }
    if (!found) break;
    matches.push_back(at);
    pos = at + plen;
  }
  if (matches.empty()) return 0;

  // Example for the first branch: "aXXbXX" with "XX" replaced by "-" has matches at 1 and 4. The
  // pieces "a", "-", "b", "-" are written at 0 to 3, and the length becomes 4.
  if (rlen <= plen) {
    // In place: the write position never overtakes the read position.
    char* d = s->data.s;
    size_t w = 0, r = 0;
    for (size_t m : matches) {
      memmove(d + w, d + r, m - r);
      w += m - r;
      memcpy(d + w, replacement, rlen);
      w += rlen;
      r = m + plen;
    }
    memmove(d + w, d + r, tlen - r);
    w += tlen - r;
    s->len = static_cast<int32_t>(w);
    d[w] = '\0';
  } else {
    // A longer replacement would overwrite text not yet read, so the result grows in a second
    // Variant. The old buffer is the source until the last append and may be freed only after it;
    // `s` then takes over the new buffer.
    Variant built = VarUndef;
    built.cls = &varClassString;
    size_t r = 0;
    for (size_t m : matches) {
      VarStrAppendBytes(&built, text + r, static_cast<int64_t>(m - r));
      VarStrAppendBytes(&built, replacement, static_cast<int64_t>(rlen));
      r = m + plen;
    }
    VarStrAppendBytes(&built, text + r, static_cast<int64_t>(tlen - r));
    CmnVarFree(s);
    *s = built;
  }
  return static_cast<int32_t>(matches.size());
}

// Removes characters found in `set` from the ends chosen by `flags` and returns how many went;
// with neither end chosen it removes nothing. The text can only shrink, so no room is needed.
int32_t CmnVarStrTrim(Variant* v, const char* set, int32_t flags) {
  if (v == nullptr) return 0;
  Variant* s = CmnVarAsString(v, nullptr);
  if (s == nullptr) return -1;
  if (s->data.s == nullptr || s->len == 0) return 0;
  if (set == nullptr || *set == '\0') return -1;
  char* d = s->data.s;
  // strchr also finds the terminator of `set`, so without the first test a NUL byte in the text
  // would count as a member.
  auto inSet = [&](char c) { return c != '\0' && strchr(set, c) != nullptr; };
  int32_t removed = 0;
  if ((flags & VAR_STR_TRAILING) != 0) {
    while (s->len > 0 && inSet(d[s->len - 1])) {
      s->len--;
      removed++;
    }
  }
  // Trimming the tail first leaves fewer bytes to move. Example: "  ab " with set " " and both
  // ends loses 1 behind, then 2 in front; "ab" remains and 3 is returned.
  if ((flags & VAR_STR_LEADING) != 0) {
    int32_t k = 0;
    while (k < s->len && inSet(d[k])) k++;
    memmove(d, d + k, static_cast<size_t>(s->len - k));
    s->len -= k;
    removed += k;
  }
  d[s->len] = '\0';
  return removed;
}

int32_t CmnVarStrTranslate(Variant* v, const char* set, const char* replacementSet) {
  if (v == nullptr) return 0;
  Variant* s = CmnVarAsString(v, nullptr);
  if (s == nullptr) return -1;
  if (set == nullptr || *set == '\0') return -1;
  if (s->data.s == nullptr) return 0;
  int newLen = 0;
  int count = StrTranslateChars(s->data.s, set, replacementSet, &newLen);
  // With no change reported, the length stays as it was and newLen is ignored.
  if (count > 0) s->len = newLen;
  return count;
}

// ---- building other values ----

Variant* CmnVarStrSplit(Variant* result, const char* text, const char* delimiters) {
  Variant local = VarUndef;
  // Without delimiters no array is made and the result is undefined, which differs from an empty
  // array.
  if (delimiters != nullptr) {
    CmnVarArrayNew(&local, VarUndef);
    char* copy = StrDup(text);
    char* cursor = nullptr;
    for (char* piece = StrTokEx(copy, delimiters, &cursor); piece != nullptr;
         piece = StrTokEx(nullptr, delimiters, &cursor)) {
      Variant v;
      CmnVarArrayAppend(&local, *CmnVarNewString(&v, piece));
    }
    safe_free(copy, rcsid, __LINE__);
  }
  return VarHandOut(result, &local);
}

// Sets `key` of `list` to a string copy of `n` bytes of `text`.
static void SetPart(Variant* list, const char* key, const char* text, size_t n) {
  // The part usually ends in the middle of a longer text, so it is copied to gain the NUL that
  // CmnVarNewString relies on.
  std::string part(text, n);
  Variant v;
  CmnVarListSet(list, key, *CmnVarNewString(&v, part.c_str()));
}

// Fills the parts of `url` into `list`; false when the URL does not parse.
static bool SplitUrl(Variant* list, const char* url) {
  const char* sep = strstr(url, "://");
  if (sep == nullptr) return false;
  SetPart(list, "Proto", url, static_cast<size_t>(sep - url));
  const char* rest = sep + 3;
  if (*rest == '\0') return false;
  const char* slash = strchr(rest, '/');
  std::string authority = slash != nullptr ? std::string(rest, static_cast<size_t>(slash - rest)) : rest;
  std::string pathPart = slash != nullptr ? slash + 1 : "";

  Variant pieces;
  CmnVarStrSplit(&pieces, authority.c_str(), ":");
  // More than two pieces around ":" reject the URL, and so does a port that does not read as a
  // positive number.
  bool ok = CmnVarCount(&pieces) <= 2;
  if (ok && CmnVarCount(&pieces) == 2) {
    Variant* port = CmnVarGetAt(&pieces, 1);
    ok = CmnVarGetInt(port) > 0;
    if (ok) SetPart(list, "Port", port->data.s, static_cast<size_t>(port->len));
  }
  if (ok) {
    const char* host = CmnVarGetString(CmnVarGetAt(&pieces, 0));
    SetPart(list, "Hostname", host != nullptr ? host : "", StrLen(host));
  }
  CmnVarFree(&pieces);
  if (!ok || pathPart.empty()) return ok;

  std::string query;
  size_t q = pathPart.find('?');
  bool hasQuery = q != std::string::npos;
  if (hasQuery) {
    query = pathPart.substr(q + 1);
    pathPart.resize(q);
  }
  std::string path = pathPart.compare(0, 1, "/") == 0 ? pathPart : "/" + pathPart;
  SetPart(list, "Path", path.data(), path.size());
  if (hasQuery && !query.empty()) {
    std::string fragment;
    size_t h = query.rfind('#');
    if (h != std::string::npos) {
      fragment = query.substr(h + 1);
      // The fragment is cut off before the split at "&", or it would end up in the last parameter.
      query.resize(h);
    }
    SetPart(list, "Query", query.data(), query.size());
    Variant params;
    CmnVarStrSplit(&params, query.c_str(), "&");
    CmnVarListSet(list, "Query.Params", params);
    SetPart(list, "Fragment", fragment.data(), fragment.size());
  }
  return true;
}

Variant* CmnVarUrlSplit(Variant* result, const char* url) {
  Variant list;
  Variant whole;
  // Every key is created up front as undefined, so a caller finds all of them in a fixed order
  // even if the URL lacks some parts. The typed null pointer ends the argument list.
  CmnVarListNew(&list, "URL", *CmnVarNewString(&whole, url), "Proto", VarUndef, "Hostname", VarUndef, "Port",
                VarUndef, "Path", VarUndef, "Query", VarUndef, "Query.Params", VarUndef, "Fragment", VarUndef,
                static_cast<const char*>(nullptr));
  if (url == nullptr || !SplitUrl(&list, url)) {
    DbgMessageM(rcsid, __LINE__, 30, "");
    CmnVarFree(&list);
  }
  return VarHandOut(result, &list);
}

// Tries each position of the text in turn and returns a pointer into it. An empty pattern matches
// at the start, even in an empty text.
char* StrIStr(const char* text, const char* pattern) {
  if (text == nullptr) return nullptr;
  if (pattern == nullptr || *pattern == '\0') return const_cast<char*>(text);
  for (const char* p = text; *p != '\0'; p++) {
    size_t i = 0;
    // The NUL of the text equals no pattern character, so the comparison stops there and never
    // reads past the end. The casts matter because tolower is undefined for negative char values.
    while (pattern[i] != '\0' &&
           tolower(static_cast<unsigned char>(p[i])) == tolower(static_cast<unsigned char>(pattern[i])))
      i++;
    if (pattern[i] == '\0') return const_cast<char*>(p);
  }
  return nullptr;
}

// Returns where the pattern stands in the text, or null. The leading flag is tested first, so with
// both flags set the end is not looked at; with neither, the first occurrence counts.
char* CmnStrMatch(const char* text, const char* pattern, int32_t flags) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  const bool ignoreCase = (flags & VAR_STR_NOCASE) != 0;
  const size_t plen = strlen(pattern);
  auto same = [&](const char* at) {
    return (ignoreCase ? StrNICmpA(at, pattern, plen) : StrNCmpA(at, pattern, plen)) == 0;
  };
  if ((flags & VAR_STR_LEADING) != 0) return same(text) ? const_cast<char*>(text) : nullptr;
  if ((flags & VAR_STR_TRAILING) != 0) {
    size_t tlen = strlen(text);
    // Keeps the unsigned subtraction below from wrapping. Example: ".txt" in "report.txt" is
    // compared at 10 - 4 = 6.
    if (tlen < plen) return nullptr;
    return same(text + tlen - plen) ? const_cast<char*>(text + tlen - plen) : nullptr;
  }
  return const_cast<char*>(ignoreCase ? strcasestr(text, pattern) : strstr(text, pattern));
}
