// The catalogue pass and the hard-link catalogue.
//
// catArray holds one group per object with several links that the pass met:
// its 32-bit inode number, the paths in walk order, and the full device and
// inode that key it.  A hash index finds a group by that key, so objects
// whose 64-bit inodes (or devices) differ never share a group, and the search
// stays linear in the objects walked.  A second count tells how many groups
// share a 32-bit number: the restore groups occurrences by that number, so
// such groups are written without link flags (every occurrence carries its
// data).  The catalogue is built in the catalogue pass, only read in the
// backup pass, and freed by the exit.
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "bda/bdaopt.h"
#include "bda/fsbkmain.h"
#include "bda/status.h"
#include "bda/tw_unix.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcnegwait.h"
#include "ipc/secrecon.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/tw_catalog.cpp#1 $";

// The catalogue grows by this many entries.
static const int32_t kCatStep = 100;
// Paths a new group has room for.
static const int kGroupPaths = 5;
// The abort poll runs at every this many objects.
static const int32_t kAbortPoll = 500;
// Objects between two status checks, and the seconds that must pass.
static const int kCountdown = 8;
static const int64_t kStatusSeconds = 9;

TwCatEntry* catArray;
int32_t catNext;
int32_t catSize;

namespace {

struct GroupKey {
  uint64_t dev, ino;
  bool operator==(const GroupKey& o) const { return dev == o.dev && ino == o.ino; }
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const { return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev); }
};

// The index of catArray by key, and the groups per 32-bit number.
std::unordered_map<GroupKey, int32_t, GroupKeyHash>* groupIndex;
std::unordered_map<uint32_t, int32_t>* groupsPerNumber;

int catalogueCountdown = kCountdown;

GroupKey KeyOf(const SysObj* obj) { return GroupKey{obj->fullDev, obj->fullIno}; }

TwCatEntry* FindGroup(const SysObj* obj) {
  if (groupIndex == nullptr) return nullptr;
  auto it = groupIndex->find(KeyOf(obj));
  return it == groupIndex->end() ? nullptr : &catArray[it->second];
}

void AddGroup(const SysObj* obj) {
  if (catArray == nullptr) {
    catSize = kCatStep;
    catArray = static_cast<TwCatEntry*>(safe_calloc(static_cast<size_t>(catSize), sizeof(TwCatEntry), rcsid, __LINE__));
    groupIndex = new std::unordered_map<GroupKey, int32_t, GroupKeyHash>();
    groupsPerNumber = new std::unordered_map<uint32_t, int32_t>();
  } else if (catNext == catSize) {
    catSize += kCatStep;
    catArray = static_cast<TwCatEntry*>(
        safe_realloc(catArray, static_cast<size_t>(catSize) * sizeof(TwCatEntry), rcsid, __LINE__));
  }
  TwCatEntry* e = &catArray[catNext];
  e->inode = obj->objID;
  e->fullDev = obj->fullDev;
  e->fullIno = obj->fullIno;
  e->carried = 0;
  AvecInit(&e->paths, kGroupPaths);
  AvecAdd(&e->paths, obj->path);
  (*groupIndex)[KeyOf(obj)] = catNext;
  (*groupsPerNumber)[obj->objID]++;
  catNext++;
}

// True when `path` still names the object of `e`: reached as the walk
// reaches a path (an entry of the directory it holds open, or a path given
// whole from the volume's descriptor, links only by the rule, each
// component behind the gate of mounts that can hang), the last link not
// followed.
// Most such paths cross no link and no mount, and lie in a few folders:
// one call reaches them (SysStatBelowVolume); where the folder held no
// longer is the one the path names, the group is carried after the pass
// (TwFinishHardLinks).
bool StillNames(const TwCatEntry* e, const char* path) {
  struct stat st;
  uint32_t level = 0;
  int followed = 0;
  int rc = SysStatBelowVolume(path, &st);
  if (rc != 0 && errno == EAGAIN) rc = SysStatPath(path, 0, &st, &level, &followed);
  return rc == 0 && static_cast<uint64_t>(st.st_dev) == e->fullDev && static_cast<uint64_t>(st.st_ino) == e->fullIno;
}

