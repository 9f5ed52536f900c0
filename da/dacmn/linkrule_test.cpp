// A link is followed only when root or the agent's own user owns it, and an
// operator's path (the backup's output, the restore's input) is opened by
// that rule, never written into a file that has other names.
#include "dacmn/linkrule.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testsupport.h"

namespace {

const uid_t kNobody = 65534;

TEST(LinkRule, RootsAndTheAgentsOwnLinksAreFollowedAnotherUsersAreNot) {
  zt::TempDir dir;
  std::string link = dir.path() + "/l";
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(DaMayFollowLink(&st), 1);  // the agent's own
  st.st_uid = 0;
  EXPECT_EQ(DaMayFollowLink(&st), 1);
  if (geteuid() != 0) {
    st.st_uid = geteuid() + 1;
    EXPECT_EQ(DaMayFollowLink(&st), 0);
    return;
  }
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(DaMayFollowLink(&st), 0);
}

// A tree as a root operator finds it: a folder `home` of a user's, with her
// links in it, and root's own file and folder beside it.
class OperatorPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
    root_ = dir_.path();
    ASSERT_EQ(mkdir((root_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/rootdir").c_str(), 0700), 0);
    zt::WriteFile(root_ + "/rootfile", "root's data");
    ASSERT_EQ(chmod((root_ + "/rootfile").c_str(), 0600), 0);
    UserLink(root_ + "/rootfile", "home/out");
    UserLink(root_ + "/rootdir", "home/dir");
    ASSERT_EQ(chown((root_ + "/home").c_str(), kNobody, kNobody), 0);
  }
  // A link `name` to `to` owned by the user.
  void UserLink(const std::string& to, const std::string& name) {
    std::string at = root_ + "/" + name;
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), kNobody, kNobody), 0);
  }
  zt::TempDir dir_;
  std::string root_;
};

