// The client option file .zeltrc in the install base: name=value lines, '#'
// comments, exported into the environment when the library starts so that
// every ZR4 setting can be given there.
#pragma once

// The file's path (cmnPanBase joined with ".zeltrc", '/' separators) in a
// buffer of the context, valid until the next call.
const char* CmnZeltrcPath(void);

// The whole file as a heap text (caller frees with safe_free), or NULL when
// it is missing or unreadable (error 1012 marked).
char* CmnZeltrcRead(void);

// Puts every entry of the file into the environment, replacing inherited
// values (a later line wins over an earlier one).  A missing or unreadable
// file exports nothing and leaves no error marked.
void ExportZeltRcVariables(void);

// Finds `name` (any case).  Returns 1 with a heap copy of its value in
// *value (caller frees), or 0 with *value = NULL.
int GetZeltrcVar(const char* name, char** value);

// Rewrites the file with `name` set to `value`, or deleted for a NULL value.
// Returns 1 on success (also when there was nothing to delete), 0 when the
// file cannot be written.
int SetZeltrcVar(const char* name, const char* value);
