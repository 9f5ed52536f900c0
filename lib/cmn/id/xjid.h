// XJIDs: a 16-byte id and a 64-bit number naming a job across the cell.
//
// Text forms (upper-case hexadecimal, id bytes in storage order):
//   current     "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX/<number>"
//   compatible  "<low 32 bits> <high 32 bits> XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
//   number only "<number>" (read only): the id is the database id the
//               process was told (CmnSetDatabaseUUID).
// The writers return rotating scratch texts, each valid until 16 further
// scratch texts have been taken.
#pragma once

#include <cstdint>

struct XJID {
  uint8_t id[16];
  uint64_t number;
};

// A 16-byte database id held as two 64-bit words (bytes in memory order).
struct CmnDatabaseId {
  uint64_t word[2];
};

// The id the process remembers and whether one was set.
struct CmnDatabaseUUIDRec {
  CmnDatabaseId id;
  int32_t isSet;
};

// Remembers `id` for the process (traced at level 30).
void CmnSetDatabaseUUID(CmnDatabaseId id);

// The remembered id; isSet 0 and an all-zero id until one was set.  The
// record is process-wide and never NULL.
const CmnDatabaseUUIDRec* CmnGetDatabaseUUID(void);

// Current form of `xjid` (NULL as all zero) in a scratch text.
const char* StrFromXJID(const XJID* xjid);

// Compatible form of `xjid` (NULL as all zero) in a scratch text.
const char* StrFromXJIDCompat(const XJID* xjid);

// The id part of the current form (before the '/') in a scratch text.
const char* StrFromXJIDId(const XJID* xjid);

// Reads any of the three forms, each with nothing behind it, into `xjid`.
// Returns 0; -1 (record zeroed, traced) for a NULL, empty or unreadable text.
// "0" gives the zero record.
int StrToXJID(XJID* xjid, const char* text);

// The current form of what StrToXJID reads from `text` (the all-zero form for
// an unreadable text), in a scratch text.
const char* StrNormalizeXJID(const char* text);

// Hash of the compatible form (the string hash of the containers).
uint64_t XJIDHash(const XJID* xjid);

// 1, -1 or 0: numbers first (unsigned), then the id bytes (unsigned); a NULL
// record is smaller than any other, two NULLs are equal.
int XJIDCompare(const XJID* a, const XJID* b);
