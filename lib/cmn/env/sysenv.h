// Process environment, working directory and configuration home.
#pragma once

#include <cstddef>

// The value of `name` in the process environment (borrowed), or NULL.
const char* GetEnv(const char* name);

// Hands a heap copy of "NAME=value" to putenv, which keeps it for the life of
// the process.  Returns putenv's result (0 on success).
int PutEnv(const char* text);

// Removes `name` from the process environment.  Returns 0 or -1.
int UnsetEnv(const char* name);

// getcwd into `buffer` (at least 1023 bytes).  Returns the buffer or NULL.
char* CmnGetCwd(char* buffer);

// The user's configuration directory into `buffer` (1024 bytes): a non-empty
// XDG_CONFIG_HOME (the buffer is returned), else HOME (or the password
// entry's home) joined with ".config" (the pointer to the path's last
// character is returned; NULL when the path does not fit).
char* CmnGetConfigHome(char* buffer);
