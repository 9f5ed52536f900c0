// Quoting, name=value lines, separated fields and variable expansion.
#pragma once

#include <cstdint>

// State of KvScanNext over one writable text.  The scanner writes NULs behind
// the current name and value and remembers the characters they replaced, so
// that the next call (unless KV_SCAN_KEEP_NULS) can put them back.
struct KvScan {
  char* start;      // the text
  char* cursor;     // next line, NULL at the end
  char* nameEnd;    // where the name's NUL was written
  char* valueEnd;   // where the value's NUL was written
  char nameSaved;   // character replaced by the name's NUL
  char valueSaved;  // character replaced by the value's NUL
  char* name;       // current name (inside the text)
  char* value;      // current value (inside the text)
  int32_t flags;    // KV_SCAN_KEEP_NULS
};

#define KV_SCAN_KEEP_NULS 1

// Looks a variable up for StrExpandVariables: a heap text (freed by the
// expander with safe_free) or NULL when the variable is unknown.
typedef char* (*StrVarLookup)(const char* name, void* arg);

// Heap copy of `s` without one pair of enclosing quotes (" or ', same at both
// ends, text of at least two characters).  NULL gives NULL.
char* StrDupUnquote(const char* s);

// The same in place: the closing quote is cut and s + 1 returned; otherwise
// `s` itself.
char* StrUnquote(char* s);

// Heap copy of `s` in which every `c` stands twice.  NULL gives NULL.
char* StrDoubleChar(const char* s, char c);

// Next name=value line of a writable text at *cursor: the line is cut at its
// line feed, '#' lines are skipped, blanks before '=' are cut from the name
// and trailing blanks from the value (its leading blanks stay).  A line
// without '=' gives *value = NULL.  Returns 0 with a line, -1 at the end.
int StrNextKeyValue(char** cursor, char** name, char** value);

// Zeroes the scanner and starts it on `text`.
void KvScanInit(KvScan* scan, char* text);

// Next line "name = value" (names and values trimmed; lines that are empty,
// one character long, begin with '#' or '=' or hold no '=' are skipped).
// Returns 1 with scan->name and scan->value set, 0 at the end or for NULL.
int KvScanNext(KvScan* scan);

// Next field of a separated line (separator 0 means ',', quote 0 means '"');
// a quoted field loses its quotes and a doubled quote inside stands for one.
// The field is cut in place; returns it, or NULL at the end.
char* StrNextCsvField(char** cursor, char separator, char quote);

// Heap copy of `s` with ${NAME}, $NAME and %NAME% replaced by what `lookup`
// returns (a NULL result removes the reference).  NULL gives NULL.
char* StrExpandVariables(const char* s, StrVarLookup lookup, void* arg);

// StrExpandEnv (cmn/env/env.h) expands from the environment.
