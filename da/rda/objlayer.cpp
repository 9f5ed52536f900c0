// The object layer: from an attribute record to an active entry, and the end
// of an object's restore.
//
// The chain SysActArray holds one entry per level of the output path of the
// object being restored (entry 0 its first component, SysActNext the
// object).  The next object reuses the chain as far as its path agrees, so
// directories are resolved once; levels it leaves behind get their
// postponed attributes then, deepest first (RdaApplyPendingAttributes), so
// directory times survive the creation of their contents.  Entries are
// addressed by index: a push may move the array.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dastop.h"
#include "dacmn/rdabuf.h"
#include "rda/attrat.h"
#include "rda/ckprestore.h"
#include "rda/conflict.h"
#include "rda/decrypt.h"
#include "rda/fillmark.h"
#include "rda/fullrest.h"
#include "rda/linux.h"
#include "rda/objattr.h"
#include "rda/outname.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdadamage.h"
#include "rda/rdahlink.h"
#include "rda/rdaids.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaname.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/rdasel.h"
#include "rda/status.h"
#include "rda/sysact.h"
#include "rda/tapedirent.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/objlayer.cpp#1 $";

// Seconds between status messages.
static const int kStatusInterval = 4;
// Bytes of an output path the chain walk builds.
static const size_t kPathMax = 1024;
// The -acl bit that lets a user who is not root restore objects of others.
static const int32_t kAclAnyOwner = 0x80;
// The subtype of a type-8 record whose objects go to the restoring user.
static const uint32_t kSubTypeRestoringUser = 15;
static const uint32_t kNoOwner = 4294967294u;

static bool IsDirOrCdf(int type) { return type == OBJ_DIR || type == OBJ_CDF; }
static bool IsDirType(int type) { return IsDirOrCdf(type) || type == OBJ_DFSMNTPOINT; }

static void SetPath(SysActEntry* e, const char* path) {
  if (e->obj.path != nullptr) safe_free(const_cast<char*>(e->obj.path), rcsid, __LINE__);
  size_t n = strlen(path) + 1;
  char* p = static_cast<char*>(safe_malloc(n, rcsid, __LINE__));
  memcpy(p, path, n);
  e->obj.path = p;
}

// Which levels of the chain are directories on the way to an object (filled
// with no record of their own), by index.
static std::vector<bool> wayLevel;

static void NoteWayLevel(int index, bool way) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= wayLevel.size()) wayLevel.resize(static_cast<size_t>(index) + 1, false);
  wayLevel[static_cast<size_t>(index)] = way;
}

int RdaIsWayLevel(const SysActEntry* e) {
  if (SysActArray == nullptr || e < SysActArray || e >= SysActArray + SysActSize) return 1;
  const size_t index = static_cast<size_t>(e - SysActArray);
  return index < wayLevel.size() && wayLevel[index] ? 1 : 0;
}

uid_t RdaMadeForOwner(const SysActEntry* e) { return RdaIsWayLevel(e) ? RDA_ANY_OWNER : e->obj.uid; }

// Mode of a directory made on the way to an object: 0755 less the umask.
// Never group or other write: such a directory would otherwise stay
// writable by everyone once its attributes are applied.
uint32_t RdaWayDirMode(void) { return 0755u & ~static_cast<uint32_t>(RdaProcessUmask()); }

// The files whose data could not be written whole (RdaUnwrittenExitCode).
static int unwrittenFiles;

