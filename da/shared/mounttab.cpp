// Opening and searching the mount table for the Linux layers of both sides.
#include "shared/mounttab.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/trace/dbg.h"

// Room for one mount-table line (longer lines are skipped by the reader).
static const size_t kLineSize = 65536;

struct mntent DaMountEntry::View() {
  return mntent{fsname.data(), dir.data(), type.data(), opts.data(), freq, passno};
}

FILE* DaMountOpen(const char* table, int tries, int pauseMs, const char* who) {
  for (int attempt = 1;; attempt++) {
    FILE* fp = cmnSys.setmntent(table, "r");
    if (fp != nullptr) return fp;
    int err = errno;
    DbgPlain(20, "[%s] setmntent %s failed (try %d of %d), errno %d", who, table, attempt, tries, err);
    if (attempt >= tries) {
      errno = err;
      return nullptr;
    }
    CmnSleepMs(pauseMs);
    errno = err;
  }
}

bool DaMountFind(FILE* fp, char* key, DaMountField field, int (*compare)(char*, char*), DaMountEntry* found) {
  std::vector<char> line(kLineSize);
  struct mntent entry;
  while (getmntent_r(fp, &entry, line.data(), static_cast<int>(line.size())) != nullptr) {
    char* value = field == DA_MOUNT_DIR ? entry.mnt_dir : entry.mnt_fsname;
    if ((compare != nullptr ? compare(value, key) : strcmp(value, key)) != 0) continue;
    *found = DaMountEntry{entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts, entry.mnt_freq,
                          entry.mnt_passno};
    return true;
  }
  return false;
}

// procfs's magic number in statfs's f_type.
static const long kProcMagic = 0x9fa0;

static void CacheDrop(DaMountCache* cache) {
  if (cache->fd >= 0) cmnSys.close(cache->fd);
  cache->fd = -1;
  cache->table.clear();
  cache->entries.clear();
}

static bool CacheSearch(const DaMountCache* cache, const char* dir, DaMountEntry* entry, bool* found) {
  *found = false;
  for (const DaMountEntry& e : cache->entries) {
    if (e.dir == dir) {
      *entry = e;
      *found = true;
      break;
    }
  }
  return true;
}

bool DaMountCacheFind(DaMountCache* cache, const char* table, const char* dir, DaMountEntry* entry, bool* found) {
  if (cache->fd < 0) return false;
  if (cache->table != table) {
    CacheDrop(cache);
    return false;
  }
  struct pollfd p = {cache->fd, POLLPRI, 0};
  int ready = cmnSys.poll(&p, 1, 0);
  if (ready != 0) {
    // A change (POLLPRI / POLLERR) or a failed poll: read the table again.
    DbgPlain(20, "[DaMountCacheFind] %s changed, read again", table);
    CacheDrop(cache);
    return false;
  }
  return CacheSearch(cache, dir, entry, found);
}

bool DaMountCacheFill(DaMountCache* cache, const char* table, FILE* fp, const char* dir, DaMountEntry* entry,
                      bool* found) {
  CacheDrop(cache);
  // Opened before the entries are read, so a change while they are read is
  // marked on it.
  int fd = cmnSys.open(table, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_type != kProcMagic) {
    cmnSys.close(fd);
    return false;
  }
  std::vector<char> line(kLineSize);
  struct mntent e;
  while (getmntent_r(fp, &e, line.data(), static_cast<int>(line.size())) != nullptr)
    cache->entries.push_back(
        DaMountEntry{e.mnt_fsname, e.mnt_dir, e.mnt_type, e.mnt_opts, e.mnt_freq, e.mnt_passno});
  cache->fd = fd;
  cache->table = table;
  return CacheSearch(cache, dir, entry, found);
}
