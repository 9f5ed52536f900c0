// The manifest of a backed-up tree (see manifest.h).
#include "manifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "testsupport.h"
#include "treecmp.h"

namespace zt {

// Appends the pieces in the order `data` yields them, and each must start exactly where the bytes
// joined so far end. Pieces at 0 (4096 bytes) and 4096 join; pieces at 0 (4096 bytes) and 8192
// give "" and the gap "piece at 8192 after 4096". *gap is written only on failure, so the caller
// passes in an empty string to tell a gap from an object without data.
std::string ManifestObject::Data(std::string* gap) const {
  std::string joined;
  for (const auto& piece : data) {
    if (piece.first != joined.size()) {
      if (gap != nullptr) *gap = "piece at " + std::to_string(piece.first) + " after " + std::to_string(joined.size());
      return "";
    }
    joined += piece.second;
  }
  return joined;
}

// The first object with the name wins when several share it. The result points into `objects`, so
// it must not be used after the manifest has gone or that list has changed.
const ManifestObject* Manifest::Find(const std::string& name) const {
  for (const ManifestObject& o : objects)
    if (o.name == name) return &o;
  return nullptr;
}

namespace {

// The names of a listing area: NUL-ended names back to back (the bitmap
// after them is not part of them).
void AddNames(const std::string& bytes, uint32_t length, std::vector<std::string>* names) {
  size_t pos = 0;
  while (pos < length) {
    size_t end = bytes.find('\0', pos);
    // A name counts only if its NUL lies within `length`. In "a\0bc\0" a length of 5 gives "a" and
    // "bc", while 4 gives only "a", since the second NUL is at position 4.
    if (end == std::string::npos || end >= length) break;
    names->push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The `size` bytes at `off` of a record's bytes into *out; false when they
// do not lie inside.
bool Inside(const std::string& raw, uint32_t off, uint32_t size, std::string* out) {
  // Subtracting after the first test avoids the wrap of a 32-bit sum: off 0xFFFFFFF0 plus size
  // 0x20 would come out as 0x10 and seem to fit.
  if (off > raw.size() || size > raw.size() - off) return false;
  out->assign(raw, off, size);
  return true;
}

}  // namespace

// One pass over the records: an attribute record opens an object, and the records after it are
// added to that object until the next one opens. The first record that does not fit ends the pass
// with `error` set; objects gathered until then stay in the result, so callers check `ok` first.
Manifest ManifestOf(const StreamFile& stream) {
  Manifest m;
  if (!stream.ok) {
    m.error = "stream: " + stream.error;
    return m;
  }
  ManifestObject* current = nullptr;
  for (size_t i = 0; i < stream.records.size(); i++) {
    const StreamRecord& r = stream.records[i];
    std::string where = "record " + std::to_string(i);
    switch (r.header.type) {
      case DA_REC_OBJ_ATTR: {
        ManifestObject o;
        o.name = r.name;
        o.inode = r.attr.objId;
        o.type = r.attr.objType;
        o.flags = r.attr.objFlags;
        // The owner ids come as two 16-bit halves: low 0x86A0 and high 1 make 0x186A0, which is
        // 100000. The cast widens the high half before the shift.
        o.uid = r.attr.uidLow | (static_cast<uint32_t>(r.attr.uidHigh) << 16);
        o.gid = r.attr.gidLow | (static_cast<uint32_t>(r.attr.gidHigh) << 16);
        o.mode = r.attr.mode;
        o.ctime = r.attr.ctime;
        o.mtime = r.attr.mtime;
        o.atime = r.attr.atime;
        o.size = r.attr.sizeLow | (static_cast<uint64_t>(r.attr.sizeHigh) << 32);
        o.allocSize = r.attr.allocLow | (static_cast<uint64_t>(r.attr.allocHigh) << 32);
        o.rdev = r.attr.rdev;
        m.objects.push_back(o);
        // Taken anew after each push_back, which may move the objects and leave an earlier pointer
        // dangling.
        current = &m.objects.back();
        break;
      }
      case DA_REC_ENCRYPT:
        if (current == nullptr) {
          m.error = where + ": an encryption record before any object";
          return m;
        }
        current->encryptRecords++;
        break;
      case DA_REC_OBJ_SYS: {
        const unsigned char* rec = reinterpret_cast<const unsigned char*>(r.raw.data());
        uint32_t inode = 0;
        std::string first, second;
        // Stays false for a subtype not handled below or a record shorter than its fixed part, so
        // both are refused by the check after the branches.
        bool inside = false;
        uint32_t aclType = 0;
        if (r.header.subType == DA_SUB_SYS_XATTR && r.raw.size() >= DA_SYSXATTR_FIXED) {
          DaSysXattrRecord x{};
          DaSysXattrRecGet(rec, &x);
          inode = x.inode;
          // An empty name is refused here because the pop_back below needs at least one byte.
          inside = x.nameLen > 0 && Inside(r.raw, x.nameOff, x.nameLen, &first) &&
                   Inside(r.raw, x.valueOff, x.valueLen, &second);
          if (inside) first.pop_back();  // the NUL
        } else if (r.header.subType == DA_SUB_SYS_ACL && r.raw.size() >= DA_SYSACL_FIXED) {
          DaSysAclRecord a{};
          DaSysAclRecGet(rec, &a);
          inode = a.inode;
          aclType = a.aclType;
          inside = Inside(r.raw, a.aclOff, a.aclLen, &second);
        }
        if (!inside || current == nullptr || inode != current->inode) {
          m.error = where + ": an attribute or ACL record that is not sound or not of the object";
          return m;
        }
        // ACL bytes are appended, so an ACL spread over several records is joined in stream order.
        if (r.header.subType == DA_SUB_SYS_XATTR)
          current->xattrs.emplace_back(first, second);
        else if (aclType == DA_ACL_ACCESS)
          current->aclAccess += second;
        else
          current->aclDefault += second;
        break;
      }
      case DA_REC_OBJ_DATA:
      case DA_REC_OBJ_ERR:
      case DA_REC_OBJ_END: {
        // Each record type keeps the object id in its own decoded struct, so the type has to
        // choose which one is read.
        uint32_t id = r.header.type == DA_REC_OBJ_DATA  ? r.data.objId
                      : r.header.type == DA_REC_OBJ_ERR ? r.err.objId
                                                        : r.objEnd.objId;
        if (current == nullptr || id != current->inode) {
          m.error = where + ": inode " + std::to_string(id) + " follows no attribute record of it";
          return m;
        }
        if (r.header.type == DA_REC_OBJ_ERR) {
          current->error = true;
          current->errCode = r.err.errCode;
        } else if (r.header.type == DA_REC_OBJ_END) {
          current->ended = true;
          current->endStatus = r.objEnd.status;
        } else if (r.header.subType == DA_SUB_DIR_LIST) {
          current->listingRecords++;
          AddNames(r.bytes, r.data.lenLow | (static_cast<uint32_t>(r.data.lenHigh) << 16), &current->listing);
        } else if (r.data.compressWord != 0) {
          // Compressed bytes are joined in stream order without their offsets and kept apart from
          // `data`, so Data() does not return them.
          current->compressedRecords++;
          current->compressed += r.bytes;
          current->compressWord = r.data.compressWord;
          current->encodeWord = r.data.encodeWord;
        } else if (current->type == 6 || current->type == 13) {
          current->dataRecords++;
          current->linkTarget += r.bytes;
        } else {
          current->dataRecords++;
          current->compressWord = r.data.compressWord;
          current->encodeWord = r.data.encodeWord;
          uint64_t offset = r.data.posLow | (static_cast<uint64_t>(r.data.posHigh) << 32);
          // Storing a second piece at the same offset would silently replace the first, so it is
          // an error instead.
          if (current->data.count(offset) != 0) {
            m.error = where + ": a second piece at offset " + std::to_string(offset) + " of " + current->name;
            return m;
          }
          current->data[offset] = r.bytes;
        }
        break;
      }
      default:
        break;
    }
  }
  m.ok = true;
  return m;
}

// Builds from the disk the object that Differences compares with one from the stream. lstat
// describes a symbolic link itself, not its target; when it fails, only the name and the error
// fields are filled in.
ManifestObject ManifestOfPath(const std::string& path, const std::string& name) {
  ManifestObject o;
  o.name = name.empty() ? path : name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    o.error = true;
    o.errCode = static_cast<uint32_t>(errno);
    return o;
  }
  // Cut to 32 bits, the width compared with the stream: inode 4294967301 becomes 5.
  o.inode = static_cast<uint32_t>(st.st_ino);
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: o.type = 1; break;
    case S_IFREG: o.type = 2; break;
    case S_IFIFO: o.type = 3; break;
    case S_IFBLK: o.type = 4; break;
    case S_IFCHR: o.type = 5; break;
    case S_IFLNK: o.type = 6; break;
    case S_IFSOCK: o.type = 7; break;
    default: o.type = 0;
  }
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  // The file type bits stay in: a regular file with permissions 0644 gives 0100644.
  o.mode = st.st_mode & 0xFFFFu;
  o.ctime = static_cast<uint32_t>(st.st_ctime);
  o.mtime = static_cast<uint32_t>(st.st_mtime);
  o.atime = static_cast<uint32_t>(st.st_atime);
  o.size = static_cast<uint64_t>(st.st_size);
  o.allocSize = static_cast<uint64_t>(st.st_blksize) * static_cast<uint64_t>(st.st_blocks);
  if (static_cast<int64_t>(o.size) > static_cast<int64_t>(o.allocSize)) o.flags |= 0x8;
  if (o.type == 4) o.size = o.allocSize = 0;
  o.rdev = static_cast<uint32_t>(st.st_rdev);
  if (o.type == 2 && st.st_size > 0) {
    // The whole file is one piece at offset 0, so Data() finds no gap; an empty file gets no piece
    // at all.
    o.data[0] = ReadFile(path);
    o.dataRecords = 1;
  } else if (o.type == 6) {
    char target[PATH_MAX + 1];
    ssize_t n = readlink(path.c_str(), target, PATH_MAX);
    // readlink adds no NUL, so the length comes from n and one NUL is appended: a link to "abc"
    // gives four bytes.
    if (n >= 0) o.linkTarget = std::string(target, static_cast<size_t>(n)) + std::string(1, '\0');
    o.dataRecords = 1;
  } else if (o.type == 1) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
      // Names keep the order readdir gives them; Differences compares listings in order, so the
      // same names in another order count as a difference.
      for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") o.listing.push_back(n);
      }
      closedir(d);
    }
  }
  o.xattrs = PathAttributes(path);
  o.ended = true;
  return o;
}

