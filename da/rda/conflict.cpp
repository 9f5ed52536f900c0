// Conflict resolution (the decision table by mode is at the top of
// conflict.h).  ResolveConflict replays a resumed restore's decision
// (step 1) or decides: a path refused on the way, nothing there, a file a
// killed run left unfinished (step 2), the directory case (step 3), the
// general case by mode (step 4).
#include "rda/conflict.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "rda/ckprestore.h"
#include "rda/fillmark.h"
#include "rda/madelink.h"
#include "rda/outname.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaids.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/rdasel.h"
#include "rda/status.h"
#include "dacmn/linkrule.h"

static const char rcsid[] = "$Id: /src/da/rda/conflict.cpp#1 $";

char* NoOverName;

// The last decision kept a symbolic link as a directory's way.
static bool keptLink;

int RdaConflictKeptLink(void) { return keptLink ? 1 : 0; }

static bool DirLike(int type) { return type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT; }

// The size of the active object (counted as replaced).
static int64_t ActiveSize(void) {
  return SysActArray != nullptr && SysActNext >= 0 && SysActNext < SysActSize ? SysActArray[SysActNext].obj.size : 0;
}

// The recorded owner of the object being decided (every level of its chain
// carries it), or RDA_ANY_OWNER when none is.
static uid_t RecordedOwner(void) {
  return SysActArray != nullptr && SysActNext >= 0 && SysActNext < SysActSize ? SysActArray[SysActNext].obj.uid
                                                                               : RDA_ANY_OWNER;
}

// Whether the link `link` may stand for an object of the recorded owner:
// root's and the restoring user's always, another user's only for an
// object of hers.
static bool LinkServesOwner(const struct stat& link) {
  return DaMayFollowLink(&link) || link.st_uid == RecordedOwner();
}

// 1 when the link at `path` leads to a directory: followed as the restore
// follows links (never one it made, never above the target).  The link's
// status goes to `link`, the directory's to `dir`.
static bool LeadsToDirectory(const char* path, struct stat* link, struct stat* dir) {
  int fd = RdaAtFollow(path, O_PATH | O_DIRECTORY, 0, link);
  if (fd < 0) return false;
  bool ok = S_ISLNK(link->st_mode) && cmnSys.fstat(fd, dir) == 0;
  cmnSys.close(fd);
  return ok;
}

// 1 when `path` lies above the output root of the current tree (a directory
// on the way to it).  No report: CheckNoOverwrite is the refusing form.
static bool AboveRoot(const char* path) {
  return opt.selTree != -1 && strlen(path) < RdaOutputRootLength(opt.selTree);
}

static void Warn(int number, const char* path) { RDA_REPORT("ResolveConflict", ERH_SEV_WARNING, number, path); }

void NoOverNameFree(void) {
  if (NoOverName != nullptr) safe_free(NoOverName, rcsid, __LINE__);
  NoOverName = nullptr;
}

int CheckNoOverwrite(const char* path) {
  if (opt.selTree == -1) return 0;
  if (strlen(path) < RdaOutputRootLength(opt.selTree)) return 1;
  if (opt.conflictMode != RDA_CONFLICT_KEEP) return 0;
  // Everything below a refused name stays silent.
  if (NoOverName != nullptr && PathIsPrefix(NoOverName, path)) return 0;
  if (traverseDirObj && RdaTreePlain(opt.selTree))
    DbgPlain(77, "Env Variable TraverseDirObj set. Traverse dir obj \n");
  else
    RDA_REPORT("CheckNoOverwrite", ERH_SEV_WARNING, RDA_MSG_EXISTS, path);
  NoOverNameFree();
  NoOverName = StrDup(path);
  return 0;
}

// Something on the way to `path` may not be passed (a symbolic link that is
// not followed, one that leads outside the target): nothing is created
// below it.  A directory missing on the way is no such refusal.
static bool RefusedOnTheWay(const char* path) {
  RdaAtName name;
  if (RdaAtResolve(path, &name) || (errno != ELOOP && errno != EXDEV && errno != EINVAL)) return false;
  std::string text = "Not restored: ";
  text += path;
  text += " lies beyond the symbolic link ";
  text += RdaAtFailedAt();
  text += ", which the restore does not follow\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return true;
}

