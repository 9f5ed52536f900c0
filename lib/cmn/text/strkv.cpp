// Quoting, name=value lines, separated fields and variable expansion.  The
// line readers work in place on a writable text owned by the caller; heap
// results come from safe_malloc and are freed by the caller.
#include "cmn/text/strkv.h"

#include <cctype>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/text/str.h"

// Strips or doubles quotes, splits text into lines and fields, and replaces variable references.
// The readers keep their place in a cursor or scanner owned by the caller, and the names, values
// and fields they return point into the caller's text, so they live no longer than that text. A
// scan starts with KvScanInit, and the cuts it makes in a line are undone only by a later
// KvScanNext call. Results in new memory are all made by StrDupLen.
static const char rcsid[] = "$Id: /src/lib/cmn/strkv.cpp#1 $";

static bool IsSpace(char c) { return isspace((unsigned char)c) != 0; }

// The length check keeps a lone quote from counting as both the opening and the closing one.
static bool IsQuoted(const char* s, size_t len) {
  return len >= 2 && (s[0] == '"' || s[0] == '\'') && s[len - 1] == s[0];
}

char* StrDupUnquote(const char* s) {
  if (s == nullptr) return nullptr;
  size_t len = strlen(s);
  if (IsQuoted(s, len)) return StrDupLen(s + 1, len - 2);
  return StrDupLen(s, len);
}

// The result can lie one past `s`, so a heap text must still be freed through `s`, not through the
// result.
char* StrUnquote(char* s) {
  if (s == nullptr) return nullptr;
  size_t len = strlen(s);
  if (!IsQuoted(s, len)) return s;
  s[len - 1] = '\0';
  return s + 1;
}

char* StrDoubleChar(const char* s, char c) {
  if (s == nullptr) return nullptr;
  std::string out;
  for (const char* p = s; *p != '\0'; p++) {
    out += *p;
    if (*p == c) out += c;
  }
  return StrDupLen(out.data(), out.size());
}

int StrNextKeyValue(char** cursor, char** name, char** value) {
  *name = nullptr;
  *value = nullptr;
  if (cursor == nullptr) return -1;
  for (;;) {
    char* p = *cursor;
    if (p == nullptr) return -1;
    while (IsSpace(*p)) p++;
    if (*p == '\0') {
      *cursor = p;
      return -1;
    }
    // Cutting the line first keeps the search for '=' and the trimming of the value from running
    // into later lines.
    char* nl = strchr(p, '\n');
    if (nl != nullptr) {
      *nl = '\0';
      *cursor = nl + 1;
    } else {
      *cursor = nullptr;
    }
    if (*p == '#') continue;
    *name = p;
    char* eq = strchr(p, '=');
    if (eq == nullptr) return 0;
    *eq = '\0';
    for (char* e = eq; e > p && IsSpace(e[-1]); e--) e[-1] = '\0';
    char* v = eq + 1;
    for (char* e = v + strlen(v); e > v && IsSpace(e[-1]); e--) e[-1] = '\0';
    *value = v;
    return 0;
  }
}

void KvScanInit(KvScan* scan, char* text) {
  if (scan == nullptr) return;
  // This clears the flags too, so KV_SCAN_KEEP_NULS has to be set after the call.
  memset(scan, 0, sizeof *scan);
  scan->start = text;
  scan->cursor = text;
}

