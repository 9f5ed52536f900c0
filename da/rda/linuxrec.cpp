// The extended-attribute and ACL records that follow an object's attribute
// record: attributes are kept with the active entry as they come and set at
// the object's attribute step (LinuxApplyXattrs, rda/linux.h); ACL pieces
// are joined per ACL type into the active entry's buffers for the same
// step.
//
// The records come from RbmRead, whose stream checks (lib/zr4df dacheck)
// keep every name, value and ACL piece that a record's fields point to
// inside the record, and a name ends with its NUL; the fields are read once
// more against the record's own length here, so that nothing outside a
// record is ever read, whoever hands it over.  Type-2 bodies are stored
// little-endian (DaSys*RecGet).
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/trace/dbg.h"
#include "dacmn/aclload.h"
#include "dacmn/dastop.h"
#include "dacmn/rdabuf.h"
#include "rda/attrat.h"
#include "rda/fillmark.h"
#include "rda/linux.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/linuxrec.cpp#1 $";

// The header of a host-order record.
static DaRecHeader HeaderOf(const char* record) {
  DaRecHeader h{};
  DaRecHeaderGet(reinterpret_cast<const unsigned char*>(record), &h);
  return h;
}

static bool IsSysRecord(const char* record, uint32_t subType) {
  if (record == nullptr) return false;
  DaRecHeader h = HeaderOf(record);
  return h.type == DA_REC_OBJ_SYS && h.subType == subType;
}

// An area of `size` bytes at `off` inside a record of `length` bytes, behind
// its fixed part.
static bool Inside(uint64_t off, uint64_t size, uint32_t fixed, uint32_t length) {
  return off >= fixed && off + size <= length;
}

// The next record into curRec; false with (84, 111) critical when none
// comes.
static bool NextRecord(void) {
  DaStopPoll();
  curRec = RbmRead();
  RdaDamageNoteRead();
  if (curRec != nullptr) return true;
  RDA_REPORT("ReadData", ERH_SEV_CRITICAL, RDA_MSG_NO_RECORD);
  return false;
}

// Keeps the attribute of one record with the entry for its attribute step
// (LinuxApplyXattrs): nothing of the object changes while it is made.
static void KeepAttribute(const char* record, SysActEntry* entry) {
  DaRecHeader h = HeaderOf(record);
  DaSysXattrRecord x{};
  if (h.length < DA_SYSXATTR_FIXED) return;
  DaSysXattrRecGet(reinterpret_cast<const unsigned char*>(record), &x);
  if (x.nameLen == 0 || !Inside(x.nameOff, x.nameLen, DA_SYSXATTR_FIXED, h.length) ||
      record[x.nameOff + x.nameLen - 1] != '\0' || !Inside(x.valueOff, x.valueLen, DA_SYSXATTR_FIXED, h.length)) {
    DbgPlain(-2, "[%s] attribute record of %s out of its bounds: not set", "LinuxAttrAclRec", entry->obj.path);
    return;
  }
  const char* name = record + x.nameOff;
  // The mark of a folder being filled is the restore's own, never an
  // attribute of a restored object.
  if (RdaFillMarkNamed(name)) {
    DbgPlain(10, "[%s] attribute %s of %s is the restore's own mark: not set", "LinuxAttrAclRec", name,
             entry->obj.path);
    return;
  }
  DbgPlain(10, "[%s] attribute %s, %u bytes", "LinuxAttrAclRec", name, x.valueLen);
  if (opt.preview) return;
  if (entry->xattrs == nullptr) entry->xattrs = new LinuxXattrs;
  entry->xattrs->items.emplace_back(name, std::string(record + x.valueOff, x.valueLen));
}

