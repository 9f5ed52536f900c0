// Command lines: splitting a script or program command line into an argument
// vector, and the checks that keep script command lines free of shell tricks.
#pragma once

// Flags of StrSplitCommandLineEx.
#define STR_SPLIT_NO_PROGRAM 1  // do not put the program name into argv[0]
#define STR_SPLIT_NO_TRACE 2    // no trace lines of the result

// Splits `line` at blanks into a heap vector *argv of *argc words ending in a
// NULL entry; unless STR_SPLIT_NO_PROGRAM, argv[0] is a copy of `program`
// (NULL for a NULL program).  A word in " or ' groups blanks; an unterminated
// quote makes the rest of the line one word.  Quotes are kept when
// ZR4_RETAIN_QUOTES_IN_SCRIPTS is set (never for the application-integration
// agents).  Always returns 0; free the result with StrFreeArgv.
int StrSplitCommandLineEx(const char* program, const char* line, int* argc, char*** argv, int flags);

// StrSplitCommandLineEx with flags 0.
int StrSplitCommandLine(const char* program, const char* line, int* argc, char*** argv);

// Frees every argument and the vector; *argv = NULL, *argc = 0.  Returns 0.
int StrFreeArgv(int* argc, char*** argv);

// 1 when `s` holds any of & ; < > ` | or the pairs "$(" or "..", else 0
// (NULL gives 0).  A ".." path component is therefore always refused.
int StrHasShellMeta(const char* s);

// 1 when `name` is "perl", "perl.exe", "openssl" or "openssl.exe" in any
// case, else 0.
int StrIsInterpreterName(const char* name);

// 1 when `name` is ".util" or one of the product's own program and script
// names (exact comparison), else 0.
int StrIsProductTool(const char* name);

// 1 when `path` may be run as a script command: a relative path or a plain
// name (absolute paths and the empty text give 0), no shell metacharacters,
// and a base name that is not a script interpreter.  Else 0.
int StrIsPlainCommand(const char* path);
