// The dump slot of the Linux layer: attribute and ACL records of an object.
//
// Data: none of its own; the volume flags (bda/linux.h) say what the volume
// allows, the loaded function pointers (dacmn/aclload.h) say whether the
// libraries are there.  Attributes and ACLs are read through a descriptor of
// the object (the file being read, the directory being listed, or one opened
// with O_PATH and checked against the stat, SysObjFd), named by its
// /proc/self/fd path: never by the object's path, through which a directory
// swapped for a link would lead elsewhere.  Buffers live for one call.
// Attribute lists and values are used only up to the length the reading call
// returned, never up to an earlier size query: what changed in between is
// carried as it was read, and what grew fails with ERANGE.  An ACL's external
// form carries the library's entry objects, whose padding the library leaves
// undefined: those bytes are cleared before the form leaves, so a record
// holds nothing of the agent's memory and one ACL always gives the same
// bytes.
#include "bda/acldump.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bda/linux.h"
#include "bda/mountwatch.h"
#include "cmn/core/cmnsys.h"
#include "cmn/text/strescape.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/ux_dacmn.h"
#include "shared/bdamsg.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/bda/acldump.cpp#1 $";

// Trace levels: the steps, the dumped values, a mount point without ACLs,
// an ACL that could not be dumped.
static const int kLevel = 20;
static const int kValueLevel = 30;
static const int kMountLevel = 40;
static const int kAclFailLevel = 130;

// Reserves exactly `length` bytes for a type-2 record and fills its header
// with the next record number.  NULL when no room was granted.
static unsigned char* ReserveSys(uint32_t subType, int want, int min, int* granted) {
  unsigned char* rec = BmAlloc(want, min, granted);
  if (rec == nullptr) return nullptr;
  DaRecHeader h;
  uint32_t* seq = RmGetRecSeqPtr();
  DaRecHeaderInit(&h, DA_REC_OBJ_SYS, subType, (*seq)++, static_cast<uint32_t>(*granted));
  DaRecHeaderPut(rec, &h);
  return rec;
}

// The file-system type code the stat slot put into the object's system area.
static uint32_t ObjFsType(const SysObj* obj) {
  uint32_t code = 0;
  for (int i = 0; i < 4; i++) code |= static_cast<uint32_t>(obj->sysArea[SYS_FSTYPE_OFFSET + i]) << (8 * i);
  return code;
}

// The ACL library's external form on this platform: a 64-bit byte count
// (the whole form), then one 40-byte entry per ACL entry.  Of an entry the
// library defines the tag (bytes 0-3), the 32 bits of the qualifier's object
// prefix (8-11), the qualifier (16-19), the 32 bits of the permission set's
// prefix (24-27) and the permissions (32-35); the rest is padding and the
// unused half of each prefix word.
static const size_t kAclExtHead = 8;
static const size_t kAclExtEntry = 40;
static const size_t kAclDefined[][2] = {{0, 4}, {8, 12}, {16, 20}, {24, 28}, {32, 36}};

int LinuxAclClearUndefined(unsigned char* ext, size_t size) {
  if (size < kAclExtHead || (size - kAclExtHead) % kAclExtEntry != 0) return 0;
  uint64_t declared = 0;
  for (size_t i = 0; i < 8; i++) declared |= static_cast<uint64_t>(ext[i]) << (8 * i);
  if (declared != size) return 0;
  for (size_t at = kAclExtHead; at < size; at += kAclExtEntry) {
    unsigned char* e = ext + at;
    uint32_t tag = static_cast<uint32_t>(e[0]) | static_cast<uint32_t>(e[1]) << 8 | static_cast<uint32_t>(e[2]) << 16 |
                   static_cast<uint32_t>(e[3]) << 24;
    // ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER.
    if (tag != 0x01 && tag != 0x02 && tag != 0x04 && tag != 0x08 && tag != 0x10 && tag != 0x20) return 0;
  }
  for (size_t at = kAclExtHead; at < size; at += kAclExtEntry) {
    unsigned char kept[kAclExtEntry] = {};
    for (const auto& range : kAclDefined) memcpy(kept + range[0], ext + at + range[0], range[1] - range[0]);
    memcpy(ext + at, kept, kAclExtEntry);
  }
  return 1;
}