int RdaUnwrittenExitCode(const char* function, int code) {
  if (unwrittenFiles == 0) return code;
  std::string text = "The restore is not complete: " + std::to_string(unwrittenFiles) +
                     (unwrittenFiles == 1 ? " file" : " files") + " could not be written whole (named above)\n";
  ErhReport(function, ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return code == 0 ? 1 : code;
}

void FillActiveRestore(SysActEntry* e, const ObjAttrInfo* info, int isLeaf) {
  if (info->objFlags & FLAG_SYS_AREA) DbgPlain(10, "%s: Filling xattrElem", "FillActiveRestore");
  // The ACLs and attributes read for the entry's previous object are not
  // this one's.
  LinuxFreeAcls(e);
  LinuxFreeXattrs(e);
  if (isLeaf) {
    e->obj.mode = info->mode | (opt.noProtection ? 0777u : 0u);
    e->obj.type = static_cast<int32_t>(info->type);
    e->obj.objFlags = info->objFlags;
    if (info->sysArea != nullptr) memcpy(e->obj.sysArea, info->sysArea, SYS_SPECIFIC_SIZE);
    if (IsDirOrCdf(e->obj.type)) e->applyAtr = SYS_ACT_APPLY;
  } else {
    e->obj.type = OBJ_DIR;
    e->obj.mode = RdaWayDirMode();
    e->obj.objFlags = 0;
  }
  e->restored = 0;
  e->obj.nlink = 0;
  e->obj.objID = info->objID;
  e->obj.uid = info->uid;
  e->obj.gid = info->gid;
  e->obj.firstTime = info->time0;
  e->obj.ctime = info->ctime;
  e->obj.mtime = info->mtime;
  e->obj.atime = info->atime;
  e->obj.size = info->size;
  e->obj.allocSize = info->allocSize;
  e->obj.rdev = info->rdev;
  if (info->subType == kSubTypeRestoringUser && info->uid == kNoOwner) {
    e->obj.uid = geteuid();
    e->obj.gid = getegid();
  }
}

static void ForgetVolume(void) {
  if (SysVolume.path != nullptr) safe_free(SysVolume.path, rcsid, __LINE__);
  SysVolume.path = nullptr;
}

void RdaFindVolume(const char* path) {
  std::string copy = path;
  LinuxVolumeSearch(1);
  while (SysVolume.path == nullptr || SysVolume.path[0] == '\0') {
    DbgPlain(10, "CheckForNFS iteration: %s", copy.c_str());
    if (bdaSwitch.SysCheckForNFS != nullptr) bdaSwitch.SysCheckForNFS(copy.c_str());
    if (SysVolume.path != nullptr && SysVolume.path[0] != '\0') break;
    if (copy == "/") break;
    size_t slash = copy.rfind('/');
    if (slash == std::string::npos) {
      DbgPlain(10, "Cannot find Volume mount point! \n");
      copy.assign(1, '/');
    } else {
      copy.resize(slash == 0 ? 1 : slash);
    }
  }
  LinuxVolumeSearch(0);
  if (SysVolume.path != nullptr) {
    DbgPlain(10, "Volume Mount Point : %s    ", SysVolume.path);
    DbgPlain(10, "Volume Type        : %u \n", SysVolume.fsType);
  } else {
    DbgPlain(10, "Cannot find Volume mount point! \n");
  }
}

// The directory whose volume a directory's search found last ("" after any
// other search), and that volume's path: kept while SysVolume is still it.
static std::string volumeOfDir, volumeFound;

// Step 3 of the chain walk: the volume of `out` for an object of `type`.
// An object in the directory whose volume was looked for last takes that
// volume, as every object after the first in a directory does by the rule
// below (nothing can be mounted on a name that is only being restored), so
// the first one costs no search of its own either.
static void ChooseVolume(int type, const char* out) {
  if (IsDirOrCdf(type)) {
    ForgetVolume();
    RdaFindVolume(out);
    volumeOfDir = SysVolume.path != nullptr ? out : "";
    volumeFound = SysVolume.path != nullptr ? SysVolume.path : "";
    return;
  }
  if (SysVolume.path == nullptr) {
    RdaFindVolume(out);
    volumeOfDir.clear();
    return;
  }
  const char* slash = strrchr(out, '/');
  size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - out) : 0;
  if (!volumeOfDir.empty() && volumeFound == SysVolume.path &&
      volumeOfDir.compare(0, std::string::npos, out, dirLength) == 0)
    return;
  if (OldSysActNext > 0 && OldSysActNext - 1 < SysActSize && SysActArray != nullptr) {
    std::string dir(out, dirLength);
    const char* prev = SysActArray[OldSysActNext - 1].obj.path;
    if (prev == nullptr || dir != prev) {
      ForgetVolume();
      RdaFindVolume(out);
      volumeOfDir.clear();
    }
  }
}