// Returns one line per difference, "" when there is none. ctime, atime, allocSize, extended
// attributes, ACLs, errCode and the record counts are not compared; flags are compared only in the
// bits of `flagMask`.
std::string Differences(const ManifestObject& s, const ManifestObject& d, uint32_t flagMask) {
  std::ostringstream out;
  auto field = [&](const char* what, uint64_t a, uint64_t b) {
    if (a != b) out << s.name << ": " << what << " " << a << " in the stream, " << b << " on the disk\n";
  };
  if (s.name != d.name) out << "name " << s.name << " in the stream, " << d.name << " on the disk\n";
  field("inode", s.inode, d.inode);
  field("type", s.type, d.type);
  field("flags", s.flags & flagMask, d.flags & flagMask);
  field("uid", s.uid, d.uid);
  field("gid", s.gid, d.gid);
  field("mode", s.mode, d.mode);
  field("mtime", s.mtime, d.mtime);
  field("size", s.size, d.size);
  field("rdev", s.rdev, d.rdev);
  field("error", s.error, d.error);
  field("ended", s.ended, d.ended);
  std::string gap;
  // A gap makes sd empty, so the gap line printed first explains a data line reporting 0 bytes in
  // the stream.
  std::string sd = s.Data(&gap), dd = d.Data();
  if (!gap.empty()) out << s.name << ": " << gap << "\n";
  if (sd != dd) out << s.name << ": data of " << sd.size() << " bytes in the stream, " << dd.size() << " on the disk\n";
  if (s.linkTarget != d.linkTarget) out << s.name << ": link target differs\n";
  if (s.listing != d.listing) out << s.name << ": listing of " << s.listing.size() << " names, " << d.listing.size() << " on the disk\n";
  return out.str();
}

}  // namespace zt
