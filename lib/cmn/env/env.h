// Environment access: integer and boolean settings with caller defaults,
// string values, setting variables, and the optional per-context environment
// that replaces the process environment while cmnDefine_CONTEXT_ENV is set.
#pragma once

struct hash_t;
struct CmnPtd;

// Non-zero: EnvGetValue, EnvGetString, EnvPut and EnvSet work on the
// context's own table instead of the process environment.  0 by default;
// for programs that embed the library.
extern int cmnDefine_CONTEXT_ENV;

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

// Frees the context table of `ptd` (names, values, the table); for the
// record's destroy hook.
void EnvCtxTableRelease(CmnPtd* ptd);

// Gives `to` a copy of the context table of `from` (names and values copied);
// for the record's inherit hook.  Any table `to` had is released first.
void EnvCtxTableInherit(const CmnPtd* from, CmnPtd* to);
