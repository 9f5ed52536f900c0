// ArgvVector: a growable vector of heap strings, and the reader that splits a
// text buffer into words.  Option files are read by ArgvRead
// (cmn/app/argvfile.h).
//
// Every item is a heap string owned by the vector.  After any addition the
// slot behind the last item holds NULL, so `items` can serve as a
// NULL-terminated argument vector.  Capacity grows in steps of 50 slots.
#pragma once

#include <cstdint>

struct ArgvVector {
  int32_t capacity;  // slots allocated
  int32_t count;     // items
  char** items;
};

// Capacity n, count 0, room for n pointers.
void ArgvInit(ArgvVector* vector, int n);

// Room for n more items behind the count, those slots zeroed.
void ArgvReserve(ArgvVector* vector, int n);

// Appends `heapString` and takes ownership (no copy).  Returns it; NULL for
// a NULL vector (the string is then not taken).
char* ArgvAdd(ArgvVector* vector, char* heapString);

// Appends a heap copy of `text` (NULL copies as "").  Returns the copy.
char* ArgvAddCopy(ArgvVector* vector, const char* text);

// ArgvAddCopy of each text up to a NULL.  Returns how many were added.
int ArgvAddList(ArgvVector* vector, const char* text, ...);

// Inserts a copy of `text` at `index` (0..count); nothing for a NULL vector
// or text or another index.
void ArgvInsert(ArgvVector* vector, const char* text, int index);

// The first item equal to `text` (NULL reads as ""), or NULL.
char* ArgvFind(ArgvVector* vector, const char* text);

// Takes item `index` out without freeing it (the caller owns it then).
void ArgvRemove(ArgvVector* vector, int index);

// Frees every item and the array; capacity and count 0.
void ArgvFree(ArgvVector* vector);

// Appends the words of `text` ('...' and "..." group, also empty; '#' where a
// word would start comments out the rest of the line).  Returns the number
// of words appended (0 for NULL).
int ArgvReadFromBuffer(ArgvVector* vector, const char* text);
