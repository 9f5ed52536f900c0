// The mount-table cache: the kernel's table read once while it does not
// change, read again after a mount; a table in a plain file never kept.
#include "shared/mounttab.h"

#include <gtest/gtest.h>
#include <mntent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// One lookup as the volume search makes it: from the cache, else the table
// opened and the cache filled (or the table searched).
bool Lookup(DaMountCache* cache, const char* table, const std::string& dir, DaMountEntry* entry) {
  bool found = false;
  if (DaMountCacheFind(cache, table, dir.c_str(), entry, &found)) return found;
  FILE* fp = DaMountOpen(table, 1, 0, "test");
  EXPECT_NE(fp, nullptr) << table;
  if (fp == nullptr) return false;
  std::string key = dir;
  if (!DaMountCacheFill(cache, table, fp, dir.c_str(), entry, &found))
    found = DaMountFind(fp, key.data(), DA_MOUNT_DIR, nullptr, entry);
  endmntent(fp);
  return found;
}

struct Cleared {
  DaMountCache cache;
  ~Cleared() {
    if (cache.fd >= 0) close(cache.fd);
  }
};

// Runs `body` in a child with a mount namespace of its own whose mounts
// are private: a mount made anywhere else on the machine (another test
// mounting a tmpfs at the same moment) neither reaches the child's table
// nor is the child's own mount seen outside.  The body's result is the
// child's exit code; 77 where no such namespace can be made here.
zt::ChildResult InOwnMountNamespace(const std::function<int()>& body) {
  return zt::RunInChild([&body]() {
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    return body();
  });
}