// An existing folder the restore enters with the record of a directory
// (its own record, or on resume the record of a directory passed over) is
// judged before anything goes into it.  A folder of a third user (neither
// root, nor the restoring user, nor the recorded owner) is neither given
// away nor filled: another owner's objects in it would be hers to keep; it
// is named, and nothing is made below it.  A folder of root's or the
// restoring user's that is to get the attributes of its record (the modes
// that give an existing directory its record's attributes, and old merge,
// which otherwise keeps a directory as it is) is not left to the owner it
// had while another owner's objects are restored into it: it gets the
// recorded owner, the form of a directory being filled (owner-only) and no
// ACL now, through its descriptor; its own mode, times and ACL come when
// the restore leaves it.  Only root gives directories away.  A folder
// that a stopped restore made for another place or owner (its mark) is
// named and not entered, also where a link the conflict resolution kept as
// the way (a trusted one at a tree's root) leads to it; every folder
// refused is refused for the rest of the run (RdaFillMarkRefuse).  false
// when the folder is refused.
static bool JudgeExistingFolder(SysActEntry* e, bool isLast) {
  const bool entered = e->status == SYS_ACT_KEEP || (!isLast && e->status == SYS_ACT_NOT_OVERWRITTEN);
  const bool recorded = isLast || e->applyAtr == SYS_ACT_APPLY;
  if (opt.preview || !IsDirOrCdf(e->obj.type) || !entered || !recorded || SysVolume.fsType == SYS_FSTYPE_NFS ||
      !RdaAtBeneath(e->obj.path))
    return true;
  RdaAttrPlace place{-1, AT_FDCWD, e->obj.path, 0, {}, 0};
  place.fd = RdaAtDir(e->obj.path, 1, &place.st);
  // The folder a link kept as the way leads to, opened through it (closed
  // here), or -1.
  int behindLink = -1;
  if (place.fd < 0) {
    // Another folder swapped in right after it was opened: not entered.
    if (errno == EXDEV) {
      RdaAttrReportSwapped(e->obj.path);
      RdaFillMarkRefuse(e->obj.path);
      e->status = SYS_ACT_NOT_RESTORED;
      e->applyAtr = SYS_ACT_APPLY_NONE;
      return false;
    }
    // What is gone is met by the walk.
    if ((errno != ELOOP && errno != ENOTDIR) || !RdaConflictKeptLink()) return true;
    // A link kept as the way to a directory was judged as a link (whose it
    // is); the folder it leads to is judged by its mark alone, and neither
    // taken over nor given attributes through it.
    struct stat link {};
    behindLink = RdaAtFollow(e->obj.path, O_PATH | O_DIRECTORY, 0, &link);
    if (behindLink < 0 || !S_ISLNK(link.st_mode) || cmnSys.fstat(behindLink, &place.st) != 0) {
      if (behindLink >= 0) cmnSys.close(behindLink);
      return true;
    }
    place.fd = behindLink;
  }
  place.known = 1;
  if (behindLink < 0 && !RdaAttrMayFill(&place, e->obj.uid)) {
    RdaAttrReportForeignFolder(e->obj.path, &place, e->obj.uid);
    e->status = SYS_ACT_NOT_RESTORED;
    e->applyAtr = SYS_ACT_APPLY_NONE;
    return false;
  }
  // A folder this restore made for this place and owner and never finished
  // (its mark) keeps the form it was made in, its maker's and open to its
  // owner alone, until it gets its attributes when the restore leaves it.
  // One it made for another place or owner is never given to this one.
  const int mark = RdaFillMarkHeldAt(place.fd, &place.st, e->obj.path, isLast ? e->obj.uid : RDA_ANY_OWNER);
  if (behindLink >= 0) cmnSys.close(behindLink);
  if (mark == RDA_FILL_OWN) return true;
  if (mark == RDA_FILL_MOVED) {
    RdaFillMarkReportMoved(e->obj.path);
    e->status = SYS_ACT_NOT_RESTORED;
    e->applyAtr = SYS_ACT_APPLY_NONE;
    return false;
  }
  if (behindLink >= 0) return true;
  const bool oldMerge = isLast && opt.conflictMode == RDA_CONFLICT_OLD_MERGE;
  if (opt.noProtection || RdaEffectiveUid() != 0 || RdaAttrHasOwner(&place, e->obj.uid, e->obj.gid) ||
      (e->applyAtr != SYS_ACT_APPLY && !oldMerge))
    return true;
  DbgPlain(10, "[%s] %s (owner %u) taken over for %u while it is filled", "BuildOutputName", e->obj.path,
           static_cast<unsigned>(place.st.st_uid), static_cast<unsigned>(e->obj.uid));
  if (RdaAttrChown(&place, e->obj.uid, e->obj.gid) != 0 ||
      RdaAttrChmod(&place, RdaFillingDirMode(e->obj.mode & 07777)) != 0 || RdaAtDropInherited(place.fd, 1) != 0)
    RDA_REPORT("ApplyAttributes", ERH_SEV_MINOR, RDA_MSG_CHOWN, e->obj.path, ErhStrError(errno));
  RdaAtInheritsNow(place.fd, 0);
  // Taken over, it gets its record's attributes when the restore leaves it.
  e->applyAtr = SYS_ACT_APPLY;
  return true;
}

// Cuts `out` into its components ("/" and the name after it) and calls
// `step(path so far, isLast)` for each until it returns 0.  0 when a step
// refused or the path is longer than kPathMax; 1 after the last.
template <typename Step>
static int WalkComponents(const char* out, Step step) {
  size_t len = strlen(out);
  if (len == 0 || len >= kPathMax) return 0;
  // One buffer for every component's path: the steps copy what they keep.
  char sofar[kPathMax];
  size_t i = 0;
  while (i < len) {
    if (out[i] == '/') i++;
    while (i < len && out[i] != '/') i++;
    memcpy(sofar, out, i);
    sofar[i] = '\0';
    int r = step(static_cast<const char*>(sofar), i >= len);
    if (r <= 0) return r;
  }
  return 1;
}