const char* LinuxNextxAttrName(const char* list, size_t len, size_t* pos, size_t* nameLen) {
  while (list != nullptr && *pos < len) {
    const char* name = list + *pos;
    size_t n = strnlen(name, len - *pos);
    // Behind the NUL, or at the end when the last name ran up to it.
    *pos = n < len - *pos ? *pos + n + 1 : len;
    if (n == 0) continue;
    *nameLen = n;
    return name;
  }
  return nullptr;
}

// Writes one attribute record.  1; 0 when the block could not be sent; -1
// with errno EMSGSIZE when no room could be reserved.
static int WriteAttribute(const SysObj* obj, const char* name, size_t nameLen, const char* value, size_t valueLen) {
  uint64_t total = DA_SYSXATTR_FIXED + nameLen + 1 + valueLen;
  int granted = 0;
  unsigned char* rec = total <= INT32_MAX ? ReserveSys(DA_SUB_SYS_XATTR, static_cast<int>(total),
                                                        static_cast<int>(total), &granted)
                                          : nullptr;
  if (rec == nullptr) {
    DbgPlain(kLevel, "[%s] BmAlloc() failed to allocate %d bytes", "LinuxDumpxAttr", static_cast<int>(total));
    errno = EMSGSIZE;
    return -1;
  }
  DaSysXattrRecord x = {obj->objID, static_cast<uint32_t>(nameLen + 1), DA_SYSXATTR_FIXED,
                        static_cast<uint32_t>(valueLen), static_cast<uint32_t>(DA_SYSXATTR_FIXED + nameLen + 1)};
  DaSysXattrRecPut(rec, &x);
  memcpy(rec + DA_SYSXATTR_FIXED, name, nameLen);
  rec[DA_SYSXATTR_FIXED + nameLen] = '\0';
  if (valueLen > 0) memcpy(rec + x.valueOff, value, valueLen);
  DbgPlain(kValueLevel, "[%s] %s: attribute %s, %zu bytes", "LinuxDumpxAttr", obj->path, name, valueLen);
  // The value in lines of 32 bytes.
  for (size_t at = 0; at < valueLen; at += 32) {
    char line[2 * 32 + 1];
    StrBytesToHex(value + at, valueLen - at < 32 ? valueLen - at : 32, line, sizeof line);
    DbgPlain(kValueLevel, "%s", line);
  }
  if (BmWrite(static_cast<int>(total)) != 1) {
    DbgPlain(kLevel, "BmWrite() failed to send record");
    return 0;
  }
  return 1;
}

// The attribute records of `obj`, read through `at` (a /proc/self/fd name of
// a descriptor of the object).  As LinuxDumpxAttr.
static int DumpxAttrAt(SysObj* obj, const char* at) {
  const char* path = obj->path;
  ssize_t size = cmnSys.listxattr(at, nullptr, 0);
  if (size < 0) {
    int err = errno;
    DbgPlain(kLevel, "[%s] Cannot backup Extended Attributes for %s .", "LinuxDumpxAttr", path);
    errno = err;
    return -1;
  }
  if (size == 0) {
    DbgPlain(kLevel, "[%s] No extended Attributes for %s", "LinuxDumpxAttr", path);
    return 0;
  }
  std::vector<char> list(static_cast<size_t>(size));
  ssize_t got = cmnSys.listxattr(at, list.data(), list.size());
  if (got < 0) {
    int err = errno;
    DbgPlain(kLevel, "listxattr error - exiting");
    errno = err;
    return -1;
  }
  if (got == 0) return 0;
  size_t pos = 0, nameLen = 0;
  std::vector<char> value;
  for (const char* name = LinuxNextxAttrName(list.data(), static_cast<size_t>(got), &pos, &nameLen); name != nullptr;
       name = LinuxNextxAttrName(list.data(), static_cast<size_t>(got), &pos, &nameLen)) {
    // The name may end at the list's end without a NUL: use a terminated copy.
    std::string key(name, nameLen);
    ssize_t want = cmnSys.getxattr(at, key.c_str(), nullptr, 0);
    if (want < 0) {
      int err = errno;
      DbgPlain(kLevel, "getxattr error - exiting");
      errno = err;
      return -1;
    }
    // An empty value needs no read (a read into no room would only ask for
    // the size again).
    ssize_t length = 0;
    if (want > 0) {
      value.resize(static_cast<size_t>(want));
      length = cmnSys.getxattr(at, key.c_str(), value.data(), value.size());
      if (length < 0) {
        int err = errno;
        DbgPlain(kLevel, "getxattr failed to return value - exiting");
        errno = err;
        return -1;
      }
    }
    int r = WriteAttribute(obj, key.c_str(), nameLen, value.data(), static_cast<size_t>(length));
    if (r != 1) return r;
  }
  return 1;
}

