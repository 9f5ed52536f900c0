// Fuzz target for the Linux restore layer's reading of the extended-attribute
// and ACL records that follow an object's attribute record, and of the ACLs
// it joins from them.
//
// The input chooses the records: a flag byte, then records of a kind byte,
// a length byte and that many body bytes each.  Flag bits: 0 the volume
// takes attributes, 1 it takes ACLs, 2 the entry has FLAG_SYS_ATTR, 3 a
// preview, 4 the entry is a directory, 5-6 the volume's type (ext4, xfs,
// nfs, none), 7 ZR4ACL_MSG (warnings each time).  Kind bits 0-1: an
// attribute record (46), an ACL piece (42), another subtype of type 2, or a
// record of another type (an object end); bit 2: the fields are made to fit
// the body, laid behind the fixed part (a name ended inside it, a value and
// an ACL piece inside it), instead of being taken from its first bytes;
// bits 3-4 the ACL type (access, default, another), bit 5 the file-system
// type of the piece (the volume's or xfs).  The records, numbered in order,
// are laid into one block of a buffer of its exact size and read through
// the restore buffer manager, as the record loop reads them; the block ends
// without a next one (the stream ends).
// The attributes kept (outside a preview) are then set as the attribute
// step sets them, by name, through a stand-in of the loaded call that
// checks that each name ends within the bytes the block held and no value
// is longer than the block; the ACLs joined are applied through stand-ins
// of the ACL library's calls.  A crash, a sanitizer report, a leak or an
// area larger than its record is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dacmn/aclload.h"
#include "dacmn/dacmn.h"
#include "dacmn/rdabuf.h"
#include "dacmn/rdaint.h"
#include "fuzzcommon.h"
#include "rda/attrat.h"
#include "rda/linux.h"
#include "rda/rdamain.h"
#include "rda/rdaopt.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"
#include "zr4df/darec.h"

// Nothing here ends the process; a call would be a finding.
void RdaExit(int) { abort(); }

static int64_t Quiet(const char*) { return 1; }

// The block's size, which no name or value kept from it can exceed.
static size_t blockSize;

static int SetxAttr(const char*, const char* name, const void* value, size_t size, int) {
  if (strnlen(name, blockSize + 1) > blockSize || size > blockSize || (size > 0 && value == nullptr)) abort();
  return 0;
}

// ACLs: a stand-in ACL object per buffer; setting it fails when the input
// says so (the first byte of the ACL, odd).
static char aclObject;
static bool aclSetFails;
static acl_t CopyInt(const void* buffer) {
  aclSetFails = (*static_cast<const unsigned char*>(buffer) & 1) != 0;
  return reinterpret_cast<acl_t>(&aclObject);
}
static int SetFile(const char*, acl_type_t, acl_t) { return aclSetFails ? -1 : 0; }
static int Free(void*) { return 0; }

static const uint32_t kVolumeTypes[] = {85, 54, 2, 0};
static const uint32_t kOtherSubtypes[] = {20, 21, 27, 28, 29, 33, 38, 41, 43};
static const uint32_t kAclTypes[] = {DA_ACL_ACCESS, DA_ACL_DEFAULT, 0x2000};