int BuildOutputName(const ObjAttrInfo* info, const char* out) {
  DirActNext = -1;
  if (info->type == OBJ_CDEV && opt.type == 5) {
    RDA_REPORT("BuildOutputName", ERH_SEV_MAJOR, RDA_MSG_CDEV_REFUSED, out);
    DbgPlain(10, "file: %s - CDEV !! \n", out);
    return 0;
  }
  SysActPush();
  SysActNext = 0;
  DbgPlain(10, "FullOutputName : %s \n", out);
  ChooseVolume(static_cast<int>(info->type), out);
  int r = WalkComponents(out, [&](const char* path, bool isLast) -> int {
    SysActEntry* e = &SysActArray[SysActNext];
    // A level already resolved for the previous object is reused, except a
    // symbolic link: it is never taken as a directory on the way, so the
    // path goes to the conflict resolution, which refuses a link this
    // restore made.
    if (!isLast && e->obj.path != nullptr && strcmp(e->obj.path, path) == 0 && !e->placeholder &&
        e->obj.type != OBJ_SLINK) {
      // A level that was refused, or whose creation failed (something else
      // took its name), is not entered.
      if (e->status == SYS_ACT_NOT_RESTORED || e->status == SYS_ACT_CREATE_FAILED) return 0;
      SysActPush();
      return 1;
    }
    if (SysActNext <= OldSysActNext) RdaApplyPendingAttributes(SysActNext);
    e = &SysActArray[SysActNext];
    e->placeholder = 0;
    e->applyAtr = SYS_ACT_APPLY_NONE;
    e->status = 0;
    if (e->linkTarget != nullptr) safe_free(e->linkTarget, rcsid, __LINE__);
    e->linkTarget = nullptr;
    FillActiveRestore(e, info, isLast);
    NoteWayLevel(SysActNext, !isLast);
    SetPath(e, path);
    DbgPlain(2, " ObjName: %s\nType: %d", e->obj.path, static_cast<int>(e->obj.type));
    // A folder this run refused, and what lies below it, is neither asked
    // for nor entered again (a hard-link member that comes back to it under
    // another of its names).
    if (RdaFillMarkRefusedAt(e->obj.path) != nullptr) {
      e->status = SYS_ACT_NOT_RESTORED;
      e->applyAtr = SYS_ACT_APPLY_NONE;
      return 0;
    }
    if (ResolveConflict(e->obj.type, e->obj.path, &e->status, &e->applyAtr, 0, e->obj.mtime, e->obj.objFlags) == 1) {
      if (e->obj.type != OBJ_SLINK && !opt.preview) {
        if (bdaSwitch.SysCreateObject(e) != 0) {
          e->applyAtr = SYS_ACT_APPLY;
        } else {
          // Nothing of this level is the restore's: it gets no attributes.
          e->status = SYS_ACT_CREATE_FAILED;
          e->applyAtr = SYS_ACT_APPLY_NONE;
          return 0;
        }
      } else if (e->obj.type == OBJ_SLINK) {
        // Made when its target comes, after the same question.
        RdaAtNotMadeYet(e->obj.path);
      }
      e->status = SYS_ACT_RESTORE;
    } else if (!JudgeExistingFolder(e, isLast)) {
      return 0;
    } else if (isLast && e->status == SYS_ACT_KEEP && IsDirOrCdf(e->obj.type) && !opt.preview &&
               (e->applyAtr == SYS_ACT_APPLY || (RdaConflictKeptLink() && opt.conflictMode != RDA_CONFLICT_OLD_MERGE &&
                                                 opt.conflictMode != RDA_CONFLICT_KEEP))) {
      // An existing directory entered as the object: active, its attributes
      // come when the restore leaves it; a link kept as its way is active
      // too, and gets none.
    } else if (opt.conflictMode == RDA_CONFLICT_KEEP) {
      if (e->status == SYS_ACT_NOT_OVERWRITTEN) {
        safe_free(const_cast<char*>(e->obj.path), rcsid, __LINE__);
        e->obj.path = nullptr;
        return 0;
      }
      // Nothing is made below a level that was refused.
      if (!isLast && e->status == SYS_ACT_NOT_RESTORED) return 0;
    } else {
      if (e->status == SYS_ACT_NOT_RESTORED) return 0;
      if (isLast && SysActNext != 0 && !(SysActArray[SysActNext - 1].obj.type == OBJ_DIR && opt.full)) return 0;
    }
    DbgPlain(18, "Array Length: %d \n", SysActNext);
    if (isLast)
      SysActNext++;
    else
      SysActPush();
    return 1;
  });
  if (r <= 0) {
    // The levels above the one that failed were made or entered for it:
    // they get their attributes when the restore leaves them, as the levels
    // of an object restored do, also when no object is ever finished there.
    if (SysActNext > OldSysActNext) OldSysActNext = SysActNext;
    return 0;
  }
  SysActNext--;
  DbgPlain(18, "Array Length: %d \n", SysActNext);
  return 1;
}

int BuildSkippedDirName(const ObjAttrInfo* info) {
  SysActPush();
  SysActNext = 0;
  const char* name = (info->objFlags & FLAG_HLINK_DATA) ? HardLinkChooseName(info, 0) : GetFullOutputName(info->name);
  if (name == nullptr) {
    SysActNext = -1;
    return 0;
  }
  std::string out = name;
  DbgPlain(10, "FullOutputName : %s \n", out.c_str());
  DbgPlain(10, "!!!!!! %s \n", out.c_str());
  ChooseVolume(static_cast<int>(info->type), out.c_str());
  WalkComponents(out.c_str(), [&](const char* path, bool isLast) -> int {
    SysActEntry* e = &SysActArray[SysActNext];
    if (!isLast && e->obj.path != nullptr && strcmp(e->obj.path, path) == 0) {
      SysActPush();
      return 1;
    }
    // The level is taken over: what it still waits for is applied first.
    if (SysActNext <= OldSysActNext) RdaApplyPendingAttributes(SysActNext);
    e = &SysActArray[SysActNext];
    e->placeholder = 1;
    FillActiveRestore(e, info, isLast);
    NoteWayLevel(SysActNext, false);
    // A placeholder never gets attributes: its path was not resolved.
    e->applyAtr = SYS_ACT_APPLY_NONE;
    SetPath(e, path);
    DbgPlain(2, " ObjName: %s \n", e->obj.path);
    if (isLast)
      SysActNext++;
    else
      SysActPush();
    return 1;
  });
  SysActNext = -1;
  return 1;
}