// The failure to get an ACL of `obj`: traced for a mount point, else (81, 84)
// as a warning.
static void AclUnreadable(const SysObj* obj, int err) {
  if (obj->objFlags & FLAG_MOUNT_POINT) {
    DbgPlain(kMountLevel,
             "Directory %s is a mountpoint to filesystem which does not support ACLs or ACLs are disabled.Errno = "
             "[%d]\n",
             obj->path, err);
  } else {
    BDA_REPORT("LinuxAclGetFile", ERH_SEV_WARNING, BDA_MSG_ACL, obj->path, ErhStrError(err));
  }
}

// The ACL of `type` of `obj`, read through `at`.  As LinuxDumpAcl.
static int DumpAclAt(SysObj* obj, acl_type_t type, const char* at) {
  const char* path = obj->path;
  acl_t acl = LinuxAclGetFile(at, type);
  if (acl == nullptr) {
    AclUnreadable(obj, errno);
    return 0;
  }
  ssize_t size = LinuxAclSize(acl);
  std::vector<unsigned char> ext(size > 0 ? static_cast<size_t>(size) : 0);
  ssize_t copied = size >= 0 ? LinuxAclCopyExt(ext.data(), acl, size) : -1;
  int err = errno;
  LinuxAclFree(acl);
  if (copied >= 0 && !LinuxAclClearUndefined(ext.data(), ext.size())) {
    DbgPlain(-2, "[%s] %s: the ACL's external form (%zu bytes) is not the one this agent knows", "LinuxDumpAcl", path,
             ext.size());
    copied = -1;
    err = EINVAL;
  }
  if (copied < 0) {
    BDA_REPORT("LinuxAclCopyExt", ERH_SEV_MINOR, BDA_MSG_ACL, path, ErhStrError(err));
    return 0;
  }
  DbgPlain(kLevel, "Got ACL for file check  %s, type %d,length %zu\n", path, static_cast<int>(type), ext.size());
  uint32_t fsType = ObjFsType(obj);
  size_t done = 0;
  do {
    size_t remaining = ext.size() - done;
    uint64_t want = DA_SYSACL_FIXED + remaining;
    int granted = 0;
    unsigned char* rec = ReserveSys(DA_SUB_SYS_ACL, want <= INT32_MAX ? static_cast<int>(want) : INT32_MAX,
                                    DA_SYSACL_FIXED, &granted);
    if (rec == nullptr) {
      DbgPlain(kLevel, "BmAlloc() failed to allocate %d bytes", static_cast<int>(want));
      return 0;
    }
    // A block with exactly the fixed part left gives an empty piece, which
    // the reader joins as nothing.
    size_t piece = static_cast<size_t>(granted) - DA_SYSACL_FIXED;
    DaSysAclRecord a = {obj->objID, fsType, type, static_cast<uint32_t>(piece), DA_SYSACL_FIXED};
    DaSysAclRecPut(rec, &a);
    if (piece > 0) memcpy(rec + DA_SYSACL_FIXED, ext.data() + done, piece);
    if (BmWrite(granted) != 1) {
      DbgPlain(kLevel, "BmWrite() failed to send record");
      return 0;
    }
    done += piece;
  } while (done < ext.size());
  return 1;
}

