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

// The attribute names that hold an ACL on disk.
static const char kAccessAclName[] = "system.posix_acl_access";
static const char kDefaultAclName[] = "system.posix_acl_default";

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

// An ACL met for an object of a volume that takes none: said once (84/97).
static void AclNotTaken(void);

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
  if (strcmp(name, kAccessAclName) == 0 || strcmp(name, kDefaultAclName) == 0) AclNotTaken();
}

// The attribute record of the access ACL, where the volume keeps no
// attributes: its value is kept for the owning group's rights
// (LinuxAclGroupRights) and nothing else.
static void NoteAccessAttribute(const char* record, SysActEntry* entry) {
  DaRecHeader h = HeaderOf(record);
  DaSysXattrRecord x{};
  if (opt.preview || h.length < DA_SYSXATTR_FIXED) return;
  DaSysXattrRecGet(reinterpret_cast<const unsigned char*>(record), &x);
  if (x.nameLen != sizeof kAccessAclName || !Inside(x.nameOff, x.nameLen, DA_SYSXATTR_FIXED, h.length) ||
      memcmp(record + x.nameOff, kAccessAclName, sizeof kAccessAclName) != 0 ||
      !Inside(x.valueOff, x.valueLen, DA_SYSXATTR_FIXED, h.length))
    return;
  if (entry->xattrs == nullptr) entry->xattrs = new LinuxXattrs;
  entry->xattrs->accessAcl.assign(record + x.valueOff, x.valueLen);
  AclNotTaken();
}

namespace {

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
  // The ACL comes from its own records where they are applied to this
  // object: records of this volume's type, none of them refused or failed
  // (either clears FLAG_SYS_ATTR), on a volume that takes ACLs.  Anywhere
  // else (records of another file-system type, an ACL that could not be
  // set) the attributes that hold it on disk bring it, where the volume
  // takes them.
  if (kind == LINUX_XATTRS_ACL && kept->aclRecords && (entry->obj.objFlags & FLAG_SYS_ATTR) && aclOnVolume &&
      !opt.noProtection)
    return;
  for (const auto& item : kept->items) {
    if (AclNamed(item.first) != (kind == LINUX_XATTRS_ACL)) continue;
    if (SetAt(place, item.first, item.second) != 0) {
      DbgPlain(10, "[%s] attribute %s of %s not set: errno %d", "LinuxApplyXattrs", item.first.c_str(),
               entry->obj.path, errno);
      continue;
    }
    // What is made in the directory from now on inherits its default ACL.
    if (item.first == kDefaultAclName && place->fd >= 0) RdaAtInheritsNow(place->fd, 1);
  }
}

void LinuxFreeXattrs(SysActEntry* entry) {
  delete entry->xattrs;
  entry->xattrs = nullptr;
}

static void Append(AclBuffer** holder, uint32_t objID, const char* bytes, uint32_t size);

// A piece of the access ACL in the ACL record `record` that is passed over
// (the volume takes no ACL): joined into the entry's access buffer, which
// serves the owning group's rights only (LinuxApplyAcl needs ACLs on the
// volume).
static void JoinPassedOver(const char* record, SysActEntry* entry) {
  DaRecHeader h = HeaderOf(record);
  DaSysAclRecord a{};
  if (opt.preview || h.length < DA_SYSACL_FIXED) return;
  DaSysAclRecGet(reinterpret_cast<const unsigned char*>(record), &a);
  if (a.aclType == DA_ACL_ACCESS && Inside(a.aclOff, a.aclLen, DA_SYSACL_FIXED, h.length))
    Append(&entry->aclAccess, a.inode, record + a.aclOff, a.aclLen);
  AclNotTaken();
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
  // The volume takes no ACL: the record loop passes over the records one by
  // one, each through here.  What the access ACL's own records, or its
  // attribute record where the volume keeps no attributes, say of the
  // owning group's rights is kept for the object's mode.
  if (IsSysRecord(curRec, DA_SUB_SYS_XATTR) && !xattrOnVolume) NoteAccessAttribute(curRec, entry);
  if (IsSysRecord(curRec, DA_SUB_SYS_ACL)) JoinPassedOver(curRec, entry);
  return 1;
}

// The name of the file-system type `code` for a report: the table's, or
// "type <code>" for a code in no row.
static std::string TypeName(uint32_t code) {
  const char* name = LinuxFsTypeName(code);
  return name[0] != '\0' ? std::string(name) : "type " + std::to_string(code);
}

// The current volume's type for a report: the mount table's name, else as
// TypeName.
static std::string VolumeTypeName(void) {
  const char* name = LinuxVolumeTypeName();
  return name[0] != '\0' ? std::string(name) : TypeName(SysVolume.fsType);
}

