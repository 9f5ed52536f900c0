// The restore's descriptors below its targets (see rdaat.h).
//
// State: the targets opened last (by their text, at most kMaxTargets: a
// restore of many trees holds only the few in use, the one the chain hangs
// from always among them); the chain of directories
// walked last below one target, `levels`, each with its name and descriptor
// (-1 while a walk of several components in one call left it unopened);
// the links the conflict resolution kept and the link a caller judged last,
// each held by an O_PATH descriptor.  Invariants: every descriptor kept
// here is open and belongs to this module; `levels` hangs from
// `levelsTarget` and holds the directories of a path from the top down; a
// level reached through a link says so (`followed`).  A link is known by
// its device and inode only while a descriptor of it is held: a number
// freed by its removal can come back at once on another link.
#include "rda/rdaat.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "rda/fillmark.h"
#include "rda/madelink.h"
#include "rda/rdaids.h"
#include "rda/rdaopt.h"
#include "dacmn/linkrule.h"

static const char rcsid[] = "$Id: /src/da/rda/rdaat.cpp#1 $";

namespace {

// Links followed for one name at most, as the kernel allows.
const int kMaxLinks = 40;
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
const int kPathDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

struct Target {
  std::string text;
  bool inPlace;
};

struct Level {
  std::string name;
  int fd;         // -1: not opened yet
  bool followed;  // reached through a link the conflict resolution kept
  // Made empty by this restore and kept open since (RdaAtMadeDir): the
  // names asked about in it so far (RdaAtLstatToMake).
  bool fresh = false;
  std::unordered_set<std::string> asked;
  // The identity of `fd` once a check asked the descriptor (it never
  // changes): a later check needs only the name's.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Its status right after RdaAtMadeDir made it (while it is `fresh`).
  struct stat madeStat {};
  // Whether it has a default ACL, which what is made in it inherits: 1, 0,
  // or -1 not asked yet.
  int inherits = -1;
  // Whether a file made in it now gets the process's effective ids and the
  // mode asked for less the umask (RdaAtMakesOwnFiles): 1, 0, or -1 not
  // worked out yet.  0 once its owner or mode was changed.
  int ownFiles = -1;
  // Made with the mark of a folder being filled (rda/fillmark.h).
  bool marked = false;
  // Its owner, group or mode changed through its descriptor since it was made.
  bool changed = false;
};

// A target opened, whether it has a default ACL (as Level::inherits), and
// when it was used last (a count of the opens asked for).
struct TargetFd {
  int fd;
  int inherits;
  unsigned long used;
};

// Targets held open at most: trees come in stream order, so the targets in
// use are few, and a restore of more trees than the process may open
// descriptors holds only these.  A target let go is opened again, as the
// operator's path, when a tree below it comes again.
const size_t kMaxTargets = 16;

// A symbolic link a caller judged, held by an O_PATH descriptor while it
// is trusted, so that its device and inode stay its own.  `owner`: who
// must own what it leads to (the owner the judgement required), or
// RDA_ANY_OWNER.
struct HeldLink {
  std::string path;
  int fd = -1;
  struct stat st {};
  uid_t owner = RDA_ANY_OWNER;
};

// Links kept as directories at most; beyond, the oldest that is not on the
// way to the newest is let go (a path through it again is judged again).
const size_t kMaxKeptLinks = 64;

bool enabled;
bool noOpenat2;                           // the kernel lacks openat2
std::map<std::string, TargetFd> targetFds;  // opened targets by text
unsigned long targetUses;                 // opens asked for, the clock of TargetFd::used
unsigned long heldGeneration;             // changes when a kept folder descriptor is closed
// Changes with everything a cut depends on: the targets, the chain, the
// parent kept above the targets, the trees (see CutMemo).
unsigned long walkVersion;
std::string levelsTarget;                 // the target `levels` hangs from
std::vector<Level> levels;
std::vector<HeldLink> allowed;            // links kept as directories, oldest first
HeldLink judgedLink;                      // the link RdaAtFollow showed its caller last
std::set<std::string> namedTargets;       // targets of other users, named already
std::string failedAt;
int aboveFd = -1;                         // RdaAtDir's descriptor of a path above every target
std::string aboveParent;                  // the parent of the last path above every target cut
int aboveParentFd = -1;                   // and its descriptor
// The directory RdaAtMadeDir made and opened from its name, while no walk
// has come since: its name leads to its descriptor without a look.
int justMadeFd = -1;

void CloseFd(int* fd) {
  if (*fd >= 0 && *fd == justMadeFd) justMadeFd = -1;
  if (*fd >= 0) {
    cmnSys.close(*fd);
    heldGeneration++;
    walkVersion++;
  }
  *fd = -1;
}

void CloseTarget(TargetFd* t) {
  cmnSys.close(t->fd);
  heldGeneration++;
  walkVersion++;
  t->fd = -1;
}

void Release(HeldLink* link) {
  CloseFd(&link->fd);
  link->path.clear();
}

void CloseLevels(size_t from) {
  while (levels.size() > from) {
    CloseFd(&levels.back().fd);
    levels.pop_back();
  }
}

std::string Trimmed(const char* text) {
  std::string s = text;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The texts a tree's target comes from: its -into, -as and path.
struct TreeTexts {
  std::string into, as, path;
};

bool SameText(const std::string& kept, const char* text) { return kept == (text != nullptr ? text : ""); }

// The targets of the trees of the option record, worked out again only when
// the trees' texts change (every object asks; the trees stay for a run).
const std::vector<Target>& Targets(void) {
  static std::vector<Target> list;
  static std::vector<TreeTexts> from;
  bool same = from.size() == static_cast<size_t>(opt.trees.count < 0 ? 0 : opt.trees.count);
  for (size_t i = 0; same && i < from.size(); i++) {
    const RdaTree& t = opt.trees.entries[i];
    same = SameText(from[i].into, t.into) && SameText(from[i].as, t.as) && SameText(from[i].path, t.path);
  }
  if (same) return list;
  list.clear();
  from.clear();
  walkVersion++;
  for (int i = 0; i < opt.trees.count; i++) {
    const RdaTree& t = opt.trees.entries[i];
    from.push_back({t.into != nullptr ? t.into : "", t.as != nullptr ? t.as : "", t.path != nullptr ? t.path : ""});
    if (t.into != nullptr && t.into[0] != '\0') {
      list.push_back({Trimmed(t.into), false});
    } else if (t.as != nullptr && t.as[0] != '\0') {
      list.push_back({Trimmed(t.as), false});
    } else if (t.path != nullptr) {
      // In place: the tree's own parent.
      std::string p = Trimmed(t.path);
      size_t slash = p.rfind('/');
      list.push_back({slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash),
                      true});
    }
  }
  return list;
}

// Where the part of `path` below `dir` begins, or 0 when `path` does not
// lie below `dir` (at a "/", with something after it).
size_t Below(const std::string& dir, const char* path) {
  if (dir == "/") return path[0] == '/' && path[1] != '\0' ? 1 : 0;
  size_t n = dir.size();
  if (strncmp(path, dir.c_str(), n) != 0 || path[n] != '/' || path[n + 1] == '\0') return 0;
  return n + 1;
}

// The innermost target `path` lies below; false when none.
bool TargetOf(const std::vector<Target>& list, const char* path, const Target** found, size_t* restAt) {
  bool any = false;
  for (const Target& t : list) {
    size_t at = Below(t.text, path);
    if (at == 0 || (any && t.text.size() <= (*found)->text.size())) continue;
    *found = &t;
    *restAt = at;
    any = true;
  }
  return any;
}

// The components of a path: views into its text, which outlives them.
using Comps = std::vector<std::string_view>;

// The components of `rest`; false for an empty, "." or ".." one.
bool Split(const char* rest, Comps* comps) {
  comps->reserve(16);
  for (;;) {
    const char* slash = strchr(rest, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - rest) : strlen(rest);
    if (n == 0 || (rest[0] == '.' && (n == 1 || (n == 2 && rest[1] == '.')))) return false;
    comps->emplace_back(rest, n);
    if (slash == nullptr) return true;
    rest = slash + 1;
  }
}

// Opens the directory `name` of `dirfd` without following a link; O_PATH
// where it may not be read.
int OpenDirNoFollow(int dirfd, const char* name) {
  int fd = cmnSys.openat(dirfd, name, kDirFlags | O_NOFOLLOW, 0);
  if (fd < 0 && errno == EACCES) fd = cmnSys.openat(dirfd, name, kPathDirFlags | O_NOFOLLOW, 0);
  return fd;
}

// The link `name` of `dirfd`, when it is one: its identity.
bool LinkAt(int dirfd, const char* name, struct stat* st) {
  return cmnSys.fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st->st_mode);
}

