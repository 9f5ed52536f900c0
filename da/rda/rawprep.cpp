// The raw-volume agent's object preparation (see rawprep.h).
#include "rda/rawprep.h"

#include <cstring>
#include <string>

#include "cmn/report/erh.h"
#include "cmn/text/strmode.h"
#include "cmn/trace/dbg.h"
#include "rda/posix.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

// Decides whether a raw-volume object may take its path, then creates it with its parent
// directories through the bdaSwitch calls. RawPrepareObject settles the conflict at the path
// first; only a free or cleared path goes on to parent creation and the object itself. Parents
// pass through the same conflict rules.
static const char rcsid[] = "$Id: /src/da/rda/rawprep.cpp#1 $";

static bool IsDirType(int type) { return type == OBJ_DIR || type == OBJ_CDF; }

// Returns 1 only when the caller should create the object: nothing was at the path, or overwrite
// mode removed it. On 0, branches that leave *apply alone keep the caller's value.
int ResolveConflict(int type, const char* path, uint32_t* status, uint32_t* apply) {
  int existing = 0;
  int yes = 0;
  if (!bdaSwitch.SysCheckExist(path, &existing)) {
    DbgPlain(4, "File does not exist ! \n");
    *status = SYS_ACT_RESTORE;
    yes = 1;
  } else {
    // Set before the directory test, so a directory kept in overwrite mode still gets its
    // attributes applied.
    if (opt.conflictMode == RDA_CONFLICT_OVERWRITE) {
      *status = SYS_ACT_RESTORE;
      *apply = SYS_ACT_APPLY;
    }
    if (IsDirType(existing) && IsDirType(type)) {
      *status = SYS_ACT_KEEP;
    } else if (opt.conflictMode == RDA_CONFLICT_OVERWRITE) {
      if (bdaSwitch.SysFullDeleteTree(path)) {
        yes = 1;
      } else {
        RDA_REPORT("ResolveConflict", ERH_SEV_WARNING, RDA_MSG_NOT_REMOVED, path);
      }
    } else if (opt.conflictMode == RDA_CONFLICT_KEEP) {
      if (strcmp(path, "/") == 0) {
        *status = SYS_ACT_KEEP;
        *apply = SYS_ACT_APPLY_NONE;
      } else {
        RDA_REPORT("ResolveConflict", ERH_SEV_NORMAL, RDA_MSG_EXISTS, path);
        *status = SYS_ACT_NOT_RESTORED;
      }
    } else if (opt.conflictMode == RDA_CONFLICT_OLD_MERGE) {
      RDA_REPORT("ResolveConflict", ERH_SEV_NORMAL, IsDirType(type) ? RDA_MSG_DIR_EXISTS : RDA_MSG_EXISTS, path);
      *status = SYS_ACT_NOT_RESTORED;
    }
  }
  DbgPlain(4, "status: %d \n apply: %d \n", static_cast<int>(*status), static_cast<int>(*apply));
  return yes;
}

int RawCreateParents(const char* path) {
  std::string p = path != nullptr ? path : "";
  // Starting at 1 skips the root slash: "/a/b/c" yields "/a", then "/a/b", and never the last
  // component.
  for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    std::string dir = p.substr(0, slash);
    SysActEntry entry{};
    entry.obj.type = OBJ_DIR;
    entry.obj.mode = 0777;
    entry.obj.path = dir.c_str();
    const char* leaf = strrchr(dir.c_str(), '/');
    entry.obj.name = leaf != nullptr ? leaf + 1 : dir.c_str();
    if (ResolveConflict(OBJ_DIR, dir.c_str(), &entry.status, &entry.applyAtr) && !opt.preview)
      bdaSwitch.SysCreateObject(&entry);
  }
  return 1;
}

int RawPrepareObject(SysActEntry* object) {
  if (object == nullptr || object->obj.path == nullptr) ErhAssert("RawPrepareObject", rcsid, __LINE__);
  if (!ResolveConflict(object->obj.type, object->obj.path, &object->status, &object->applyAtr)) {
    if (object->applyAtr) bdaSwitch.SysApplyAttributes(object, 0);
    return 0;
  }
  RawCreateParents(object->obj.path);
  // A failed create shows only in the status; the return value is still 1.
  if (!opt.preview && bdaSwitch.SysCreateObject(object) == 0) object->status = SYS_ACT_CREATE_FAILED;
  object->applyAtr = SYS_ACT_APPLY;
  return 1;
}
