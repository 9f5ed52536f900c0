// Reader of the cell's global options.
//
// Fills the options record (globalopt.h) from a source: a string table of
// key -> value text, or the cell manager's maintenance message
// (MSG_CRS_MAINTENANCE, whose fields after the id are key/value pairs), which
// is turned into such a table first.  Every option is read in a fixed order
// with its kind, default and limits; the media-class and device-policy tables
// are refined by the keys "MC_<id>" and "DP_<id>".  A missing or unreadable
// value takes the option's default and is traced; nothing is reported.
#pragma once

#include <cstdint>

#include "cmn/cell/globalopt.h"

struct hash_t;  // string table of key -> value text (containers module)

// Reads every option from `table` when given, else from the string message
// `text` (only the maintenance message is read; any other message, or no
// source at all, sets every option to its default).  Returns the number of
// options read successfully, media-class and device-policy keys included.
// Neither argument is changed or kept.
int GlobalDispatch(const char* text, hash_t* table);

// GlobalDispatch with a table only.
int GlobalDispatchTable(hash_t* table);

// GlobalDispatch with a message text only.
int GlobalDispatchMessage(const char* text);

// Looks up `key` in `source` (may be NULL) and parses its value as "0x%X" or
// "%d" into *out.  Returns 1 when read, 0 when the key is missing (out left
// alone), -1 when the value is not a 32-bit number (out left alone).
int GlobalGetNumber(hash_t* source, const char* key, int32_t* out);

// The readers below store the option into `field` and trace it; each returns
// 1 when the key was present and its value taken, else 0.

// A number; `def` when the key is missing or unreadable.
int GlobalGetInt(hash_t* source, const char* key, int32_t* field, int32_t def);

// A number limited to low..high (a value below low becomes low, above high
// becomes high); `def`, unlimited, when the key is missing or unreadable.
int GlobalGetIntRange(hash_t* source, const char* key, int32_t* field, int32_t def, int32_t low, int32_t high);

// A number of minutes stored as seconds; `defSeconds` when the key is missing
// or unreadable, or the value is negative or too large for 32 bits in seconds.
int GlobalGetMinutes(hash_t* source, const char* key, int32_t* field, int32_t defSeconds);

// A text of at most `fieldLength` characters (field holds fieldLength + 1
// bytes); the field is left as it was when the key is missing.
int GlobalGetString(hash_t* source, const char* key, char* field, int fieldLength);

// A text given in double quotes: the characters after the opening quote up to
// the next quote or the end, at most `fieldLength`.  The field is left as it
// was when the value is missing, not quoted or empty between its quotes.
int GlobalGetQuoted(hash_t* source, const char* key, char* field, int fieldLength);