// The link `name` of `dirfd`, when it is one, held: *held an O_PATH
// descriptor of it (its text is read through it), `st` its identity.
bool HoldLink(int dirfd, const char* name, struct stat* st, int* held) {
  *held = cmnSys.openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (*held >= 0 && cmnSys.fstat(*held, st) == 0 && S_ISLNK(st->st_mode)) return true;
  CloseFd(held);
  return false;
}

bool Made(const struct stat& st) { return RdaMadeLinkIsId(st.st_dev, st.st_ino) != 0; }

bool SameId(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The link kept as a directory whose identity `st` has (held, so the same
// link), or null.
const HeldLink* Kept(const struct stat& st) {
  for (const HeldLink& k : allowed)
    if (SameId(k.st, st)) return &k;
  return nullptr;
}

// What Resolve does with the symbolic links it meets.
struct Rules {
  // Absolute link texts and ".." above the start are taken (in place and on
  // the operator's path, where the host's links lead where they lead); else
  // they are refused with EXDEV.
  bool anywhere;
  // A link is followed only where its owner may lead root (DaMayFollowLink),
  // or where the conflict resolution kept it after its own judgement.
  bool ownerRule;
  // The link its caller has judged itself, or null.  It is followed
  // whatever its owner, as long as the same link is met; the path's own
  // last component must be that link (by identity): anything else there
  // (another link swapped in, no link) is refused.
  const struct stat* judged;
};

// Where the last link Resolve refused stands (as walked), "" when none;
// whether it stood at the path's own last component, not the link judged.
std::string refusedLink;
bool refusedJudged;

// Whether the link `st`, met on a walk under `rules`, may be followed;
// *owner receives who must own what it leads to (a link kept as a
// directory for its owner's folder), else RDA_ANY_OWNER.
bool MayFollow(const struct stat& st, const Rules& rules, uid_t* owner) {
  *owner = RDA_ANY_OWNER;
  if (Made(st)) return false;
  if (!rules.ownerRule || DaMayFollowLink(&st)) return true;
  if (rules.judged != nullptr && SameId(st, *rules.judged)) return true;
  const HeldLink* kept = Kept(st);
  if (kept == nullptr) return false;
  *owner = kept->owner;
  return true;
}

// The components of an operator's text, "." and ".." kept (the walk takes
// them as the kernel does); empty ones dropped.
std::deque<std::string> SplitAll(const std::string& text) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.emplace_back(text, at, slash - at);
    at = slash + 1;
  }
  return parts;
}