// An ACL warning is given the first time (and every time with ZR4ACL_MSG),
// and only when the libraries are loaded.
static bool AclWarningDue(void) { return !aclMsgShown && aclLibLoaded; }
static void AclWarningShown(void) { aclMsgShown = aclMsg == 0 ? 1 : 0; }

static void AclNotTaken(void) {
  if (aclOnVolume || !AclWarningDue()) return;
  RDA_REPORT("LinuxAttrAclRec", ERH_SEV_WARNING, RDA_MSG_ACL_NOT_TAKEN, VolumeTypeName().c_str());
  AclWarningShown();
}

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
  bool skipping = false, otherType = false;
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
      DaSysAclRecord a{};
      if (h.length < DA_SYSACL_FIXED) return 0;
      DaSysAclRecGet(reinterpret_cast<const unsigned char*>(curRec), &a);
      if (a.fsType != SysVolume.fsType && !otherType) {
        // Not applied: the attribute records of the ACL's names bring it
        // where the volume takes them (LinuxApplyXattrs); the pieces are
        // still joined, for the owning group's rights (LinuxAclGroupRights).
        if (AclWarningDue()) {
          RDA_REPORT("ApplyAttributes", ERH_SEV_WARNING, RDA_MSG_ACL_FS_TYPE, TypeName(a.fsType).c_str(),
                     VolumeTypeName().c_str());
          AclWarningShown();
        }
        entry->obj.objFlags &= ~FLAG_SYS_ATTR;
        otherType = true;
      }
      // The ACL comes from these records, not from the attribute records of
      // its names (LinuxApplyXattrs), when they are of this volume's type.
      if (!otherType) {
        if (entry->xattrs == nullptr) entry->xattrs = new LinuxXattrs;
        entry->xattrs->aclRecords = true;
      }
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
    if (!NextRecord()) return 0;
  }
  DbgPlain(10, "[%s] Processing DA_REC_OBJ_SYS Record ", "LinuxAclRec");
  return 1;
}

// ---- The owning group's rights ---------------------------------------------------------

namespace {

// ACL entry tags (both forms) and the permission bits.
const uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
const uint32_t kRwx = 07;

// What an ACL says of the owning group: its entry's permissions and the
// mask's (-1 where the ACL has none).
struct GroupAndMask {
  int group = -1, mask = -1;
  // Takes one entry; false for a tag no ACL has.
  bool Take(uint32_t tag, uint32_t perm) {
    if (tag == kGroupObj) group = static_cast<int>(perm & kRwx);
    if (tag == kMask) mask = static_cast<int>(perm & kRwx);
    return tag == kUserObj || tag == kUser || tag == kGroupObj || tag == kGroup || tag == kMask || tag == kOther;
  }
  int Rights() const { return group >= 0 && mask >= 0 ? (group & mask) : -1; }
};

uint32_t Le(const unsigned char* p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The ACL library's external form on this platform, as a backup writes it:
// a 64-bit byte count (the whole form), then one 40-byte entry per ACL
// entry, its tag at bytes 0-3 and its permissions at 32-35.
int RightsOfExternal(const AclBuffer* buffer) {
  const size_t kHead = 8, kEntry = 40, kPermAt = 32;
  if (buffer == nullptr || buffer->data == nullptr || buffer->length < kHead) return -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer->data);
  const size_t size = buffer->length;
  uint64_t declared = 0;
  memcpy(&declared, p, sizeof declared);
  if (declared != size || (size - kHead) % kEntry != 0) return -1;
  GroupAndMask acl;
  for (size_t at = kHead; at < size; at += kEntry) {
    uint32_t tag = 0, perm = 0;
    memcpy(&tag, p + at, sizeof tag);
    memcpy(&perm, p + at + kPermAt, sizeof perm);
    if (!acl.Take(tag, perm)) return -1;
  }
  return acl.Rights();
}

// The form the kernel keeps in "system.posix_acl_access": version 2 (4
// bytes), then 8 bytes per entry: its tag and permissions (16 bits each)
// and its id (32 bits), little-endian.
int RightsOfAttribute(const std::string& value) {
  const size_t kHead = 4, kEntry = 8;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < kHead || Le(p, 4) != 2 || (value.size() - kHead) % kEntry != 0) return -1;
  GroupAndMask acl;
  for (size_t at = kHead; at < value.size(); at += kEntry)
    if (!acl.Take(Le(p + at, 2), Le(p + at + 2, 2))) return -1;
  return acl.Rights();
}

}  // namespace

int LinuxAclGroupRights(const SysActEntry* entry) {
  int rights = RightsOfExternal(entry->aclAccess);
  const LinuxXattrs* kept = entry->xattrs;
  if (rights >= 0 || kept == nullptr) return rights;
  if (!kept->accessAcl.empty()) return RightsOfAttribute(kept->accessAcl);
  for (const auto& item : kept->items)
    if (item.first == kAccessAclName) return RightsOfAttribute(item.second);
  return -1;
}
