// Trace function stack and dumps.
//
// Every non-trivial function announces its entry (DbgFcnIn) and its exit
// (DbgFcnOut) with its own name; the per-context stack of up to 99 levels lets
// any failure print the chain of active functions (DbgDumpStack).
#pragma once

// Traces the entry of `function` and pushes a level.  Returns the depth
// before the push (0 for the outermost function), or -1 without a stack.
int DbgFcnIn(const char* source, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Traces the exit of `function` with the result text (a format with one
// argument such as "(int) %d") and pops the level.
void DbgFcnOut(const char* source, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Prints the chain of active functions at `level`.
void DbgDumpStack(int level);

// The function name `k` levels below the top of the stack (0 = the top), or
// a marker text when there is no stack or no such level.
const char* DbgGetFcnFromStack(int k);

// Hex dump of min(length, size) bytes of `data` under a title line, in lines
// of `bytesPerLine` bytes, when `level` is on.
void DbgDumpMem(int level, const char* title, const void* data, int length, int size, int bytesPerLine);