// The entry of the hard-link member whose file gets its other names at its
// end (its index in the chain), -1 when none.
static int hardLinksDue = -1;

// The file of `e` is open in SysFile, being written.
static bool FileBeingWritten(const SysActEntry* e) {
  return e->obj.type == OBJ_FILE && SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && SysFile.obj == &e->obj;
}

// The member of a hard-link group just built is restored at its path (made
// there, or written over in place).
static bool MemberTaken(void) {
  if (SysActNext < 0) return false;
  uint32_t status = SysActArray[SysActNext].status;
  return status == SYS_ACT_RESTORE || status == SYS_ACT_KEEP;
}

int CreateObject(const ObjAttrInfo* info) {
  static int readAheadDone;
  if (opt.verify) return 1;
  if (info->type == OBJ_FILE && !readAheadDone) {
    readAheadDone = 1;
    // The loop dispatches what is read here (an encryption record that
    // follows the first file's attributes), or ends on an empty stream.
    readNext = 0;
    DaStopPoll();
    curRec = RbmRead();
    RdaDamageNoteRead();
    if (curRec == nullptr) {
      if (RbmGetState() == RBM_STATE_ABORTED) RdaExit(1);
      RDA_REPORT("CreateObject", ERH_SEV_CRITICAL, RDA_MSG_NO_RECORD);
      return 0;
    }
    DaRecHeader h;
    DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
    if (h.type == DA_REC_ENCRYPT && AesRestore(curRec) == 0) RdaExit(4);
  }
  // The owner the object gets (an object of the restoring user's keeps the
  // mapping of FillActiveRestore), then whether this process may give it.
  uid_t euid = RdaEffectiveUid();
  uid_t owner = info->subType == kSubTypeRestoringUser && info->uid == kNoOwner ? euid : info->uid;
  if (euid != 0 && !IsDirOrCdf(static_cast<int>(info->type)) && euid != owner && !(opt.acl & kAclAnyOwner)) {
    DbgPlain(10, "Can not create - no permission %s \n", info->name);
    RDA_REPORT("Creation", ERH_SEV_MINOR, RDA_MSG_NO_PERMISSION, info->name);
    return 0;
  }
  if (info->objFlags & FLAG_HLINK_DATA) {
    // The member takes the first name under which it is restored (a name
    // refused under no-overwrite counts as not built); the group's other
    // names become links of it.
    const char* name = HardLinkChooseName(info, 0);
    bool built = false;
    if (name != nullptr) {
      std::string out = name;
      DbgPlain(10, "FullOutputName : %s \n", out.c_str());
      built = BuildOutputName(info, out.c_str()) == 1 && MemberTaken();
      // Its own name in a folder the run refuses is named; another of the
      // group's names takes the data.
      if (!built) HardLinkNameRefused(out.c_str(), nullptr);
    }
    while (!built) {
      name = HardLinkChooseName(info, 1);
      if (name == nullptr) return 0;
      std::string out = name;
      DbgPlain(10, "FullOutputName : %s \n", out.c_str());
      built = BuildOutputName(info, out.c_str()) == 1 && MemberTaken();
    }
    // A symbolic link exists once its target came: its names follow it
    // then (the data path).  A file's names come when it has its own, at
    // its end (FinishActiveRestore): none of them shows it unfinished.
    if (info->type == OBJ_FILE && FileBeingWritten(&SysActArray[SysActNext]))
      hardLinksDue = SysActNext;
    else if (info->type != OBJ_SLINK)
      CreateHardLinks(&SysActArray[SysActNext]);
    return 1;
  }
  const char* full = GetFullOutputName(info->name);
  if (full == nullptr) return 0;
  std::string out = full;
  DbgPlain(10, "FullOutputName : %s \n", out.c_str());
  if (BuildOutputName(info, out.c_str()) != 1) return 0;
  if (info->type == OBJ_DIR) {
    DbgPlain(10, "Preparing TapeDirEnt for %s.", out.c_str());
    TapeDirEntFromNames(&SysActArray[SysActNext], nullptr, 0);
  }
  return 1;
}

// CreateObject and what becomes of the entry it leaves active.
static void CreateAndSettle(const ObjAttrInfo* info, bool keepExisting) {
  DbgPlain(10, "%s: Calling Create Object", "ObjAttrRec");
  int r = CreateObject(info);
  if (SysActNext == -1) {
    if (r != 1) FinishActiveRestore();
    return;
  }
  SysActEntry* e = &SysActArray[SysActNext];
  if (r == 1 && (e->applyAtr != 0 || (e->status != SYS_ACT_CREATE_FAILED && e->status != SYS_ACT_NOT_RESTORED))) return;
  bool keep =
      (opt.preview && e->status == SYS_ACT_RESTORE) ||
      (keepExisting && e->status == SYS_ACT_KEEP && e->applyAtr != 0 && opt.conflictMode == RDA_CONFLICT_OVERWRITE);
  if (!keep) SysActNext = -1;
  FinishActiveRestore();
}