// Polls the session manager without waiting: MSG_ABORT ends the agent.
void PollAbort(void) {
  int sm = *DaConIpcHandlePtr();
  if (sm < 0) return;
  int h = IpcWaitForIpcEvent(0);
  if (h <= 0 || h != sm) return;
  int n = IpcReceiveData(h, maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (n <= 0) return;
  StrMsg msg{};
  int id = StrParseInitL(&msg, maIpcBuffer, n);
  StrMsgFreeBuffersL(&msg);
  if (id == MSG_ABORT) {
    DbgPlain(-2, "[%s] MSG_ABORT received in the catalogue pass", "TwBuildCatalog");
    BdaExit(1);
  }
}

void CountType(const SysObj* obj) {
  switch (obj->type) {
    case OBJ_DIR:
    case OBJ_CDF:
    case OBJ_DFSMNTPOINT:
      prof.dirs++;
      break;
    case OBJ_FILE:
      prof.files++;
      break;
    case OBJ_FIFO:
      prof.fifos++;
      break;
    case OBJ_BDEV:
      prof.blockDevs++;
      break;
    case OBJ_CDEV:
      prof.charDevs++;
      break;
    case OBJ_SLINK:
      prof.links++;
      break;
    case OBJ_SOCKET:
      prof.sockets++;
      break;
    case OBJ_ALIAS:
      prof.aliases++;
      break;
    default:
      prof.others++;
  }
}

bool Catalogued(int type) {
  return type == OBJ_FILE || type == OBJ_FIFO || type == OBJ_BDEV || type == OBJ_CDEV || type == OBJ_SOCKET ||
         type == OBJ_DOOR;
}

}  // namespace

int TwBuildCatalog(SysObj* obj) {
  if (obj == nullptr) ErhAssert("TwBuildCatalog", rcsid, __LINE__);
  prof.objCount++;
  if (prof.objCount % kAbortPoll == 0) PollAbort();
  CountType(obj);
  if (Catalogued(obj->type) && obj->nlink != 1) {
    TwCatEntry* e = FindGroup(obj);
    if (e != nullptr) {
      AvecAdd(&e->paths, obj->path);
      return 1;
    }
    AddGroup(obj);
  }
  ProfAddTotal(obj->size);
  if (opt.preview && opt.log) TwListObj(obj);
  if (--catalogueCountdown <= 0) {
    catalogueCountdown = kCountdown;
    if (BdaStatusShown() && CmnNow() - prof.lastStatusTime > kStatusSeconds) BdaUpdateStatus();
  }
  return 1;
}

int TwSearchCatalog(SysObj* obj) {
  if (obj == nullptr) ErhAssert("TwSearchCatalog", rcsid, __LINE__);
  if (!opt.hlink) return 1;
  TwCatEntry* e = FindGroup(obj);
  if (e == nullptr) {
    BDA_REPORT("TwSearchCatalog", ERH_SEV_WARNING, BDA_MSG_HLINK_MISSING, obj->path, catNext);
    return 0;
  }
  if ((*groupsPerNumber)[e->inode] > 1) {
    DbgPlain(-2, "[%s] %s: inode number %u is shared by another group: written with its data", "TwSearchCatalog",
             obj->path, e->inode);
    return 0;
  }
  int found = -1;
  for (int i = 0; i < e->paths.count; i++) {
    if (strcmp(e->paths.items[i], obj->path) == 0) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    BDA_REPORT("TwSearchCatalog", ERH_SEV_WARNING, BDA_MSG_HLINK_MISSING, obj->path, catNext);
    return 0;
  }
  // Attributes only while a later occurrence will still carry the data: a
  // later path must still name this object.
  for (int i = found + 1; i < e->paths.count; i++)
    if (StillNames(e, e->paths.items[i])) return 2;
  return 1;
}

void TwNoteHardLink(const SysObj* obj, uint32_t how) {
  TwCatEntry* e = how == FLAG_HLINK_DATA || how == FLAG_HLINK_ATTR ? FindGroup(obj) : nullptr;
  if (e == nullptr) return;
  if (how == FLAG_HLINK_DATA) {
    e->carried = 1;
    return;
  }
  for (int i = 0; i < e->paths.count; i++) {
    if (strcmp(e->paths.items[i], obj->path) == 0) {
      e->paths.flags[i] = 1;
      return;
    }
  }
}

void TwFreeCatalog(void) {
  SysForgetHeldFolders();
  for (int32_t i = 0; catArray != nullptr && i < catNext; i++) AvecFree(&catArray[i].paths);
  if (catArray != nullptr) safe_free(catArray, rcsid, __LINE__);
  catArray = nullptr;
  catNext = 0;
  catSize = 0;
  delete groupIndex;
  groupIndex = nullptr;
  delete groupsPerNumber;
  groupsPerNumber = nullptr;
  catalogueCountdown = kCountdown;
}
