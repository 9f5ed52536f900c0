// Selection by trees.  The tree tests compare bytes; only the exclude, skip
// and only lists are glob patterns (PanMatch, case-sensitive).
#include "rda/rdasel.h"

#include <cstring>
#include <string>

#include "cmn/os/panmatch.h"
#include "cmn/trace/dbg.h"
#include "rda/ckprestore.h"
#include "rda/rdahlink.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaname.h"

static const char rcsid[] = "$Id: /src/da/rda/rdasel.cpp#1 $";

// -1 equals no tree index, so the first name met below any tree's root counts against that tree.
int OldSelTreeNo = -1;

// A null item array or a count of zero or less reads as an empty list, so the loops over it do not
// run.
static int Count(const Avec* v) { return v->items != nullptr && v->count > 0 ? v->count : 0; }

// 1 when `name` is the -partialbackedfile name (`exact` allows equality
// besides the directory-prefix form).
static bool ReachesPartial(const char* name, bool exact) {
  if (!opt.partial || opt.partialPath == nullptr) return false;
  // The option's path is the prefix here, so names beneath it count as well as the path itself.
  return (exact && strcmp(name, opt.partialPath) == 0) || PathIsPrefix(opt.partialPath, name);
}

// Does not return, which is why ObjSelected goes on after the call without handling a result.
[[noreturn]] static void EndAtPartial(const char* name) {
  RDA_REPORT("ObjSelected", ERH_SEV_NORMAL, RDA_MSG_PARTIAL_REACHED, name);
  RdaExit(0);
}

// Tries the trees in order until one accepts. A tree path is held with its closing "/", so "/a" is
// kept as "/a/": names below it start with all of those bytes, while the root's own name is one
// byte shorter and takes the second branch.
int ObjSelected(int noDecrement, const char* name) {
  // A nonzero override refuses the name before the name check and before any count or tree index
  // changes.
  if (Ckp_OverrideObjSelected()) return 0;
  if (!RdaNameIsSafe(name)) {
    DbgPlain(-2, "[%s] not a sound backed-up name: \"%s\"", "ObjSelected", name != nullptr ? name : "(null)");
    return 0;
  }
  const char* slash = strrchr(name, '/');
  const char* leaf = slash + 1;
  size_t n = strlen(name);
  for (int i = 0; i < opt.trees.count; i++) {
    RdaTree* tree = &opt.trees.entries[i];
    DbgPlain(11, "%s - orig tree - %s, into tree - %s, as tree - %s", name, tree->path, tree->into ? tree->into : "",
             tree->as ? tree->as : "");
    size_t p = strlen(tree->path);
    if (n >= p && strncmp(name, tree->path, p) == 0) {
      // Tested before the lists, so the partial name ends the restore even where this tree would
      // exclude or skip it. A name outside all trees does not get this far.
      if (ReachesPartial(name, true)) EndAtPartial(name);
      // A refusal moves on to the next tree, which may still select the name.
      if (IsExclude(tree, name) || IsSkipped(tree, leaf) || !IsOnly(tree, leaf)) continue;
      DbgPlain(11, "SUB: Selected Tree No: %d Old: %d\n", i, OldSelTreeNo);
      // Counts on a change of tree only. This branch leaves OldSelTreeNo alone and does not look
      // at `noDecrement`.
      if (i != OldSelTreeNo) {
        tree->restFinished--;
        DbgPlain(11, "Decrementing restFinished, now %d", tree->restFinished);
        if (tree->restFinished < 0) {
          // Below the root the count just stops at 0 and the name is still selected.
          tree->restFinished = 0;
          DbgPlain(11, "NOT SELECTED %s !\n", name);
        }
      }
      opt.selTree = i;
      return 1;
    }
    if (p > 0 && n == p - 1 && strncmp(name, tree->path, n) == 0) {
      if (ReachesPartial(name, false)) EndAtPartial(name);
      if (IsExclude(tree, name) || IsSkipped(tree, leaf)) continue;
      if (!noDecrement) {
        tree->restFinished--;
        if (tree->restFinished < 0) {
          // A root met too often is refused at once, without trying later trees. With a count of
          // 1, the first meeting gives 0; the second gives -1, is put back to 0 and returns 0.
          tree->restFinished = 0;
          DbgPlain(11, "NOT SELECTED %s !\n", name);
          return 0;
        }
      }
      // The only list is asked after counting, so a root it refuses has still used up one count.
      if (IsOnly(tree, leaf)) {
        DbgPlain(11, "DIR: Selected Tree No: %d Old: %d\n", i, OldSelTreeNo);
        opt.selTree = OldSelTreeNo = i;
        return 1;
      }
      opt.selTree = i;
    }
  }
  DbgPlain(11, "NOT SELECTED ! \n");
  return 0;
}