// What becomes of the symbolic link at `path` where -slink may keep it in
// place of a file.
enum SlinkUse {
  kSlinkRefused,   // neither kept nor replaced (reported)
  kSlinkKept,      // the file is written through it
  kSlinkReplaced,  // removed as without -slink
};

// The symbolic link at `path` where a file comes under -slink.  Another
// user's link serves only an object of its owner: for anyone else's it is
// replaced, as without -slink.  A link kept must lead into the target
// (anywhere in place), never through a link this restore made, and be
// writable through it (RdaMayWriteThrough: a file of the link's owner, or
// any where root or the restoring user owns the link, and never one with
// other hard links).
static SlinkUse SlinkKeep(const char* path) {
  struct stat link {}, to {};
  int fd = RdaAtFollow(path, O_PATH, 0, &link);
  int err = errno;
  if (S_ISLNK(link.st_mode) && !LinkServesOwner(link)) {
    if (fd >= 0) cmnSys.close(fd);
    DbgPlain(13, "[%s] %s is a link of user %u, not of the object's owner: replaced", "ResolveConflict", path,
             static_cast<unsigned>(link.st_uid));
    return kSlinkReplaced;
  }
  const uid_t owner = RecordedOwner();
  if (fd >= 0) {
    bool known = cmnSys.fstat(fd, &to) == 0;
    cmnSys.close(fd);
    // What is not a regular file is refused when it is opened.
    return !known || !S_ISREG(to.st_mode) || RdaMayWriteThrough(path, &link, &to, owner, "ResolveConflict")
               ? kSlinkKept
               : kSlinkRefused;
  }
  errno = err;
  // A missing file is made through it.
  if (errno == ENOENT && S_ISLNK(link.st_mode))
    return RdaMayWriteThrough(path, &link, nullptr, owner, "ResolveConflict") ? kSlinkKept : kSlinkRefused;
  if (errno != ELOOP && errno != EXDEV) return kSlinkKept;
  if (RdaRefusedSwappedLink(path, "ResolveConflict")) return kSlinkRefused;
  std::string text = "Not restored: ";
  text += path;
  text += " is a symbolic link that leads outside the target or through a link the restore made\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return kSlinkRefused;
}

// The link at `path`, at or above the output root, is another user's: it is
// not followed, and what the stream has for it is not restored.
static void RefuseForeignLink(const char* path, const struct stat& link) {
  std::string text = "Not restored: ";
  text += path;
  text += " is a symbolic link of user " + std::to_string(link.st_uid) + ", which the restore does not follow\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
}