// Under -no_overwrite, the announced hard-link name `name` (selected) of
// the group `objID` is made only once its group's data comes: the folders
// on its way below the output root owe it until then (rda/fillmark.h).
static void NoteOwedName(uint32_t objID, const char* name) {
  if (opt.conflictMode != RDA_CONFLICT_KEEP || opt.preview || opt.verify || opt.selTree == -1) return;
  const char* out = GetFullOutputName(name);
  if (out != nullptr) RdaFillMarkOweName(objID, out, RdaOutputRootLength(opt.selTree));
}

void ObjAttrRec(void) {
  static char nameBuf[OBJ_ATTR_NAME_BUF];
  static int ignoreLink = -1;
  ObjAttrInfo info;
  int fill = RdaObjAttrFill(reinterpret_cast<const unsigned char*>(curRec), &info, nameBuf);
  bool filled = fill == 1;
  if (filled) {
    DbgPlain(10, "Object: %s\n", info.name);
    DbgPlain(10, "ID : %u\tType: %u\tFlags: %X\tRWX: %04X", info.objID, info.type, info.objFlags, info.mode);
    DbgPlain(10, "UID: %lld\tGID: %lld\n", static_cast<long long>(info.uid), static_cast<long long>(info.gid));
    if (info.objFlags & FLAG_CONFIG_OBJ) {
      opt.configuration = 1;
      DbgPlain(97, "[%s] Configuration object restore: opt.configuration=%d\n", "ObjAttrRec", opt.configuration);
    }
  }
  if (SysActNext != -1) {
    // Another object's attributes cut the active one's data.
    if (SysActArray[SysActNext].obj.type == OBJ_FILE) RdaDamageActive();
    SysActArray[SysActNext].status = SYS_ACT_DATA_FAILED;
    FinishActiveRestore();
  }
  if (fill == RDA_OBJATTR_LONG_NAME) {
    // Cut, the name would be another object's: nothing of it is used.
    std::string text = std::string("Not restored: the backed-up name ") + nameBuf +
                       "... is longer than " + std::to_string(OBJ_ATTR_NAME_MAX) + " bytes\n";
    ErhReport("ObjAttrRec", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
    return;
  }
  if (!filled) {
    // The record's name does not lie inside it: nothing of it is used.
    ErhReport("ObjAttrRec", ERH_SEV_MAJOR,
              "Not restored: an object attribute record whose name does not lie inside the record\n", rcsid, __LINE__);
    return;
  }
  DbgPlain(10, "%s", info.name);
  DbgPlain(10, "%s: OBJECT FLAGS: 0x%X \n", "ObjAttrRec", info.objFlags);
  Ckp_SetCurrentObject(info.name);
  if (IsDirOrCdf(static_cast<int>(info.type))) Ckp_NoteDirectory(&info);
  if (!RdaNameIsSafe(info.name)) {
    std::string text = "Not restored: the backed-up name ";
    text += info.name;
    text += " is not an absolute path without empty, \".\" and \"..\" components\n";
    ErhReport("ObjAttrRec", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
    // Nothing else is taken from the record: such a name never ends the
    // restore as one past the selected trees, nor names a hard link.
    return;
  }
  if (ignoreLink < 0) {
    ignoreLink = 0;
    EnvReadInt("ZR4IGNORELINK", &ignoreLink);
  }
  if (ignoreLink > 0 && info.objFlags == (FLAG_HLINK_DATA | FLAG_HLINK_ATTR)) {
    DbgPlain(10, "CHANGING OBJECT FLAGS: 0x%X to 0x0\n", info.objFlags);
    info.objFlags = 0;
  }
  if (info.objFlags & FLAG_HLINK_ATTR) {
    if (ObjSelected(1, info.name)) {
      HardLinkAddName(info.objID, info.name);
      NoteOwedName(info.objID, info.name);
    } else if (RdaRestoreFinished(info.name))
      drCompleted = 1;
    return;
  }
  bool member = (info.objFlags & FLAG_HLINK_DATA) != 0;
  if (ObjSelected(member ? 1 : 0, info.name)) {
    CreateAndSettle(&info, true);
    return;
  }
  if (member && HardLinkNextName(info.objID, 0) != nullptr) {
    CreateAndSettle(&info, false);
    return;
  }
  if (RdaRestoreFinished(info.name)) {
    if (EnvGetInt("ZR4READ_THROUGHSESSION") != 0) {
      DbgPlain(10, "ZR4READ_THROUGHSESSION=1. Read entire session.");
    } else {
      drCompleted = 1;
      return;
    }
  }
  if (IsDirOrCdf(static_cast<int>(info.type)) && opt.selTree != -1) BuildSkippedDirName(&info);
}

// The -log letter of an object type.
static const char* LogLetter(int type) {
  switch (type) {
    case OBJ_UNKNOWN:
      return "?";
    case OBJ_DIR:
    case OBJ_DFSMNTPOINT:
      return "d";
    case OBJ_FILE:
      return "f";
    case OBJ_FIFO:
      return "p";
    case OBJ_BDEV:
      return "b";
    case OBJ_CDEV:
      return "c";
    case OBJ_SLINK:
      return "l";
    case OBJ_SOCKET:
      return "s";
    case OBJ_CDF:
      return "H";
    case OBJ_ALIAS:
      return "a";
    default:
      return "*";
  }
}

static void CountKind(int type) {
  switch (type) {
    case OBJ_UNKNOWN:
      prof.type0++;
      break;
    case OBJ_DIR:
    case OBJ_CDF:
    case OBJ_DFSMNTPOINT:
      prof.dirs++;
      break;
    case OBJ_FILE:
      prof.files++;
      break;
    case OBJ_FIFO:
      prof.type3++;
      break;
    case OBJ_BDEV:
      prof.type4++;
      break;
    case OBJ_CDEV:
      prof.type5++;
      break;
    case OBJ_SLINK:
      prof.links++;
      break;
    case OBJ_SOCKET:
      prof.sockets++;
      break;
    case OBJ_ALIAS:
      prof.type13++;
      break;
    default:
      break;
  }
}

// Writes the last byte of a sparse file at its full length, so trailing
// holes count in its size.  false when the seek or the write fails.
static bool WriteSparseTail(void) {
  if (cmnSys.lseek(SysFile.fd, static_cast<off_t>(SysFile.pendingSeek) - 1, SEEK_END) == static_cast<off_t>(-1)) {
    DbgPlain(-2, "lseek failed, errno=%d", errno);
    return false;
  }
  if (cmnSys.write(SysFile.fd, &lastBytePrevRec, 1) != 1) {
    DbgPlain(-2, "write failed, errno=%d", errno);
    return false;
  }
  PosixFileWritten();
  SysFile.pendingSeek = 0;
  return true;
}

// A file written in place through a kept link gets its attributes only
// while it has no names but the one it was written through and the links
// this restore made of it: a name given to it meanwhile (outside the target,
// or another user's) would take its owner, mode and times along.  Every
// other file passes.
static bool StillAlone(const SysActEntry* e) {
  if (!RdaFileInPlace(&e->obj)) return true;
  struct stat st;
  if (cmnSys.fstat(SysFile.fd, &st) == 0 && st.st_nlink == 1 + e->obj.nlink) return true;
  std::string text = std::string("Not completed: ") + e->obj.path +
                     " got another link while it was written in place; its owner, mode and times are not set\n";
  ErhReport("FinishActiveRestore", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return false;
}

void FinishActiveRestore(void) {
  if (SysActNext == -1) {
    if (opt.preview) DbgPlain(10, " SysActNext AND preview ");
    return;
  }
  SysActEntry* e = &SysActArray[SysActNext];
  bool fileOpen = FileBeingWritten(e);
  const bool linksDue = hardLinksDue == SysActNext && fileOpen;
  hardLinksDue = -1;
  if (!opt.preview && e->obj.type == OBJ_FILE && !fileOpen) return;
  // The data still joined is written before the entry's status is judged.
  if (fileOpen) PosixFlushData();
  DbgPlain(10, " SysActNext : %d", SysActNext);
  DbgPlain(10, "Restore status : %d", static_cast<int>(e->status));
  bool failed =
      e->status == SYS_ACT_CREATE_FAILED || e->status == SYS_ACT_NOT_RESTORED || e->status == SYS_ACT_DATA_FAILED;
  // Data lost, spliced, cut or bounded in the stream: the object is named and
  // gets none of its final attributes, so that it is not taken for sound (a
  // file keeps the owner-only mode it was created with, and a modification
  // time that marks it unfinished, PosixFileLinkIn).
  bool damaged = RdaDamageTake(e);
  if (damaged) e->applyAtr = SYS_ACT_APPLY_NONE;
  // A file whose data could not be written whole (a write failed: the
  // file-size limit, a failing disk) is named where it failed and counts
  // against the exit.
  if (e->obj.type == OBJ_FILE && e->status == SYS_ACT_DATA_FAILED && !damaged && !opt.preview) unwrittenFiles++;
  bool counts = (e->obj.type != OBJ_FILE || e->restored == e->obj.size) && !failed && !damaged;
  if (e->obj.type == OBJ_FILE && e->restored != e->obj.size)
    DbgPlain(10, "Restore error: %llu : %llu\n", static_cast<unsigned long long>(e->obj.size),
             static_cast<unsigned long long>(e->restored));
  if (!counts && !opt.preview && e->status != SYS_ACT_CREATE_FAILED && e->status != SYS_ACT_NOT_RESTORED) {
    DbgPlain(10, "Wrong length of restored file:\n\tB: %llu\n\tR: %llu\n", static_cast<unsigned long long>(e->obj.size),
             static_cast<unsigned long long>(e->restored));
    RDA_REPORT("FinishActiveRestore", ERH_SEV_MINOR, RDA_MSG_WRONG_LENGTH, e->obj.path);
  }
  if (damaged && !opt.preview) RDA_REPORT("FinishActiveRestore", ERH_SEV_MAJOR, RDA_MSG_DAMAGED, e->obj.path);
  DbgPlain(10, "Restore Status: %d \n", static_cast<int>(e->status));
  // Once data of a foreign encoding or compression was written as it is,
  // lengths say nothing more.
  if ((!DeErhFirst || !DcErhFirst) && !damaged && !failed) counts = true;
  if (!opt.preview) {
    if (opt.sparse && (e->obj.objFlags & FLAG_SPARSE) && fileOpen && e->restored > 0 && !WriteSparseTail() && counts) {
      // The file lacks its length: it is reported and does not count.
      RDA_REPORT("FinishActiveRestore", ERH_SEV_MINOR, RDA_MSG_WRONG_LENGTH, e->obj.path);
      counts = false;
    }
    if (opt.lock && fileOpen) bdaSwitch.SysUnlockFile(&SysFile);
  }
  if (!opt.preview) {
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(curRec);
    DaRecHeader h{};
    if (rec != nullptr) DaRecHeaderGet(rec, &h);
    bool atEnd = rec != nullptr && h.type == DA_REC_OBJ_END;
    bool isDir = IsDirType(e->obj.type);
    if (e->applyAtr != 0 && counts && atEnd) {
      // A directory's end record comes before its contents: until the
      // restore leaves it, it stays the restoring process's, writable by
      // it alone; its owner, mode and times come then
      // (RdaApplyPendingAttributes).
      if (isDir)
        bdaSwitch.SysApplyAttributes(e, 1);
      else if (e->obj.type != OBJ_FILE)
        bdaSwitch.SysApplyAttributes(e, 0);
    }
    if (fileOpen) {
      // Through the file's own descriptor; then it gets its name (a
      // damaged one too, as far as it came: it is named), its other names
      // and is closed.
      if (!damaged && !StillAlone(e)) counts = false;
      else if (!damaged) bdaSwitch.SysApplyAttributes(e, 0);
      if (!PosixFileLinkIn(&SysFile, counts ? 1 : 0))
        counts = false;
      else if (linksDue)
        CreateHardLinks(e);
      bdaSwitch.SysCloseFile(&SysFile);
      SysFile.obj = nullptr;
      ClpRestorePostExec(e->obj.path);
    }
    if (isDir && opt.full) CheckDirEntry(e);
  }
  if (counts || opt.preview) {
    if (opt.log)
      RDA_REPORT("TwListObj", ERH_SEV_LISTLINE, RDA_MSG_LOG_LINE, LogLetter(e->obj.type),
                 static_cast<int>(e->obj.nlink), e->obj.path);
    prof.objects++;
    ProfAddTotal(e->obj.size);
    ProfSetDoneToTotal();
    prof.restored = 1;
    CountKind(e->obj.type);
    if (CmnNow() - prof.lastStatus > kStatusInterval) DaUpdateStatus();
  }
  // What was held since the object's creation is done with.
  RdaAttrRelease();
  OldSysActNext = SysActNext;
  SysActNext = -1;
  OldSelTreeNo = opt.selTree;
  opt.selTree = -1;
}

void RdaApplyWayAttributes(void) {
  if (opt.preview || SysActArray == nullptr) return;
  int from = SysActNext > OldSysActNext ? SysActNext : OldSysActNext;
  if (from >= SysActSize) from = SysActSize - 1;
  if (static_cast<size_t>(from) >= wayLevel.size()) from = static_cast<int>(wayLevel.size()) - 1;
  for (int i = from; i >= 0; i--) {
    SysActEntry* e = &SysActArray[i];
    if (!wayLevel[static_cast<size_t>(i)] || e->placeholder || e->applyAtr != SYS_ACT_APPLY ||
        !IsDirType(e->obj.type) || e->obj.path == nullptr ||
        (e->status != SYS_ACT_RESTORE && e->status != SYS_ACT_KEEP))
      continue;
    bdaSwitch.SysApplyAttributes(e, 0);
    e->applyAtr = SYS_ACT_APPLY_NONE;
  }
}

void RdaApplyPendingAttributes(int level) {
  if (!opt.preview && SysActArray != nullptr) {
    for (int i = OldSysActNext < SysActSize ? OldSysActNext : SysActSize - 1; i >= level && i >= 0; i--) {
      SysActEntry* e = &SysActArray[i];
      if (e->applyAtr == SYS_ACT_APPLY_NONE || !IsDirType(e->obj.type) || e->obj.path == nullptr) continue;
      // Only a directory the restore made or entered: a level whose
      // creation failed, or that was refused, is another object's.
      if (e->status == SYS_ACT_CREATE_FAILED || e->status == SYS_ACT_NOT_RESTORED || e->status == SYS_ACT_DATA_FAILED)
        continue;
      if (e->applyAtr == SYS_ACT_APPLY_TIMES)
        bdaSwitch.SysResetDtx(&e->obj);
      else
        bdaSwitch.SysApplyAttributes(e, 0);
    }
  }
  OldSysActNext = level;
}
