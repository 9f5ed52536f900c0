// Output names.  Two buffers: one for mapped names and one for the
// configuration object's, so a caller may hold one of each.
#include "rda/outname.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/os/panpaths.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

// Maps a backed-up name to the path it is restored to, driven by the global options.
// GetFullOutputName tries the rules in a fixed order: the configuration object, -into, -as, the
// first section's new name, then the name unchanged. The first rule that applies decides, so a
// name that ConfigurationName declines falls through to the others. RdaOutputRootLength and
// RdaTreePlain read the same tree entries without building a name.
static const char rcsid[] = "$Id: /src/da/rda/outname.cpp#1 $";

static char outName[OUT_NAME_SIZE];
static char configName[OUT_NAME_SIZE];

static const char kConfigRoot[] = "/CONFIGURATION";
static const char kConfigData[] = "/CONFIGURATION/SystemRecoveryData";

// NULL for an index outside the list, such as a selTree of -1; callers must test for it.
static const RdaTree* Tree(int tree) {
  return tree >= 0 && tree < opt.trees.count ? &opt.trees.entries[tree] : nullptr;
}

// `head` followed by `tail` into outName; NULL (84, 84) when too long.
static char* Join(const char* head, const char* tail, const char* name) {
  // 1022 bytes plus the terminator fill 1023 of the buffer's 1024. The name must not lie in
  // outName itself, because copying the head would overwrite the tail before it is read.
  if (strlen(head) + strlen(tail) > OUT_NAME_MAX) {
    RDA_REPORT("GetFullOutputName", ERH_SEV_CRITICAL, RDA_MSG_NAME_TOO_LONG, head, name);
    return nullptr;
  }
  size_t h = strlen(head);
  memcpy(outName, head, h);
  memcpy(outName + h, tail, strlen(tail) + 1);
  return outName;
}

// The configuration object's output, or NULL when it is mapped as user data.
static char* ConfigurationName(const char* name, const RdaTree* tree) {
  // Clearing the flag here or below makes later calls skip this function until something sets it
  // to 1 again.
  if (strstr(name, kConfigData) == nullptr) {
    opt.configuration = 0;
    DbgPlain(97, "[%s] User data restore: opt.configuration=%d\n", "GetFullOutputName", opt.configuration);
    return nullptr;
  }
  if (tree != nullptr && (tree->into != nullptr || tree->as != nullptr)) {
    opt.configuration = 0;
    DbgPlain(97, "[%s] Configuration object restore as/into: opt.configuration=%d\n", "GetFullOutputName",
             opt.configuration);
    return nullptr;
  }
  // Cannot be NULL, because kConfigData, found above, begins with kConfigRoot. Text before the
  // match is kept after "config".
  const char* at = strstr(name, kConfigRoot);
  size_t tmp = strlen(cmnPanTmp);
  const char* sep = tmp > 0 && cmnPanTmp[tmp - 1] == '/' ? "" : "/";
  std::string out = std::string(cmnPanTmp) + sep + "config";
  out.append(name, static_cast<size_t>(at - name));
  out += at + strlen(kConfigRoot);
  // At most OUT_NAME_SIZE - 1 bytes are kept.
  StrCopy(configName, out.c_str(), sizeof configName - 1);
  DbgPlain(97, "[%s] Configuration object: outName=%s\n", "GetFullOutputName", configName);
  return configName;
}

char* GetFullOutputName(const char* name) {
  DbgPlain(11, "GetFullOutputName(oldName=%s)", name != nullptr ? name : "");
  if (name == nullptr) return nullptr;
  const RdaTree* tree = Tree(opt.selTree);
  if (opt.configuration == 1) {
    char* config = ConfigurationName(name, tree);
    if (config != nullptr) return config;
  }
  if (tree != nullptr && tree->into != nullptr) return Join(tree->into, name, name);
  if (tree != nullptr && tree->as != nullptr) {
    size_t p = strlen(tree->path);
    // The tree path is held with its final "/", which must stay in the tail: for "/a/" from is 2,
    // so "/a/b" leaves "/b". A name shorter than from gets an empty tail.
    size_t from = p > 0 ? p - 1 : 0;
    return Join(tree->as, strlen(name) >= from ? name + from : "", name);
  }
  if (opt.sections.count > 0 && opt.sections.entries[0].newName != nullptr) {
    const RdaNameEntry* section = &opt.sections.entries[0];
    size_t old = strlen(section->name);
    // A plain prefix match that ignores component boundaries; a name that doesn't match is
    // appended whole to the new name.
    const char* rest = strncmp(name, section->name, old) == 0 ? name + old : name;
    DbgPlain(11, "Section parameter recognized");
    char* out = Join(section->newName, rest, name);
    DbgPlain(11, "GetFullOutputName = %s", out != nullptr ? out : "");
    return out;
  }
  // A name of the stream is at most 1023 bytes: it fits whole.
  snprintf(outName, sizeof outName, "%s", name);
  return outName;
}

size_t RdaOutputRootLength(int index) {
  const RdaTree* tree = Tree(index);
  if (tree == nullptr) return 0;
  size_t p = strlen(tree->path);
  // For "/r" and "/a/" this is 2 + 3 - 1 = 4, the length of "/r/a".
  if (tree->into != nullptr) return strlen(tree->into) + p - 1;
  if (tree->as != nullptr) return strlen(tree->as);
  return p > 0 ? p - 1 : 0;
}

// A section's new name is not considered here.
int RdaTreePlain(int index) {
  const RdaTree* tree = Tree(index);
  return tree == nullptr || (tree->into == nullptr && tree->as == nullptr) ? 1 : 0;
}
