// The change-log provider's traversal: instead of walking the volume, the
// backup walks each path the provider names as a tree root (a directory
// brings its whole subtree).  The provider's iterator is consumed once: by
// the catalogue pass of a preview (the provider was told so with
// CLP_FLAG_PREVIEW), otherwise by the backup pass.
#include <string>

#include "bda/bdaopt.h"
#include "bda/tw_unix.h"
#include "clp/clphandler.h"
#include "cmn/app/cmninit.h"
#include "cmn/trace/dbg.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/bda/tw_clp.cpp#1 $";

// The provider answered ClpLoad with a value it may not give (set 80).
static const int kClpMsgUnknown = 1557;
// The provider cannot serve the catalogue pass.
static const int kMsgClpNoCatalog = 1551;
// getNext() failures in a row after which the provider's list is given up.
static const int kMaxGetNextFailures = 1000;

TwTraverseFn TwClpChoose(int loadResult) {
  switch (loadResult) {
    case CLP_LOAD_ACTIVE:
      return ClpTraverse;
    case CLP_LOAD_NOT_USED:
      return TwTraverse;
    case CLP_LOAD_ABORT:
      return nullptr;
    default:
      BDA_REPORT_SET("TwInitTraverseFunction", ERH_SEV_CRITICAL, CLP_MSG_SET, kClpMsgUnknown, loadResult);
      return nullptr;
  }
}

// Walks the provider's paths as tree roots (see ClpTraverse).
static void ClpWalk(SysObj* obj, int newTree) {
  (void)obj;
  if (opt.catalogPass && (clp_flags & CLP_FLAG_PREVIEW) == 0) {
    CmnSetDebugAndErhLevel("", 0);
    BDA_REPORT("ClpTraverse", ERH_SEV_MINOR, kMsgClpNoCatalog);
    return;
  }
  if (_clp_ftw_hasNext == nullptr || _clp_ftw_getNext == nullptr) return;
  int failures = 0;
  while (_clp_ftw_hasNext(_clp_ctx) > 0) {
    char* path = nullptr;
    void* information = nullptr;
    if (_clp_ftw_getNext(_clp_ctx, &path, &information) < 0 || path == nullptr) {
      DbgPlain(-2, "CLP-API call to 'getNext()' failed\n");
      // A provider that keeps failing without moving on would hold the
      // backup for ever.
      if (++failures >= kMaxGetNextFailures) {
        DbgPlain(-2, "[%s] %d failures of getNext() in a row: the provider's list ends here", "ClpTraverse", failures);
        return;
      }
      continue;
    }
    failures = 0;
    // The provider's storage lasts until its next call; the walk may call
    // nothing of it, but keeps its own copy anyway.
    std::string copy = path;
    SysObj root{};
    if (bdaSwitch.SysStatObj(copy.c_str(), &root) == 0) continue;
    TwTraverse(&root, newTree);
  }
}

// A provider's path is reached from the volume's descriptor without
// following any link on it, and only below the volume: a link on it (placed
// there by a user, say) is reported (81/75) and the path left out.  The
// rule holds while the provider's paths are walked.
void ClpTraverse(SysObj* obj, int newTree) {
  int32_t rule = sysWholePathLinks;
  sysWholePathLinks = SYS_LINKS_NONE;
  ClpWalk(obj, newTree);
  sysWholePathLinks = rule;
}
