// Reading the mount table, for both sides' Linux layers: opening it with
// retries, and finding the entry of a mount directory or of a device.
//
// The table is read through the system-call table (so tests fail the open)
// and a line longer than the reader's 64 KiB buffer is skipped.  A found
// entry is copied out, so it outlives the table's close.
#pragma once

#include <mntent.h>

#include <cstdio>
#include <string>
#include <vector>

// A mount-table entry kept beyond the table's close.
struct DaMountEntry {
  std::string fsname, dir, type, opts;
  int freq = 0, passno = 0;
  // A mntent whose texts point into this record (valid while it lives and
  // is not changed), for hasmntopt and the volume probe.
  struct mntent View();
};

// Which field of an entry DaMountFind compares.
enum DaMountField { DA_MOUNT_DIR, DA_MOUNT_DEVICE };

// Opens the mount table `table` for reading: up to `tries` attempts with a
// pause of `pauseMs` through the time seam after each failed one but the
// last; `who` names the caller in the traces.  The open table (close it with
// endmntent), or NULL with errno of the last attempt.
FILE* DaMountOpen(const char* table, int tries, int pauseMs, const char* who);

// Reads the entries of the open table `fp` from its current place until one
// whose mount directory (DA_MOUNT_DIR) or device name (DA_MOUNT_DEVICE)
// compares equal to `key` by `compare` (0: equal; it is given the entry's
// field and `key`, and may change both in place, as SysPathCmp drops a final
// '/'; NULL: strcmp).  Copies the entry into *found and returns true; false
// when no entry matches.
bool DaMountFind(FILE* fp, char* key, DaMountField field, int (*compare)(char*, char*), DaMountEntry* found);

// The entries of a mount table kept between lookups.  Only a table that the
// kernel keeps in procfs (where /etc/mtab points on today's systems) is
// kept: the kernel marks a descriptor open on it when a file system is
// mounted or unmounted (POLLPRI), and the next lookup then reads it again.
// A table in a plain file is never kept.  One cache per caller; the
// descriptor lives as long as the process.
struct DaMountCache {
  std::string table;  // the path whose entries are kept, "" when none
  int fd = -1;        // open on `table`, polled for changes
  std::vector<DaMountEntry> entries;
};

// Answers a lookup of the mount directory `dir` (compared with strcmp, the
// first entry wins, as DaMountFind) from `cache` when it holds the entries of
// `table` and the kernel marked no change since they were read: sets *found,
// copies the entry into *entry and returns true.  False when the caller must
// read the table itself (the cache is then empty).
bool DaMountCacheFind(DaMountCache* cache, const char* table, const char* dir, DaMountEntry* entry, bool* found);

// Keeps the entries of the table `fp` (just opened on `table`, nothing read
// yet) in `cache` when the table lies in procfs, reading it to its end;
// then answers the lookup of `dir` from them and returns true.  Returns false
// and reads nothing from `fp` for any other table (or when the descriptor
// cannot be opened): the caller searches `fp` itself.
bool DaMountCacheFill(DaMountCache* cache, const char* table, FILE* fp, const char* dir, DaMountEntry* entry,
                      bool* found);

// One line of the kernel's detailed mount list (/proc/<pid>/mountinfo):
// "<id> <parent id> <major>:<minor> <root> <mount point> <options> [optional
// fields] - <type> <source> <super options>", the paths with the kernel's
// octal escapes (\040 ...) undone.
struct DaMountInfo {
  int id = 0, parent = 0;
  unsigned major = 0, minor = 0;  // the device of the mounted file system
  std::string root, dir, type, source;
};

// Parses the `n` bytes at `line` (one line without its newline) into *out:
// true; false for a line that does not have that form (nothing is read
// beyond the `n` bytes).
bool DaMountInfoParse(const char* line, size_t n, DaMountInfo* out);

// Reads the mount list `path` (mountinfo form) through the system-call
// table into *out, skipping lines that do not parse and stopping after
// `maxBytes`: true; false when the file cannot be opened or read (errno
// set).
bool DaMountInfoRead(const char* path, std::vector<DaMountInfo>* out, size_t maxBytes = 16u << 20);