// A path ending in "/" is the folder a tree is restored into itself (the
// root "/" mapped onto its -into or -as folder): only a directory can stand
// there.  Anything else would first remove the folder with what it
// held before the restore, and could not be made at that name anyway.
static bool RefusedAsTheFolder(int type, const char* path) {
  size_t n = strlen(path);
  if (DirLike(type) || n == 0 || path[n - 1] != '/') return false;
  std::string text = "Not restored: ";
  text += path;
  text += " is the folder the tree is restored into, where only a directory can stand\n";
  ErhReport("ResolveConflict", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return true;
}

// 1 when the folder being decided at `path` is a directory of the stream
// (the active entry at that level, not one on the way to an object), which
// a merge gives its record's attributes.
static bool StreamDirectory(const char* path) {
  if (SysActArray == nullptr || SysActNext < 0 || SysActNext >= SysActSize) return false;
  const SysActEntry& e = SysActArray[SysActNext];
  return e.obj.path != nullptr && strcmp(e.obj.path, path) == 0 && !RdaIsWayLevel(&e);
}

// The owner the folder being decided at `path` is made for (rda/rdaobj.h,
// RdaMadeForOwner): a directory of the stream's, its record's; RDA_ANY_OWNER
// for one on the way, or where the decision is for another object's sake (a
// directory on the way to a hard link's name, which gets no owner from it).
static uid_t OwnerAt(const char* path) {
  return StreamDirectory(path) ? SysActArray[SysActNext].obj.uid : RDA_ANY_OWNER;
}

// What the mark of the folder at `path` says (rda/fillmark.h): one this
// restore made for this place and owner and never gave its attributes, one
// it made for another place or owner, or none.  `st` receives what was
// looked at (st_mode 0 when nothing).
static int FillingFolder(const char* path, struct stat* st) { return RdaFillMarkAt(path, OwnerAt(path), st); }

// Step 3: an existing directory or symbolic link and an incoming directory.
// -1 when the decision falls through to the general case.
static int DirectoryCase(int existing, const char* path, uint32_t* status, uint32_t* applyAtr, uint32_t objFlags) {
  int mode = opt.conflictMode;
  bool keepsAttributes = mode == RDA_CONFLICT_OVERWRITE || mode == RDA_CONFLICT_MERGE;
  if (objFlags & FLAG_MOUNT_POINT) {
    DbgPlain(13, "%s\nRemote directory exists! Not restoring\n", path);
    *status = SYS_ACT_NOT_RESTORED;
    *applyAtr = 0;
    return 0;
  }
  if (existing == OBJ_SLINK) {
    // A link from the stream is never a way into the file system.
    struct stat link {}, dir {};
    if (!LeadsToDirectory(path, &link, &dir) || RdaMadeLinkIs(path)) return -1;
    bool atRoot;
    if (mode == RDA_CONFLICT_KEEP)
      atRoot = CheckNoOverwrite(path) == 1;
    else
      atRoot = opt.selTree != -1 && strlen(path) <= RdaOutputRootLength(opt.selTree);
    bool bySlink = opt.slink && mode == RDA_CONFLICT_OVERWRITE;
    if (!atRoot && !bySlink) return -1;
    // Root goes where a link leads only when root or the restoring user owns
    // it; below the output root, under -slink, also where its owner owns the
    // directory it leads to and the directory restored is hers.  Another
    // user's link below the root is treated as any other object there; at
    // or above it, it is refused.
    const bool trusted = DaMayFollowLink(&link) != 0;
    if (!trusted && (atRoot || link.st_uid != dir.st_uid || !LinkServesOwner(link))) {
      if (!atRoot) return -1;
      RefuseForeignLink(path, link);
      *status = SYS_ACT_NOT_RESTORED;
      *applyAtr = 0;
      return 0;
    }
    // Followed only as the link judged here, held since its look, and, for
    // a user's link, only while it leads to a folder of hers.
    RdaAtAllowLink(path, &link, trusted ? RDA_ANY_OWNER : link.st_uid);
    keptLink = true;
    *status = SYS_ACT_KEEP;
    // The link is the way to a directory, not the directory: it keeps its
    // owner, and the directory it leads to its attributes.
    *applyAtr = 0;
    return 0;
  }
  *status = SYS_ACT_KEEP;
  struct stat st;
  const int mark = FillingFolder(path, &st);
  if (mark == RDA_FILL_OWN) {
    // A folder this restore made and never finished (a run stopped or
    // killed in it): entered in every mode, as the restore enters the
    // folders it makes, and given the attributes it never got when the
    // restore leaves it.  What stands in it goes through the mode.
    DbgPlain(13, "%s: a folder the restore made and never finished: entered", path);
    RdaFillMarkOwn(&st, OwnerAt(path));
    *applyAtr = SYS_ACT_APPLY;
    DirActNext = SysActNext;
    return 0;
  }
  if (mark == RDA_FILL_MOVED) {
    // What a stopped restore put there is another place's, or another
    // owner's: not entered, not taken over, not given away.
    RdaFillMarkReportMoved(path);
    *status = SYS_ACT_NOT_RESTORED;
    *applyAtr = 0;
    return 0;
  }
  const bool ours = RdaFillMarkRunOwns(&st) != 0;
  if (mode == RDA_CONFLICT_KEEP && ours) {
    // A folder this run made (a hard-link name's folder, a later object's
    // way): its own, entered; its attributes are its own entry's.
    DbgPlain(13, "%s: a folder this run made: entered", path);
    *applyAtr = 0;
    return 0;
  }
  if (mode == RDA_CONFLICT_KEEP && mark == RDA_FILL_NONE && existing == OBJ_DIR && !AboveRoot(path) &&
      RdaFillMarkOwesAt(path, &st) == RDA_FILL_OWES) {
    // A folder a stopped run of this restore finished while hard-link names
    // in it waited for their data: its own, entered as it is, so that the
    // names are made.
    DbgPlain(13, "%s: a folder the restore finished that owes hard-link names: entered", path);
    RdaFillMarkOwn(&st, st.st_uid);
    *applyAtr = 0;
    return 0;
  }
  size_t volume = SysVolume.path != nullptr ? strlen(SysVolume.path) : 0;
  if (strlen(path) < volume || !keepsAttributes) *applyAtr = 0;
  if (mode == RDA_CONFLICT_KEEP && CheckNoOverwrite(path) == 0) {
    if (!(traverseDirObj && existing == OBJ_DIR && RdaTreePlain(opt.selTree))) *status = SYS_ACT_NOT_OVERWRITTEN;
  } else if (keepsAttributes) {
    DbgPlain(21, "`Overwriting' directory: %s\n", path);
    DirActNext = SysActNext;
  }
  // Where no mark can be known, a stopped restore's folder looks like this
  // one: refused, or left without its attributes (a folder on the way, old
  // merge's folder that is not taken over for its recorded owner,
  // JudgeExistingFolder), it is named with what to do.
  if (mark == RDA_FILL_NO_MARKS && !ours && (RdaAtBeneath(path) || !AboveRoot(path))) {
    const bool ofTheStream = StreamDirectory(path);
    const bool takenOver = mode == RDA_CONFLICT_OLD_MERGE && ofTheStream && !opt.noProtection &&
                           RdaEffectiveUid() == 0 && OwnerAt(path) != st.st_uid;
    if (*status == SYS_ACT_NOT_OVERWRITTEN || (*applyAtr == 0 && !takenOver))
      RdaFillMarkReportUnknown(path, ofTheStream);
  }
  return 0;
}

// 1 when `path` is a leading part of the current tree's path.
static bool BeginsTreePath(const char* path) {
  if (opt.selTree < 0 || opt.selTree >= opt.trees.count) return false;
  return strncmp(opt.trees.entries[opt.selTree].path, path, strlen(path)) == 0;
}

// Step 4: something exists and the directory case did not decide.
static int GeneralCase(int type, int existing, const char* path, uint32_t* status, uint32_t* applyAtr,
                       int64_t mtime) {
  *status = SYS_ACT_NOT_RESTORED;
  switch (opt.conflictMode) {
    case RDA_CONFLICT_KEEP:
      // A symbolic link where a directory comes is never traversed: its
      // refusal is named even where traversing keeps the others silent.
      if (existing == OBJ_SLINK && DirLike(type) && traverseDirObj)
        Warn(RDA_MSG_EXISTS, path);
      else if (existing != OBJ_DIR && traverseDirObj && RdaTreePlain(opt.selTree) && !BeginsTreePath(path))
        DbgPlain(77, "Env Variable TraverseDirObj set \n");
      else if (NoOverName == nullptr || !PathIsPrefix(NoOverName, path))
        Warn(RDA_MSG_EXISTS, path);  // a refused subtree is reported once
      *applyAtr = 0;
      return 0;
    case RDA_CONFLICT_OVERWRITE:
      ProfAddOverwrite(ActiveSize());
      *applyAtr = 1;
      // -slink keeps a link only where a file comes, which is written
      // through it; any other object could not be made at its name.
      if (opt.slink && existing == OBJ_SLINK && type == OBJ_FILE && !RdaMadeLinkIs(path)) {
        SlinkUse use = SlinkKeep(path);
        if (use == kSlinkRefused) {
          *applyAtr = 0;
          return 0;
        }
        if (use == kSlinkKept) {
          *status = SYS_ACT_KEEP;
          DbgPlain(13, "status: %d \n apply: %d \n", *status, *applyAtr);
          DbgPlain(13, "Keeping the existing softlink object.");
          Warn(RDA_MSG_REPLACE, path);
          return 1;
        }
      }
      if (CheckNoOverwrite(path) == 0 && bdaSwitch.SysFullDeleteTree(path) == 1) {
        *status = SYS_ACT_RESTORE;
        return 1;
      }
      Warn(RDA_MSG_NOT_REMOVED, path);
      *applyAtr = 0;
      return 0;
    case RDA_CONFLICT_OLD_MERGE:
      Warn(type == OBJ_DIR || type == OBJ_CDF ? RDA_MSG_DIR_EXISTS : RDA_MSG_EXISTS, path);
      *applyAtr = 0;
      return 0;
    case RDA_CONFLICT_MERGE: {
      SysObj disk{};
      if (!bdaSwitch.SysStatObj(path, &disk)) {
        *status = SYS_ACT_RESTORE;
        *applyAtr = 1;
        return 1;
      }
      DbgPlain(13, "objDTM(stat)=%ld objDTM(in)=%ld", static_cast<long>(disk.mtime), static_cast<long>(mtime));
      *applyAtr = 0;
      if (mtime > disk.mtime || (mtime == disk.mtime && opt.merge)) {
        DbgPlain(13, "%s: objDTM on disk older than incoming objDTM", path);
        if (CheckNoOverwrite(path) == 0 && !DirLike(existing) && bdaSwitch.SysFullDeleteTree(path) == 1) {
          *status = SYS_ACT_RESTORE;
          *applyAtr = 1;
          ProfAddOverwrite(ActiveSize());
          return 1;
        }
        Warn(RDA_MSG_NOT_REMOVED, path);
        return 0;
      }
      if (mtime < disk.mtime) {
        Warn(RDA_MSG_DISK_NEWER, path);
      } else if (existing == OBJ_SLINK && DirLike(type) && RdaMadeLinkIs(path)) {
        // A link this restore made, as old as the directory that comes (it
        // has its recorded time): never a way to it, and what goes below
        // is not restored, which is said.
        Warn(RDA_MSG_EXISTS, path);
      }
      return 0;
    }
    default:
      *applyAtr = 0;
      return 0;
  }
}

// A file a killed run of the restore was making at its name (with the mode
// that marks it unfinished, rda/posix.h, in a folder the restore made and
// still marks as one it fills, rda/fillmark.h) is replaced in every
// conflict mode: it is no user's and no finished file.  A file of that
// mode anywhere else is a user's (or one restored so) and goes through
// its mode's decision.
static bool LeftUnfinished(int existing, const char* path, uint32_t* status, uint32_t* applyAtr) {
  RdaAtName name;
  struct stat st, folder;
  if (existing != OBJ_FILE || AboveRoot(path) || !RdaAtResolve(path, &name) || name.dirfd == AT_FDCWD ||
      cmnSys.fstatat(name.dirfd, name.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !RdaIsUnfinishedFile(&st))
    return false;
  // Its folder, judged by its mark for its own place, and then the one the
  // file is in.
  const char* slash = strrchr(path, '/');
  struct stat seen;
  if (slash == nullptr || slash == path ||
      RdaFillMarkAt(std::string(path, static_cast<size_t>(slash - path)).c_str(), RDA_ANY_OWNER, &seen) !=
          RDA_FILL_OWN ||
      !RdaAtResolve(path, &name) || name.dirfd == AT_FDCWD || cmnSys.fstat(name.dirfd, &folder) != 0 ||
      folder.st_dev != seen.st_dev || folder.st_ino != seen.st_ino ||
      cmnSys.fstatat(name.dirfd, name.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !RdaIsUnfinishedFile(&st))
    return false;
  DbgPlain(13, "%s: left unfinished by a restore that was killed: replaced", path);
  // Not named as a replaced object: it is the restore's own.  Only a file
  // goes (unlinkat never takes a folder swapped in meanwhile).
  if (!opt.preview && !opt.verify) {
    if (cmnSys.unlinkat(name.dirfd, name.leaf, 0) != 0) return false;
    RdaAtForget(path);
  }
  *status = SYS_ACT_RESTORE;
  *applyAtr = 1;
  return true;
}

// Steps 2 to 4, and the refusal of a path through a link the restore made.
static int Decide(int type, const char* path, uint32_t* status, uint32_t* applyAtr, int64_t mtime, uint32_t objFlags) {
  if (RefusedOnTheWay(path) || RefusedAsTheFolder(type, path)) {
    *status = SYS_ACT_NOT_RESTORED;
    *applyAtr = 0;
    return 0;
  }
  int existing = OBJ_UNKNOWN;
  if (!bdaSwitch.SysCheckExist(path, &existing)) {
    DbgPlain(13, "Object %s does not exist ! \n", path);
    *status = SYS_ACT_RESTORE;
    *applyAtr = 1;
    return 1;
  }
  if (LeftUnfinished(existing, path, status, applyAtr)) return 1;
  if ((DirLike(existing) || existing == OBJ_SLINK) && DirLike(type)) {
    int result = DirectoryCase(existing, path, status, applyAtr, objFlags);
    if (result >= 0) return result;
  }
  return GeneralCase(type, existing, path, status, applyAtr, mtime);
}

// Step 1: a resumed restore replays its decision; a partly restored file
// in the way is removed first.
static void ReplayDecision(int result, int type, const char* path, const uint32_t* status, const uint32_t* applyAtr) {
  DbgPlain(13, "%s: status=%d, applyAtr=%d, conflictOpt=%d, objName=%s", "ResolveConflict", *status, *applyAtr,
           opt.conflictMode, path);
  int existing = OBJ_UNKNOWN;
  if (result != 1 || DirLike(type) || !bdaSwitch.SysCheckExist(path, &existing)) return;
  if (DirLike(existing) || existing == OBJ_SLINK || AboveRoot(path)) return;
  if (bdaSwitch.SysFullDeleteTree(path) == 1 && opt.conflictMode != RDA_CONFLICT_OVERWRITE)
    DbgPlain(13, "%s: Partially restored (corrupted) file %s will be overwritten", "ResolveConflict", path);
}

int ResolveConflict(int type, const char* path, uint32_t* status, uint32_t* applyAtr, int flag, int64_t mtime,
                    uint32_t objFlags) {
  (void)flag;
  // Numbers only: the stack entry keeps them as they are, and its text is
  // made only when it is read (every object comes here; the path is in the
  // traces below).
  DbgFcnIn(rcsid, __LINE__, "ResolveConflict", 4, "%d %u", type, objFlags);
  int result = 0;
  int overridden = 0;
  keptLink = false;
  if (Ckp_OverrideResolveConflict(path, &overridden, status, applyAtr, mtime)) {
    // The result follows the decision given: create for 42, and for 43
    // with a non-directory (a link kept in place under -slink).
    result = *status == SYS_ACT_RESTORE || (*status == SYS_ACT_KEEP && !DirLike(type)) ? 1 : 0;
    ReplayDecision(result, type, path, status, applyAtr);
  } else
    result = Decide(type, path, status, applyAtr, mtime, objFlags);
  CkpWriteObjectState(path, *status, *applyAtr);
  DbgPlain(4, "[%s] return: %d \nstatus: %d \n apply: %d \n", "ResolveConflict", result, *status, *applyAtr);
  DbgFcnOut(rcsid, __LINE__, "ResolveConflict", 4, "(int) %d", result);
  return result;
}
