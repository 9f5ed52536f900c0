// The tree comparer: a walk of two trees side by side.  Hard links are
// matched through a map from the first tree's inodes to the second's, filled
// as names are met in sorted order.
#include "treecmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>


namespace zt {

namespace {

std::string LinkTarget(const std::string& path) {
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::vector<char> buf(4097);
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  return n < 0 ? std::string("<unreadable>") : std::string(buf.data(), static_cast<size_t>(n));
}

// A file's contents, read without moving its access time where the system
// allows that (the owner or root).
std::string Contents(const std::string& path) {
  // O_NOATIME is refused to a caller who neither owns the file nor is privileged, hence the
  // second, plain open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string out;
  char buf[65536];
  for (ssize_t n = read(fd, buf, sizeof buf); n > 0; n = read(fd, buf, sizeof buf)) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Names and values of a path's extended attributes, sorted by name.
std::vector<std::pair<std::string, std::string>> Attributes(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out = PathAttributes(path);
  std::sort(out.begin(), out.end());
  return out;
}

// readdir gives no fixed order, so the names are sorted to make two listings comparable with ==.
// An empty directory and one that cannot be opened both return no names; only *ok tells them
// apart.
std::vector<std::string> Names(const std::string& path, bool* ok) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  *ok = d != nullptr;
  if (d == nullptr) return names;
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

struct Walk {
  std::string a, b;
  TreeCompareOptions opts;
  std::string diff;
  std::map<ino_t, ino_t> aToB, bToA;  // inodes of multiply linked files

  void Note(const char* what, const std::string& rel) { diff += std::string(what) + " " + rel + "\n"; }

  // rel is appended to both roots as it stands, so it is empty or brings its own separator; the
  // recursion passes "/name". Differences that leave the rest comparable are noted and the checks
  // go on, while a missing entry or a differing type ends this branch.
  void Compare(const std::string& rel) {
    struct stat sa, sb;
    if (lstat((a + rel).c_str(), &sa) != 0) return Note("missing source", rel);
    if (lstat((b + rel).c_str(), &sb) != 0) return Note("missing", rel);
    // Every later check picks its case from sa alone, which holds only once both types are known
    // to agree.
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return Note("type", rel);
    bool link = S_ISLNK(sa.st_mode);
    if (!link && (sa.st_mode & 07777) != (sb.st_mode & 07777)) Note("mode", rel);
    if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid) Note("owner", rel);
    if ((!S_ISDIR(sa.st_mode) || opts.dirTimes) && sa.st_mtime != sb.st_mtime) Note("mtime", rel);
    // Both stats were taken before Contents opens the files, so this walk's own reading of them
    // cannot shift the times compared here.
    if (opts.atime && S_ISREG(sa.st_mode) && sa.st_atime != sb.st_atime) Note("atime", rel);
    if ((S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) && sa.st_rdev != sb.st_rdev) Note("device", rel);
    if (S_ISREG(sa.st_mode)) {
      if (sa.st_size != sb.st_size || Contents(a + rel) != Contents(b + rel)) Note("contents", rel);
      if (opts.holes && DataSegments(a + rel) != DataSegments(b + rel)) Note("holes", rel);
      Links(sa, sb, rel);
    }
    if (link && LinkTarget(a + rel) != LinkTarget(b + rel)) Note("target", rel);
    if (opts.xattrs && Attributes(a + rel) != Attributes(b + rel)) Note("xattrs", rel);
    if (S_ISDIR(sa.st_mode)) {
      bool okA, okB;
      std::vector<std::string> na = Names(a + rel, &okA), nb = Names(b + rel, &okB);
      if (!okA || !okB) return Note("unreadable", rel);
      // The walk goes on after a mismatch, over the first tree's names: one absent from the second
      // also gets a "missing" line, while one found only in the second shows up just as "names" on
      // its directory.
      if (na != nb) Note("names", rel);
      for (const std::string& n : na) Compare(rel + "/" + n);
    }
  }

  // The link count, and the pairing of inodes of files with several names.
  void Links(const struct stat& sa, const struct stat& sb, const std::string& rel) {
    if (sa.st_nlink != sb.st_nlink) return Note("links", rel);
    if (sa.st_nlink < 2) return;
    auto ia = aToB.find(sa.st_ino);
    auto ib = bToA.find(sb.st_ino);
    // The first name of a group pairs the two inodes, and later names must find that same pair. If
    // x and y share inode 5 in a but are 8 and 9 in b, x records 5 and 8, then y finds 5 known and
    // 9 unknown and is noted. Both maps are filled together, so checking one direction of a found
    // pair is enough.
    if (ia == aToB.end() && ib == bToA.end()) {
      aToB[sa.st_ino] = sb.st_ino;
      bToA[sb.st_ino] = sa.st_ino;
    } else if (ia == aToB.end() || ib == bToA.end() || ia->second != sb.st_ino) {
      Note("link group", rel);
    }
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> PathAttributes(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::string list(static_cast<size_t>(n), '\0');
  n = llistxattr(path.c_str(), list.data(), list.size());
  // The list holds names each ended by a zero byte: "user.a" and "user.b" take 14 bytes, so at
  // goes 0, 7, 14 and stops. n is tested again because the second call can fail too.
  for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
    std::string name = list.c_str() + at;
    at += name.size() + 1;
    ssize_t v = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(v > 0 ? static_cast<size_t>(v) : 0, '\0');
    if (v > 0) v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // The value may have shrunk between the two calls, so it is cut to the length actually read.
    value.resize(v > 0 ? static_cast<size_t>(v) : 0);
    out.emplace_back(name, value);
  }
  return out;
}

std::string DataSegments(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string out;
  off_t end = lseek(fd, 0, SEEK_END);
  for (off_t at = 0; at < end;) {
    // SEEK_DATA fails when only a hole remains, which ends the loop. The end of a file counts as a
    // hole, so 100 bytes without gaps give "0-100,".
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    out += std::to_string(data) + "-" + std::to_string(hole) + ",";
    at = hole;
  }
  close(fd);
  return out;
}

std::string CompareTrees(const std::string& a, const std::string& b, const std::string& rel,
                         const TreeCompareOptions& opts) {
  Walk w;
  w.a = a;
  w.b = b;
  w.opts = opts;
  w.Compare(rel);
  return w.diff;
}

}  // namespace zt
