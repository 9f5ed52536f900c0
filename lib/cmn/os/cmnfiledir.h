// Small file services of the start-up module: a bounded read of a whole
// small file (used for /proc entries and the cell files), whole files named
// by directory and name, and temporary file names.
#pragma once

#include <cstddef>

// Reads at most `length` bytes of `path` into `buffer` (not terminated).
// Returns the bytes read (> 0); -1 when the file or a directory on its path
// does not exist; -2 on any other failure, including a file with no data.
// Failures other than missing file, not a directory and permission are
// traced at level 30.
int readfile(const char* path, char* buffer, size_t length);

// CmnGetFileString of directory/name (at most 1023 characters): a heap text
// the caller frees with safe_free, or NULL (error 1012 marked; NULL without a
// mark when the joined path is too long).
char* CmnGetFileInDir(const char* directory, const char* name);

// Writes `text` (its own length) to directory/name, mode 0644 for a new
// file.  Returns 0, or -1 (error 1012 marked when the write failed).
int CmnPutFileInDir(const char* directory, const char* name, const char* text);

// "<cmnPanTmp>/zr4_<prefix>_<pid>_<random>.<extension>" into `destination`
// (1024 bytes, cut to 1023 characters); NULL prefix or extension read as "".
// Returns `destination`.
char* CmnTempFileName(char* destination, const char* prefix, const char* extension);
