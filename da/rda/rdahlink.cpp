// Hard-link groups.  Names are backed-up names; each is selected and mapped
// again when it is used, so that the tree that selected it gives its output
// path.
//
// A group is found by its object id through a hash of the ids (every name
// announcement and every member asks), and the groups not done yet are
// counted as they become done, so a stream of many hard-linked names costs
// time in proportion to their number.  A group once done stays done, so the
// first one pending only moves forward.
#include "rda/rdahlink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "rda/attrat.h"
#include "rda/ckprestore.h"
#include "rda/conflict.h"
#include "rda/fillmark.h"
#include "rda/outname.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/rdasel.h"

static const char rcsid[] = "$Id: /src/da/rda/rdahlink.cpp#1 $";

HardLinkGroup* HardLinkGroups;
int HardLinkCount;
int HardLinkCapacity;

namespace {

// The index of each group by its object id.
std::unordered_map<uint32_t, int> groupOf;
// The groups not done, and no group before `firstPending` is pending.
int pendingGroups;
int firstPending;
// The member whose other names CreateHardLinks is making, a descriptor of
// the folder that holds its own name and that name there, and the names
// made so far.
const SysActEntry* linking;
int memberDir = -1;
std::string memberLeaf;
std::vector<std::string> linkedNames;

void StopLinking(void) {
  linking = nullptr;
  if (memberDir >= 0) cmnSys.close(memberDir);
  memberDir = -1;
  memberLeaf.clear();
  linkedNames.clear();
}

// Takes the name `leaf` of `dirfd` away while it holds the object `made`.
bool TakeAway(int dirfd, const char* leaf, const struct stat& made) {
  struct stat there;
  return cmnSys.fstatat(dirfd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
         there.st_ino == made.st_ino && cmnSys.unlinkat(dirfd, leaf, 0) == 0;
}

void SetDone(HardLinkGroup* group) {
  if (group->done) return;
  group->done = 1;
  pendingGroups--;
}

}  // namespace

void HardLinkAddName(uint32_t objID, const char* name) {
  int index = HardLinkFind(objID);
  if (index >= 0) {
    DbgPlain(20, " Catalog No : %d \n", index);
    AvecAdd(&HardLinkGroups[index].names, name);
    return;
  }
  if (HardLinkCount >= HardLinkCapacity) {
    int capacity = HardLinkCapacity + HARD_LINK_STEP;
    HardLinkGroups = static_cast<HardLinkGroup*>(
        safe_realloc(HardLinkGroups, static_cast<size_t>(capacity) * sizeof(HardLinkGroup), rcsid, __LINE__));
    HardLinkCapacity = capacity;
  }
  DbgPlain(20, " New Catalog No : %d \n", HardLinkCount);
  HardLinkGroup* group = &HardLinkGroups[HardLinkCount++];
  group->objID = objID;
  group->done = 0;
  AvecInit(&group->names, HARD_LINK_NAMES);
  AvecAdd(&group->names, name);
  groupOf[objID] = HardLinkCount - 1;
  pendingGroups++;
  Ckp_IncHardlinksPending();
}

int HardLinkFind(uint32_t objID) {
  auto it = groupOf.find(objID);
  if (it == groupOf.end()) return -1;
  DbgPlain(20, "Array No: %d \n", it->second);
  return it->second;
}

int HardLinkFirstPending(void) {
  if (pendingGroups == 0) return -1;
  while (firstPending < HardLinkCount && HardLinkGroups[firstPending].done) firstPending++;
  return firstPending < HardLinkCount ? firstPending : -1;
}

char* HardLinkNextName(uint32_t objID, int take) {
  int index = HardLinkFind(objID);
  if (index < 0) return nullptr;
  HardLinkGroup* group = &HardLinkGroups[index];
  SetDone(group);
  for (int i = 0; i < group->names.count; i++) {
    if (group->names.flags[i] != 0) continue;
    if (take == 1) group->names.flags[i] = 1;
    return group->names.items[i];
  }
  return nullptr;
}

int HardLinkNameRefused(const char* path, const char* member) {
  const char* folder = RdaFillMarkRefusedAt(path);
  if (folder == nullptr) return 0;
  std::string text = std::string("Not restored: ") + path +
                     (member != nullptr ? std::string(", a hard link of ") + member : ", a name of a hard-link group") +
                     ": it lies in " + folder + ", a folder this restore neither enters nor gives away (named above)\n";
  ErhReport("CreateHardLinks", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  return 1;
}

char* HardLinkChooseName(const ObjAttrInfo* info, int retry) {
  if (retry == 0 && ObjSelected(0, info->name)) return GetFullOutputName(info->name);
  for (;;) {
    char* name = HardLinkNextName(info->objID, 1);
    if (name == nullptr) return nullptr;
    // Selecting it again sets the tree whose options map it.
    if (!ObjSelected(0, name)) continue;
    char* out = GetFullOutputName(name);
    if (out == nullptr) continue;
    // Nothing at or below a refused folder is asked for: the question may
    // remove what stands there.
    if (HardLinkNameRefused(out, nullptr)) continue;
    uint32_t status = 0, applyAtr = 0;
    if (ResolveConflict(static_cast<int>(info->type), out, &status, &applyAtr, 0, info->mtime, info->objFlags)) return out;
  }
}

// Whether `dir`, the directory of `levels` components on the way to a name,
// is the level of the member's own chain at that depth that the restore
// made or entered: its conflict is decided already, and it is taken as it
// is, as BuildOutputName takes the levels an object shares with the one
// before it.
static bool OnTheChain(const SysActEntry* entry, const std::string& dir, int levels) {
  if (SysActArray == nullptr || SysActNext < 0 || SysActNext >= SysActSize || entry != &SysActArray[SysActNext] ||
      levels > SysActNext)
    return false;
  const SysActEntry& e = SysActArray[levels - 1];
  return e.obj.path != nullptr && !e.placeholder && e.obj.type == OBJ_DIR &&
         (e.status == SYS_ACT_RESTORE || e.status == SYS_ACT_KEEP) && dir == e.obj.path;
}

// Makes the directories on the way to `path` through the conflict
// resolution.  false when one of them is refused or cannot be made: the
// name is then passed over.
static bool MakeWay(SysActEntry* entry, const std::string& path) {
  int levels = 0;
  bool chain = true;
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    levels++;
    chain = chain && OnTheChain(entry, dir, levels);
    if (chain) continue;
    DbgPlain(20, " ObjName: %s \n", dir.c_str());
    uint32_t status = 0, applyAtr = 0;
    if (ResolveConflict(OBJ_DIR, dir.c_str(), &status, &applyAtr, 0, entry->obj.mtime, entry->obj.objFlags)) {
      if (opt.preview) continue;
      SysActEntry way{};
      way.obj.path = dir.c_str();
      way.obj.type = OBJ_DIR;
      way.obj.mode = RdaWayDirMode();
      way.obj.uid = entry->obj.uid;
      way.obj.gid = entry->obj.gid;
      way.status = SYS_ACT_RESTORE;
      if (!bdaSwitch.SysCreateObject(&way)) return false;
      // Made owner-only as every directory is; it receives a link and no
      // attributes of its own, so it takes its way mode at once, through
      // its descriptor, and is no folder being filled any more.
      RdaAttrPlace place;
      if (RdaAttrPlaceOf(&way.obj, &place)) {
        if (RdaAttrChmod(&place, static_cast<mode_t>(way.obj.mode)) != 0)
          DbgPlain(20, "[%s] the mode of %s cannot be set: errno %d", "CreateHardLinks", dir.c_str(), errno);
        RdaAttrDropFillMark(&place);
      }
    } else if (status != SYS_ACT_KEEP) {
      return false;
    }
  }
  return true;
}

// The directory at `dir` as the attribute calls reach it (rda/attrat.h).
static bool DirPlace(const std::string& dir, RdaAttrPlace* place) {
  SysObj obj{};
  obj.type = OBJ_DIR;
  obj.path = dir.c_str();
  return RdaAttrPlaceOf(&obj, place) != 0;
}

// The access and modification times of the directory at `dir`.
static bool DirTimes(const std::string& dir, struct timespec times[2]) {
  RdaAttrPlace place;
  struct stat st;
  if (!DirPlace(dir, &place)) return false;
  int rc = place.fd >= 0 ? cmnSys.fstat(place.fd, &st) : cmnSys.fstatat(place.dirfd, place.leaf, &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return false;
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
  return true;
}

static bool SetDirTimes(const std::string& dir, const struct timespec times[2]) {
  RdaAttrPlace place;
  return DirPlace(dir, &place) && RdaAttrTimes(&place, times) == 0;
}

// The file of `entry` was written through the symbolic link of user `user`
// (neither root nor the restoring user): it is hers, and none of the
// group's other names, places of the stream's owner, becomes it.  Each is
// taken and named.
static void RefuseNamesOfUsersFile(SysActEntry* entry, int index, uid_t user) {
  HardLinkGroup* group = &HardLinkGroups[index];
  for (int i = 0; i < group->names.count; i++) {
    const char* name = group->names.items[i];
    if (group->names.flags[i] != 0 || strcmp(name, entry->obj.path) == 0) continue;
    group->names.flags[i] = 1;
    if (!ObjSelected(0, name)) continue;
    const char* mapped = GetFullOutputName(name);
    if (mapped == nullptr || strcmp(mapped, entry->obj.path) == 0) continue;
    std::string text = std::string("Not restored: ") + mapped + ", a hard link of " + entry->obj.path +
                       ", which was written through a symbolic link of user " + std::to_string(user) +
                       " and gets no other name\n";
    ErhReport("CreateHardLinks", ERH_SEV_MAJOR, text.c_str(), rcsid, __LINE__);
  }
}

void CreateHardLinks(SysActEntry* entry) {
  entry->obj.nlink = 0;
  int index = HardLinkFind(entry->obj.objID);
  if (index < 0) return;
  SetDone(&HardLinkGroups[index]);
  const uid_t user = RdaFileThroughUsersLink(&entry->obj);
  if (user != RDA_ANY_OWNER) {
    RefuseNamesOfUsersFile(entry, index, user);
    RdaFillMarkNamesMade(entry->obj.objID);
    Ckp_SetHardlinksPending(pendingGroups);
    return;
  }
  // The directories on the way are no entries of the chain: no ACL record
  // may be routed to them.
  int dirActNext = DirActNext;
  // What a stop in the middle takes away (HardLinkAbandon).
  StopLinking();
  linking = entry;
  RdaAtName own;
  if (!opt.preview && RdaAtResolve(entry->obj.path, &own) && own.dirfd != AT_FDCWD) {
    memberDir = cmnSys.fcntl(own.dirfd, F_DUPFD_CLOEXEC, 0);
    memberLeaf = own.leaf;
  }
  for (int i = 0; i < HardLinkGroups[index].names.count; i++) {
    HardLinkGroup* group = &HardLinkGroups[index];
    const char* name = group->names.items[i];
    if (group->names.flags[i] != 0 || strcmp(name, entry->obj.path) == 0) continue;
    group->names.flags[i] = 1;
    if (!ObjSelected(0, name)) continue;
    const char* mapped = GetFullOutputName(name);
    if (mapped == nullptr) continue;
    std::string path = mapped;
    if (path == entry->obj.path) continue;
    DbgPlain(20, "Hard Link Name : %s \n", path.c_str());
    // Not in a folder the run refuses (a third user's, one a stopped
    // restore made for another place or owner), nor below one: neither the
    // way to it nor its name are asked for.
    if (HardLinkNameRefused(path.c_str(), entry->obj.path)) continue;
    if (!MakeWay(entry, path)) {
      DbgPlain(20, "[%s] the directory of %s is refused: passed over", "CreateHardLinks", path.c_str());
      continue;
    }
    // The folder's times as they are before anything at the name goes (the
    // conflict resolution may remove what stands there) and the link comes.
    std::string parent = path.substr(0, path.rfind('/') > 0 ? path.rfind('/') : 1);
    struct timespec times[2];
    bool kept = DirTimes(parent, times);
    uint32_t status = 0, applyAtr = 0;
    int restore = ResolveConflict(entry->obj.type, path.c_str(), &status, &applyAtr, 0, entry->obj.mtime,
                                  entry->obj.objFlags);
    if (restore) {
      if (!kept) DbgPlain(20, "stat failed time will not be restored");
      const bool linked = opt.preview || bdaSwitch.SysCreateHlink(entry, path.c_str());
      if (!linked) DbgPlain(20, "Hard Link error ! \n");
      if (kept && !opt.preview) {
        if (SetDirTimes(parent, times))
          DbgPlain(20, "time reset success for %s", parent.c_str());
        else
          DbgPlain(20, "cannot reset time for the parent : %s", parent.c_str());
      }
      if (!linked) continue;
      entry->obj.nlink++;
      linkedNames.push_back(path);
    }
    if (entry->applyAtr == 0) entry->applyAtr = applyAtr;
  }
  DirActNext = dirActNext;
  StopLinking();
  // The folders of its names owe them no longer.
  RdaFillMarkNamesMade(entry->obj.objID);
  Ckp_SetHardlinksPending(pendingGroups);
  DbgPlain(20, "Number of Hard Links: %d \n", entry->obj.nlink);
}

int HardLinkAbandon(SysFileRec* file) {
  if (linking == nullptr || file->obj != &linking->obj || file->fd < 0) return 0;
  struct stat made;
  if (cmnSys.fstat(file->fd, &made) != 0) {
    StopLinking();
    return 0;
  }
  // Its own name through the folder held; the walk's descriptors go, and
  // the names made are reached again one folder at a time.  The file stays
  // open until the last: its inode is not freed, so no other file can have
  // its number meanwhile.
  const std::string own = linking->obj.path != nullptr ? linking->obj.path : "";
  if (memberDir < 0 || !TakeAway(memberDir, memberLeaf.c_str(), made))
    DbgPlain(-2, "[%s] %s cannot be taken away: errno %d", "HardLinkAbandon", own.c_str(), errno);
  std::vector<std::string> names = linkedNames;
  StopLinking();
  RdaAtFree();
  for (const std::string& name : names) {
    RdaAtName at;
    if (!RdaAtResolve(name.c_str(), &at) || at.dirfd == AT_FDCWD || !TakeAway(at.dirfd, at.leaf, made))
      DbgPlain(-2, "[%s] %s cannot be taken away: errno %d", "HardLinkAbandon", name.c_str(), errno);
  }
  bdaSwitch.SysCloseFile(file);
  return 1;
}

void HardLinkFree(void) {
  for (int i = 0; i < HardLinkCount; i++) AvecFree(&HardLinkGroups[i].names);
  if (HardLinkGroups != nullptr) safe_free(HardLinkGroups, rcsid, __LINE__);
  HardLinkGroups = nullptr;
  HardLinkCount = HardLinkCapacity = 0;
  groupOf.clear();
  pendingGroups = firstPending = 0;
  StopLinking();
}
