// The directory cache behind the exported interface.  One DirectoryContainer
// per process holds every directory a backup touched, keyed by the hash of
// its path alone (two paths with one hash are one entry), with the
// directory's attributes and its file maps.  Nothing reaches the database
// until the row or memory limit is reached or the catalogue is closed; then
// all directories are written in one transaction, in ascending hash order,
// and the cache is emptied (a failed write-back keeps it whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "enhincrdb/ixcat.h"
#include "enhincrdb/ixcatblob.h"
#include "enhincrdb/ixcattrc.h"

enum { IXCAT_BYTES_PER_ENTRY = 60 };            // memory estimate per file entry
enum { IXCAT_STATE_NEW = 0, IXCAT_STATE_LOADED = 1 };

// One cached directory.
struct SDirectoryContext {
  uint32_t backupTime = 0;
  uint32_t attrChecksum = 0;
  uint32_t ctime = 0;
  uint32_t inode = 0;
  uint8_t collision : 1 = 0;  // the row's collision flag
  uint8_t modified : 1 = 0;   // a file record was put since the directory was cached
  uint8_t table : 2 = 0;      // 1 ENHINCTABLE, 2 OFTABLE
  uint8_t state : 2 = 0;      // IXCAT_STATE_NEW (insert) or IXCAT_STATE_LOADED (update)
  uint32_t blobLength = 0;
  FileMap fileMap;            // loaded entries and those put in regular mode
  FileMap purgeMap;           // entries put in purge mode; replaces fileMap at write-back
};

// Orders and finds directories by hash alone, as an unsigned number.
struct StokenCmp {
  bool operator()(const SToken& a, const SToken& b) const { return a.hash < b.hash; }
};

using DirMap = std::map<SToken, SDirectoryContext*, StokenCmp,
                        IxAllocator<std::pair<const SToken, SDirectoryContext*>>>;

class DirectoryContainer {
 public:
  // The cache of the process, or NULL when none exists.
  static DirectoryContainer* dir;

  // The cache, made on first use; NULL when it cannot be allocated.
  static DirectoryContainer* GetInstance();

  // Writes the cache back, then destroys it with whatever it still holds.
  // The write-back's code; 200 when there is no cache.
  static int FreeInstance();

  // Destroys the cache without writing anything.
  static void DropInstance();

  ~DirectoryContainer();

  // True when maxRows directories are cached or cacheBytes reached memoryLimit.
  bool IsCacheLimitreached() const;

  // Writes every cached directory in one transaction and empties the cache;
  // 201, or the first failure code (rolled back, cache kept).
  int WriteRecordsToDatabase();

  // Reads the directory's row and caches it: 201; 205 no row; 200 when it
  // cannot be allocated or the hash is already cached; other failure codes.
  int LoadRecordFromDatabase(const SToken& key);

  // The cached directory with this key's hash, or NULL.
  SDirectoryContext* Find(const SToken& key);

  DirMap dirMap;
  uint64_t cacheBytes = 0;
};

// Test seam: when set, replaces the hash of directory paths (so that tests
// can make two paths collide).  NULL in production.
extern uint64_t (*ixcatDirHashSeam)(const char* path, size_t length);
