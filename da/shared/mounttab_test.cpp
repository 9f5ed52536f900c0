// The mount-table cache: the kernel's table read once while it does not
// change, read again after a mount; a table in a plain file never kept.
#include "shared/mounttab.h"

#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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

TEST(MountCache, TheKernelsTableIsReadOnceWhileItDoesNotChange) {
  Cleared c;
  zt::SysFaults counts;
  DaMountEntry root;
  ASSERT_TRUE(Lookup(&c.cache, "/proc/self/mounts", "/", &root));
  for (int i = 0; i < 5; i++) {
    DaMountEntry again;
    EXPECT_TRUE(Lookup(&c.cache, "/proc/self/mounts", "/", &again));
    EXPECT_EQ(again.type, root.type);
    EXPECT_EQ(again.fsname, root.fsname);
    DaMountEntry none;
    EXPECT_FALSE(Lookup(&c.cache, "/proc/self/mounts", "/no/such/mount", &none));
  }
  EXPECT_EQ(counts.Calls(CmnSysId::setmntent), 1);
  // The first entry of a directory wins, as a search of the table gives it.
  FILE* fp = setmntent("/proc/self/mounts", "r");
  ASSERT_NE(fp, nullptr);
  char key[] = "/";
  DaMountEntry direct;
  ASSERT_TRUE(DaMountFind(fp, key, DA_MOUNT_DIR, nullptr, &direct));
  endmntent(fp);
  EXPECT_EQ(root.fsname, direct.fsname);
  EXPECT_EQ(root.opts, direct.opts);
}

TEST(MountCache, AMountMadeAfterTheFirstLookupIsFound) {
  zt::TempDir dir;
  std::string at = dir.file("mnt");
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  Cleared c;
  DaMountEntry entry;
  ASSERT_FALSE(Lookup(&c.cache, "/proc/self/mounts", at, &entry));
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "this process may not mount a file system (" << strerror(errno) << ")";
  bool found = Lookup(&c.cache, "/proc/self/mounts", at, &entry);
  umount2(at.c_str(), MNT_DETACH);
  EXPECT_TRUE(found);
  EXPECT_EQ(entry.type, "tmpfs");
  EXPECT_FALSE(Lookup(&c.cache, "/proc/self/mounts", at, &entry)) << "the unmount is seen too";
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

}  // namespace