TEST_F(OperatorPath, AUsersLinkIsNotFollowedAndAFileWithOtherNamesIsNotWritten) {
  ASSERT_EQ(link((root_ + "/rootfile").c_str(), (root_ + "/home/hard").c_str()), 0);
  struct Case {
    const char* name;
    int flags;
    int err;          // 0: opened
    const char* why;  // the end of the text naming what was refused
  } cases[] = {
      {"home/out", O_RDWR | O_CREAT | O_TRUNC, ELOOP, "/home/out is a symbolic link of user 65534, which is not followed"},
      {"home/out", O_RDONLY, ELOOP, "/home/out is a symbolic link of user 65534, which is not followed"},
      {"home/dir/new", O_RDWR | O_CREAT | O_TRUNC, ELOOP,
       "/home/dir is a symbolic link of user 65534, which is not followed"},
      {"home/hard", O_RDWR | O_CREAT | O_TRUNC, EMLINK, "/home/hard is a file with 2 names"},
      {"home/hard", O_RDONLY, 0, ""},
      {"home/../home/fresh", O_RDWR | O_CREAT | O_TRUNC, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    errno = 0;
    int fd = DaOpenOperatorPath((root_ + "/" + c.name).c_str(), c.flags, 0600, &why);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << strerror(errno);
      if (fd >= 0) close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(why, root_ + c.why);
  }
  EXPECT_EQ(zt::ReadFile(root_ + "/rootfile"), "root's data");
  EXPECT_NE(access((root_ + "/rootdir/new").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/home/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An output in a sticky folder that others may write (/tmp): a file or FIFO
// that another user made at the name first is refused before anything is
// written (she could read root's stream from it); root's own file, one of
// the folder's owner and a new file (made with O_EXCL and mode 0600) are
// written.  Outside such a folder the rule does not apply.
TEST_F(OperatorPath, AnotherUsersFileOrFifoInAStickyFolderIsNotWritten) {
  std::string shared = root_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  std::string users = root_ + "/users";
  ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(chown(users.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(users.c_str(), 01770), 0);
  auto Made = [](const std::string& path, bool fifo, uid_t owner) {
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    } else {
      zt::WriteFile(path, "hers");
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  ASSERT_EQ(mkdir((root_ + "/plain").c_str(), 0755), 0);
  // Sticky, but only its owner (root) writes it.
  ASSERT_EQ(mkdir((root_ + "/closed").c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/closed").c_str(), 01755), 0);
  const uid_t kThird = kNobody - 1;
  Made(shared + "/img", false, kNobody);
  Made(shared + "/fifo", true, kNobody);
  Made(shared + "/root.img", false, 0);
  Made(root_ + "/plain/img", false, kNobody);
  Made(root_ + "/closed/img", false, kNobody);
  Made(users + "/owner.img", false, kNobody);
  Made(users + "/third.img", false, kThird);  // in a folder its group writes
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  struct Case {
    std::string name;
    int err;  // 0: opened
    uid_t owner = kNobody;
  } cases[] = {
      {"shared/img", EACCES}, {"shared/fifo", EACCES}, {"shared/root.img", 0}, {"shared/new.img", 0},
      {"plain/img", 0},       {"closed/img", 0},       {"users/owner.img", 0}, {"users/third.img", EACCES, kThird},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    errno = 0;
    int fd = DaOpenOperatorPath((root_ + "/" + c.name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &why);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << strerror(errno) << " " << why;
      if (fd >= 0) close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(why, root_ + "/" + c.name + " belongs to user " + std::to_string(c.owner) +
                       " in a sticky folder that others may write, and is not written");
  }
  EXPECT_EQ(zt::ReadFile(shared + "/img"), "hers");
  struct stat st;
  ASSERT_EQ(stat((shared + "/new.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // The input side reads as before.
  std::string why;
  int fd = DaOpenOperatorPath((shared + "/img").c_str(), O_RDONLY, 0, &why);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
}

TEST_F(OperatorPath, RootsLinksLeadWhereTheyLeadAndAnOutputIsCutOnlyOnceChecked) {
  // Root's links, relative and absolute, on the way and at the end.
  ASSERT_EQ(symlink("rootdir", (root_ + "/via").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/rootfile").c_str(), (root_ + "/rootdir/file").c_str()), 0);
  std::string why;
  int fd = DaOpenOperatorPath((root_ + "/via/file").c_str(), O_RDWR | O_TRUNC, 0600, &why);
  ASSERT_GE(fd, 0) << strerror(errno) << " " << why;
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(zt::ReadFile(root_ + "/rootfile"), "new");
  // Relative to the working folder, and a device.
  int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  fd = DaOpenOperatorPath("./rootdir/../rootfile", O_RDONLY, 0, &why);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  ASSERT_EQ(fchdir(cwd), 0);
  close(cwd);
  fd = DaOpenOperatorPath("/dev/null", O_RDWR | O_CREAT | O_TRUNC, 0600, &why);
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  // A pipe named through the proc file system, whose link names no path.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  fd = DaOpenOperatorPath(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &why);
  EXPECT_GE(fd, 0) << strerror(errno) << " " << why;
  if (fd >= 0) {
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  close(fds[1]);
  // Missing, and a file on the way.
  EXPECT_EQ(DaOpenOperatorPath((root_ + "/none/x").c_str(), O_RDONLY, 0, &why), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(DaOpenOperatorPath((root_ + "/rootfile/x").c_str(), O_RDONLY, 0, &why), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(DaOpenOperatorPath("", O_RDONLY, 0, &why), -1);
}

// The folders missing below the deepest one that exists are made, each
// owner-only (the last with the mode asked for), by a user who may only
// search a folder on the way (0711, as mkdir would pass it): the existing
// part is reached without reading any folder of it.
TEST(OwnFolders, TheMissingOnesAreMadePastAFolderTheUserMayOnlySearch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  zt::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string srv = dir.file("srv"), mine = srv + "/mine";
  ASSERT_EQ(mkdir(srv.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  zt::ChildResult r = zt::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      return 10;
    umask(022);
    std::string why;
    if (DaMakeOwnFolders((mine + "/a/b").c_str(), 0750, &why) == 1) return 0;
    printf("%s (errno %d)", why.c_str(), errno);
    return 1;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out;
  struct stat a, b;
  ASSERT_EQ(lstat((mine + "/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((mine + "/a/b").c_str(), &b), 0);
  EXPECT_TRUE(S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode));
  EXPECT_EQ(a.st_mode & 07777, 0700u);
  EXPECT_EQ(b.st_mode & 07777, 0750u);
  EXPECT_EQ(a.st_uid, kNobody);
  EXPECT_EQ(b.st_uid, kNobody);
}

}  // namespace
