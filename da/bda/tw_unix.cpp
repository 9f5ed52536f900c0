// The walk: one tree root at a time, pre-order, through the switch.
//
// Invariants: while the entries of a directory are walked it is the top of
// the switch's stack and SysPathName begins with its path (the entries' full
// paths are built there by SysFullPath, and the switch reaches each of them
// from the directory's descriptor).  Every object record the walk makes
// lives in the frame of the call that walks it, with its path in a string of
// the same frame; nothing of a directory outlives its walk.  Entries are
// read from the directory the walk opened (never by its path again): a link
// swapped in for a directory between its stat and its walk is not followed.
#include "bda/tw_unix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/enhincr.h"
#include "bda/fsbkmain.h"
#include "bda/linux.h"
#include "bda/mountwatch.h"
#include "bda/resume.h"
#include "clp/clphandler.h"
#include "cmn/core/cmnsys.h"
#include "cmn/env/env.h"
#include "cmn/os/panmatch.h"
#include "cmn/run/runscript.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/ux_dacmn.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/tw_unix.cpp#1 $";

// Trace levels: objects met, the scandir filter, the btrfs test.
static const int kTraceObject = 110;
static const int kTraceFilter = 51;
static const int kTraceWalk = 10;

// Object types selected like files (0, 2 to 7, 12, 13) and directories.
static const uint32_t kFileLikeMask = 0x30FD;

TwProcFn TwProcSwitch;

static bool IsDirectoryType(int type) { return type == OBJ_DIR || type == OBJ_CDF || type == OBJ_DFSMNTPOINT; }

static bool IsFileLike(int type) { return type >= 0 && type < 32 && ((kFileLikeMask >> type) & 1u) != 0; }

// The path an object is matched and recorded under.
static const char* Shown(const SysObj* obj) { return obj->fakePath != nullptr ? obj->fakePath : obj->path; }

static bool MatchesAny(const ArgvVector& list, const char* text, int flags) {
  for (int i = 0; i < list.count; i++)
    if (PanMatch(list.items[i], text, flags)) return true;
  return false;
}

// ---- Filters ------------------------------------------------------------------

int TwIsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ? 1 : 0; }

int TwIsExcluded(const char* path) { return MatchesAny(opt.exclude, path, PAN_MATCH_NOSETS) ? 1 : 0; }

int TwIsOnly(const SysObj* obj) { return opt.only.count == 0 || MatchesAny(opt.only, obj->name, 0) ? 1 : 0; }

int TwIsSkip(const SysObj* obj) {
  if (MatchesAny(opt.skip, obj->name, 0)) return 1;
  if (skipSoftLinks != 0 && obj->type == OBJ_SLINK) return 1;
  if (opt.sizeLow != 0 && obj->size < opt.sizeLow) return 1;
  if (opt.sizeHigh != 0 && obj->size > opt.sizeHigh) return 1;
  return 0;
}

int TwIsOldSkip(const SysObj* obj) { return MatchesAny(opt.oldSkip, obj->name, 0) ? 1 : 0; }

int TwIsOldExcluded(const SysObj* obj) { return MatchesAny(opt.oldExclude, Shown(obj), PAN_MATCH_NOSETS) ? 1 : 0; }

int ScandirFilter(const struct dirent* entry) {
  int keep = 1;
  if (TwIsDotEntry(entry->d_name)) {
    keep = 0;
  } else {
    // The full path is built after the directory on top of the stack; the
    // copy keeps it while the stat slot runs.
    std::string path = SysFullPath(entry->d_name);
    SysObj obj{};
    if (bdaSwitch.SysStatObj(path.c_str(), &obj) == 0)
      keep = 0;
    else if (IsFileLike(obj.type) && (!TwIsOnly(&obj) || TwIsSkip(&obj)))
      keep = 0;
  }
  DbgPlain(kTraceFilter, "[%s] %s: %d", "ScandirFilter", entry->d_name, keep);
  return keep;
}

// ---- Selection ----------------------------------------------------------------

// A selection made because the backup space changed: counted for the
// enhanced-incremental session state.
static int CountedFull(void) {
  eiBkupState[EI_STATE_FULL_FILES]++;
  return 1;
}

