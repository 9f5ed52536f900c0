// Signal services kept for the product's other programs: a handler that
// turns a signal into a jump.  The command-mode interrupt for SIGINT is
// CliSetCommandModeIntr (cmn/app/clicmdmode.h).
#pragma once

#include <setjmp.h>

// The jump buffer CmnSignalToException jumps to; a host program sets it with
// sigsetjmp before it installs the handler.
extern sigjmp_buf __zr4_exception_env;

// Signal handler: traces "UX Signal received: %d!" at level -2, dumps the
// function stack and jumps to __zr4_exception_env with the signal number.
// Tracing and jumping are not safe at any point of a program, as the
// runners' handlers (reap, set a flag, write a pipe) are: it is meant for a
// signal that ends the work.
[[noreturn]] void CmnSignalToException(int signal);
