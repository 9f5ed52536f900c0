// Path text.  The append keeps the invariant that the buffer always holds a
// terminated text within its limit + 1 bytes, also when it refuses an
// overflow.
#include "cmn/text/path.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Builds, cuts and classifies path text in memory supplied by the caller; nothing is allocated
// here. PathCat and PathJoin both append through PathCatEx, which returns the offset of the last
// character, and PathJoin hands that offset to its second append. The cutting functions change the
// text in place and return pointers into it, so their results live only as long as the caller's
// buffer.
static const char rcsid[] = "$Id: /src/lib/cmn/path.cpp#1 $";

int PathCatEx(char* buffer, int limit, const char* component, int start) {
  if (buffer == nullptr || limit < 0 || start < 0) return -1;
  if (component == nullptr) component = "";
  // `start` must not lie behind the terminator. The offset of the last character, as returned by
  // an earlier call, is a valid start and spares a scan of the whole text.
  int end = start + (int)strlen(buffer + start);
  if (end > 0 && buffer[end - 1] == '/' && component[0] == '/') {
    // Only one leading slash is dropped: "/opt/" and "//x" give "/opt//x".
    component++;
  } else if (end > 0 && buffer[end - 1] != '/' && component[0] != '\0' && component[0] != '/') {
    // Testing before the write keeps index `limit` free for the NUL.
    if (end >= limit) goto overflow;
    buffer[end++] = '/';
  }
  for (const char* p = component; *p != '\0'; p++) {
    if (end >= limit) goto overflow;
    buffer[end++] = *p;
  }
  buffer[end] = '\0';
  return end > 0 ? end - 1 : 0;

overflow:
  // The part already appended stays: "ab" plus "cd" with limit 4 leaves "ab/c".
  buffer[end] = '\0';
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "[%s] string buffer overflow", "PathCatEx");
  return -1;
}

char* PathCat(char* buffer, const char* component) {
  // This limit is out of practical reach, so the caller must make sure that the buffer has room.
  int r = PathCatEx(buffer, INT_MAX - 1, component, 0);
  return r < 0 ? nullptr : buffer + r;
}

char* PathJoin(char* buffer, const char* directory, const char* name, int limit) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  int r = PathCatEx(buffer, limit, directory, 0);
  if (r < 0) return nullptr;
  r = PathCatEx(buffer, limit, name, r);
  return r < 0 ? nullptr : buffer + r;
}

int PathFormatVA(char* buffer, const char* format, ...) {
  if (buffer == nullptr || format == nullptr) {
    DbgDumpStack(-2);
    DbgPlain(-2, "[%s] FAILED to create correct path. Wrong input params!", "PathFormatVA");
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  int len = StrFormatVA(buffer, 1, 1023, format, ap);
  va_end(ap);
  if (len < 0) {
    DbgDumpStack(-2);
    DbgPlain(-2, "[%s] FAILED to create correct path, or path truncated! Returned:%d, path:%s", "PathFormatVA", len,
             buffer);
    return -1;
  }
  return len;
}

int PathCopy(const char* source, char* buffer) {
  // The buffer must have 1024 bytes. The precision also stops reading `source` after 1023
  // characters.
  snprintf(buffer, 1024, "%.1023s", source != nullptr ? source : "");
  return 0;
}

static char* Replace(char* text, char from, char to) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; p++)
    if (*p == from) *p = to;
  return text;
}

char* PathToSlash(char* text) { return Replace(text, '\\', '/'); }

char* PathToBackslash(char* text) { return Replace(text, '/', '\\'); }

static bool IsSep(char c, char separator) { return separator != '\0' ? c == separator : (c == '/' || c == '\\'); }

// A text made of separators alone becomes empty, so "/" does not survive as the root.
char* PathStripTrailingSep(char* text, char separator) {
  if (text == nullptr) return nullptr;
  char* end = text + strlen(text);
  while (end > text && IsSep(end[-1], separator)) *--end = '\0';
  return end;
}

const char* PathBaseNameCh(const char* text, char separator) {
  if (text == nullptr) return nullptr;
  // A text that ends in the separator has an empty base name: "/a/" gives "".
  const char* last = strrchr(text, separator);
  return last != nullptr ? last + 1 : text;
}

const char* PathBaseName(const char* text) { return PathBaseNameCh(text, '/'); }

char* PathSplitCh(char* text, char separator) {
  if (text == nullptr) return nullptr;
  char* last = strrchr(text, separator);
  // A result equal to `text` tells the caller that there was no separator and nothing was cut. For
  // "/x" the front part becomes empty, not "/".
  if (last == nullptr) return text;
  *last = '\0';
  return last + 1;
}

char* PathSplit(char* text) { return PathSplitCh(text, '/'); }

int PathIsUnc(const char* text) { return text != nullptr && text[0] == '\\' && text[1] == '\\' ? 1 : 0; }

int PathSplitUnc(const char* text, char* host, char* rest) {
  if (!PathIsUnc(text)) return -1;
  const char* h = text + 2;
  const char* sep = strchr(h, '\\');
  // Refuses a missing separator, an empty host and an empty rest before either buffer is written.
  if (sep == nullptr || sep == h || sep[1] == '\0') return -1;
  int hostLen = (int)(sep - h);
  // The host buffer needs 65 bytes; a longer host is cut silently and the call still returns 0.
  if (host != nullptr) snprintf(host, 65, "%.*s", hostLen > 64 ? 64 : hostLen, h);
  if (rest != nullptr) snprintf(rest, 1024, "%.1023s", sep + 1);
  return 0;
}

const char* PathSkipRoot(const char* text) {
  if (text == nullptr) return nullptr;
  if (PathIsUnc(text)) {
    const char* first = strchr(text + 2, '/');
    const char* second = first != nullptr ? strchr(first + 1, '/') : nullptr;
    // Behind the leading backslashes the parts are separated by '/'. Without a second one the
    // result is the terminating NUL, an empty text and not NULL.
    return second != nullptr ? second : text + strlen(text);
  }
  // Tested before the colon, so that "/a:b" is not cut behind its ':'.
  if (text[0] == '/') return text;
  const char* colon = strchr(text, ':');
  return colon != nullptr ? colon + 1 : text;
}

int PathIsRoot(const char* text) {
  if (text == nullptr) return -1;
  const char* rest = PathSkipRoot(text);
  // An empty text counts as a root too, as does "C:" with nothing behind it.
  return (rest[0] == '\0' || strcmp(rest, "/") == 0) ? 1 : 0;
}