int TwSelected(const SysObj* obj, int newTree) {
  if (newTree == 1) return CountedFull();
  if (TwIsOldSkip(obj)) return CountedFull();
  if (opt.oldOnly.count > 0 && !MatchesAny(opt.oldOnly, obj->name, 0)) return CountedFull();
  if (TwIsOldExcluded(obj)) return CountedFull();
  if (opt.boSinceTime == 0) return 1;
  if (obj->mtime > opt.boSinceTime) return 1;
  bool changeTest = checkChangeTime == 2 || (checkChangeTime == 1 && opt.touch && !opt.lock);
  if (changeTest && obj->ctime > opt.boSinceTime + incrDiffTime) return 1;
  // Enhanced incremental: through the catalogue context of the directory
  // being walked (the innermost open one).
  if (opt.enhIncr <= 0 || SysDirNext == 0) return 0;
  EnhIncDirContext* ctx = static_cast<EnhIncDirContext*>(SysDirArray[SysDirNext - 1].walkContext);
  if (ctx == nullptr) return 0;
  if (opt.catalogPass && ctx->state == EI_DIR_NEW) return 1;
  if (ctx->state != EI_DIR_KNOWN) return 0;
  return EnhIncFileCheck(ctx, obj->name, opt.catalogPass ? EI_MODE_CATALOG : EI_MODE_BACKUP) != 0 ? 1 : 0;
}

// ---- btrfs --------------------------------------------------------------------

struct SubvolumeSearch {
  std::string rest;
  bool found = false;
};

static int SearchLine(void* context, const char* line) {
  SubvolumeSearch* s = static_cast<SubvolumeSearch*>(context);
  if (!s->found && strstr(line, s->rest.c_str()) != nullptr) s->found = true;
  return 0;
}

int btrfsSubvolumeFilter(const char* path) {
  if (strstr(path, "/.snapshots") != nullptr) return 0;
  // The first component runs up to the second '/'; the rest is searched for.
  const char* second = path[0] == '\0' ? nullptr : strchr(path + 1, '/');
  std::string first = second != nullptr ? std::string(path, second) : std::string(path);
  SubvolumeSearch search;
  search.rest = second != nullptr ? std::string(second + 1).substr(0, 1023) : std::string();
  // An argument vector, never a shell: the component comes from the walked
  // file system and may hold any byte.
  const char* argv[] = {"btrfs", "subvolume", "list", first.c_str()};
  CmnRunScriptParams params{};
  params.flags = CMN_RUN_SEARCH_PATH | CMN_RUN_NO_STDERR | CMN_RUN_QUIET_LINES;
  params.output = SearchLine;
  params.outputContext = &search;
  int rc = CmnRunScriptEx(4, argv, &params);
  CmnBufferFree(&params.collected);
  if (rc != CMN_RUN_OK) {
    DbgPlain(-2, "[%s] btrfs subvolume list %s could not be run: %d, errno %d", "btrfsSubvolumeFilter", first.c_str(),
             rc, params.exitCode);
    return -1;
  }
  DbgPlain(kTraceWalk, "[%s] %s: %s", "btrfsSubvolumeFilter", path, search.found ? "subvolume" : "directory");
  return search.found ? 1 : 2;
}

// ---- The walk -----------------------------------------------------------------

TwTraverseFn TwInitTraverseFunction(const char* volume, int64_t sinceTime) {
  DbgPlain(kTraceWalk, "[%s] %s since %lld", "TwInitTraverseFunction", volume != nullptr ? volume : "",
           static_cast<long long>(sinceTime));
  if (opt.clp != 1) return TwTraverse;
  return TwClpChoose(ClpLoad(volume, sinceTime, opt.preview ? CLP_FLAG_PREVIEW : 0));
}

SysDirEntry* TwOpenDir(SysObj* dir) {
  // The entries' full paths are built after the directory's path.
  if (dir->path != SysPathName) StrCopy(SysPathName, dir->path, SYS_PATH_SIZE - 1);
  return bdaSwitch.SysOpenDir(dir);
}

void TwCloseDir(SysDirEntry* dir) {
  uint32_t depth = SysDirNext;
  // A failed close (reported) leaves the entry, without its stream, on the
  // stack: the second close pops it.
  if (bdaSwitch.SysCloseDir(dir) == 0 && SysDirNext == depth && depth > 0 && &SysDirArray[depth - 1] == dir)
    bdaSwitch.SysCloseDir(dir);
}

// Opens `dir` for the walk; NULL when it cannot be.  The failure is reported
// by the switch in a preview; in the backup pass it was reported when the
// listing's open failed just before, and is reported here when that open
// worked: the directory changed since (replaced by a link, say), and the
// entries its listing names are not walked.
static SysDirEntry* OpenForWalk(SysObj* dir) {
  if (!opt.preview) previewOrBackup = 0;
  SysDirEntry* entry = TwOpenDir(dir);
  previewOrBackup = 1;
  if (entry == nullptr && !opt.preview && !opt.catalogPass && TwWasListed(dir)) {
    int err = errno;
    BDA_REPORT("TwTraverseWithResume", ERH_SEV_MINOR, BDA_MSG_OPENDIR, dir->path, ErhStrError(err));
  }
  return entry;
}

