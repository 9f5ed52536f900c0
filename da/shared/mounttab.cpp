// Opening and searching the mount table for the Linux layers of both sides.
#include "shared/mounttab.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/trace/dbg.h"

// Room for one mount-table line (longer lines are skipped by the reader).
static const size_t kLineSize = 65536;

// The pointers go straight into this record's strings, which is why the method is not const:
// struct mntent wants writable char pointers.
struct mntent DaMountEntry::View() {
  return mntent{fsname.data(), dir.data(), type.data(), opts.data(), freq, passno};
}

FILE* DaMountOpen(const char* table, int tries, int pauseMs, const char* who) {
  for (int attempt = 1;; attempt++) {
    FILE* fp = cmnSys.setmntent(table, "r");
    if (fp != nullptr) return fp;
    // Taken at once, because the trace below and the sleep may change errno, and the caller reads
    // the last attempt's errno after a NULL return.
    int err = errno;
    DbgPlain(20, "[%s] setmntent %s failed (try %d of %d), errno %d", who, table, attempt, tries, err);
    // The test comes after the attempt, so there is at least one open even with `tries` 0; with 3
    // there are three opens and two pauses.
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
    // `compare` works on the line buffer itself, so whatever it cuts from `value` is also missing
    // from the copy made below. That copy must be made before the next getmntent_r, which
    // overwrites the buffer.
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
  // True even without a match: the kept entries are the whole table, so "not mounted" is an answer
  // too, and only *found tells the two apart.
  return true;
}

bool DaMountCacheFind(DaMountCache* cache, const char* table, const char* dir, DaMountEntry* entry, bool* found) {
  if (cache->fd < 0) return false;
  if (cache->table != table) {
    CacheDrop(cache);
    return false;
  }
  // The timeout of 0 makes this a mere question that does not wait; poll reports POLLERR without
  // its being asked for.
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
  // Dropping first means that each early return below leaves the cache empty, never with the
  // entries of a former table.
  CacheDrop(cache);
  // Opened before the entries are read, so a change while they are read is
  // marked on it.
  int fd = cmnSys.open(table, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct statfs fs;
  // Decided before the first read from `fp`, so that after a false return the caller can still
  // search `fp` from its start.
  if (fstatfs(fd, &fs) != 0 || fs.f_type != kProcMagic) {
    cmnSys.close(fd);
    return false;
  }
  std::vector<char> line(kLineSize);
  struct mntent e;
  while (getmntent_r(fp, &e, line.data(), static_cast<int>(line.size())) != nullptr)
    cache->entries.push_back(
        DaMountEntry{e.mnt_fsname, e.mnt_dir, e.mnt_type, e.mnt_opts, e.mnt_freq, e.mnt_passno});
  // A descriptor of 0 or more is what marks the cache as filled, so it is stored only once the
  // entries are complete.
  cache->fd = fd;
  cache->table = table;
  return CacheSearch(cache, dir, entry, found);
}

// ---- The detailed mount list ------------------------------------------------------

// The next field of [*p, end) (up to a blank), with the kernel's octal
// escapes undone when `unescape`; false when none is left.
static bool NextField(const char** p, const char* end, bool unescape, std::string* out) {
  while (*p < end && **p == ' ') (*p)++;
  if (*p >= end) return false;
  out->clear();
  while (*p < end && **p != ' ') {
    const char* c = *p;
    // An escape is a backslash and three octal digits: \040 gives 0<<6 | 4<<3 | 0 = 32, a blank. A
    // first digit up to 3 keeps the value within one byte (\377 = 255), and the length test keeps
    // the look-ahead inside the line. Anything else is copied as it stands.
    if (unescape && c[0] == '\\' && end - c >= 4 && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' &&
        c[3] >= '0' && c[3] <= '7') {
      out->push_back(static_cast<char>(((c[1] - '0') << 6) | ((c[2] - '0') << 3) | (c[3] - '0')));
      *p += 4;
      continue;
    }
    out->push_back(*c);
    (*p)++;
  }
  return true;
}

// The decimal number `text` (at most 9 digits) into *value; false otherwise.
static bool Decimal(const std::string& text, unsigned* value) {
  // Nine digits are at most 999999999, which fits an int, so the casts of the ids in
  // DaMountInfoParse cannot overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
  return true;
}

bool DaMountInfoParse(const char* line, size_t n, DaMountInfo* out) {
  const char* p = line;
  const char* end = line + n;
  std::string f[5];
  // In order: id, parent id, major:minor, root, mount point. Blanks split the raw text before
  // escapes are undone, so a path with \040 stays one field.
  for (std::string& field : f)
    if (!NextField(&p, end, true, &field)) return false;
  unsigned id = 0, parent = 0, major = 0, minor = 0;
  size_t colon = f[2].find(':');
  if (!Decimal(f[0], &id) || !Decimal(f[1], &parent) || colon == std::string::npos ||
      !Decimal(f[2].substr(0, colon), &major) || !Decimal(f[2].substr(colon + 1), &minor))
    return false;
  // The options, the optional fields, then the separator "-".
  std::string word;
  bool separated = false;
  // The number of optional fields varies, so the type and source can only be found by looking for
  // the "-".
  while (NextField(&p, end, false, &word)) {
    if (word == "-") {
      separated = true;
      break;
    }
  }
  std::string type, source;
  if (!separated || !NextField(&p, end, true, &type) || !NextField(&p, end, true, &source)) return false;
  *out = DaMountInfo{static_cast<int>(id), static_cast<int>(parent), major, minor, f[3], f[4], type, source};
  return true;
}

bool DaMountInfoRead(const char* path, std::vector<DaMountInfo>* out, size_t maxBytes) {
  // Emptied before the open, so a failed call leaves no entries of an earlier one.
  out->clear();
  int fd = cmnSys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string text;
  std::vector<char> buffer(kLineSize);
  for (;;) {
    ssize_t n = cmnSys.read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      cmnSys.close(fd);
      errno = err;
      return false;
    }
    // Checked before the append, so the text may pass `maxBytes` by less than one buffer.
    if (n == 0 || text.size() >= maxBytes) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  cmnSys.close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline ends where the text ends.
    if (nl == std::string::npos) nl = text.size();
    DaMountInfo info;
    if (DaMountInfoParse(text.data() + at, nl - at, &info)) out->push_back(info);
    at = nl + 1;
  }
  return true;
}