int IsExclude(const RdaTree* tree, const char* name) {
  for (int i = 0; i < Count(&tree->exclude); i++) {
    const char* e = tree->exclude.items[i];
    std::string copy = name;
    size_t elen = strlen(e);
    // An excluded directory takes its whole subtree with it.
    if (copy.size() >= elen && (copy.size() == elen || copy[elen] == '/')) copy.resize(elen);
    if (PanMatch(e, copy.c_str(), 0)) {
      DbgPlain(5, "File is excluded: %d \n", i);
      return 1;
    }
  }
  DbgPlain(11, "IsExclude: %d \n", 0);
  return 0;
}

int IsSkipped(const RdaTree* tree, const char* leaf) {
  for (int i = 0; i < Count(&tree->skip); i++) {
    if (PanMatch(tree->skip.items[i], leaf, 0)) {
      DbgPlain(5, "File is excluded: %d \n", i);
      return 1;
    }
  }
  DbgPlain(11, "IsSkipped: %d \n", 0);
  return 0;
}

int IsOnly(const RdaTree* tree, const char* leaf) {
  int count = Count(&tree->only);
  for (int i = 0; i < count; i++) {
    if (PanMatch(tree->only.items[i], leaf, 0)) {
      DbgPlain(5, "File is ONLY: %d \n", i);
      return 1;
    }
  }
  DbgPlain(11, "IsOnly: %d \n", count == 0);
  return count == 0 ? 1 : 0;
}

int PathIsPrefix(const char* prefix, const char* path) {
  if (prefix == nullptr || path == nullptr) return 0;
  size_t p = strlen(prefix);
  if (strlen(path) < p) return 0;
  // The length check above keeps this index within the string or on its terminator, and equal
  // lengths give '\0'.
  char next = path[p];
  if (next != '\0' && next != '/' && next != '\\') return 0;
  return memcmp(path, prefix, p) == 0 ? 1 : 0;
}

int RdaRestoreFinished(const char* name) {
  size_t n = name != nullptr ? strlen(name) : 0;
  for (int i = 0; name != nullptr && i < opt.trees.count; i++) {
    const char* path = opt.trees.entries[i].path;
    size_t p = strlen(path);
    // The same two forms as in ObjSelected, but without the lists: an excluded name inside a tree
    // still means not finished. A null name skips this loop.
    if ((n >= p && strncmp(name, path, p) == 0) || (p > 0 && n == p - 1 && strncmp(name, path, n) == 0)) {
      DbgPlain(11, "Not Finished: %d \n", i);
      return 0;
    }
  }
  for (int i = 0; i < opt.trees.count; i++) {
    if (opt.trees.entries[i].restFinished != 0) {
      DbgPlain(11, "Not Finished - not started tree  %d \n", i);
      return 0;
    }
  }
  int pending = HardLinkFirstPending();
  if (pending >= 0) {
    DbgPlain(11, "Not Finished - reference  %d \n", pending);
    return 0;
  }
  DbgPlain(11, "Last File: %s \n", name != nullptr ? name : "");
  return 1;
}