// Stats the entry `name` of the directory on top of the stack and walks it;
// the stat the listing of the same pass made is taken instead when there is
// one, except for a directory: a mount made on it since (whose root the walk
// would enter) is met by the stat taken now.  (Anything else is opened only
// where no mount was made on it since its stat.)
static void WalkEntry(const char* name, int newTree, TwResumeLevels* levels, TwFragmentTable* fragments) {
  std::string path = SysFullPath(name);
  if (TwIsExcluded(path.c_str())) return;
  SysObj child{};
  const SysObj* dir = SysDirNext > 0 ? SysDirArray[SysDirNext - 1].obj : nullptr;
  bool listed = dir != nullptr && TwTakeListingStat(dir, name, &child);
  if (listed && !IsDirectoryType(child.type)) {
    child.path = path.c_str();
    const char* slash = strrchr(child.path, '/');
    child.name = slash != nullptr ? slash + 1 : child.path;
  } else {
    if (listed) child = SysObj{};
    if (bdaSwitch.SysStatObj(path.c_str(), &child) == 0) return;
  }
  if (child.type == OBJ_FILE && opt.simulateData != 0 && opt.simulatedFileSize != 0)
    child.size = static_cast<int64_t>(opt.simulatedFileSize) << 20;
  DbgPlain(kTraceObject, "%s: inode %u type %d dev %u links %u size %lld uid %u gid %u mode %o", child.path,
           child.objID, child.type, child.dev, child.nlink, static_cast<long long>(child.size), child.uid, child.gid,
           child.mode);
  if (levels == nullptr) {
    TwTraverseWithResume(&child, newTree, nullptr, nullptr);
    return;
  }
  ResumePushLevel(fragments, levels);
  TwTraverseWithResume(&child, newTree, levels, fragments);
  ResumePopLevel(levels);
}

