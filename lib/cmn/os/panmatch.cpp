// Glob matching.  The pattern is walked character by character; a "*" tries
// the rest of the pattern at each later position of the text, recursively,
// so the depth is bounded by the number of "*" runs in the pattern.
//
// A "*" whose tries all fail gives up for every enclosing "*" as well
// (kAbort): between two "*" the pattern consumes a fixed number of
// characters, so shifting an outer "*" only starts the inner one later, on
// positions that have already failed (in path mode neither "*" can leave its
// "/"-separated segment).  Without this, patterns such as "*a*a*a*a*b"
// take exponential time on long names.
#include "cmn/os/panmatch.h"

#include <cctype>

static int LowerChar(char c) { return tolower((unsigned char)c); }

// Matches one bracket set at `*pp` (just behind "[") against `c`; moves *pp
// behind the closing "]".  Returns 1 match, 0 no match, -1 when the pattern
// ends inside the set.
static int MatchSet(const char** pp, char c) {
  const char* p = *pp;
  bool negate = false;
  if (*p == '!') {
    negate = true;
    p++;
  }
  bool found = false;
  while (*p != ']') {
    if (*p == '\0') return -1;
    signed char lo = (signed char)*p;
    if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
      signed char hi = (signed char)p[2];
      if (lo <= (signed char)c && (signed char)c <= hi) found = true;
      p += 3;
    } else {
      if (lo == (signed char)c) found = true;
      p++;
    }
  }
  *pp = p + 1;
  return found != negate ? 1 : 0;
}

// Match: 1; no match: 0; no match here nor at any later start of an
// enclosing "*": kAbort.
static const int kAbort = -1;

static int Match(const char* p, const char* t, int flags) {
  bool path = (flags & PAN_MATCH_PATH) != 0;
  bool nocase = (flags & PAN_MATCH_NOCASE) != 0 && (flags & PAN_MATCH_CASE) == 0;
  bool sets = (flags & PAN_MATCH_NOSETS) == 0;
  for (;;) {
    char pc = *p;
    if (pc == '\0') return *t == '\0';
    if (pc == '?') {
      if (*t == '\0' || (path && *t == '/')) return 0;
      p++;
      t++;
      continue;
    }
    if (pc == '*') {
      while (*p == '*') p++;
      if (*p == '\0') {
        if (!path) return 1;
        for (; *t != '\0'; t++)
          if (*t == '/') return 0;
        return 1;
      }
      if (path && *p == '/') {
        while (*t != '\0' && *t != '/') t++;
        if (*t == '\0') return 0;
        continue;
      }
      for (;; t++) {
        int r = Match(p, t, flags);
        if (r != 0) return r;
        if (*t == '\0' || (path && *t == '/')) return kAbort;
      }
    }
    if (pc == '[' && sets) {
      if (*t == '\0' || (path && *t == '/')) return 0;
      p++;
      if (MatchSet(&p, *t) != 1) return 0;
      t++;
      continue;
    }
    char a = pc, b = *t;
    if (nocase ? LowerChar(a) != LowerChar(b) : a != b) return 0;
    if (b == '\0') return 0;
    p++;
    t++;
  }
}

int PanMatch(const char* pattern, const char* text, int flags) {
  return Match(pattern != nullptr ? pattern : "", text != nullptr ? text : "", flags) == 1 ? 1 : 0;
}
