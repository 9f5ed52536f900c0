// The directory listing of the stream (`TapeDirEnt`): the names a directory
// held at backup time, as its data records carry them, for the full restore
// (rda/fullrest.h) to compare with the disk.
//
// One listing for the process: it belongs to the directory `objID` and is
// replaced when another directory's listing starts.  Items own their names
// (heap); a name cut at the end of a record stays `partial` until the next
// record's first name completes it.
#pragma once

#include <cstdint>

#include "rda/sysact.h"

#define TAPE_DIR_STEP 50     // items allocated at first and per growth
#define TAPE_DIR_NAME_MAX 1023  // bytes of a name converted from UTF-16

struct TapeDirItem {
  char* name;        // heap
  uint32_t reserved; // always 0
  uint32_t partial;  // 1 while the name is cut at a record end
};

struct TapeDirEntRec {
  uint32_t capacity;
  uint32_t count;
  uint32_t objID;    // the directory the listing belongs to
  uint32_t unicode;  // 1 when built from UTF-16 records
  TapeDirItem* items;
};

extern TapeDirEntRec TapeDirEnt;

// Adds the 8-bit names of one record (`length` bytes of `data`, each name
// ended by a NUL; the last may be cut) to the listing of the entry's
// directory, first freeing a listing of another directory.  With no data
// it only starts an empty listing.
void TapeDirEntFromNames(const SysActEntry* entry, const char* data, uint32_t length);

// The same for UTF-16 (little-endian) names each ended by a 16-bit NUL;
// each is converted to UTF-8 (at most TAPE_DIR_NAME_MAX bytes).  A listing
// of another directory or an 8-bit one is freed first.
void TapeDirEntFromUnicode(const SysActEntry* entry, const char* data, uint32_t length);

// Adds at most `length` bytes of `name` (up to a NUL): appended to the last
// item while that is partial (the item then is as partial as this piece),
// else as a new item.
void TapeDirEntAdd(TapeDirEntRec* dirEnt, const char* name, int partial, uint32_t length);

// Frees every name and the items; capacity and count become 0.
void TapeDirEntFree(TapeDirEntRec* dirEnt);
