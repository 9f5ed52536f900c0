// The configuration object: deciding its state (confCheckVol), whether the
// system-recovery module can be used (ConfKRVMExists, ConfCheckZeltInfo) and
// whether "/CONFIGURATION" is a real mount point (ConfMntptExists).
//
// Data: `mntptExists` and the stat slot that confCheckVol replaced, which
// ConfStatObj (confobj.cpp) puts back on its first real call.
#include "bda/configuration.h"

#include <mntent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bda/bdaopt.h"
#include "bda/confint.h"
#include "bda/linux.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/os/panpaths.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "shared/bdamsg.h"
#include "shared/mounttab.h"

// Decides how a backup of the configuration object proceeds and prepares the switch for it.
// confCheckVol first asks ConfModuleAndMount whether the recovery module is usable, and only then
// is the mount table read into mntptExists. The tree list, the mount result and the presence of
// the recovery directory then give a state, stored in opt.configuration. For states 1 to 3 the
// stat slot of bdaSwitch is replaced, with the former function kept in confFormerStat.
static const char rcsid[] = "$Id: /src/da/bda/configuration.cpp#1 $";

static const int kLevel = 20;
// Opening the mount table: tries and the pause after each failed one.
static const int kTableTries = 15;
static const int kTablePauseMs = 10000;

// Written only once the module has proved usable; otherwise it keeps the value of an earlier call.
int32_t mntptExists = 0;
int (*confFormerStat)(const char* path, SysObj* obj) = nullptr;

const char* ConfCellManager(void) { return cmnGlobal != nullptr ? cmnGlobal->cellManager : ""; }

// strcmp after one final '/' is dropped from each (copies: the trees stay as
// they are).
static bool SamePath(const char* a, const char* b) {
  std::string x = a != nullptr ? a : "", y = b != nullptr ? b : "";
  return SysPathCmp(x.data(), y.data()) == 0;
}

// Returns 0 both when the path is not a mount point and when the table cannot be opened; only the
// second case is reported.
int ConfMntptExists(const char* path) {
  FILE* table = DaMountOpen(linuxMountTable, kTableTries, kTablePauseMs, "ConfMntptExists");
  if (table == nullptr) {
    BDA_REPORT("ConfMntptExists", ERH_SEV_MAJOR, BDA_MSG_MNTTAB_OPEN, ErhStrError(errno));
    return 0;
  }
  // The search gets a writable copy, so the caller's path stays unchanged, and a null path is
  // looked up as an empty one.
  std::string key = path != nullptr ? path : "";
  DaMountEntry found;
  int exists = DaMountFind(table, key.data(), DA_MOUNT_DIR, SysPathCmp, &found) ? 1 : 0;
  if (endmntent(table) != 1) BDA_REPORT("ConfMntptExists", ERH_SEV_MAJOR, BDA_MSG_MNTTAB_CLOSE, ErhStrError(errno));
  DbgPlain(kLevel, "[%s] %s: %d", "ConfMntptExists", key.c_str(), exists);
  return exists;
}

int ConfCheckZeltInfo(void) {
  std::string path = std::string(cmnPanConfigClient) + "/zelt_info";
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  int found = 0;
  char line[4096];
  while (!found && fgets(line, sizeof line, f) != nullptr)
    if (strstr(line, "autokrv") != nullptr) found = 1;
  fclose(f);
  DbgPlain(kLevel, "[%s] %s: %d", "ConfCheckZeltInfo", path.c_str(), found);
  return found;
}

int ConfHasKrvi(void) {
  ConfRekvModule module{};
  if (ConfLoadRekvModule(&module, CONF_SET_CHECK) != 0) {
    BDA_REPORT("ConfHasKrvi", ERH_SEV_MAJOR, BDA_MSG_CONF_MODULE);
    return 0;
  }
  int has = 0;
  // The session is freed only after a successful init, while the module is unloaded on either
  // outcome.
  if (module.init(ConfCellManager(), DbgGetPostfix(), DbgGetRanges(), DbgGetSelect(), &module.session) != 0) {
    DbgPlain(kLevel, "[%s] Cannot initialize module.\n", "ConfHasKrvi");
  } else {
    has = module.hasKrvi(module.session) != 0 ? 1 : 0;
    module.free(module.session);
  }
  ConfUnloadRekvModule(&module);
  return has;
}

