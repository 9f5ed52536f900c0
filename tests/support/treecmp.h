// A comparer of two file trees: what a restore made below its target
// against the tree that was backed up.  Walks both trees together, never
// following a link, and lists each difference on a line of its own, so a
// test prints every one it finds at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zt {

// What CompareTrees looks at besides type, names, mode, owner (also a link's),
// size, contents, modification time (also a link's), link targets, device
// numbers and hard-link groups.
struct TreeCompareOptions {
  bool atime = false;   // access times of files in whole seconds (a reader moves them)
  bool holes = false;   // a file's data and holes (SEEK_DATA/SEEK_HOLE) lie alike
  bool xattrs = false;  // extended attributes, ACLs among them, by name and value
  bool dirTimes = true; // directories' modification times
};

// The differences between `a + rel` and `b + rel` and everything below them,
// one line each ("<what> <rel>\n"), "" when the trees are alike.  Hard-link
// groups are alike when names that share an inode in one tree share one in
// the other, and no others do.
std::string CompareTrees(const std::string& a, const std::string& b, const std::string& rel = "",
                         const TreeCompareOptions& opts = TreeCompareOptions());

// The data segments of the file at `path` as "start-end," pairs found with
// SEEK_DATA/SEEK_HOLE ("" for a file that is one hole, "?" when unreadable).
std::string DataSegments(const std::string& path);

// The extended attributes of `path` (not following a final link) as names
// and values in the order the system lists them; empty when it has none or
// they cannot be read.
std::vector<std::pair<std::string, std::string>> PathAttributes(const std::string& path);

}  // namespace zt
