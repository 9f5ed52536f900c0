// Trace output.
//
// One trace per process, opened by DbgInit from the words of the -debug
// option.  DbgPlain writes one line when its level is on: a positive level
// when its bit (levels above 1023 count as 1023) is set by the ranges; -1 and
// 0 whenever a trace is open; -2 always, and it is also appended to the shared
// log debug.log.
#pragma once

#include <cstdarg>

// One trace line at `level`.  Returns at once when the level is off.
void DbgPlain(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// DbgPlain with an argument list.
void DbgPlainV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// A trace record header "[lvl] time (source:line)", then `text` on its own
// line when it is not empty.  The usual pattern is DbgMessageM with an empty
// text followed by DbgPlain lines at the same level.
void DbgMessageM(const char* source, int line, int level, const char* text);

// 1 when `level` would be written: -2 always; otherwise 0 without an open
// trace, 1 for levels 0 and below, else the level's bit of the ranges mask.
int DbgIsLevelOn(int level);
