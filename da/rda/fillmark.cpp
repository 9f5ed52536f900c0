// The mark of a folder the restore is filling (rda/fillmark.h): an extended
// attribute whose value is the folder's device and inode, little-endian,
// 8 bytes each.
#include "rda/fillmark.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cmn/trace/dbg.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdaopt.h"

namespace {

// Root's name, which no other user can set or read, and every other user's
// (set by root too where the trusted name is refused, as in a user
// namespace).
const char kRootMark[] = "trusted.zelt.filling";
const char kUserMark[] = "user.zelt.filling";
const size_t kMarkSize = 16;

RdaFillMarkMissing missing;

// The maker of what the restore makes on the current volume, or none on
// NFS, where the server maps it.
bool MakerKnown(uid_t* maker) {
  if (SysVolume.fsType == SYS_FSTYPE_NFS) return false;
  *maker = RdaEffectiveUid();
  return true;
}

// A folder of the form the restore fills: a directory of its maker, open to
// its owner alone.
bool FillingForm(const struct stat* st) {
  uid_t maker;
  return MakerKnown(&maker) && S_ISDIR(st->st_mode) && st->st_uid == maker && (st->st_mode & 077) == 0;
}

void Value(const struct stat* st, unsigned char out[kMarkSize]) {
  uint64_t dev = static_cast<uint64_t>(st->st_dev), ino = static_cast<uint64_t>(st->st_ino);
  for (size_t i = 0; i < 8; i++) {
    out[i] = static_cast<unsigned char>(dev >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(ino >> (8 * i));
  }
}

// The calls through the descriptor, or, for an O_PATH one (which takes
// none), through its /proc name, which stands for the folder itself.
int Set(int fd, const char* name, const void* value, size_t size) {
  int rc = fsetxattr(fd, name, value, size, 0);
  if (rc != 0 && errno == EBADF) {
    char proc[64];
    rc = setxattr(RdaAtProcName(fd, nullptr, proc, sizeof proc), name, value, size, 0);
  }
  return rc;
}

ssize_t Get(int fd, const char* name, void* value, size_t size) {
  ssize_t n = fgetxattr(fd, name, value, size);
  if (n < 0 && errno == EBADF) {
    char proc[64];
    n = getxattr(RdaAtProcName(fd, nullptr, proc, sizeof proc), name, value, size);
  }
  return n;
}

int Remove(int fd, const char* name) {
  int rc = fremovexattr(fd, name);
  if (rc != 0 && errno == EBADF) {
    char proc[64];
    rc = removexattr(RdaAtProcName(fd, nullptr, proc, sizeof proc), name);
  }
  return rc;
}

// The names the folder's mark may have: root's first for root.
int Names(const char* names[2]) {
  if (RdaEffectiveUid() == 0) {
    names[0] = kRootMark;
    names[1] = kUserMark;
    return 2;
  }
  names[0] = kUserMark;
  return 1;
}

}  // namespace

int RdaFillMarkForm(const struct stat* st) { return FillingForm(st) ? 1 : 0; }

int RdaFillMarkSet(int fd, const struct stat* st) {
  if (!FillingForm(st)) return 0;
  unsigned char value[kMarkSize];
  Value(st, value);
  const char* names[2];
  int n = Names(names);
  for (int i = 0; i < n; i++) {
    if (Set(fd, names[i], value, sizeof value) == 0) return 1;
    DbgPlain(10, "[%s] %s cannot be set: errno %d", "RdaFillMarkSet", names[i], errno);
  }
  return 0;
}

int RdaFillMarkIs(int fd, const struct stat* st) {
  if (!FillingForm(st)) return 0;
  unsigned char want[kMarkSize], have[kMarkSize + 1];
  Value(st, want);
  const char* names[2];
  int n = Names(names);
  for (int i = 0; i < n; i++) {
    ssize_t got = Get(fd, names[i], have, sizeof have);
    if (got == static_cast<ssize_t>(kMarkSize) && memcmp(have, want, kMarkSize) == 0) return 1;
  }
  return 0;
}

void RdaFillMarkDrop(int fd, const struct stat* st) {
  // Whatever its mode came to meanwhile: a folder of the maker's may carry
  // one.
  uid_t maker;
  if (!MakerKnown(&maker) || !S_ISDIR(st->st_mode) || st->st_uid != maker) return;
  const char* names[2];
  int n = Names(names);
  for (int i = 0; i < n; i++) {
    if (Remove(fd, names[i]) == 0) return;
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EPERM)
      DbgPlain(-2, "[%s] %s cannot be removed: errno %d", "RdaFillMarkDrop", names[i], errno);
  }
}

int RdaFillMarkNamed(const char* name) {
  return name != nullptr && (strcmp(name, kRootMark) == 0 || strcmp(name, kUserMark) == 0) ? 1 : 0;
}

const RdaFillMarkMissing& RdaFillMarkMissingFolders(void) { return missing; }

void RdaFillMarkNoteMissing(const char* path, bool top) {
  missing.count++;
  if (!top) return;
  missing.topCount++;
  if (path != nullptr && missing.tops.size() < RdaFillMarkMissing::kMax) missing.tops.push_back(path);
}

int RdaRunAgainCompletes(void) {
  return missing.count == 0 ||
                 (opt.conflictMode != RDA_CONFLICT_KEEP && opt.conflictMode != RDA_CONFLICT_OLD_MERGE)
             ? 1
             : 0;
}

std::string RdaRunAgainAdvice(void) {
  const std::string same = "the same command run again completes the restore";
  if (RdaRunAgainCompletes()) return same;
  std::string text = same + " once the folders it made are removed: ";
  for (size_t i = 0; i < missing.tops.size(); i++) text += (i > 0 ? ", " : "") + missing.tops[i];
  if (missing.topCount > missing.tops.size())
    text += " and " + std::to_string(missing.topCount - missing.tops.size()) + " more";
  text += std::string(" (the file system keeps no mark on them by which the run again would know them as its ") +
          "own, and " + (opt.conflictMode == RDA_CONFLICT_KEEP ? "-no_overwrite refuses them" :
                                                                    "old merge leaves them open to their owner alone") +
          ")";
  return text;
}