namespace {

const char kAccessAclName[] = "system.posix_acl_access";
const char kDefaultAclName[] = "system.posix_acl_default";

bool AclNamed(const std::string& name) { return name == kAccessAclName || name == kDefaultAclName; }

// Sets one attribute, create-only, on the object at `place`: through its
// descriptor (an O_PATH one through its /proc name, which stands for the
// object itself), else by its name below its parent's descriptor without
// following it.  0, or -1 with errno.
int SetAt(const RdaAttrPlace* place, const std::string& name, const std::string& value) {
  if (place->fd >= 0) {
    int rc = fsetxattr(place->fd, name.c_str(), value.data(), value.size(), XATTR_CREATE);
    if (rc == 0 || errno != EBADF) return rc;
    char proc[64];
    return setxattr(RdaAtProcName(place->fd, nullptr, proc, sizeof proc), name.c_str(), value.data(), value.size(),
                    XATTR_CREATE);
  }
  if (LinuxAttrSetxAttr == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  std::string where(64 + strlen(place->leaf), '\0');
  RdaAtProcName(place->dirfd, place->leaf, &where[0], where.size());
  return LinuxAttrSetxAttr(where.c_str(), name.c_str(), value.data(), value.size(), LINUX_XATTR_CREATE);
}

}  // namespace

void LinuxApplyXattrs(SysActEntry* entry, const RdaAttrPlace* place, LinuxXattrKind kind) {
  const LinuxXattrs* kept = entry->xattrs;
  if (kept == nullptr || opt.preview || entry->obj.type == OBJ_SLINK) return;
  // The ACL comes from its own records where they are applied.
  if (kind == LINUX_XATTRS_ACL && kept->aclRecords && !opt.noProtection) return;
  for (const auto& item : kept->items) {
    if (AclNamed(item.first) != (kind == LINUX_XATTRS_ACL)) continue;
    if (SetAt(place, item.first, item.second) != 0)
      DbgPlain(10, "[%s] attribute %s of %s not set: errno %d", "LinuxApplyXattrs", item.first.c_str(),
               entry->obj.path, errno);
  }
}

void LinuxFreeXattrs(SysActEntry* entry) {
  delete entry->xattrs;
  entry->xattrs = nullptr;
}

int LinuxAttrAclRec(char* record, SysActEntry* entry) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("LinuxAttrAclRec", rcsid, __LINE__);
  curRec = record;
  if (xattrOnVolume && (entry->obj.objFlags & FLAG_SYS_ATTR)) {
    DbgPlain(10, " XAttrRec value =%s", entry->obj.path);
    while (IsSysRecord(curRec, DA_SUB_SYS_XATTR)) {
      KeepAttribute(curRec, entry);
      if (!NextRecord()) return 0;
    }
  }
  if (aclOnVolume) return LinuxAclRec(curRec, entry);
  return 1;
}

// An ACL warning is given the first time (and every time with ZR4ACL_MSG),
// and only when the libraries are loaded.
static bool AclWarningDue(void) { return !aclMsgShown && aclLibLoaded; }
static void AclWarningShown(void) { aclMsgShown = aclMsg == 0 ? 1 : 0; }

// Appends `size` bytes to the ACL buffer in *holder (made on first use).
static void Append(AclBuffer** holder, uint32_t objID, const char* bytes, uint32_t size) {
  if (*holder == nullptr) *holder = static_cast<AclBuffer*>(safe_calloc(1, sizeof(AclBuffer), rcsid, __LINE__));
  AclBuffer* buffer = *holder;
  if (size > 0) {
    buffer->data = static_cast<char*>(safe_realloc(buffer->data, (size_t)buffer->length + size, rcsid, __LINE__));
    memcpy(buffer->data + buffer->length, bytes, size);
    buffer->length += size;
  }
  buffer->objID = objID;
}

int LinuxAclRec(char* record, SysActEntry* entry) {
  if (entry == nullptr || entry->obj.path == nullptr) ErhAssert("LinuxAclRec", rcsid, __LINE__);
  LinuxFreeAcls(entry);
  curRec = record;
  bool skipping = false;
  while (curRec != nullptr && HeaderOf(curRec).type == DA_REC_OBJ_SYS) {
    DaRecHeader h = HeaderOf(curRec);
    if (!skipping && h.subType != DA_SUB_SYS_ACL) {
      if (AclWarningDue()) {
        RDA_REPORT("LinuxAclRec", ERH_SEV_WARNING, RDA_MSG_ACL_SUBTYPE);
        AclWarningShown();
      }
      entry->obj.objFlags &= ~FLAG_SYS_ATTR;
      skipping = true;
    } else if (!skipping) {
      // The ACL comes from these records, not from the attribute records of
      // its names (LinuxApplyXattrs).
      if (entry->xattrs == nullptr) entry->xattrs = new LinuxXattrs;
      entry->xattrs->aclRecords = true;
      DaSysAclRecord a{};
      if (h.length < DA_SYSACL_FIXED) return 0;
      DaSysAclRecGet(reinterpret_cast<const unsigned char*>(curRec), &a);
      if (a.fsType != SysVolume.fsType) {
        if (AclWarningDue()) {
          RDA_REPORT("ApplyAttributes", ERH_SEV_WARNING, RDA_MSG_ACL_FS_TYPE, LinuxFsTypeName(a.fsType),
                     LinuxFsTypeName(SysVolume.fsType));
          AclWarningShown();
        }
        entry->obj.objFlags &= ~FLAG_SYS_ATTR;
        skipping = true;
      } else {
        AclBuffer** holder;
        if (a.aclType == DA_ACL_DEFAULT)
          holder = &entry->aclDefault;
        else if (a.aclType == DA_ACL_ACCESS)
          holder = &entry->aclAccess;
        else
          return 0;
        if (!Inside(a.aclOff, a.aclLen, DA_SYSACL_FIXED, h.length)) {
          DbgPlain(-2, "[%s] ACL record of %s out of its bounds", "LinuxAclRec", entry->obj.path);
          return 0;
        }
        Append(holder, a.inode, curRec + a.aclOff, a.aclLen);
        DbgPlain(10, "%s: objID = %d\n", entry->obj.path, static_cast<int>(a.inode));
      }
    }
    if (!NextRecord()) return 0;
  }
  DbgPlain(10, "[%s] Processing DA_REC_OBJ_SYS Record ", "LinuxAclRec");
  return 1;
}
