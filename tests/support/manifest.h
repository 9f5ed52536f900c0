// The manifest of a backed-up tree: one entry per object, as the record
// stream holds it (attribute record, data by offset, link target, listing,
// error and end records) or as lstat and the object's contents give it on
// the disk.  A test backs a tree up, builds both and compares them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "streamread.h"

namespace zt {

struct ManifestObject {
  std::string name;  // the path the object is recorded under
  uint32_t inode = 0, type = 0, flags = 0;
  uint32_t uid = 0, gid = 0, mode = 0;
  uint32_t ctime = 0, mtime = 0, atime = 0;
  uint64_t size = 0, allocSize = 0;
  uint32_t rdev = 0;
  std::map<uint64_t, std::string> data;  // file data by offset
  int dataRecords = 0;                   // data records of subtype 7
  std::string linkTarget;                // with its NUL as stored
  std::vector<std::string> listing;      // names of the listing records
  int listingRecords = 0;
  bool error = false;  // an error record came
  uint32_t errCode = 0;
  bool ended = false;  // an end record came
  uint32_t endStatus = 0;
  // Extended attributes (name, value) in record order; on the disk in the
  // order the system lists them.  Not compared by Differences.
  std::vector<std::pair<std::string, std::string>> xattrs;
  // The stream only: the ACL pieces joined per type (access 0x8000, default
  // 0x4000), the encryption records, the data of compressed records (no
  // offsets) joined in order, and the words of the last data record.
  std::string aclAccess, aclDefault;
  int encryptRecords = 0;
  std::string compressed;
  int compressedRecords = 0;
  uint32_t compressWord = 0, encodeWord = 0;

  // The file data joined in offset order; "" plus a note in *gap when the
  // pieces do not follow one another.
  std::string Data(std::string* gap = nullptr) const;
};

struct Manifest {
  bool ok = false;
  std::string error;
  std::vector<ManifestObject> objects;  // in stream order
  // The object recorded under `name`, or NULL.
  const ManifestObject* Find(const std::string& name) const;
};

// The manifest of a stream: each attribute record opens an object; data,
// attribute and ACL, error and end records that follow belong to it (their
// inode must be its inode, else the manifest fails), as do encryption
// records.
Manifest ManifestOf(const StreamFile& stream);

// The manifest entry of `path` on the disk (lstat, never following a link),
// recorded under `name` (`path` when empty): type, sparse flag, owner, mode,
// times, size (0 for a block device), rdev, a file's contents at offset 0, a
// link's target with NUL, a directory's names in directory order, the
// extended attributes; ended.
ManifestObject ManifestOfPath(const std::string& path, const std::string& name = "");

// The differences between two entries, one line each ("" when equal); access
// and change times are not compared (the backup resets access times, which
// changes the change time), nor the flag bits outside `flagMask`.
std::string Differences(const ManifestObject& stream, const ManifestObject& disk, uint32_t flagMask = ~0u);

}  // namespace zt