TEST(MountCache, TheKernelsTableIsReadOnceWhileItDoesNotChange) {
  zt::ChildResult r = InOwnMountNamespace([]() {
    Cleared c;
    zt::SysFaults counts;
    DaMountEntry root;
    if (!Lookup(&c.cache, "/proc/self/mounts", "/", &root)) return 10;
    for (int i = 0; i < 5; i++) {
      DaMountEntry again;
      if (!Lookup(&c.cache, "/proc/self/mounts", "/", &again)) return 11;
      if (again.type != root.type || again.fsname != root.fsname) return 12;
      DaMountEntry none;
      if (Lookup(&c.cache, "/proc/self/mounts", "/no/such/mount", &none)) return 13;
    }
    if (counts.Calls(CmnSysId::setmntent) != 1) return 20 + counts.Calls(CmnSysId::setmntent);
    // The first entry of a directory wins, as a search of the table gives it.
    FILE* fp = setmntent("/proc/self/mounts", "r");
    if (fp == nullptr) return 14;
    char key[] = "/";
    DaMountEntry direct;
    bool found = DaMountFind(fp, key, DA_MOUNT_DIR, nullptr, &direct);
    endmntent(fp);
    if (!found) return 15;
    if (root.fsname != direct.fsname || root.opts != direct.opts) return 16;
    return 0;
  });
  if (r.exitCode == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
  // 20 + n: the table was read n times.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(MountCache, AMountMadeAfterTheFirstLookupIsFound) {
  zt::TempDir dir;
  std::string at = dir.file("mnt");
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  zt::ChildResult r = InOwnMountNamespace([&at]() {
    Cleared c;
    DaMountEntry entry;
    if (Lookup(&c.cache, "/proc/self/mounts", at, &entry)) return 10;
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    bool found = Lookup(&c.cache, "/proc/self/mounts", at, &entry);
    umount2(at.c_str(), MNT_DETACH);
    if (!found) return 11;
    if (entry.type != "tmpfs") return 12;
    if (Lookup(&c.cache, "/proc/self/mounts", at, &entry)) return 13;  // the unmount is seen too
    return 0;
  });
  if (r.exitCode == 77) GTEST_SKIP() << "this process may not mount a file system here";
  // 11: the new mount was answered from the kept table; 13: so was the unmount.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(MountCache, ATableInAPlainFileIsReadEveryTime) {
  zt::TempDir dir;
  std::string table = dir.file("mtab");
  zt::WriteFile(table, "/dev/a /data ext4 rw 0 0\n");
  Cleared c;
  zt::SysFaults counts;
  DaMountEntry entry;
  ASSERT_TRUE(Lookup(&c.cache, table.c_str(), "/data", &entry));
  EXPECT_EQ(entry.type, "ext4");
  EXPECT_EQ(c.cache.fd, -1);
  // Same size, same moment: only reading it again tells the change.
  zt::WriteFile(table, "/dev/a /data xfs4 rw 0 0\n");
  ASSERT_TRUE(Lookup(&c.cache, table.c_str(), "/data", &entry));
  EXPECT_EQ(entry.type, "xfs4");
  EXPECT_EQ(counts.Calls(CmnSysId::setmntent), 2);
}

TEST(MountCache, AnotherTableIsNotAnsweredFromTheKeptOne) {
  zt::TempDir dir;
  std::string table = dir.file("mtab");
  zt::WriteFile(table, "/dev/a / fixture rw 0 0\n");
  Cleared c;
  DaMountEntry entry;
  ASSERT_TRUE(Lookup(&c.cache, "/proc/self/mounts", "/", &entry));
  ASSERT_TRUE(Lookup(&c.cache, table.c_str(), "/", &entry));
  EXPECT_EQ(entry.type, "fixture");
}

// ---- The detailed mount list ------------------------------------------------------

// Lines of mountinfo: ids, the device, root and mount point with the
// kernel's escapes undone, optional fields before the "-", the type and the
// source; lines without that form are refused.
TEST(MountInfo, LinesParseIntoTheirFields) {
  DaMountInfo m;
  std::string line = "36 35 98:0 /mnt1 /mnt/par\\040ent rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue";
  ASSERT_TRUE(DaMountInfoParse(line.data(), line.size(), &m));
  EXPECT_EQ(m.id, 36);
  EXPECT_EQ(m.parent, 35);
  EXPECT_EQ(m.major, 98u);
  EXPECT_EQ(m.minor, 0u);
  EXPECT_EQ(m.root, "/mnt1");
  EXPECT_EQ(m.dir, "/mnt/par ent");
  EXPECT_EQ(m.type, "ext3");
  EXPECT_EQ(m.source, "/dev/root");
  line = "40 36 0:52 / /home/u/fs rw,nosuid,nodev - fuse.sshfs u@h: rw";
  ASSERT_TRUE(DaMountInfoParse(line.data(), line.size(), &m));
  EXPECT_EQ(m.type, "fuse.sshfs");
  EXPECT_EQ(m.dir, "/home/u/fs");
  for (const char* bad : {"", "36 35 98:0 /a /b rw ext3 /dev/root rw", "x 35 98:0 /a /b rw - ext3 /dev/root rw",
                          "36 35 98 /a /b rw - ext3 /dev/root rw", "36 35 98:0 /a /b rw -", "36 35 98:0 /a /b rw - ext3",
                          "36 35 1234567890:0 /a /b rw - ext3 s rw"}) {
    std::string b = bad;
    EXPECT_FALSE(DaMountInfoParse(b.data(), b.size(), &m)) << bad;
  }
  // Nothing beyond the length given is read.
  line = "1 1 8:1 / / rw - ext4 /dev/sda1 rw";
  EXPECT_FALSE(DaMountInfoParse(line.data(), line.size() - 14, &m));
}

// The list of this process: read whole, its root among the mounts; a file
// that cannot be opened fails.
TEST(MountInfo, TheKernelsListIsRead) {
  std::vector<DaMountInfo> all;
  ASSERT_TRUE(DaMountInfoRead("/proc/self/mountinfo", &all));
  bool root = false;
  for (const DaMountInfo& m : all) root = root || m.dir == "/";
  EXPECT_TRUE(root);
  EXPECT_FALSE(DaMountInfoRead("/no/such/mountinfo", &all));
  EXPECT_TRUE(all.empty());
}

}  // namespace