// A descriptor of `obj` and its /proc/self/fd name; closes an owned one.
namespace {
struct ObjectAt {
  explicit ObjectAt(const SysObj* obj) : fd(SysObjFd(obj, &owned)), err(errno) { SysFdPath(fd, name); }
  ~ObjectAt() {
    if (owned) cmnSys.close(fd);
  }
  ObjectAt(const ObjectAt&) = delete;
  ObjectAt& operator=(const ObjectAt&) = delete;
  int owned = 0;
  int fd;
  int err;
  char name[SYS_FD_PATH_SIZE];
};
}  // namespace

int LinuxDumpxAttr(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("LinuxDumpxAttr", rcsid, __LINE__);
  if (LinuxAttrListxAttr == nullptr || LinuxAttrGetxAttr == nullptr) return 0;
  ObjectAt at(obj);
  if (at.fd < 0) {
    DbgPlain(kLevel, "[%s] Cannot backup Extended Attributes for %s .", "LinuxDumpxAttr", obj->path);
    errno = at.err;
    return -1;
  }
  return DumpxAttrAt(obj, at.name);
}

int LinuxDumpAcl(SysObj* obj, acl_type_t type) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("LinuxDumpAcl", rcsid, __LINE__);
  if (LinuxAclGetFile == nullptr) return 0;
  ObjectAt at(obj);
  if (at.fd < 0) {
    AclUnreadable(obj, at.err);
    return 0;
  }
  return DumpAclAt(obj, type, at.name);
}

int LinuxDumpAttr(SysObj* obj) {
  if (obj == nullptr || obj->path == nullptr) ErhAssert("LinuxDumpAttr", rcsid, __LINE__);
  // (The root of a mount whose stat a probe took is no btrfs, and its file
  // system is not asked.)
  if ((obj->objFlags & FLAG_MOUNT_POINT) &&
      (MountWatchServed(obj->fullDev, obj->fullIno) || !DaIsBtrfs(obj->path))) {
    DbgPlain(kLevel, "[%s] Ignoring Extended Attributes for a mount point %s .", "LinuxDumpAttr", obj->path);
    return 0;
  }
  bool attrs = attrFlag && LinuxAttrListxAttr != nullptr && LinuxAttrGetxAttr != nullptr;
  bool acls = aclFlag && obj->type != OBJ_SLINK && LinuxAclGetFile != nullptr;
  if (!attrs && !acls) return 1;
  // One descriptor for all of the object's attributes and ACLs.
  ObjectAt at(obj);
  int result = 1;
  if (attrs) {
    int r = at.fd < 0 ? -1 : DumpxAttrAt(obj, at.name);
    if (r < 0) {
      int err = at.fd < 0 ? at.err : errno;
      BDA_REPORT("LinuxDumpXAttr", ERH_SEV_MINOR, BDA_MSG_XATTR, obj->path, ErhStrError(err));
      result = 0;
    }
  }
  if (acls) {
    if (at.fd < 0 ? (AclUnreadable(obj, at.err), true) : !DumpAclAt(obj, LINUX_ACL_ACCESS, at.name)) {
      DbgPlain(kAclFailLevel, "[%s] Can not backup access ACLs for object %s .", "LinuxDumpAttr", obj->path);
      result = 0;
    }
    if (obj->type == OBJ_DIR && at.fd >= 0 && !DumpAclAt(obj, LINUX_ACL_DEFAULT, at.name)) {
      DbgPlain(kAclFailLevel, "[%s] Can not backup default ACLs for object %s .", "LinuxDumpAttr", obj->path);
      result = 0;
    }
  }
  return result;
}
