// The tree walk: for now a traversal that visits nothing, the two pass
// procedures and the (empty) hard-link catalogue.
#include "bda/tw_unix.h"

#include "bda/status.h"
#include "cmn/trace/dbg.h"

TwProcFn TwProcSwitch;
TwCatEntry* catArray;
int32_t catNext;

TwTraverseFn TwInitTraverseFunction(const char* volume, int64_t sinceTime) {
  DbgPlain(10, "[%s] %s since %lld", "TwInitTraverseFunction", volume != nullptr ? volume : "",
           static_cast<long long>(sinceTime));
  return TwTraverse;
}

void TwTraverse(SysObj* obj, int newTree) {
  DbgPlain(10, "[%s] %s (%d): nothing is walked yet", "TwTraverse", obj != nullptr && obj->path != nullptr ? obj->path : "",
           newTree);
}

int TwBuildCatalog(SysObj* obj) {
  (void)obj;
  prof.objCount++;
  return 1;
}

int TwBackupObj(SysObj* obj) {
  (void)obj;
  return 1;
}
