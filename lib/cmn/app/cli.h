// The frame of a command-line tool (module cli): start-up of the common
// library from a command line, the "*RETVAL*" result protocol, error,
// version and progress printing, and the manager-of-managers host.
//
// The other command-line helpers have headers of their own: keyword tables
// (clikeyword.h), running a command for its output (cliexec.h), console
// questions and the command-mode prompt (clicmdmode.h) and period texts
// (cliperiod.h).
#pragma once

#include <cstdio>

// Starts the common library (CmnInitA) under `name`, with an empty
// application argument and the words that follow "-debug" in argv.  Returns
// the start-up's result, 0; a failed start (a negative result, as when no
// message catalogue opens) prints "Cannot open desired message catalog!" and
// "Aborting!" on standard error and ends the process with exit code 3.
int CliInit(int argc, const char* const* argv, const char* name);

// Writes the result protocol to `stream`: "*RETVAL*<code>", then the marked
// error's system-error text and `info` when not empty, one per line, each
// flushed.  A negative code is replaced by the marked error's code (0 when
// none).  Returns the result of the last write.
int CliUtilReport(FILE* stream, int code, const char* info);

// Prints `text` (NULL or empty: the marked error's text) and a newline on
// standard error.  Returns the text printed.
const char* CliPrintError(const char* text);

// Prints the product's version line.  Returns puts()'s result.
int CliPrintVersion(void);

// Writes "." on standard output and flushes.  Returns fflush's result.
int CliProgressDot(void);

// Reads the manager-of-managers host from "cell/mom_server" in the server
// configuration directory: 0 with a heap copy of its canonical name in *host
// (the caller frees it with safe_free); -1 with error 1012 marked (file
// missing or unreadable) or 2000 (empty file).
int CliReadMCMHost(char** host);
