// A sorted NAME=value list on an ArgvVector.
//
// Items are kept in ascending order of NAME (the part before the first '=';
// an item beginning with '=' keeps that '=' in its name), compared without
// regard to case; names are unique in that comparison.
#pragma once

#include "cmn/container/argv.h"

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