// Walks the entries of the open directory `dir` in the order of both passes.
static void WalkEntries(SysDirEntry* dir, int newTree, TwResumeLevels* levels, TwFragmentTable* fragments) {
  if (opt.resume_disabled) {
    // Directory order: each name is copied before the walk goes deeper.
    for (const char* name = bdaSwitch.SysReadDir(dir); name != nullptr; name = bdaSwitch.SysReadDir(dir)) {
      std::string copy = name;
      WalkEntry(copy.c_str(), newTree, levels, fragments);
    }
    return;
  }
  // Byte order: the whole directory read once from the stream the walk
  // opened (never by its path again), filtered, and sorted as alphasort
  // sorts under the "C" collation: by the names' bytes.
  bool filtered = opt.only.count > 0 || opt.skip.count > 0;
  std::vector<std::string> names;
  for (const char* name = bdaSwitch.SysReadDir(dir); name != nullptr; name = bdaSwitch.SysReadDir(dir)) {
    if (filtered ? ScandirFilter(dir->last) : !TwIsDotEntry(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  for (const std::string& name : names) {
    // The filter built paths in SysPathName: cut it back to the directory.
    SysPathName[dir->pathLen < SYS_PATH_SIZE ? dir->pathLen : SYS_PATH_SIZE - 1] = '\0';
    WalkEntry(name.c_str(), newTree, levels, fragments);
  }
}

// ZR4_ALLOW_REMOTE_MOUNT_POINT as the walk of the current tree found it at
// its root: nothing the agent does while it walks changes its environment, so
// the variable is not looked up again for every object.  `walkDepth` counts
// the nested calls of the walk.
static int allowRemote;
static int walkDepth;

// A directory below the tree that is the root of a mount of the volume's own
// file system (a bind mount, whose source may lie anywhere): it shows the
// volume's device, so only the mount itself tells.  Asked of directories
// only, one statx each; not while the configuration object is backed up or
// links are followed (backup type 3), as the device check.
static bool SameDeviceMountRoot(const SysObj* obj) {
  if (!IsDirectoryType(obj->type) || obj->dirLevel == 0 || opt.configuration != 0 || opt.boType == 3) return false;
  return SysIsMountRoot(obj) != 0;
}

// The remote check of `obj`: true when the walk ends at it (a mount point
// written without contents, or an object of another device left out).
static bool RemoteEnds(SysObj* obj) {
  if (allowRemote != 0) return false;
  if (bdaSwitch.SysIsRemote(obj) == 0) {
    if (!SameDeviceMountRoot(obj)) return false;
    DbgPlain(kTraceWalk, "[%s] %s: a mount root on the volume's device", "TwTraverseWithResume", obj->path);
  } else if (!MountWatchServed(obj->fullDev, obj->fullIno) && DaIsBtrfs(obj->path)) {
    // (The root of a mount whose stat a probe took is no btrfs, and its
    // file system is not asked.)
    SysVolume.fsType = FS_TYPE_BTRFS;
    for (int i = 0; i < 4; i++) obj->sysArea[SYS_FSTYPE_OFFSET + i] = static_cast<uint8_t>(FS_TYPE_BTRFS >> (8 * i));
    switch (btrfsSubvolumeFilter(obj->path)) {
      case 0:
        return true;
      case 1:
        obj->objFlags |= FLAG_BTRFS_SUBVOL;
        return false;
      default:
        return false;
    }
  }
  if (IsDirectoryType(obj->type)) {
    if (!noRemoteWarnings)
      BDA_REPORT("TwTraverseWithResume", ERH_SEV_WARNING,
                 obj->dirLevel == 0 && !OptPathOnVolume(obj->path) ? BDA_MSG_TREE_OFF_VOLUME : BDA_MSG_REMOTE_DIR,
                 Shown(obj));
    if (opt.catalogPass)
      TwBuildCatalog(obj);
    else
      TwBackupMntPoint(obj);
  } else {
    BDA_REPORT("TwTraverseWithResume", ERH_SEV_WARNING, BDA_MSG_REMOTE_OBJ, Shown(obj));
  }
  return true;
}

void TwTraverseWithResume(SysObj* obj, int newTree, TwResumeLevels* levels, TwFragmentTable* fragments) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("TwTraverseWithResume", rcsid, __LINE__);
  struct Nested {
    Nested() {
      if (walkDepth++ == 0) allowRemote = EnvGetInt("ZR4_ALLOW_REMOTE_MOUNT_POINT");
    }
    ~Nested() { walkDepth--; }
  } nested;
  char fake[SYS_MAPPED_MAX + 1];
  if (opt.fakeVolume != nullptr) {
    obj->fakePath = SysMapFakeName(obj->path, fake, opt.volume, opt.fakeVolume);
    if (obj->fakePath == nullptr) return;  // too long to record: reported
  } else if (opt.configuration == 0) {
    obj->fakePath = nullptr;
  }
  if (newTree == 2) newTree = opt.oldTrees.count > 0 && !MatchesAny(opt.oldTrees, Shown(obj), PAN_MATCH_NOSETS);
  if (TwIsExcluded(Shown(obj))) return;
  if (levels != nullptr) ResumeMatchLevel(obj, fragments, levels);
  if (RemoteEnds(obj)) return;

  if (IsDirectoryType(obj->type)) {
    // Whatever the listing stat-ed and the walk did not take goes with the
    // directory, on every way out of this branch.
    struct DropStats {
      SysObj* dir;
      ~DropStats() { TwDropListingStats(dir); }
    } drop{obj};
    // A directory whose entries are walked is opened once in the backup
    // pass: its listing is left open and read again by the walk.
    bool entered = opt.configuration == 0 && !(opt.skipDirectory && TwIsSkip(obj));
    TwKeepListingOpen(entered ? obj : nullptr);
    TwProcSwitch(obj);
    SysDirEntry* listed = TwTakeListingOpen(obj);
    if (opt.skipDirectory) {
      if (TwIsSkip(obj)) return;
      if (newTree == 0 && (TwIsOldSkip(obj) || TwIsOldExcluded(obj))) newTree = 1;
    } else if (newTree == 0 && TwIsOldExcluded(obj)) {
      newTree = 1;
    }
    if (opt.configuration != 0) return;
    SysDirEntry* dir = listed != nullptr ? listed : OpenForWalk(obj);
    if (dir == nullptr) return;
    EnhIncDirContext* ctx = nullptr;
    if (opt.enhIncr > 0 && opt.boSinceTime != 0) {
      ctx = new EnhIncDirContext{};
      dir->walkContext = ctx;
      EnhIncGetSetDirectoryContext(ctx, obj->path, opt.catalogPass ? EI_MODE_CATALOG : EI_MODE_BACKUP);
    }
    WalkEntries(dir, newTree, levels, fragments);
    if (ctx != nullptr) {
      EnhIncDirectoryTraversalComplete(ctx);
      dir->walkContext = nullptr;
      delete ctx;
    }
    // The access time goes back through the descriptor the walk still
    // holds, before it is closed.
    if (!opt.touch) bdaSwitch.SysResetDtx(obj);
    TwCloseDir(dir);
    return;
  }
  if (IsFileLike(obj->type)) {
    if (!TwIsOnly(obj) || TwIsSkip(obj) || !TwSelected(obj, newTree)) return;
    DbgPlain(kTraceWalk, "[%s] selected: %s", "TwTraverseWithResume", Shown(obj));
    // Objects the interrupted session wrote are not written again.
    if (levels != nullptr && IsResumeSkip(obj, levels, fragments)) return;
    TwProcSwitch(obj);
  }
  // Types 8, 10 and above 13 are not processed.
}
