// The full restore's comparison: the listed names go into a hash table, and
// each name on disk is looked up in it.
#include "rda/fullrest.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "cmn/container/hash.h"
#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"
#include "rda/tapedirent.h"

// Prunes a restored directory back to its backed-up listing. CheckDirEntry matches the entry's
// objID with that of the shared TapeDirEnt, opens the directory and hands it to Compare, which
// passes each unlisted name to Unlisted for printing or removal. TapeDirEnt must therefore be
// filled for this directory before the call.
static const char rcsid[] = "$Id: /src/da/rda/fullrest.cpp#1 $";

// Handles one entry on disk that the listing does not name.
static void Unlisted(const std::string& path) {
  // Printing comes before the age check, so a preview also names entries too new to be removed.
  if (opt.preview) {
    ErhPrint(NlsPackMessage(RDA_MSG_SET, RDA_MSG_FULL_DELETE, path.c_str()));
    return;
  }
  struct stat st;
  if (RdaAtLstat(path.c_str(), &st) != 0) return;
  // With opt.time 5000 an mtime of 1000 goes on to removal, while 5000 or 9000 stays.
  if (st.st_mtime >= opt.time) return;
  if (!bdaSwitch.SysFullDeleteTree(path.c_str()))
    RDA_REPORT("CheckDirEntry", ERH_SEV_WARNING, RDA_MSG_FULL_NOT_REMOVED, path.c_str());
}

// The comparison of an opened directory.
static void Compare(SysActEntry* entry, SysDirEntry* dir) {
  hash_t listed{};
  hash_new(&listed, hashfn_tstring, hashcmp_tstring, TapeDirEnt.count);
  // Each name is stored as its own value, so a non-null hash_get means listed.
  for (uint32_t i = 0; i < TapeDirEnt.count; i++) hash_set(&listed, TapeDirEnt.items[i].name, TapeDirEnt.items[i].name);
  std::string base = entry->obj.path;
  if (base != "/") base += "/";
  for (char* name = bdaSwitch.SysReadDir(dir); name != nullptr; name = bdaSwitch.SysReadDir(dir)) {
    if (hash_get(&listed, name) != nullptr) {
      DbgPlain(20, "Keeping: %s", name);
      continue;
    }
    DbgPlain(20, "Deleting: %s", name);
    Unlisted(base + name);
  }
  hash_free(&listed);
}

int CheckDirEntry(SysActEntry* entry) {
  DbgFcnIn(rcsid, __LINE__, "CheckDirEntry", 20, "%s", entry->obj.path);
  int result = 0;
  // Against another directory's listing, entries that belong here would look unlisted and could be
  // deleted.
  if (TapeDirEnt.objID != entry->obj.objID) {
    DbgPlain(20, " Different objID : %uld  - %uld \n", TapeDirEnt.objID, entry->obj.objID);
  } else {
    SysDirEntry* dir = bdaSwitch.SysOpenDir(&entry->obj);
    if (dir == nullptr) {
      DbgPlain(20, "%s - DIR doesn't exist !\n", entry->obj.path);
      SysDirNext = 0;
    } else {
      Compare(entry, dir);
      bdaSwitch.SysCloseDir(dir);
      SysDirNext = 0;
      result = 1;
    }
  }
  DbgFcnOut(rcsid, __LINE__, "CheckDirEntry", 20, "(int) %d", result);
  return result;
}
