// Option files (module argvfile): the words of a file read into an argument
// vector, so that a command-line tool takes options from a file as it takes
// them from its command line.
#pragma once

#include "cmn/container/argv.h"

// Appends the words of the option file `path`: white space separates, "..."
// groups (backslash-quote and backslash-newline stand for themselves), '#'
// where a word would start comments out the rest of the line.  A missing file
// is reported as a warning and adds nothing.  `path` must not be NULL.
void ArgvRead(ArgvVector* vector, const char* path);