// One record of the input: header (host order) and body.
static std::vector<unsigned char> Record(uint8_t kind, const uint8_t* body, size_t size, uint32_t volumeType,
                                         uint32_t seq) {
  uint32_t type = DA_REC_OBJ_SYS, subType;
  switch (kind & 3) {
    case 0:
      subType = DA_SUB_SYS_XATTR;
      break;
    case 1:
      subType = DA_SUB_SYS_ACL;
      break;
    case 2:
      subType = kOtherSubtypes[size % (sizeof kOtherSubtypes / sizeof kOtherSubtypes[0])];
      break;
    default:
      type = DA_REC_OBJ_END;
      subType = DA_SUB_OBJ_END;
      break;
  }
  const bool fit = (kind & 4) != 0 && type == DA_REC_OBJ_SYS;
  const uint32_t fixed = subType == DA_SUB_SYS_ACL ? DA_SYSACL_FIXED : DA_SYSXATTR_FIXED;
  // Raw: the body right behind the header (the fields are its first
  // bytes).  Fitted: the whole body behind the fixed part, so that a short
  // input already makes a sound record.
  const uint32_t at = fit ? fixed : DA_REC_HDR_SIZE;
  const uint32_t length = at + static_cast<uint32_t>(size);
  std::vector<unsigned char> rec(length, 0);
  DaRecHeader h{};
  DaRecHeaderInit(&h, type, subType, seq, length);
  DaRecHeaderPut(rec.data(), &h);
  if (size > 0) memcpy(rec.data() + at, body, size);
  if (!fit) return rec;
  const uint32_t room = static_cast<uint32_t>(size);
  if (subType == DA_SUB_SYS_XATTR) {
    // The name's length from the body's first byte, its NUL put in.
    uint32_t nameLen = room > 0 ? 1 + body[0] % room : 0;
    if (nameLen > 0) rec[fixed + nameLen - 1] = '\0';
    DaSysXattrRecord x{5, nameLen, fixed, room - nameLen, fixed + nameLen};
    DaSysXattrRecPut(rec.data(), &x);
  } else {
    uint32_t aclType = kAclTypes[((kind >> 3) & 3) % 3];
    uint32_t fsType = (kind & 0x20) ? 54 : volumeType;
    DaSysAclRecord a{5, fsType, aclType, room, fixed};
    DaSysAclRecPut(rec.data(), &a);
  }
  return rec;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string file;
  static const bool ready = [] {
    fz::QuietLogs();
    ErhSetHooks(Quiet, Quiet);
    file = fz::ScratchDir() + "/object";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    LinuxAttrSetxAttr = SetxAttr;
    LinuxAclCopyInt = CopyInt;
    LinuxAclSetFile = SetFile;
    LinuxAclFree = Free;
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint32_t volumeType = kVolumeTypes[(flags >> 5) & 3];
  // The records, then an object end; numbered in order, as the buffer
  // manager reads a record again or skips the rest of the block otherwise.
  std::vector<unsigned char> records;
  uint32_t seq = 1;
  for (size_t at = 1; at + 2 <= size;) {
    uint8_t kind = data[at], length = data[at + 1];
    at += 2;
    size_t n = length < size - at ? length : size - at;
    std::vector<unsigned char> rec = Record(kind, data + at, n, volumeType, seq++);
    at += n;
    HostNetRec(rec.data());
    rec.resize(DaAlign8(rec.size()), 0);
    records.insert(records.end(), rec.begin(), rec.end());
  }
  static const uint8_t endBody[32] = {};  // an object end record of its full size
  std::vector<unsigned char> end = Record(3, endBody, sizeof endBody, volumeType, seq);
  HostNetRec(end.data());
  records.insert(records.end(), end.begin(), end.end());
  // One block of a buffer of exactly its size.
  uint32_t blkSize = static_cast<uint32_t>(DA_BLK_HDR_SIZE + records.size());
  unsigned char* seg = static_cast<unsigned char*>(malloc(blkSize));
  memcpy(seg + DA_BLK_HDR_SIZE, records.data(), records.size());
  DaBlockHeader bh;
  DaBlockHeaderInit(&bh, 1, 0, blkSize, blkSize);
  DaBlockHeaderPut(seg, &bh);
  DaBlkHeaderToNet(seg);
  DacmnGetPtd()->maIpcHandle = -1;  // no block comes back: the stream ends behind this one
  RbmState* r = RbmGetPtd();
  RbmFreeBuffers(r);
  *r = RbmState{};
  r->shmBase = seg;
  r->shmSize = static_cast<int32_t>(blkSize);
  r->bufNum = 1;
  r->bufSize = static_cast<int32_t>(blkSize);
  RbmMakeQueue(r);

  opt.preview = (flags & 8) ? 1 : 0;
  xattrOnVolume = flags & 1;
  aclOnVolume = (flags >> 1) & 1;
  aclLibLoaded = 1;
  aclMsg = (flags >> 7) & 1;
  aclMsgShown = 0;
  SysVolume.fsType = volumeType;
  SysActEntry entry{};
  entry.obj.path = file.c_str();
  entry.obj.type = (flags & 16) ? OBJ_DIR : OBJ_FILE;
  entry.obj.objFlags = (flags & 4) ? FLAG_SYS_ATTR : 0;
  if (RbmAnnounce(r, 0) == 1 && RbmTakeBlock(r) != 0 && (curRec = RbmRead()) != nullptr) {
    LinuxAttrAclRec(curRec, &entry);
    for (AclBuffer* b : {entry.aclAccess, entry.aclDefault})
      if (b != nullptr && b->length > blkSize) abort();
    if ((entry.obj.objFlags & FLAG_SYS_ATTR) && aclOnVolume) LinuxApplyAcl(&entry);
    // The attributes kept, set as the attribute step sets them.
    blockSize = blkSize;
    RdaAttrPlace place{-1, AT_FDCWD, file.c_str(), 0, {}, 0};
    LinuxApplyXattrs(&entry, &place, LINUX_XATTRS_OTHER);
    LinuxApplyXattrs(&entry, &place, LINUX_XATTRS_ACL);
  }
  LinuxFreeAcls(&entry);
  LinuxFreeXattrs(&entry);
  curRec = nullptr;
  RbmFreeBuffers(r);
  *r = RbmState{};
  free(seg);
  fz::Clear();
  return 0;
}
