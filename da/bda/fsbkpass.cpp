// The tree walks of fsbk's main.  The configuration state decides the
// backup pass: states 1 and 2 leave "/CONFIGURATION" and its recovery
// directory to the configuration object (which walks the real mount's user
// data itself in state 2); state 3 walks the real mount without its
// recovery directory; any other tree resets the state to 0 before its walk.
#include "bda/fsbkpass.h"

#include <cstring>
#include <string>

#include "bda/bdaopt.h"
#include "bda/configuration.h"
#include "bda/posix.h"
#include "bda/tw_unix.h"
#include "cmn/trace/dbg.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/fsbkpass.cpp#1 $";

static const int kLevel = 10;

void FsbkWalkRoot(TwTraverseFn traverse, const char* path) {
  SysObj root{};
  int (*stat)(const char*, SysObj*) = bdaSwitch.SysStatObj;
  int rc = stat(path, &root);
  // ConfStatObj answers 0 or -1 and fills no record: nothing to walk.
  if (rc == 0 || stat == ConfStatObj) return;
  if (root.type == OBJ_FILE && opt.simulateData != 0 && opt.simulatedFileSize != 0)
    root.size = static_cast<int64_t>(opt.simulatedFileSize) << 20;
  traverse(&root, 2);
}

// Walks one tree that begins with '/'.  A tree of SYS_MAPPED_MAX + 1
// characters or more is refused with (81, 95): cut to fit, it would name
// another object.
static void WalkTree(TwTraverseFn traverse, const char* tree) {
  if (strlen(tree) > SYS_MAPPED_MAX) {
    DbgPlain(-2, "[%s] a tree of %d characters is too long: %.200s...", "main", static_cast<int>(strlen(tree)), tree);
    BDA_REPORT("main", ERH_SEV_MINOR, BDA_MSG_PATH_TOO_LONG, tree);
    return;
  }
  std::string path = SysFullPath(tree);
  if (opt.fakeVolume != nullptr) {
    char mapped[SYS_MAPPED_MAX + 1];
    const char* real = SysMapFakeName(path.c_str(), mapped, opt.fakeVolume, opt.volume);
    if (real == nullptr) return;  // too long: reported
    path = real;
  }
  FsbkWalkRoot(traverse, path.c_str());
}

static bool Relative(const char* tree) {
  if (tree[0] == '/') return false;
  BDA_REPORT("main", ERH_SEV_MINOR, BDA_MSG_TREE_RELATIVE, tree);
  return true;
}

void FsbkWalkTrees(TwTraverseFn traverse) {
  if (opt.fsTrees.count == 0) {
    FsbkWalkRoot(traverse, SysFullPath(opt.volume));
    return;
  }
  for (int i = 0; i < opt.fsTrees.count; i++) {
    if (!Relative(opt.fsTrees.items[i])) WalkTree(traverse, opt.fsTrees.items[i]);
  }
}

static void Exclude(const char* path) {
  DbgPlain(kLevel, "Excluding directory %s", path);
  ArgvAddCopy(&opt.exclude, path);
}

// The backup pass's walks.
static void BackupWalks(TwTraverseFn traverse) {
  int32_t& state = opt.configuration;
  if (state >= 1 && state <= 3) {
    // The configuration object's stat slot does the whole configuration
    // backup; its result tells nothing to walk.
    SysObj ignored{};
    bdaSwitch.SysStatObj(SysFullPath(opt.volume), &ignored);
  }
  // The change-log provider's traversal walks its own paths: called once,
  // as with no trees.
  if (opt.fsTrees.count == 0 || traverse == ClpTraverse) {
    if (state == 3 && mntptExists == 1) Exclude(CONF_RECOVERY_DIR);
    if (state == 0 || ((state == 1 || state == 3) && mntptExists == 1)) {
      state = 0;
      FsbkWalkRoot(traverse, SysFullPath(opt.volume));
      return;
    }
  }
  if (state == 2) return;
  for (int i = 0; i < opt.fsTrees.count; i++) {
    const char* tree = opt.fsTrees.items[i];
    if (state != 0 && strcmp(tree, CONF_RECOVERY_DIR) == 0) Exclude(tree);
    if (state == 1 && strcmp(tree, CONF_OBJECT) == 0) Exclude(tree);
    if (state == 3 && strcmp(tree, CONF_OBJECT) == 0) Exclude(CONF_RECOVERY_DIR);
  }
  for (int i = 0; i < opt.fsTrees.count; i++) {
    const char* tree = opt.fsTrees.items[i];
    if (Relative(tree)) continue;
    if ((state == 1 || state == 2) && (strcmp(tree, CONF_RECOVERY_DIR) == 0 || strcmp(tree, CONF_OBJECT) == 0)) {
      DbgPlain(kLevel, "Skipping %s", tree);
      continue;
    }
    state = 0;
    WalkTree(traverse, tree);
  }
}

void FsbkBackupPass(TwTraverseFn traverse) {
  TwProcSwitch = TwBackupObj;
  opt.catalogPass = 0;
  BackupWalks(traverse);
  // Hard-link groups whose carrier the walks did not meet as it was.
  TwFinishHardLinks();
}