// The resolution of a path from `start` (a descriptor Resolve takes over,
// whose place is `startText`), component by component: a link this restore
// made is never followed, the others by `rules`.  The last component is
// opened with `flags`.  A refused link leaves its place in refusedLink.  A
// link is looked at and its text read through one O_PATH descriptor, so
// the text followed is the one of the link judged.  A link kept as its
// owner's folder leads only to a directory of that owner.
int Resolve(int start, const std::string& startText, std::deque<std::string> todo, int flags, mode_t mode,
            const Rules& rules) {
  refusedLink.clear();
  refusedJudged = false;
  if (start < 0) return -1;
  std::vector<int> stack{start};
  std::vector<std::string> names;  // the components walked below startText
  std::string base = startText;
  auto closeAll = [&stack]() {
    for (int fd : stack) cmnSys.close(fd);
    stack.clear();
  };
  auto fail = [&](int err) {
    closeAll();
    errno = err;
    return -1;
  };
  auto placeOf = [&](const std::string& c) {
    std::string p = base == "/" ? std::string() : base;
    for (const std::string& n : names) {
      p += '/';
      p += n;
    }
    p += '/';
    p += c;
    return p;
  };
  // Links followed as their owner's folders: once their text is walked
  // (`todo` down to `left`), what `fd` stands for must be that owner's.
  struct OwnerCheck {
    size_t left;
    uid_t owner;
    std::string link;
  };
  std::vector<OwnerCheck> checks;
  auto ownersHold = [&](int fd) {
    while (!checks.empty() && todo.size() <= checks.back().left) {
      struct stat reached;
      if (cmnSys.fstat(fd, &reached) != 0 || reached.st_uid != checks.back().owner) {
        refusedLink = checks.back().link;
        DbgPlain(10, "[%s] the link %s leads to no folder of user %u", "RdaAt", refusedLink.c_str(),
                 static_cast<unsigned>(checks.back().owner));
        return false;
      }
      checks.pop_back();
    }
    return true;
  };
  int links = 0;
  // The path's own components still to come: a link's text goes before them.
  size_t own = todo.size();
  while (!todo.empty()) {
    if (!ownersHold(stack.back())) return fail(ELOOP);
    const bool ownLast = todo.size() == own && --own == 0;
    std::string c = todo.front();
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.size() > 1) {
        cmnSys.close(stack.back());
        stack.pop_back();
        names.pop_back();
      } else if (!rules.anywhere) {
        return fail(EXDEV);
      }
      continue;
    }
    bool last = todo.empty();
    int oflags = last ? (flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : (kPathDirFlags | O_NOFOLLOW);
    int fd = cmnSys.openat(stack.back(), c.c_str(), oflags, last ? mode : 0);
    int err = errno;
    struct stat st;
    bool isLink = false;
    int held = -1;  // the link met, whose text is read
    if (fd >= 0 && last && (flags & O_PATH) != 0) {
      // O_PATH with O_NOFOLLOW opens a final link itself.
      isLink = cmnSys.fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
      if (isLink) std::swap(held, fd);
    } else if (fd < 0 && (err == ELOOP || err == ENOTDIR || (last && err == EEXIST && (flags & O_EXCL) != 0))) {
      // O_CREAT|O_EXCL meets a final link as "exists": a link to a missing
      // file, followed below as any other.
      isLink = HoldLink(stack.back(), c.c_str(), &st, &held);
    }
    if (ownLast && rules.judged != nullptr && !(isLink && SameId(st, *rules.judged))) {
      // Not the link its caller judged: swapped meanwhile.
      CloseFd(&fd);
      CloseFd(&held);
      refusedLink = placeOf(c);
      refusedJudged = true;
      DbgPlain(10, "[%s] %s is no longer the link judged", "RdaAt", refusedLink.c_str());
      return fail(ELOOP);
    }
    if (fd >= 0) {
      if (last) {
        if (!ownersHold(fd)) {
          cmnSys.close(fd);
          return fail(ELOOP);
        }
        closeAll();
        return fd;
      }
      stack.push_back(fd);
      names.push_back(c);
      continue;
    }
    if (!isLink) return fail(err);
    uid_t owner = RDA_ANY_OWNER;
    if (++links > kMaxLinks || !MayFollow(st, rules, &owner)) {
      CloseFd(&held);
      if (links > kMaxLinks) return fail(ELOOP);
      refusedLink = placeOf(c);
      DbgPlain(10, "[%s] the link %s (owner %u) is not followed", "RdaAt", refusedLink.c_str(),
               static_cast<unsigned>(st.st_uid));
      return fail(ELOOP);
    }
    // Where a link kept as its owner's folder stands, for its check.
    std::string place = owner != RDA_ANY_OWNER ? placeOf(c) : std::string();
    char text[4096];
    ssize_t n = cmnSys.readlinkat(held, "", text, sizeof text - 1);
    err = errno;
    CloseFd(&held);
    if (n <= 0) return fail(n == 0 ? ENOENT : err);
    text[n] = '\0';
    if (text[0] == '/') {
      if (!rules.anywhere) return fail(EXDEV);
      closeAll();
      int root = cmnSys.open("/", kPathDirFlags, 0);
      if (root < 0) return -1;
      stack.push_back(root);
      names.clear();
      base.assign(1, '/');
    }
    if (owner != RDA_ANY_OWNER) checks.push_back({todo.size(), owner, place});
    std::deque<std::string> parts = SplitAll(text);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  // The name ended in "." or "..": the directory reached.
  if (!ownersHold(stack.back())) return fail(ELOOP);
  int fd = cmnSys.openat(stack.back(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC, 0);
  int err = errno;
  closeAll();
  errno = err;
  return fd;
}

// The start of an operator's path: the root, or the working directory.
int OperatorStart(const std::string& text, std::string* startText) {
  startText->assign(1, !text.empty() && text[0] == '/' ? '/' : '.');
  return cmnSys.open(startText->c_str(), kPathDirFlags, 0);
}

// Opens the directory at `comps` from `start` (taken over; at `startText`)
// as the operator's path: the host's links lead where they lead where root
// or the restoring user owns them, never a link this restore made.
int OpenOperatorPath(int start, const std::string& startText, const std::deque<std::string>& comps) {
  const Rules rules{true, true, nullptr};
  int again = start >= 0 ? cmnSys.openat(start, ".", kPathDirFlags, 0) : -1;
  int fd = Resolve(start, startText, comps, kDirFlags, 0, rules);
  std::string refused = refusedLink;
  if (fd < 0 && errno == EACCES && again >= 0) {
    fd = Resolve(again, startText, comps, kPathDirFlags, 0, rules);
    again = -1;
  }
  int err = errno;
  if (again >= 0) cmnSys.close(again);
  if (refusedLink.empty()) refusedLink = refused;
  errno = err;
  return fd;
}

int OpenTarget(const std::vector<Target>& list, const std::string& text);

// Opens the target `text` (an operator's path): from the descriptor of the
// target it lies below, or from the root (the working directory for a
// relative text).
int OpenTargetFresh(const std::vector<Target>& list, const std::string& text) {
  const Target* outer = nullptr;
  size_t restAt = 0;
  if (TargetOf(list, text.c_str(), &outer, &restAt)) {
    int from = OpenTarget(list, outer->text);
    if (from < 0) return -1;
    return OpenOperatorPath(cmnSys.openat(from, ".", kPathDirFlags, 0), outer->text, SplitAll(text.substr(restAt)));
  }
  std::string startText;
  int start = OperatorStart(text, &startText);
  return OpenOperatorPath(start, startText, SplitAll(text));
}

// An -into or -as folder of another user than root or the restoring user
// is named once: that user may move or remove what is restored into it
// (what is made there inherits none of its ACLs: RdaAtDropInherited).
void NoteTargetOwner(const std::vector<Target>& list, const std::string& text, int fd) {
  struct stat st;
  for (const Target& t : list) {
    if (t.text != text || t.inPlace) continue;
    if (cmnSys.fstat(fd, &st) != 0 || st.st_uid == 0 || st.st_uid == RdaEffectiveUid() ||
        !namedTargets.insert(text).second)
      return;
    std::string report = "The folder " + text + ", into which a tree is restored, belongs to user " +
                         std::to_string(st.st_uid) +
                         ", neither root nor the restoring user, who may move or remove what is restored there\n";
    ErhReport("RdaAt", ERH_SEV_WARNING, report.c_str(), rcsid, __LINE__);
    return;
  }
}

// Lets go of the target used least recently, other than `keep` and the one
// the chain hangs from, while kMaxTargets or more are held.
void LetGoOfTargets(const std::string& keep) {
  while (targetFds.size() >= kMaxTargets) {
    auto oldest = targetFds.end();
    for (auto it = targetFds.begin(); it != targetFds.end(); ++it)
      if (it->first != keep && it->first != levelsTarget && (oldest == targetFds.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (oldest == targetFds.end()) return;
    DbgPlain(20, "[%s] the target %s is let go", "RdaAt", oldest->first.c_str());
    CloseTarget(&oldest->second);
    targetFds.erase(oldest);
  }
}

int OpenTarget(const std::vector<Target>& list, const std::string& text) {
  auto it = targetFds.find(text);
  if (it != targetFds.end()) {
    it->second.used = ++targetUses;
    return it->second.fd;
  }
  int fd = OpenTargetFresh(list, text);
  if (fd < 0) {
    DbgPlain(10, "[%s] the target %s cannot be opened: errno %d", "RdaAt", text.c_str(), errno);
    return -1;
  }
  NoteTargetOwner(list, text, fd);
  LetGoOfTargets(text);
  targetFds[text] = {fd, -1, ++targetUses};
  walkVersion++;
  return fd;
}

// Resolves `path`, below a target, from the target, or from the root in
// place (where the owner rule holds for every link met but `judged`).
// false when `path` lies below no target.
bool FollowFrom(const char* path, int flags, mode_t mode, const struct stat* judged, int* result) {
  const std::vector<Target>& list = Targets();
  const Target* found = nullptr;
  size_t restAt = 0;
  if (!TargetOf(list, path, &found, &restAt)) return false;
  const Target& t = *found;
  int tfd = OpenTarget(list, t.text);
  if (tfd < 0) {
    *result = -1;
    return true;
  }
  Comps comps;
  if (t.inPlace) {
    if (path[0] != '/') return false;
    Split(path + 1, &comps);
    std::deque<std::string> todo(comps.begin(), comps.end());
    *result = Resolve(cmnSys.open("/", kPathDirFlags, 0), "/", todo, flags, mode, Rules{true, true, judged});
  } else {
    Split(path + restAt, &comps);
    std::deque<std::string> todo(comps.begin(), comps.end());
    *result = Resolve(cmnSys.openat(tfd, ".", kPathDirFlags, 0), t.text, todo, flags, mode, Rules{false, false, judged});
  }
  return true;
}

// Opens the directory `name` of `parent` on the way to a path: without
// following a link, except one the conflict resolution kept (then from the
// target, `linkPath` being its path).  The kept link is held since its
// judgement, so a link at the name with its device and inode is that very
// link, never one a user made after removing it; what it leads to must
// still be the folder of the owner its judgement required.
int OpenLevel(int parent, const std::string& name, const std::string& linkPath, bool* followed) {
  *followed = false;
  int fd = OpenDirNoFollow(parent, name.c_str());
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  int err = errno;
  struct stat st;
  if (!LinkAt(parent, name.c_str(), &st)) {
    errno = err;
    return -1;
  }
  const HeldLink* kept = Made(st) ? nullptr : Kept(st);
  if (kept == nullptr) {
    errno = ELOOP;
    return -1;
  }
  const struct stat judged = kept->st;
  const uid_t owner = kept->owner;
  // Followed only while the link at its name is the one let.
  int result = -1;
  if (!FollowFrom(linkPath.c_str(), kDirFlags, 0, &judged, &result)) return -1;
  if (result < 0 && errno == EACCES) FollowFrom(linkPath.c_str(), kPathDirFlags, 0, &judged, &result);
  struct stat to;
  if (result >= 0 && owner != RDA_ANY_OWNER && (cmnSys.fstat(result, &to) != 0 || to.st_uid != owner)) {
    DbgPlain(10, "[%s] the link %s no longer leads to a folder of user %u", "RdaAt", linkPath.c_str(),
             static_cast<unsigned>(owner));
    CloseFd(&result);
    errno = ELOOP;
  }
  *followed = result >= 0;
  return result;
}

// The path of level `k` of the chain below `target`.
std::string LevelPath(const std::string& target, size_t k) {
  std::string p = target == "/" ? "" : target;
  for (size_t i = 0; i <= k && i < levels.size(); i++) p += "/" + levels[i].name;
  return p;
}

// The descriptor of level `k`, opened now when a walk left it unopened.
int LevelFd(int targetFd, size_t k) {
  if (levels[k].fd >= 0) return levels[k].fd;
  size_t j = k;
  while (j > 0 && levels[j - 1].fd < 0) j--;
  for (size_t m = j; m <= k; m++) {
    int parent = m == 0 ? targetFd : levels[m - 1].fd;
    bool followed = false;
    levels[m].fd = OpenLevel(parent, levels[m].name, LevelPath(levelsTarget, m), &followed);
    walkVersion++;
    levels[m].followed = followed;
    if (levels[m].fd < 0) {
      failedAt = LevelPath(levelsTarget, m);
      return -1;
    }
  }
  return levels[k].fd;
}

// The chain below `t` made to hold the first `want` of `comps`; the
// descriptor of the last (the target's for none), or -1.
int Walk(const Target& t, int tfd, const Comps& comps, size_t want) {
  if (levelsTarget != t.text) {
    CloseLevels(0);
    levelsTarget = t.text;
    walkVersion++;
  }
  // Levels deeper than the parent stay while they are the path's own (the
  // object itself, a directory walked before).
  size_t common = 0;
  while (common < levels.size() && common < comps.size() && levels[common].name == comps[common]) common++;
  CloseLevels(common);
  if (want == 0) return tfd;
  if (common >= want) return LevelFd(tfd, want - 1);
  int top = common == 0 ? tfd : LevelFd(tfd, common - 1);
  if (top < 0) return -1;
  if (want - common >= 2 && !noOpenat2) {
    // Several directories in one call, none of them a link.
    std::string rel;
    for (size_t i = common; i < want; i++) {
      if (i > common) rel += '/';
      rel += comps[i];
    }
    struct open_how how {};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = cmnSys.openat2(top, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      for (size_t i = common; i < want; i++)
        levels.push_back({std::string(comps[i]), i + 1 == want ? fd : -1, false, false, {}});
      walkVersion++;
      return fd;
    }
    if (errno == ENOSYS) noOpenat2 = true;
    // Anything else: the walk below says precisely what is in the way.
  }
  for (size_t i = common; i < want; i++) {
    int parent = i == 0 ? tfd : levels[i - 1].fd;
    std::string path = (t.text == "/" ? "" : t.text);
    for (size_t k = 0; k <= i; k++) {
      path += '/';
      path += comps[k];
    }
    std::string name(comps[i]);
    bool followed = false;
    int fd = OpenLevel(parent, name, path, &followed);
    if (fd < 0) {
      failedAt = path;
      return -1;
    }
    levels.push_back({std::move(name), fd, followed, false, {}});
    walkVersion++;
  }
  return levels.back().fd;
}

// Cuts a path of the operator's, above every target: its parent is opened
// as the operator's path (kept while the next path has the same parent),
// and the last component stays for the call.  The root, and a text ending
// in "/", are taken by their names.
bool CutAbove(const char* path, RdaAtName* name) {
  *name = {AT_FDCWD, path, 0};
  size_t n = strlen(path);
  if (n == 0 || path[n - 1] == '/') return true;
  const char* slash = strrchr(path, '/');
  std::string parent = slash == nullptr ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
  const char* leaf = slash == nullptr ? path : slash + 1;
  if (aboveParentFd < 0 || aboveParent != parent) {
    CloseFd(&aboveParentFd);
    aboveParent.clear();
    std::string startText;
    int start = OperatorStart(parent, &startText);
    int fd = OpenOperatorPath(start, startText, SplitAll(parent));
    if (fd < 0) {
      failedAt = refusedLink.empty() ? parent : refusedLink;
      return false;
    }
    aboveParentFd = fd;
    walkVersion++;
    aboveParent = parent;
  }
  *name = {aboveParentFd, leaf, 0};
  return true;
}

// The last path Cut cut, and what it gave, while nothing a cut depends on
// changed since (walkVersion): the same path cut again gives the same, so
// it is taken from here (the object layer cuts an object's path several
// times: its conflict decision, its lookup, its creation).  Components are
// kept as places in the path's text.
struct CutMemo {
  bool valid = false;
  unsigned long version = 0;
  std::string path;
  bool above = false;
  int dirfd = AT_FDCWD;
  int beneath = 0;
  size_t leafAt = 0;
  const Target* target = nullptr;
  int targetFd = -1;
  std::vector<std::pair<size_t, size_t>> comps;
};
CutMemo memo;

bool CutAnew(const char* path, RdaAtName* name, const Target** target, int* targetFd, Comps* comps) {
  const std::vector<Target>& list = Targets();
  size_t restAt = 0;
  if (!TargetOf(list, path, target, &restAt)) return CutAbove(path, name);
  if (!Split(path + restAt, comps)) {
    failedAt = path;
    errno = EINVAL;
    return false;
  }
  *targetFd = OpenTarget(list, (*target)->text);
  if (*targetFd < 0) {
    failedAt = refusedLink.empty() ? (*target)->text : refusedLink;
    return false;
  }
  int dirfd = Walk(**target, *targetFd, *comps, comps->size() - 1);
  if (dirfd < 0) return false;
  *name = {dirfd, path + strlen(path) - comps->back().size(), 1};
  return true;
}

// Cuts `path`: below a target, the chain to its parent is walked.  `comps`
// (the components below the target) and `depth` (their number) only when
// the caller wants them.
bool Cut(const char* path, RdaAtName* name, const Target** target, int* targetFd, Comps* comps,
         size_t* depth = nullptr) {
  justMadeFd = -1;
  if (memo.valid && memo.version == walkVersion && memo.path == path) {
    *name = {memo.dirfd, path + memo.leafAt, memo.beneath};
    if (memo.above) return true;
    *target = memo.target;
    *targetFd = memo.targetFd;
    if (depth != nullptr) *depth = memo.comps.size();
    if (comps != nullptr) {
      comps->clear();
      comps->reserve(memo.comps.size());
      for (const auto& c : memo.comps) comps->emplace_back(path + c.first, c.second);
    }
    return true;
  }
  memo.valid = false;
  Comps own;
  if (comps == nullptr) comps = &own;
  if (!CutAnew(path, name, target, targetFd, comps)) return false;
  memo.valid = true;
  memo.version = walkVersion;
  memo.path = path;
  memo.above = name->beneath == 0;
  memo.dirfd = name->dirfd;
  memo.beneath = name->beneath;
  memo.leafAt = static_cast<size_t>(name->leaf - path);
  memo.target = *target;
  memo.targetFd = *targetFd;
  memo.comps.clear();
  for (std::string_view c : *comps) memo.comps.emplace_back(static_cast<size_t>(c.data() - path), c.size());
  if (depth != nullptr) *depth = comps->size();
  return true;
}

}  // namespace

void RdaAtEnable(int on) {
  if (!on) RdaAtFree();
  enabled = on != 0;
}

int RdaAtEnabled(void) { return enabled ? 1 : 0; }

const char* RdaAtFailedAt(void) { return failedAt.c_str(); }

int RdaAtResolve(const char* path, RdaAtName* name) {
  failedAt.clear();
  if (!enabled || path == nullptr) {
    *name = {AT_FDCWD, path, 0};
    return 1;
  }
  const Target* t = nullptr;
  int tfd = -1;
  return Cut(path, name, &t, &tfd, nullptr) ? 1 : 0;
}

int RdaAtBeneath(const char* path) {
  if (!enabled) return 1;
  const Target* t = nullptr;
  size_t restAt = 0;
  return path != nullptr && TargetOf(Targets(), path, &t, &restAt) ? 1 : 0;
}

int RdaAtLstat(const char* path, struct stat* st) {
  RdaAtName n;
  if (!RdaAtResolve(path, &n)) return -1;
  return cmnSys.fstatat(n.dirfd, n.leaf, st, AT_SYMLINK_NOFOLLOW);
}

int RdaAtLstatToMake(const char* path, struct stat* st) {
  RdaAtName n;
  const Target* t = nullptr;
  int tfd = -1;
  size_t depth = 0;
  failedAt.clear();
  if (!enabled || path == nullptr) {
    n = {AT_FDCWD, path, 0};
  } else if (!Cut(path, &n, &t, &tfd, nullptr, &depth)) {
    return -1;
  } else if (n.beneath && depth >= 2) {
    // The walk left the parent's chain: its level is the one before the
    // name, the path's last component (the leaf).
    Level& parent = levels[depth - 2];
    if (parent.fresh && parent.fd == n.dirfd && parent.asked.insert(std::string(n.leaf)).second) {
      errno = ENOENT;
      return -1;
    }
  }
  return cmnSys.fstatat(n.dirfd, n.leaf, st, AT_SYMLINK_NOFOLLOW);
}

void RdaAtNotMadeYet(const char* path) {
  RdaAtName n;
  const Target* t = nullptr;
  int tfd = -1;
  size_t depth = 0;
  failedAt.clear();
  if (!enabled || path == nullptr || !Cut(path, &n, &t, &tfd, nullptr, &depth) || !n.beneath || depth < 2) return;
  Level& parent = levels[depth - 2];
  if (parent.fresh && parent.fd == n.dirfd) parent.asked.erase(std::string(n.leaf));
}

namespace {

// Removes the directory at `path` that this restore has just made and
// cannot use: only while its name holds an empty directory of `owner`
// (rmdir removes no other).
void RemoveMadeDir(const char* path, uid_t owner) {
  RdaAtName n;
  struct stat st;
  if (RdaAtResolve(path, &n) && cmnSys.fstatat(n.dirfd, n.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && (owner == RDA_ANY_OWNER || st.st_uid == owner) &&
      cmnSys.unlinkat(n.dirfd, n.leaf, AT_REMOVEDIR) == 0)
    DbgPlain(10, "[%s] %s removed again", "RdaAtMadeDir", path);
}

}  // namespace

int RdaAtMadeDir(const char* path, uid_t owner, int inherited, uid_t madeFor) {
  if (!enabled || path == nullptr) return 1;
  int fd = RdaAtDir(path, 0);
  int err = errno;
  struct stat st;
  // Another object at its name (a link, a file, another folder): none of
  // this restore's, and it stays.
  bool other = fd < 0 && (err == ELOOP || err == ENOTDIR);
  bool ok = fd >= 0;
  if (ok && cmnSys.fstat(fd, &st) != 0) {
    err = errno;
    ok = false;
  } else if (ok && (!S_ISDIR(st.st_mode) || (owner != RDA_ANY_OWNER && st.st_uid != owner))) {
    other = true;
    ok = false;
  }
  // What it inherited from its folder's default ACL goes at once: it gets
  // the ACL of its record, or none.
  if (ok && inherited && RdaAtDropInherited(fd, 1) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    RdaAtForget(path);
    if (other) {
      DbgPlain(10, "[%s] %s is not the directory just made", "RdaAtMadeDir", path);
      errno = EEXIST;
      return 0;
    }
    // It cannot be used (no memory left, say): it does not stay behind.
    DbgPlain(10, "[%s] %s cannot be used: errno %d", "RdaAtMadeDir", path, err);
    RemoveMadeDir(path, owner);
    errno = err;
    return 0;
  }
  // Marked as a folder being filled until it gets its attributes, for its
  // place (the folder it was made in and its name there) and the owner it
  // is to get, so that a run of the restore again knows it as its own there
  // and nowhere else.  This run knows it as its own in any case.
  // Below a target RdaAtDir left the directory as the chain's last level.
  const Target* t = nullptr;
  size_t restAt = 0;
  const bool level = !levels.empty() && TargetOf(Targets(), path, &t, &restAt) &&
                     LevelPath(levelsTarget, levels.size() - 1) == Trimmed(path);
  // The folder it was made in: the level above, whose identity the walk
  // knows already where it made or checked it, or what its cut gives.
  struct stat parent {};
  const char* leaf = nullptr;
  if (level && levels.size() >= 2 && (levels[levels.size() - 2].fresh || levels[levels.size() - 2].known)) {
    const Level& up = levels[levels.size() - 2];
    parent.st_dev = up.fresh ? up.madeStat.st_dev : up.dev;
    parent.st_ino = up.fresh ? up.madeStat.st_ino : up.ino;
    leaf = levels.back().name.c_str();
  } else {
    RdaAtName at;
    if (RdaAtResolve(path, &at) && cmnSys.fstat(at.dirfd, &parent) == 0) leaf = at.leaf;
  }
  const bool marked = leaf != nullptr && RdaFillMarkSet(fd, &st, &parent, leaf, madeFor) != 0;
  RdaFillMarkOwn(&st, madeFor);
  // The top of what this run made without the mark: its folder was not
  // made by this run.
  if (!marked) RdaFillMarkNoteMissing(path, !level || levels.size() < 2 || !levels[levels.size() - 2].fresh);
  if (!level) return 1;
  Level& made = levels.back();
  made.marked = marked;
  made.inherits = 0;
  made.fresh = true;
  made.asked.clear();
  // What the check at its end record would ask its descriptor.
  made.known = true;
  made.dev = st.st_dev;
  made.ino = st.st_ino;
  made.madeStat = st;
  justMadeFd = made.fd;
  return 1;
}

int RdaAtOpen(const char* path, int flags, mode_t mode) {
  RdaAtName n;
  if (!RdaAtResolve(path, &n)) return -1;
  return cmnSys.openat(n.dirfd, n.leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int RdaAtDir(const char* path, int check, struct stat* keptStat) {
  const int justMade = justMadeFd;
  failedAt.clear();
  CloseFd(&aboveFd);
  if (!enabled) {
    aboveFd = cmnSys.open(path, kDirFlags, 0);
    if (aboveFd < 0 && errno == EACCES) aboveFd = cmnSys.open(path, kPathDirFlags, 0);
    return aboveFd;
  }
  RdaAtName n;
  const Target* t = nullptr;
  int tfd = -1;
  Comps comps;
  if (!Cut(path, &n, &t, &tfd, &comps)) return -1;
  int fd;
  if (!n.beneath) {
    aboveFd = OpenDirNoFollow(n.dirfd, n.leaf);
    fd = aboveFd;
  } else if (levels.size() == comps.size()) {
    if (levels.back().followed) {
      errno = ELOOP;
      return -1;
    }
    fd = LevelFd(tfd, comps.size() - 1);
  } else {
    fd = OpenDirNoFollow(n.dirfd, n.leaf);
    if (fd >= 0) {
      levels.push_back({std::string(comps.back()), fd, false, false, {}});
      walkVersion++;
    }
  }
  if (fd < 0 || !check) return fd;
  // The chain's level that holds the descriptor keeps what the checks learn.
  Level* level = n.beneath && levels.size() == comps.size() && levels.back().fd == fd ? &levels.back() : nullptr;
  struct stat there, kept;
  if (level != nullptr && level->fresh && fd == justMade) {
    // Made and opened from its name in this step, nothing walked since: the
    // name leads to the descriptor, whose status RdaAtMadeDir took.
    kept = level->madeStat;
  } else if (level != nullptr && level->known) {
    if (cmnSys.fstatat(n.dirfd, n.leaf, &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != level->dev ||
        there.st_ino != level->ino) {
      errno = EXDEV;
      return -1;
    }
    kept = there;
  } else if (cmnSys.fstatat(n.dirfd, n.leaf, &there, AT_SYMLINK_NOFOLLOW) != 0 || cmnSys.fstat(fd, &kept) != 0 ||
             there.st_dev != kept.st_dev || there.st_ino != kept.st_ino) {
    errno = EXDEV;
    return -1;
  }
  if (level != nullptr) {
    level->known = true;
    level->dev = kept.st_dev;
    level->ino = kept.st_ino;
  }
  if (keptStat != nullptr) *keptStat = kept;
  return fd;
}

int RdaAtFollow(const char* path, int flags, mode_t mode, struct stat* link, const struct stat* approved) {
  const int extra = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link != nullptr) link->st_mode = 0;
  if (!enabled) return cmnSys.openat(AT_FDCWD, path, flags | extra, mode);
  RdaAtName n;
  if (!RdaAtResolve(path, &n)) return -1;
  refusedLink.clear();
  refusedJudged = false;
  // The link is held from its look on: its status is its descriptor's, and
  // its number cannot come back on another link while the walk follows it
  // (or while its caller keeps it judged).
  struct stat st;
  int held = -1;
  bool isLink = HoldLink(n.dirfd, n.leaf, &st, &held);
  if (approved != nullptr && !(isLink && judgedLink.fd >= 0 && judgedLink.path == path &&
                               SameId(judgedLink.st, *approved) && SameId(st, judgedLink.st))) {
    // Not the link shown before and held since.
    DbgPlain(10, "[%s] %s is no longer the link approved", "RdaAtFollow", path);
    CloseFd(&held);
    failedAt = path;
    errno = ELOOP;
    return -1;
  }
  if (!isLink) return cmnSys.openat(n.dirfd, n.leaf, flags | extra | O_NOFOLLOW, mode);
  if (Made(st)) {
    CloseFd(&held);
    errno = ELOOP;
    return -1;
  }
  if (link != nullptr) {
    // Shown to the caller, who judges it: held until the next one.
    *link = st;
    Release(&judgedLink);
    judgedLink.path = path;
    judgedLink.fd = held;
    judgedLink.st = st;
    judgedLink.owner = RDA_ANY_OWNER;
    held = -1;
  }
  int result = -1;
  if (n.beneath) {
    FollowFrom(path, flags, mode, &st, &result);
  } else if (n.dirfd == AT_FDCWD) {
    result = cmnSys.openat(AT_FDCWD, path, flags | extra, mode);
  } else {
    // The operator's own path: from its parent, the link itself judged by
    // the caller, the links it leads through by their owners.
    std::deque<std::string> todo{n.leaf};
    result = Resolve(cmnSys.openat(n.dirfd, ".", kPathDirFlags, 0), aboveParent, todo, flags, mode,
                     Rules{true, true, &st});
  }
  // The walk followed the link at `path` only while it was the one judged
  // (by the identity of the descriptor its text was read through).
  int err = errno;
  CloseFd(&held);
  errno = err;
  if (result < 0 && !refusedLink.empty()) failedAt = refusedJudged ? std::string(path) : refusedLink;
  return result;
}

namespace {

// `inner` lies at or below `outer`.
bool AtOrBelow(const std::string& outer, const std::string& inner) {
  return inner == outer || (outer == "/" ? inner.size() > 1 && inner[0] == '/' : Below(outer, inner.c_str()) != 0);
}

// Keeps `link` as a directory: in place of a link kept at its path before,
// and, when too many are kept, in place of the oldest that is not on its
// way.
void Keep(HeldLink* link) {
  for (auto it = allowed.begin(); it != allowed.end(); ++it) {
    if (it->path != link->path) continue;
    Release(&*it);
    allowed.erase(it);
    break;
  }
  if (allowed.size() >= kMaxKeptLinks) {
    auto old = allowed.begin();
    while (old != allowed.end() && AtOrBelow(old->path, link->path)) ++old;
    if (old == allowed.end()) old = allowed.begin();
    DbgPlain(20, "[%s] the link %s is let go", "RdaAtAllowLink", old->path.c_str());
    Release(&*old);
    allowed.erase(old);
  }
  allowed.push_back(*link);
  link->fd = -1;
  link->path.clear();
}

}  // namespace

void RdaAtAllowLink(const char* path, const struct stat* judged, uid_t owner) {
  if (!enabled || path == nullptr) return;
  HeldLink link;
  if (judged != nullptr) {
    // Only the link RdaAtFollow showed and has held since its look.
    if (judgedLink.fd < 0 || judgedLink.path != path || !SameId(judgedLink.st, *judged)) return;
    link = judgedLink;
    judgedLink.fd = -1;
    judgedLink.path.clear();
  } else {
    RdaAtName n;
    if (!RdaAtResolve(path, &n) || !HoldLink(n.dirfd, n.leaf, &link.st, &link.fd)) return;
    if (Made(link.st)) {
      CloseFd(&link.fd);
      return;
    }
    link.path = path;
  }
  link.owner = owner;
  DbgPlain(20, "[%s] the link %s is kept as a directory", "RdaAtAllowLink", path);
  Keep(&link);
}

void RdaAtForget(const char* path) {
  if (!enabled || path == nullptr) return;
  std::string p = Trimmed(path);
  auto atOrBelow = [&p](const std::string& other) { return AtOrBelow(p, other); };
  for (auto it = allowed.begin(); it != allowed.end();) {
    if (atOrBelow(it->path)) {
      Release(&*it);
      it = allowed.erase(it);
    } else {
      ++it;
    }
  }
  if (!judgedLink.path.empty() && atOrBelow(judgedLink.path)) Release(&judgedLink);
  if (!aboveParent.empty() && atOrBelow(aboveParent)) {
    CloseFd(&aboveParentFd);
    aboveParent.clear();
  }
  for (auto it = targetFds.begin(); it != targetFds.end();) {
    if (atOrBelow(it->first)) {
      CloseTarget(&it->second);
      it = targetFds.erase(it);
    } else {
      ++it;
    }
  }
  if (levelsTarget.empty()) return;
  if (atOrBelow(levelsTarget) || targetFds.count(levelsTarget) == 0) {
    CloseLevels(0);
    levelsTarget.clear();
    return;
  }
  for (size_t k = 0; k < levels.size(); k++) {
    if (atOrBelow(LevelPath(levelsTarget, k))) {
      CloseLevels(k);
      return;
    }
  }
}

void RdaAtFree(void) {
  memo.valid = false;
  walkVersion++;
  CloseFd(&aboveParentFd);
  aboveParent.clear();
  CloseLevels(0);
  levelsTarget.clear();
  for (auto& t : targetFds) CloseTarget(&t.second);
  targetFds.clear();
  for (HeldLink& link : allowed) Release(&link);
  allowed.clear();
  Release(&judgedLink);
  namedTargets.clear();
  failedAt.clear();
  CloseFd(&aboveFd);
}

const char* RdaAtProcName(int fd, const char* leaf, char* buf, size_t size) {
  if (fd == AT_FDCWD)
    snprintf(buf, size, "%s", leaf != nullptr ? leaf : "");
  else if (leaf != nullptr)
    snprintf(buf, size, "/proc/self/fd/%d/%s", fd, leaf);
  else
    snprintf(buf, size, "/proc/self/fd/%d", fd);
  return buf;
}

unsigned long RdaAtHeldGeneration(void) { return heldGeneration; }

namespace {

// Whether the file system of the folder `fd` (device `dev`) gives a file
// made in it the caller's user id, the caller's group (or the folder's, for
// a set-group-id folder or a mount that says so) and the mode asked for
// less the umask, where the folder has no default ACL: the local file
// systems named here do (a FUSE file system or a server may decide
// otherwise).  Asked once per device.
bool GivesMakersIds(int fd, dev_t dev) {
  static std::map<dev_t, bool> known;
  auto it = known.find(dev);
  if (it != known.end()) return it->second;
  struct statfs fs;
  bool gives = false;
  if (fstatfs(fd, &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53UL:      // ext2, ext3, ext4
      case 0x58465342UL:  // xfs
      case 0x9123683EUL:  // btrfs
      case 0x01021994UL:  // tmpfs
      case 0xF2F52010UL:  // f2fs
        gives = true;
        break;
      default:
        break;
    }
  }
  known[dev] = gives;
  return gives;
}

Level* LevelOf(int fd) {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it)
    if (it->fd == fd) return &*it;
  return nullptr;
}

}  // namespace

int RdaAtMakesOwnFiles(int dirfd) {
  if (!enabled || dirfd < 0) return 0;
  Level* l = LevelOf(dirfd);
  if (l == nullptr || !l->fresh || !l->marked || l->inherits != 0) return 0;
  if (l->ownFiles < 0) {
    // Made by this process, and still as it was made: its owner the
    // effective user (the file system honours the maker's id) and its
    // group the effective group, so a file made in it gets that group
    // whether it takes the maker's or the folder's.  Open to its owner
    // alone, as a folder is made while it is filled: nobody else reaches
    // a file made at its name there before it is finished.  With the mark
    // of a folder being filled: a file a kill cuts there is known by it.
    const struct stat& st = l->madeStat;
    l->ownFiles = st.st_uid == RdaEffectiveUid() && st.st_gid == RdaEffectiveGid() && (st.st_mode & 077) == 0 &&
                          GivesMakersIds(l->fd, st.st_dev)
                      ? 1
                      : 0;
  }
  return l->ownFiles;
}

void RdaAtFolderChanged(int fd) {
  if (Level* l = LevelOf(fd)) {
    l->ownFiles = 0;
    l->changed = true;
  }
}

int RdaAtOwnerOnlyFolder(int dirfd) {
  if (!enabled || dirfd < 0) return 0;
  const Level* l = LevelOf(dirfd);
  return l != nullptr && l->fresh && !l->changed && l->madeStat.st_uid == RdaEffectiveUid() &&
                 (l->madeStat.st_mode & 077) == 0
             ? 1
             : 0;
}

// ---- ACLs inherited from a folder ----------------------------------------------------

namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

// Where the answer for the directory open at `fd` is kept (a level of the
// chain, a target), or null.
int* InheritsSlot(int fd) {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it)
    if (it->fd == fd) return &it->inherits;
  for (auto& t : targetFds)
    if (t.second.fd == fd) return &t.second.inherits;
  return nullptr;
}

// 1 when removing the attribute `name` failed for another reason than its
// absence (or no ACLs on the volume).
bool DropFailed(int rc) { return rc != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP; }

}  // namespace

int RdaAtInherits(int dirfd) {
  if (dirfd == AT_FDCWD) return 1;
  int* slot = InheritsSlot(dirfd);
  if (slot != nullptr && *slot >= 0) return *slot;
  char name[64];
  ssize_t n = cmnSys.getxattr(RdaAtProcName(dirfd, nullptr, name, sizeof name), kDefaultAcl, nullptr, 0);
  // A folder that cannot be asked is taken as one with a default ACL: what
  // is made in it then costs a removal that finds nothing.
  int has = n > 0 || (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) ? 1 : 0;
  if (slot != nullptr) *slot = has;
  return has;
}

void RdaAtInheritsNow(int dirfd, int has) {
  int* slot = InheritsSlot(dirfd);
  if (slot != nullptr) *slot = has;
}

int RdaAtDropInherited(int fd, int isDir) {
  // The system-call table has no entry for removing an attribute: the C
  // library's is called.  An O_PATH descriptor takes no fremovexattr; its
  // /proc name stands for its own object.
  for (const char* attr : {kAccessAcl, kDefaultAcl}) {
    if (attr == kDefaultAcl && !isDir) break;
    int rc = fremovexattr(fd, attr);
    if (rc != 0 && errno == EBADF) {
      char name[64];
      rc = removexattr(RdaAtProcName(fd, nullptr, name, sizeof name), attr);
    }
    if (DropFailed(rc)) return -1;
  }
  return 0;
}
