// Running a command for its output (module cliexec): the lines are collected
// in a string Variant and handed to the caller as one heap text.
#pragma once

// Runs argv[0] (found in `directory`, by its absolute name, or in the lbin
// directory) with no input and no time-out and hands its output to *output
// as heap text (never NULL; the caller frees it with safe_free).  Returns the
// runner's result when it is not 0, else the program's exit code.
int CliExecute(const char* directory, int argc, const char* const* argv, char** output);

// CliExecute with other trace lines.
int CliExecuteEx(const char* directory, int argc, const char* const* argv, char** output);

// Output callback: appends `line` (NULL as "") to the string Variant
// `context`.  Returns 0.
int CliOutputToString(void* context, const char* line);
