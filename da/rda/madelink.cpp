// The record of links made by this restore: a set of (device, inode).  A
// link counts only while a symbolic link of that identity stands at the
// name asked about, so a link the restore later replaced blocks nothing.
#include "rda/madelink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "rda/rdaat.h"

static std::set<std::pair<dev_t, ino_t>>& Links(void) {
  static std::set<std::pair<dev_t, ino_t>> links;
  return links;
}

// The symbolic link at `path`, when one stands there.
static bool LinkAtPath(const char* path, struct stat* st) {
  RdaAtName n;
  if (path == nullptr || path[0] == '\0' || !RdaAtResolve(path, &n)) return false;
  return cmnSys.fstatat(n.dirfd, n.leaf, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st->st_mode);
}

// The link RdaMadeLinkMade named last, until it is recorded.
static struct {
  std::string path;
  dev_t dev;
  ino_t ino;
} justMade;

void RdaMadeLinkMade(const char* path, dev_t dev, ino_t ino) { justMade = {path != nullptr ? path : "", dev, ino}; }

void RdaMadeLinkAdd(const char* path) {
  struct stat st;
  bool known = path != nullptr && !justMade.path.empty() && justMade.path == path;
  if (known) {
    st.st_dev = justMade.dev;
    st.st_ino = justMade.ino;
  }
  justMade.path.clear();
  if (!known && !LinkAtPath(path, &st)) return;
  DbgPlain(20, "[%s] link made: %s (%lu:%lu)", "RdaMadeLinkAdd", path, static_cast<unsigned long>(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  Links().insert({st.st_dev, st.st_ino});
}

int RdaMadeLinkIs(const char* path) {
  struct stat st;
  if (Links().empty() || !LinkAtPath(path, &st)) return 0;
  return RdaMadeLinkIsId(st.st_dev, st.st_ino);
}

int RdaMadeLinkIsId(dev_t dev, ino_t ino) { return Links().count({dev, ino}) != 0 ? 1 : 0; }

void RdaMadeLinkFree(void) {
  Links().clear();
  justMade.path.clear();
}
