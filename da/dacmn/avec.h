// Avec: a growable vector of owned strings with a flag word per item, and
// the reader of word files.
//
// Items are heap copies owned by the vector.  The functions here never set a
// flag: a new item's flag is 0 and growing the vector clears every flag, so
// a user that marks items (the restore's hard-link names) adds all items of
// a group before it marks any.
#pragma once

#include <cstdint>

#include "cmn/core/catsets.h"

// Longest word piece AvecRead adds; longer words are cut into pieces.
#define AVEC_WORD_MAX 1022

// Catalogue message of a word file that cannot be read: 80/1200 (path,
// system error text).
#define AVEC_MSG_SET DA_MSG_SET  // AVEC_MSG_READ_FAILED of cmn/core/msg80.def

struct Avec {
  int32_t capacity;  // slots of items and flags
  int32_t count;     // items; -1 after AvecFree
  char** items;
  int32_t* flags;    // one per slot
};

// An empty vector with room for `capacity` items (a negative capacity as 0).
void AvecInit(Avec* vector, int capacity);

// Appends a heap copy of `text`; when the vector is full both arrays grow by
// 50 slots and every flag is cleared.  A NULL vector or text, or a freed
// vector, is an internal error (ErhAssert: the process ends).
void AvecAdd(Avec* vector, const char* text);

// Frees every item and both arrays; capacity and count become -1.
void AvecFree(Avec* vector);

// Item `index`, or NULL outside 0 .. count-1.  The text belongs to the vector.
char* AvecGet(const Avec* vector, int index);

// Appends the words of the file `path`: white space separates; '#' where a
// word would start comments out the rest of the line; a word that starts
// with '"' runs to the next '"' or the end of the line, a backslash before
// '"' or a newline standing for that character; words longer than
// AVEC_WORD_MAX are cut into pieces of that length; a NUL byte counts as
// the end of a line.  Returns the number of words added, or -1 when the file
// cannot be opened or read (reported as 80/1200, a warning; the error is
// cleared; words read before a read failure stay).
int AvecRead(Avec* vector, const char* path);