// The file check comes first, so without its marker the module is never loaded.
int ConfKRVMExists(void) { return ConfCheckZeltInfo() && ConfHasKrvi() ? 1 : 0; }

bool ConfModuleAndMount(const char* volume) {
  if (ConfKRVMExists() != 1) return false;
  mntptExists = ConfMntptExists(volume);
  return true;
}

// An empty tree list selects everything, so both flags start true; otherwise each tree adds its
// flag. CONF_RECOVERY_DIR plus one ordinary tree also sets both.
void ConfClassifyTrees(bool* confData, bool* userData) {
  *confData = *userData = opt.fsTrees.count == 0;
  for (int i = 0; i < opt.fsTrees.count; i++) {
    const char* tree = opt.fsTrees.items[i];
    if (SamePath(tree, CONF_OBJECT)) {
      *confData = *userData = true;
    } else if (SamePath(tree, CONF_RECOVERY_DIR)) {
      *confData = true;
    } else {
      *userData = true;
    }
  }
}

int confCheckVol(char* volume) {
  DbgFcnIn(rcsid, __LINE__, "confCheckVol", kLevel, "%s", volume != nullptr ? volume : "");
  if (!ConfModuleAndMount(volume)) {
    DbgFcnOut(rcsid, __LINE__, "confCheckVol", kLevel, "(int) %d", 0);
    return 0;
  }
  int state = 0;
  if (mntptExists) {
    struct stat st;
    bool fakeDirExists = cmnSys.stat(CONF_RECOVERY_DIR, &st) == 0;
    bool confData, userData;
    ConfClassifyTrees(&confData, &userData);
    if (fakeDirExists && confData) {
      DbgPlain(-2, "[%s] Directory %s found on the system.", "confCheckVol", CONF_RECOVERY_DIR);
      BDA_REPORT("confCheckVol", ERH_SEV_CRITICAL, BDA_MSG_CONF_DIR_FOUND, CONF_RECOVERY_DIR);
    }
    // With no directory found, CONF_RECOVERY_DIR alone gives 1 and an empty list gives 2. A found
    // directory gives 3 despite the critical report. Ordinary trees alone leave 0.
    if (confData) state = fakeDirExists ? 3 : userData ? 2 : 1;
  } else if (opt.fsTrees.count > 0) {
    for (int i = 0; i < opt.fsTrees.count; i++) {
      const char* tree = opt.fsTrees.items[i];
      if (SamePath(tree, CONF_OBJECT) || SamePath(tree, CONF_RECOVERY_DIR))
        state = 1;
      else
        BDA_REPORT("confCheckVol", ERH_SEV_MINOR, BDA_MSG_CONF_TREE, tree);
    }
    // No tree belongs to the configuration, so opt.configuration and the stat slot stay untouched.
    if (state == 0) {
      DbgFcnOut(rcsid, __LINE__, "confCheckVol", kLevel, "(int) %d", 1);
      return 1;
    }
  } else {
    state = 1;
  }
  opt.configuration = state;
  DbgPlain(kLevel, "[%s] configuration state %d, mount point %d", "confCheckVol", state, mntptExists);
  int result = 0;
  if (state >= 1 && state <= 3) {
    // On a repeated call the slot may already hold ConfStatObj; saving that would lose the real
    // function to put back.
    if (bdaSwitch.SysStatObj != ConfStatObj) confFormerStat = bdaSwitch.SysStatObj;
    bdaSwitch.SysStatObj = ConfStatObj;
    // Without a real mount point the result is 1, although the state was set.
    result = mntptExists ? 0 : 1;
  }
  DbgFcnOut(rcsid, __LINE__, "confCheckVol", kLevel, "(int) %d", result);
  return result;
}
