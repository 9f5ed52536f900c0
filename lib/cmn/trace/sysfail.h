// The one way unexpected failures of system calls are traced.
//
// A record header at level -2 (always written, also to debug.log), the
// function stack, then one line "<text> failed, errno=[n] description".
// errno is restored afterwards so that the caller can still test it.
#pragma once

// Traces the failure of a system call; `format` and its arguments give the
// part before " failed", e.g. "[%s] %s(%s)" with the wrapper's name, the call
// and its path.  Uses the current errno; errno is unchanged on return.
void CmnTraceSysFailure(const char* source, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
