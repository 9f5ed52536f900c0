// Fuzz target for the Linux restore layer's reading of the extended-attribute
// and ACL records that follow an object's attribute record.
//
// The first input byte picks the subtype (even: attribute record 46, odd:
// ACL record 42, a multiple of 5: another platform's subtype); the rest is
// the record's body behind a header of type 2 whose length is the record's
// exact size, in a heap buffer of that size.  The record is handed to the
// layer directly, without the stream checks in front of it, so its own
// checks against the record are what keeps every read inside.  No stream
// follows (the next read gives none), attributes are not set (a preview),
// and the ACL pieces joined must fit inside the record.  A crash or a
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzcommon.h"
#include "rda/linux.h"
#include "rda/rdamain.h"
#include "rda/rdaopt.h"
#include "zr4df/darec.h"

// Nothing here ends the process; a call would be a finding.
void RdaExit(int) { abort(); }

static int64_t Quiet(const char*) { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fz::QuietLogs();
    ErhSetHooks(Quiet, Quiet);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  uint32_t subType = data[0] % 5 == 0 ? 20 : (data[0] & 1) ? DA_SUB_SYS_ACL : DA_SUB_SYS_XATTR;
  uint32_t length = static_cast<uint32_t>(DA_REC_HDR_SIZE + size - 1);
  std::vector<unsigned char> rec(length);
  DaRecHeader h{};
  DaRecHeaderInit(&h, DA_REC_OBJ_SYS, subType, 1, length);
  DaRecHeaderPut(rec.data(), &h);
  memcpy(rec.data() + DA_REC_HDR_SIZE, data + 1, size - 1);
  opt.preview = 1;
  xattrOnVolume = aclOnVolume = aclLibLoaded = 1;
  aclMsgShown = 0;
  SysVolume.fsType = 85;
  SysActEntry entry{};
  entry.obj.path = "/nonexistent/fuzz";
  entry.obj.type = OBJ_FILE;
  entry.obj.objFlags = FLAG_SYS_ATTR;
  LinuxAttrAclRec(reinterpret_cast<char*>(rec.data()), &entry);
  for (AclBuffer* b : {entry.aclAccess, entry.aclDefault})
    if (b != nullptr && b->length > length) abort();
  LinuxFreeAcls(&entry);
  curRec = nullptr;
  fz::Clear();
  return 0;
}
