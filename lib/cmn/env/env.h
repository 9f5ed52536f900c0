// The environment of a process: ZR4 settings read with a caller's default,
// string values and setting variables (module env), the optional
// per-context environment that replaces the process environment while
// cmnDefine_CONTEXT_ENV is set, the raw process environment with the working
// directory and the configuration home (module sysenv), and sorted
// NAME=value lists kept on an ArgvVector, which can be put into the process
// environment as a whole (module cmnenv).
#pragma once

#include <cstddef>

#include "cmn/container/argv.h"
#include "cmn/core/cmndefine.h"

struct hash_t;
struct CmnPtd;

// The switch cmnDefine_CONTEXT_ENV (the context's own table instead of the
// process environment) is declared in cmn/core/cmndefine.h.

// Reads `name` from the process environment: a number, or the words true,
// yes, on (1) / false, no, off (0) in any case, or an empty value (1)
// replaces *value.  Returns 1 when the variable was read, 0 when *value (the
// caller's default) was kept (unset or anything else).
int EnvReadInt(const char* name, int* value);

// EnvReadInt with default 0; returns the value.
int EnvGetInt(const char* name);

// Heap copy of the value (context table in context mode), or NULL when
// unset.  The caller frees it with safe_free.
char* EnvGetString(const char* name);

// The value (borrowed; context table in context mode), or NULL when unset.
const char* EnvGetValue(const char* name);

// Heap copy of EnvGetValue, or NULL.
char* EnvGetValueCopy(const char* name);

// Heap copy of the process value, or NULL; no trace lines of its own.
char* EnvGetCopy(const char* name);

// Heap copy of `s` with ${NAME}, $NAME and %NAME% replaced by the values of
// the variables (EnvGetString; an unset one removes the reference), as
// StrExpandVariables (cmn/text/strkv.h) does.  NULL gives NULL.
char* StrExpandEnv(const char* s);

// Sets "NAME=value" (context table in context mode, else a copy goes into the
// process environment).  Returns 0, or -1 when putenv fails (traced).
int EnvPut(const char* text);

// EnvPut of name=value (NULL reads as "").  Returns 0 or -1.
int EnvSet(const char* name, const char* value);

// setenv with overwrite.  Returns its result, -1 for a NULL or empty name.
int EnvSetenv(const char* name, const char* value);

// The context's environment table (name -> value, both heap copies), made on
// first use.
hash_t* EnvCtxTable(void);

// Sets `name` in the context table.  Values already handed out by EnvCtxGet
// are never freed or changed before the table is released.
void EnvCtxSet(const char* name, const char* value);

// EnvCtxSet of "NAME=value" split at the first '='; text without '=' is
// ignored.
void EnvCtxPut(const char* text);

// The value of `name` in the context table (borrowed, valid until the table is
// released); an absent name is taken from the process environment and added.
// NULL when neither has it.
const char* EnvCtxGet(const char* name);

// Frees the context table of `ptd` (names, values, the table).  Stored in the
// record with the table, for the record's destroy hook.
void EnvCtxTableRelease(CmnPtd* ptd);

// Gives `to` a copy of the context table of `from` (names and values copied);
// any table `to` had is released first.  Stored in the record with the
// table, for the record's inherit hook.
void EnvCtxTableInherit(const CmnPtd* from, CmnPtd* to);

// ---- The process environment, working directory and configuration home ----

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

// ---- Sorted NAME=value lists ----
//
// Items are kept in ascending order of NAME (the part before the first '=';
// an item beginning with '=' keeps that '=' in its name), compared without
// regard to case; names are unique in that comparison.

typedef int (*CmnEnvCompareFn)(const char* a, const char* b);

// Binary search for `text` (NAME or NAME=value) with `compare` (NULL:
// CmnEnvCompare).  Returns 1 with the item's index in *index, or 0 with the
// index where it belongs.  A NULL text is a fatal assertion.
int CmnEnvFind(ArgvVector* vector, const char* text, CmnEnvCompareFn compare, int* index);

// Orders two NAME=value texts by name, without regard to case.
int CmnEnvCompare(const char* a, const char* b);

// A copy of NAME=value replaces the item of the same name (freed) or is
// inserted at its place.  A NULL vector or text is a fatal assertion.
void CmnEnvAdd(ArgvVector* vector, const char* text);

// CmnEnvAdd of name=value.
void CmnEnvAddNameValue(ArgvVector* vector, const char* name, const char* value);

// The value of `name` (pointer into the list, behind the item's '='), or NULL.
const char* CmnEnvGet(ArgvVector* vector, const char* name);

// Frees a list given as its count and items.
void CmnEnvFree(int count, char** items);

// Trace lines of the list at `level`.
void CmnEnvDump(ArgvVector* vector, int level);

// EnvPut of every item in order.
void CmnEnvExport(ArgvVector* vector);