int KvScanNext(KvScan* scan) {
  if (scan == nullptr || scan->start == nullptr) return 0;
  // The previous line is put back before anything else, so its name and value lose their ends
  // here. A caller that stops before the 0 result leaves the last line cut.
  if (!(scan->flags & KV_SCAN_KEEP_NULS)) {
    if (scan->nameEnd != nullptr) *scan->nameEnd = scan->nameSaved;
    if (scan->valueEnd != nullptr) *scan->valueEnd = scan->valueSaved;
  }
  scan->nameEnd = nullptr;
  scan->valueEnd = nullptr;
  scan->name = nullptr;
  scan->value = nullptr;
  for (;;) {
    char* p = scan->cursor;
    if (p == nullptr) return 0;
    while (IsSpace(*p)) p++;
    if (*p == '\0') {
      scan->cursor = nullptr;
      return 0;
    }
    char* nl = strchr(p, '\n');
    char* lineEnd = nl != nullptr ? nl : p + strlen(p);
    scan->cursor = nl != nullptr ? nl + 1 : nullptr;
    char* e = lineEnd;
    while (e > p && IsSpace(e[-1])) e--;
    if (e - p <= 1 || *p == '#' || *p == '=') continue;
    // The line feed is still in the text here, so the search is bounded by length; strchr could
    // find an '=' in a later line.
    char* eq = static_cast<char*>(memchr(p, '=', (size_t)(e - p)));
    if (eq == nullptr) continue;
    char* nameEnd = eq;
    while (nameEnd > p && IsSpace(nameEnd[-1])) nameEnd--;
    char* v = eq + 1;
    while (v < e && IsSpace(*v)) v++;
    scan->nameSaved = *nameEnd;
    scan->nameEnd = nameEnd;
    *nameEnd = '\0';
    scan->valueSaved = *e;
    scan->valueEnd = e;
    *e = '\0';
    scan->name = p;
    scan->value = v;
    return 1;
  }
}

char* StrNextCsvField(char** cursor, char separator, char quote) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  if (separator == '\0') separator = ',';
  if (quote == '\0') quote = '"';
  char* p = *cursor;
  if (*p == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  if (*p == quote) {
    char* r = p + 1;
    // `w` starts one behind `r` and never catches up, so the NUL written at `w` cannot hit the
    // character `r` stands on. The field "b,""c""" shrinks to b,"c" this way.
    char* w = p;
    while (*r != '\0') {
      if (*r == quote) {
        if (r[1] != quote) {
          r++;
          break;
        }
        r++;
      }
      *w++ = *r++;
    }
    *w = '\0';
    if (*r == separator) r++;
    *cursor = r;
    return p;
  }
  char* sep = strchr(p, separator);
  if (sep != nullptr) {
    *sep = '\0';
    *cursor = sep + 1;
  } else {
    *cursor = nullptr;
  }
  return p;
}

static bool IsNameChar(char c) { return isalnum((unsigned char)c) != 0 || c == '_'; }

char* StrExpandVariables(const char* s, StrVarLookup lookup, void* arg) {
  if (s == nullptr) return nullptr;
  std::string out;
  const char* p = s;
  while (*p != '\0') {
    std::string name;
    const char* next = nullptr;  // behind the reference when one begins here
    if (p[0] == '$' && p[1] == '{') {
      const char* q = p + 2;
      while (IsNameChar(*q)) q++;
      if (q > p + 2 && *q == '}') {
        name.assign(p + 2, q);
        next = q + 1;
      }
    } else if (p[0] == '$') {
      const char* q = p + 1;
      while (IsNameChar(*q)) q++;
      if (q > p + 1) {
        name.assign(p + 1, q);
        next = q;
      }
    } else if (p[0] == '%') {
      // Any character may stand between percent signs, blanks included. In "%%" the name would be
      // empty, so the first sign is copied and the second is tried as a new start.
      const char* q = strchr(p + 1, '%');
      if (q != nullptr && q > p + 1) {
        name.assign(p + 1, q);
        next = q + 1;
      }
    }
    if (next == nullptr) {
      out += *p++;
      continue;
    }
    char* value = lookup != nullptr ? lookup(name.c_str(), arg) : nullptr;
    if (value != nullptr) {
      out += value;
      safe_free(value, rcsid, __LINE__);
    }
    // The scan resumes behind the reference, so references inside a looked-up value are not
    // expanded.
    p = next;
  }
  return StrDupLen(out.data(), out.size());
}
