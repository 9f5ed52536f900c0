// Conversion between file maps and blobs.  Serialising walks the map in key
// order, so a blob is always sorted and parsing can append each entry at the
// end of the map in constant time.
#include "enhincrdb/ixcatblob.h"

static inline void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

static inline uint32_t GetBe32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t GetBlobLength(const FileMap& map) { return static_cast<uint32_t>(map.size() * IXCAT_BLOB_ENTRY); }

bool GetBlob(const FileMap& map, unsigned char* out) {
  if (out == nullptr) return false;
  for (const auto& [key, data] : map) {
    PutBe32(out, static_cast<uint32_t>(key));
    PutBe32(out + 4, static_cast<uint32_t>(key >> 32));
    PutBe32(out + 8, data.backupTime);
    PutBe32(out + 12, data.attrChecksum);
    PutBe32(out + 16, data.ctime);
    PutBe32(out + 20, data.inode);
    out += IXCAT_BLOB_ENTRY;
  }
  return true;
}

bool InsertIntoBlobMap(FileMap& map, uint64_t key, const SFileRecord* record) {
  if (record == nullptr) return false;
  map.insert_or_assign(key, SFiledata{record->backupTime, record->attrChecksum, record->ctime, record->inode});
  return true;
}

bool BlobLookup(const FileMap& map, uint64_t key, SFileRecord* out) {
  if (out == nullptr) return false;
  auto it = map.find(key);
  if (it == map.end()) return false;
  *out = SFileRecord{it->second.backupTime, it->second.attrChecksum, it->second.ctime, it->second.inode};
  return true;
}

bool PopulateMapFromBlob(FileMap& map, const unsigned char* blob, uint32_t length) {
  map.clear();
  if (blob == nullptr) return false;
  for (uint64_t off = 0; off + IXCAT_BLOB_ENTRY <= length; off += IXCAT_BLOB_ENTRY) {
    const unsigned char* e = blob + off;
    uint64_t key = (uint64_t(GetBe32(e + 4)) << 32) + GetBe32(e);
    // Blobs are sorted, so the end is the right hint; a stray order or a
    // repeated key still lands right (the last values win).
    map.insert_or_assign(map.end(), key, SFiledata{GetBe32(e + 8), GetBe32(e + 12), GetBe32(e + 16), GetBe32(e + 20)});
  }
  return true;
}
