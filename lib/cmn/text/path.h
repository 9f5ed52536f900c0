// Path text: appending with overflow checks, separators, base names and the
// UNC form (two backslashes, host, backslash, share).
//
// Path buffers are 1024 bytes; every length limit counts characters without
// the terminating NUL (1023 for a 1024-byte buffer).
#pragma once

// Appends `component` to the text in `buffer` with exactly one '/' between
// them, scanning for the text's end from offset `start`.  Every character
// written must land below index `limit` (the buffer holds limit + 1 bytes).
// Returns the offset of the text's last character (0 for an empty text), or
// -1 on overflow (traced; the buffer then holds no usable path).
int PathCatEx(char* buffer, int limit, const char* component, int start);

// PathCatEx without a limit from offset 0; pointer to the last character or
// NULL.
char* PathCat(char* buffer, const char* component);

// Empties `buffer`, then appends `directory` and `name`.  Returns the pointer
// to the last character, or NULL when the path does not fit in `limit`.
char* PathJoin(char* buffer, const char* directory, const char* name, int limit);

// printf-style formatting into a 1024-byte path buffer.  Returns the length,
// or -1 (traced) for NULL arguments or a path longer than 1023 characters.
int PathFormatVA(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies at most 1023 characters of `source` into `buffer`.  Returns 0.
int PathCopy(const char* source, char* buffer);

// In place: every backslash becomes '/'.  Returns `text`.
char* PathToSlash(char* text);

// In place: every '/' becomes a backslash.  Returns `text`.
char* PathToBackslash(char* text);

// Cuts the run of separators (`separator`, or both '/' and backslash for 0)
// at the end of `text`.  Returns the position of the terminating NUL.
char* PathStripTrailingSep(char* text, char separator);

// The part behind the last '/' (or `separator`); the whole text when there
// is none; NULL for NULL.
const char* PathBaseName(const char* text);
const char* PathBaseNameCh(const char* text, char separator);

// Replaces the last '/' (or `separator`) by NUL and returns the part behind
// it; without a separator the text itself.
char* PathSplit(char* text);
char* PathSplitCh(char* text, char separator);

// 1 when `text` starts with two backslashes, else 0.
int PathIsUnc(const char* text);

// For "\\host\rest" copies the host (at most 64 characters) and the rest (at
// most 1023) into the buffers (a NULL buffer is skipped).  Returns 0, or -1
// when the text is not of that form or nothing follows the host.
int PathSplitUnc(const char* text, char* host, char* rest);

// The part of `text` behind its root: behind host and share of a UNC text,
// the text itself when it starts with '/', else behind a drive's ':'.  NULL
// for NULL.
const char* PathSkipRoot(const char* text);

// 1 when nothing but "/" (or nothing) is left behind the root, 0 otherwise,
// -1 for NULL.
int PathIsRoot(const char* text);
