// The record of links made by this restore: a set of their paths.  A path
// counts only while a symbolic link still stands there (lstat), so a link
// the restore later replaced by a directory blocks nothing.
#include "rda/madelink.h"

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"

static std::set<std::string>& Links(void) {
  static std::set<std::string> links;
  return links;
}

void RdaMadeLinkAdd(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  DbgPlain(20, "[%s] link made: %s", "RdaMadeLinkAdd", path);
  Links().insert(path);
}

int RdaMadeLinkIs(const char* path) {
  if (path == nullptr || Links().count(path) == 0) return 0;
  struct stat st;
  return cmnSys.lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

size_t RdaMadeLinkOnPath(const char* path) {
  if (path == nullptr || Links().empty()) return 0;
  size_t found = 0;
  std::string prefix;
  for (size_t i = 1; path[i] != '\0'; i++) {
    if (path[i] != '/') continue;
    prefix.assign(path, i);
    if (RdaMadeLinkIs(prefix.c_str())) found = i;
  }
  return found;
}

void RdaMadeLinkFree(void) { Links().clear(); }
