// The mark of a folder the restore is filling (rda/fillmark.h).  Its value,
// little-endian: "ZFM2", the folder's device and inode (8 bytes each), the
// device and inode of the folder it was made in (8 bytes each), the owner
// it is to get (4 bytes) and its name there (the rest, 1 to 255 bytes).
// An earlier build's value is the folder's device and inode alone.  A
// finished folder that still owes hard-link names carries the same value
// under "ZFL2".
#include "rda/fillmark.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdaopt.h"
#include "rda/rdasel.h"
#include "shared/daseam.h"

static const char rcsid[] = "$Id: /src/da/rda/fillmark.cpp#1 $";

namespace {

// Root's name, which no other user can set or read, and every other user's
// (set by root too where the trusted name is refused, as in a user
// namespace).
const char kRootMark[] = "trusted.zelt.filling";
const char kUserMark[] = "user.zelt.filling";
const unsigned char kMagic[4] = {'Z', 'F', 'M', '2'};
const unsigned char kOwedMagic[4] = {'Z', 'F', 'L', '2'};
// The fixed part of a value, and the longest name.
const size_t kFixed = 4 + 16 + 16 + 4;
const size_t kNameMax = 255;
// An earlier build's value: the folder's device and inode.
const size_t kOldSize = 16;

RdaFillMarkMissing missing;
// The folders this run made or entered as its own, with the owner each was
// made for.
std::map<std::pair<dev_t, ino_t>, uid_t> own;
// The folders named as not completed (RdaFillMarkReportMoved, ...Unknown).
std::set<std::string> named;
// The folders this run refuses (RdaFillMarkRefuse).
std::set<std::string> refused;
// The folders that carry the mark of a finished folder owing hard-link
// names, set or entered by this run: their paths and identities.
struct Owed {
  std::string path;
  dev_t dev;
  ino_t ino;
};
std::vector<Owed> owed;
// The hard-link names owed: by each folder (its output path), how many;
// by each group, the names it owes.
std::map<std::string, int> owedIn;
std::map<uint32_t, std::vector<std::string>> owedBy;


// Test seam: in a build with test seams, ZELT_TEST_NO_MARK set makes every
// file system one without extended attributes for the mark.
bool NoMarkSeam() {
  static const bool noMark = DaSeamsEnabled() && getenv("ZELT_TEST_NO_MARK") != nullptr;
  return noMark;
}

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

void Put(unsigned char* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; i++) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t Take(const unsigned char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; i++) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

bool SameId(const unsigned char* at, const struct stat* st) {
  return Take(at, 8) == static_cast<uint64_t>(st->st_dev) && Take(at + 8, 8) == static_cast<uint64_t>(st->st_ino);
}

// The calls through the descriptor, or, for an O_PATH one (which takes
// none), through its /proc name, which stands for the folder itself.
int Set(int fd, const char* name, const void* value, size_t size) {
  if (NoMarkSeam()) {
    errno = ENOTSUP;
    return -1;
  }
  int rc = fsetxattr(fd, name, value, size, 0);
  if (rc != 0 && errno == EBADF) {
    char proc[64];
    rc = setxattr(RdaAtProcName(fd, nullptr, proc, sizeof proc), name, value, size, 0);
  }
  return rc;
}

ssize_t Get(int fd, const char* name, void* value, size_t size) {
  if (NoMarkSeam()) {
    errno = ENOTSUP;
    return -1;
  }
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

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Whether the value `v` of `size` bytes is one of the form `magic` for the
// folder of status `st`.
bool Parsed(const unsigned char* v, size_t size, const unsigned char* magic, const struct stat* st) {
  return size > kFixed && size <= kFixed + kNameMax && memcmp(v, magic, 4) == 0 && SameId(v + 4, st);
}

// Whether the value `v` of `size` bytes names the folder of status `parent`
// and the name `name` there.
bool SamePlace(const unsigned char* v, size_t size, const struct stat* parent, const char* name) {
  const size_t n = strlen(name);
  return SameId(v + 20, parent) && size - kFixed == n && memcmp(v + kFixed, name, n) == 0;
}

// What the value `v` of `size` bytes says of the folder of status `st` in
// the folder `parent` under `name`, to get the owner `owner`.
int Judge(const unsigned char* v, size_t size, const struct stat* st, const struct stat* parent, const char* name,
          uid_t owner) {
  if (size == kOldSize) {
    // An earlier build's mark: the folder's own, and no more.  Where it
    // stands, only root or the restoring user can have put it.
    if (!SameId(v, st)) return RDA_FILL_NONE;
    const bool sure = (parent->st_uid == 0 || parent->st_uid == RdaEffectiveUid()) && (parent->st_mode & 022) == 0;
    return sure ? RDA_FILL_OWN : RDA_FILL_MOVED;
  }
  if (!Parsed(v, size, kMagic, st)) return RDA_FILL_NONE;
  const uid_t made = static_cast<uid_t>(Take(v + 36, 4));
  if (!SamePlace(v, size, parent, name) || (owner != RDA_ANY_OWNER && made != RDA_ANY_OWNER && made != owner))
    return RDA_FILL_MOVED;
  return RDA_FILL_OWN;
}

// Counts the folder at `path` among those not completed, once, unless a
// folder named already holds it (removing that one takes it along).
bool NameOnce(const char* path) {
  if (path == nullptr) return false;
  for (const std::string& n : named)
    if (PathIsPrefix(n.c_str(), path)) return false;
  return named.insert(path).second;
}

// Takes the mark of a folder owing names away from the folder noted as `o`,
// reached again through the walk and only while it is that folder.
void Unmark(const Owed& o) {
  RdaAtName at;
  struct stat st {}, held {};
  if (!RdaAtResolve(o.path.c_str(), &at) || at.dirfd == AT_FDCWD ||
      cmnSys.fstatat(at.dirfd, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != o.dev || st.st_ino != o.ino)
    return;
  int fd = cmnSys.openat(at.dirfd, at.leaf, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  if (cmnSys.fstat(fd, &held) == 0 && held.st_dev == o.dev && held.st_ino == o.ino) {
    unsigned char v[kFixed + kNameMax + 1];
    const char* names[2];
    int count = Names(names);
    for (int i = 0; i < count; i++) {
      ssize_t got = Get(fd, names[i], v, sizeof v);
      if (got < 0 || !Parsed(v, static_cast<size_t>(got), kOwedMagic, &held)) continue;
      if (Remove(fd, names[i]) != 0)
        DbgPlain(-2, "[%s] %s of %s cannot be removed: errno %d", "RdaFillMarkOwe", names[i], o.path.c_str(), errno);
    }
  }
  cmnSys.close(fd);
}

}  // namespace

int RdaFillMarkSet(int fd, const struct stat* st, const struct stat* parent, const char* name, uid_t owner) {
  const size_t n = name != nullptr ? strlen(name) : 0;
  if (!FillingForm(st) || parent == nullptr || n == 0 || n > kNameMax) return 0;
  unsigned char value[kFixed + kNameMax];
  memcpy(value, kMagic, sizeof kMagic);
  Put(value + 4, static_cast<uint64_t>(st->st_dev), 8);
  Put(value + 12, static_cast<uint64_t>(st->st_ino), 8);
  Put(value + 20, static_cast<uint64_t>(parent->st_dev), 8);
  Put(value + 28, static_cast<uint64_t>(parent->st_ino), 8);
  Put(value + 36, static_cast<uint64_t>(owner), 4);
  memcpy(value + kFixed, name, n);
  const char* names[2];
  int count = Names(names);
  for (int i = 0; i < count; i++) {
    if (Set(fd, names[i], value, kFixed + n) == 0) return 1;
    DbgPlain(10, "[%s] %s cannot be set: errno %d", "RdaFillMarkSet", names[i], errno);
  }
  return 0;
}

int RdaFillMarkIs(int fd, const struct stat* st, const struct stat* parent, const char* name, uid_t owner) {
  if (!FillingForm(st) || parent == nullptr || name == nullptr) return RDA_FILL_NONE;
  unsigned char have[kFixed + kNameMax + 1];
  const char* names[2];
  int count = Names(names);
  int unsupported = 0;
  for (int i = 0; i < count; i++) {
    ssize_t got = Get(fd, names[i], have, sizeof have);
    if (got >= 0) return Judge(have, static_cast<size_t>(got), st, parent, name, owner);
    if (Unsupported(errno)) unsupported++;
  }
  return unsupported == count ? RDA_FILL_NO_MARKS : RDA_FILL_NONE;
}

int RdaFillMarkAt(const char* path, uid_t owner, struct stat* seen) {
  RdaAtName at;
  struct stat st {};
  if (seen != nullptr) seen->st_mode = 0;
  if (!RdaAtResolve(path, &at) || at.dirfd == AT_FDCWD ||
      cmnSys.fstatat(at.dirfd, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return RDA_FILL_NONE;
  if (seen != nullptr) *seen = st;
  // A folder of another form has no mark to read.
  if (!FillingForm(&st)) return RDA_FILL_NONE;
  int fd = cmnSys.openat(at.dirfd, at.leaf, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return RDA_FILL_NONE;
  // The folder opened to read the mark is the one looked at.
  struct stat held, parent;
  int state = RDA_FILL_NONE;
  if (cmnSys.fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
      cmnSys.fstat(at.dirfd, &parent) == 0)
    state = RdaFillMarkIs(fd, &held, &parent, at.leaf, owner);
  cmnSys.close(fd);
  return state;
}

int RdaFillMarkHeldAt(int fd, const struct stat* st, const char* path, uid_t owner) {
  if (!FillingForm(st)) return RDA_FILL_NONE;
  RdaAtName at;
  struct stat parent;
  if (!RdaAtResolve(path, &at) || at.dirfd == AT_FDCWD || cmnSys.fstat(at.dirfd, &parent) != 0)
    return RDA_FILL_NONE;
  return RdaFillMarkIs(fd, st, &parent, at.leaf, owner);
}

void RdaFillMarkDrop(int fd, const struct stat* st) {
  // Whatever its mode came to meanwhile: a folder of the maker's may carry
  // one.
  uid_t maker;
  if (!MakerKnown(&maker) || !S_ISDIR(st->st_mode) || st->st_uid != maker || NoMarkSeam()) return;
  const char* names[2];
  int n = Names(names);
  for (int i = 0; i < n; i++) {
    if (Remove(fd, names[i]) == 0) return;
    if (errno != ENODATA && !Unsupported(errno) && errno != EPERM)
      DbgPlain(-2, "[%s] %s cannot be removed: errno %d", "RdaFillMarkDrop", names[i], errno);
  }
}

int RdaFillMarkOwe(int fd, const struct stat* st, const char* path) {
  uid_t maker;
  if (!MakerKnown(&maker) || !S_ISDIR(st->st_mode) || st->st_uid != maker || NoMarkSeam() || path == nullptr)
    return 0;
  unsigned char v[kFixed + kNameMax + 1];
  const char* names[2];
  int count = Names(names);
  for (int i = 0; i < count; i++) {
    ssize_t got = Get(fd, names[i], v, sizeof v);
    if (got < 0) continue;
    const size_t size = static_cast<size_t>(got);
    if (Parsed(v, size, kMagic, st)) {
      // The same value of the other form: set under the name it has.
      memcpy(v, kOwedMagic, sizeof kOwedMagic);
      if (Set(fd, names[i], v, size) != 0) {
        DbgPlain(10, "[%s] %s cannot be set: errno %d", "RdaFillMarkOwe", names[i], errno);
        break;
      }
    } else if (!Parsed(v, size, kOwedMagic, st)) {
      break;
    }
    owed.push_back({path, st->st_dev, st->st_ino});
    return 1;
  }
  RdaFillMarkDrop(fd, st);
  return 0;
}

int RdaFillMarkOwesAt(const char* path, struct stat* seen) {
  RdaAtName at;
  struct stat st {};
  uid_t maker;
  if (!MakerKnown(&maker) || NoMarkSeam() || !RdaAtResolve(path, &at) || at.dirfd == AT_FDCWD ||
      cmnSys.fstatat(at.dirfd, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return RDA_FILL_NONE;
  int fd = cmnSys.openat(at.dirfd, at.leaf, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return RDA_FILL_NONE;
  struct stat held, parent;
  int state = RDA_FILL_NONE;
  if (cmnSys.fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
      cmnSys.fstat(at.dirfd, &parent) == 0) {
    unsigned char v[kFixed + kNameMax + 1];
    const char* names[2];
    int count = Names(names);
    for (int i = 0; i < count; i++) {
      // The user name counts only on a folder of the maker's that nobody
      // else may write: nobody else can have set it there.
      if (strcmp(names[i], kRootMark) != 0 && (held.st_uid != maker || (held.st_mode & 022) != 0)) continue;
      ssize_t got = Get(fd, names[i], v, sizeof v);
      if (got < 0) continue;
      const size_t size = static_cast<size_t>(got);
      if (Parsed(v, size, kOwedMagic, &held) && SamePlace(v, size, &parent, at.leaf)) {
        const uid_t made = static_cast<uid_t>(Take(v + 36, 4));
        if (made == RDA_ANY_OWNER || held.st_uid == made || held.st_uid == maker) state = RDA_FILL_OWES;
      }
      break;
    }
  }
  cmnSys.close(fd);
  if (state == RDA_FILL_OWES) {
    owed.push_back({path, held.st_dev, held.st_ino});
    if (seen != nullptr) *seen = held;
  }
  return state;
}

void RdaFillMarkClearOwed(void) {
  for (const Owed& o : owed) Unmark(o);
  owed.clear();
  owedIn.clear();
  owedBy.clear();
}

void RdaFillMarkOweName(uint32_t objID, const char* out, size_t rootLength) {
  std::vector<std::string>& names = owedBy[objID];
  names.push_back(out);
  const std::string& name = names.back();
  for (size_t at = name.find('/', 1); at != std::string::npos; at = name.find('/', at + 1))
    if (at >= rootLength) owedIn[name.substr(0, at)]++;
}

int RdaFillMarkOwesNames(const char* path) {
  return !owedIn.empty() && path != nullptr && owedIn.count(path) != 0 ? 1 : 0;
}

void RdaFillMarkNamesMade(uint32_t objID) {
  auto group = owedBy.find(objID);
  if (group == owedBy.end()) return;
  for (const std::string& name : group->second) {
    for (size_t at = name.find('/', 1); at != std::string::npos; at = name.find('/', at + 1)) {
      auto it = owedIn.find(name.substr(0, at));
      if (it == owedIn.end() || --it->second > 0) continue;
      // Nothing owed there any more: a mark it got for it goes now.
      for (size_t i = 0; i < owed.size();) {
        if (owed[i].path == it->first) {
          Unmark(owed[i]);
          owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          i++;
        }
      }
      owedIn.erase(it);
    }
  }
  owedBy.erase(group);
}

void RdaFillMarkOwn(const struct stat* st, uid_t owner) { own[{st->st_dev, st->st_ino}] = owner; }

int RdaFillMarkRunOwns(const struct stat* st) {
  if (!S_ISDIR(st->st_mode)) return 0;
  auto it = own.find({st->st_dev, st->st_ino});
  if (it == own.end()) return 0;
  uid_t maker;
  return (MakerKnown(&maker) && st->st_uid == maker) || it->second == RDA_ANY_OWNER || st->st_uid == it->second ? 1
                                                                                                                : 0;
}

void RdaFillMarkRefuse(const char* path) {
  if (path != nullptr) refused.insert(path);
}

const char* RdaFillMarkRefusedAt(const char* path) {
  if (refused.empty() || path == nullptr) return nullptr;
  const size_t n = strlen(path);
  // Sorted: the outermost refused folder on the way comes first.
  for (const std::string& r : refused) {
    if (r.size() > n || r.compare(0, r.size(), path, r.size()) != 0) continue;
    if (r.size() == n || path[r.size()] == '/') return r.c_str();
  }
  return nullptr;
}

void RdaFillMarkReportMoved(const char* path) {
  RdaFillMarkRefuse(path);
  if (!NameOnce(path)) return;
  std::string text = std::string("Not restored: ") + path +
                     " is a folder a stopped restore made for another place or owner and was filling, moved here "
                     "since; what it holds is neither entered nor given away: remove it (or move it back) and run "
                     "the same command again\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
}

void RdaFillMarkReportUnknown(const char* path, bool ofTheStream) {
  if (!NameOnce(path)) return;
  const char* why = opt.conflictMode == RDA_CONFLICT_KEEP && ofTheStream ? "-no_overwrite refuses it"
                    : ofTheStream                                        ? "old merge leaves it so"
                                                                         : "a folder on the way keeps it so";
  std::string text = std::string("Not completed: ") + path +
                     " has the form of a folder a stopped restore was filling (its maker's, open to its owner "
                     "alone), and the file system keeps no mark by which this run could know it as the restore's "
                     "own, so " +
                     why + ": remove it and run the same command again";
  if (ofTheStream)
    text += std::string(", or run the restore again in merge mode (") +
            (opt.conflictMode == RDA_CONFLICT_KEEP ? "without -no_overwrite" : "without ZR4OLDMERGE") + ")";
  text += "\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
}

int RdaFillMarkExitCode(const char* function, int code) {
  if (named.empty()) return code;
  std::string text = "The restore is not complete: " + std::to_string(named.size()) +
                     (named.size() == 1 ? " folder" : " folders") +
                     " left by a stopped restore could not be completed (named above)\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return code == 0 ? 1 : code;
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

void RdaFillMarkReset(void) {
  missing = RdaFillMarkMissing{};
  own.clear();
  named.clear();
  refused.clear();
  owed.clear();
  owedIn.clear();
  owedBy.clear();
}
