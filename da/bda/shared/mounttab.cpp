// Opening and searching the mount table for the Linux layers of both sides.
#include "bda/shared/mounttab.h"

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

// Opens at least once, even when `tries` is 0 or less, and pauses only between attempts: 3 tries
// make at most 3 opens and 2 pauses. A null return leaves the errno of the last open.
FILE* DaMountOpen(const char* table, int tries, int pauseMs, const char* who) {
  for (int attempt = 1;; attempt++) {
    FILE* fp = cmnSys.setmntent(table, "r");
    if (fp != nullptr) return fp;
    // Saved at once, since the trace call may change errno.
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

// Reads on from the stream's current position and neither rewinds nor closes it, so a second call
// continues after the previous match. Without a match `*found` stays untouched.
bool DaMountFind(FILE* fp, char* key, DaMountField field, int (*compare)(char*, char*), DaMountEntry* found) {
  // The strings of `entry` point into this buffer, which is freed on return; a match is therefore
  // copied into `*found`.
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
