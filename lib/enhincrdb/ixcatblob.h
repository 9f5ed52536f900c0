// File maps and their blob form.  A file map holds one signature per file of
// a directory, keyed by the 64-bit hash of the file name and ordered by the
// key as an unsigned number.  Its blob (the FileData column of the
// directory's row) is the entries in key order, 24 bytes each, no header:
// key low half, key high half, backupTime, attrChecksum, ctime, inode, every
// word big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "enhincrdb/ixcat.h"
#include "enhincrdb/ixcattrc.h"

enum { IXCAT_BLOB_ENTRY = 24 };

// Value of a file-map entry: the four words of an SFileRecord.
struct SFiledata {
  uint32_t backupTime;
  uint32_t attrChecksum;
  uint32_t ctime;
  uint32_t inode;
};

using FileMap = std::map<uint64_t, SFiledata, std::less<uint64_t>,
                         IxAllocator<std::pair<const uint64_t, SFiledata>>>;

// Byte length of the map's blob: 24 x entries.
uint32_t GetBlobLength(const FileMap& map);

// Writes the blob of `map` into `out`, which holds GetBlobLength bytes.
// false when `out` is NULL, true otherwise.
bool GetBlob(const FileMap& map, unsigned char* out);

// Inserts the entry, or replaces the values of the entry with this key.
// false for a NULL record; throws std::bad_alloc when no node can be had.
bool InsertIntoBlobMap(FileMap& map, uint64_t key, const SFileRecord* record);

// Copies the values of the entry with this key out; false when the key is
// absent or `out` is NULL.
bool BlobLookup(const FileMap& map, uint64_t key, SFileRecord* out);

// Empties the map, then inserts each whole 24-byte entry of the blob (a
// repeated key keeps its last values; a partial tail is ignored).  false for
// NULL bytes (the map is then empty), true otherwise, also for length 0.
// Throws std::bad_alloc when no node can be had.
bool PopulateMapFromBlob(FileMap& map, const unsigned char* blob, uint32_t length);
