// Console output that flushes the stream after every write.
#pragma once

#include <cstdarg>
#include <cstdio>

// fputs of `text` to `stream`, flushed.  Returns fputs's result.
int CmnFPuts(FILE* stream, const char* text);

// Formatted write to `stream`, flushed.  Returns the character count.
int CmnVFPrintf(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int CmnFPrintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// CmnFPuts to standard output.
void CmnPuts(const char* text);

// CmnVFPrintf to standard output.  Returns the character count.
int CmnPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// fflush of standard output; returns its result.
int CmnFlushStdout(void);

// A process-wide setting, initially -1, kept for the program's own use.
// CmnSetOutputFlag returns the previous value.
int CmnSetOutputFlag(int value);
int CmnGetOutputFlag(void);
