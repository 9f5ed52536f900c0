// A symbolic link's times, set through what holds it since its making:
// never by its full path (a folder on the way renamed and another put in
// its place gets nothing), never through a folder descriptor closed
// meanwhile (its number given to another folder), and by its name only in
// a folder this restore made and holds open to its owner alone (not once
// the folder was given to its user, who may swap the name).
#include "rda/attrat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "rda/conflicttest.h"

namespace {

const time_t kTime = 1400000000;

class LinkTimes : public ct::Conflict {
 protected:
  void SetUp() override {
    ct::Conflict::SetUp();
    base = root + "/base";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    Only({"-trees", "/a", "-into", base});
  }
  void TearDown() override {
    RdaAttrRelease();
    ct::Conflict::TearDown();
  }
  // Makes the link `path` to "target" and holds it as the restore does
  // right after making it.
  void MakeAndHold(const std::string& path) {
    ASSERT_EQ(symlink("target", path.c_str()), 0) << path;
    RdaAtName name;
    ASSERT_EQ(RdaAtResolve(path.c_str(), &name), 1) << path;
    ASSERT_EQ(RdaAttrHoldMade(path.c_str(), name.dirfd, name.leaf, S_IFLNK, geteuid()), 1) << path;
  }
  // Gives the held link at `path` its times as the attribute step does.
  void SetTimes(const std::string& path) {
    SysObj obj{};
    obj.type = OBJ_SLINK;
    obj.path = path.c_str();
    obj.mtime = obj.atime = kTime;
    RdaAttrPlace place;
    ASSERT_EQ(RdaAttrPlaceOf(&obj, &place), 1);
    EXPECT_EQ(RdaAttrResetTimes(&place, &obj), 1);
  }
  static time_t Mtime(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mtime;
  }
  // A folder made through the switch: this restore's, held open to its
  // owner alone.
  void MadeFolder(const std::string& path) {
    SysActEntry e = Entry(path, OBJ_DIR, 0755);
    ASSERT_EQ(bdaSwitch.SysCreateObject(&e), 1);
  }
  std::string base;
};

// The folder the link was made in is renamed and another one with another
// link of that name put in its place: the link made gets its times, the
// other nothing.
TEST_F(LinkTimes, NeverByItsFullPath) {
  const std::string d = base + "/a", l = d + "/l";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  MakeAndHold(l);
  ASSERT_EQ(rename(d.c_str(), (base + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(symlink("hers", l.c_str()), 0);
  SetTimes(l);
  EXPECT_EQ(Mtime(base + "/moved/l"), kTime) << "the link made";
  EXPECT_NE(Mtime(l), kTime) << "the link put in its place";
}

// In a folder this restore made and holds, the link's times go by its name
// there while that folder's descriptor is the one kept; once the walk
// closed it (its number may be another folder's by then), through the
// link's own descriptor.
TEST_F(LinkTimes, NeverThroughAFolderDescriptorClosedMeanwhile) {
  const std::string d = base + "/a", l = d + "/l";
  MadeFolder(d);
  MakeAndHold(l);
  RdaAtName name;
  ASSERT_EQ(RdaAtResolve(l.c_str(), &name), 1);
  const int number = name.dirfd;
  // The walk lets its folders go; another folder gets the same number, with
  // a link of the same name in it.
  RdaAtFree();
  const std::string other = base + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(symlink("hers", (other + "/l").c_str()), 0);
  int fd = open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (fd != number) {
    ASSERT_GE(dup2(fd, number), 0);
    close(fd);
    fd = number;
  }
  SetTimes(l);
  EXPECT_EQ(Mtime(l), kTime) << "the link made";
  EXPECT_NE(Mtime(other + "/l"), kTime) << "a link in the folder that took the number";
  close(fd);
}

// A folder this restore made and then gave to its user (its owner changed
// through its descriptor) is no longer one nobody else can change: the
// link's times go through its own descriptor, and a link the user put at
// its name gets nothing.
TEST_F(LinkTimes, NotByNameInAFolderGivenToItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  const std::string d = base + "/a", l = d + "/l";
  MadeFolder(d);
  SysObj folder{};
  folder.type = OBJ_DIR;
  folder.path = d.c_str();
  RdaAttrPlace place;
  ASSERT_EQ(RdaAttrPlaceOf(&folder, &place), 1);
  ASSERT_EQ(RdaAttrChown(&place, 65534, 65534), 0);
  MakeAndHold(l);
  // The user moves the link made aside and puts one of hers at its name.
  ASSERT_EQ(rename(l.c_str(), (d + "/aside").c_str()), 0);
  ASSERT_EQ(symlink("hers", l.c_str()), 0);
  SetTimes(l);
  EXPECT_EQ(Mtime(d + "/aside"), kTime) << "the link made";
  EXPECT_NE(Mtime(l), kTime) << "the user's link";
}

}  // namespace
