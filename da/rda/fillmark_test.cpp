// The mark of a folder being filled, read through the restore's walk: what
// it says of a folder as made, renamed in its folder (also to a name of the
// same length), moved to another, wanted for another owner, copied onto
// another folder, opened to others, given to a user, and of an earlier
// build's mark (the folder's identity alone) in a folder only root writes,
// one others may write and a user's;
// the folder opened to read the mark is the one looked at (another swapped
// in between gives none); the folders this run made, as long as they are
// its maker's or their owner's; the mark of a finished folder that owes
// hard-link names, and where it counts.
#include "rda/fillmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cmn/testing/sysfault.h"
#include "rda/conflicttest.h"

namespace {

const uid_t kCarol = 4321, kAlice = 4300;

class Mark : public ct::Conflict {
 protected:
  void SetUp() override {
    ct::Conflict::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the cases give folders to other owners";
    base = root + "/base";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    Only({"-trees", "/a", "-into", base});
    RdaFillMarkReset();
  }
  void TearDown() override {
    RdaFillMarkReset();
    ct::Conflict::TearDown();
  }
  // Makes the folder `path` in the form the restore fills one and marks it
  // as made in `parent` under `name` for `owner`.  1 when it took the mark.
  int Made(const std::string& path, const std::string& parent, const char* name, uid_t owner) {
    if (mkdir(path.c_str(), 0700) != 0) return 0;
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY);
    struct stat st {}, up {};
    int marked = fd >= 0 && fstat(fd, &st) == 0 && stat(parent.c_str(), &up) == 0 &&
                 RdaFillMarkSet(fd, &st, &up, name, owner);
    if (fd >= 0) close(fd);
    return marked;
  }
  std::string base;
};

// What the mark says of the folder at base/d after `change`, asked for the
// owner `owner`.
TEST_F(Mark, WhatTheMarkSaysOfAFolder) {
  const char* const kOld = "trusted.zelt.filling";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& d)> change;  // the path to ask about afterwards
    uid_t owner;
    int state;
  } cases[] = {
      {"as made", [](const std::string& d) { return d; }, kCarol, RDA_FILL_OWN},
      {"as made, any owner", [](const std::string& d) { return d; }, RDA_ANY_OWNER, RDA_FILL_OWN},
      {"renamed in its folder",
       [](const std::string& d) {
         rename(d.c_str(), (d + "x").c_str());
         return d + "x";
       },
       kCarol, RDA_FILL_MOVED},
      {"renamed in its folder to a name of the same length",
       [](const std::string& d) {
         const std::string same = d.substr(0, d.size() - 1) + "e";
         rename(d.c_str(), same.c_str());
         return same;
       },
       kCarol, RDA_FILL_MOVED},
      {"moved to another folder under its name",
       [&](const std::string& d) {
         std::string other = base + "/other" + d.substr(d.rfind('/') + 1);
         mkdir(other.c_str(), 0755);
         rename(d.c_str(), (other + "/d").c_str());
         return other + "/d";
       },
       kCarol, RDA_FILL_MOVED},
      {"wanted for another owner", [](const std::string& d) { return d; }, kAlice, RDA_FILL_MOVED},
      {"its mark copied onto another folder",
       [&](const std::string& d) {
         char value[512];
         ssize_t n = getxattr(d.c_str(), kOld, value, sizeof value);
         std::string copy = d + "c";
         mkdir(copy.c_str(), 0700);
         if (n > 0) setxattr(copy.c_str(), kOld, value, static_cast<size_t>(n), 0);
         rename(d.c_str(), (d + "gone").c_str());
         rename(copy.c_str(), d.c_str());
         return d;
       },
       kCarol, RDA_FILL_NONE},
      {"opened to others",
       [](const std::string& d) {
         chmod(d.c_str(), 0750);
         return d;
       },
       kCarol, RDA_FILL_NONE},
      {"given to a user",
       [](const std::string& d) {
         chown(d.c_str(), kAlice, kAlice);
         return d;
       },
       kCarol, RDA_FILL_NONE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = base + "/p" + std::to_string(n++);
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(Made(parent + "/d", parent, "d", kCarol), 1);
    RdaAtFree();
    const std::string asked = c.change(parent + "/d");
    EXPECT_EQ(RdaFillMarkAt(asked.c_str(), c.owner), c.state);
  }
}

// An earlier build's mark holds the folder's identity alone: the folder is
// the restore's own only where nobody but root (or the restoring user) can
// have put it, in a folder of theirs that no one else may write.
TEST_F(Mark, AnEarlierBuildsMarkCountsOnlyWhereNobodyElseCanHaveMovedIt) {
  struct Case {
    const char* what;
    mode_t parentMode;
    uid_t parentOwner;
    int state;
  } cases[] = {{"in a folder only root writes", 0755, 0, RDA_FILL_OWN},
               {"in a folder others may write", 0777, 0, RDA_FILL_MOVED},
               {"in a folder its group may write", 0775, 0, RDA_FILL_MOVED},
               {"in a user's folder", 0755, kAlice, RDA_FILL_MOVED}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = base + "/o" + std::to_string(n++), d = parent + "/d";
    ASSERT_EQ(mkdir(parent.c_str(), c.parentMode), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
    ASSERT_EQ(chown(parent.c_str(), c.parentOwner, c.parentOwner), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    unsigned char value[16];
    for (int i = 0; i < 8; i++) {
      value[i] = static_cast<unsigned char>(static_cast<uint64_t>(st.st_dev) >> (8 * i));
      value[8 + i] = static_cast<unsigned char>(static_cast<uint64_t>(st.st_ino) >> (8 * i));
    }
    ASSERT_EQ(setxattr(d.c_str(), "trusted.zelt.filling", value, sizeof value, 0), 0);
    RdaAtFree();
    EXPECT_EQ(RdaFillMarkAt(d.c_str(), kCarol), c.state);
  }
}

// A folder swapped in between the look at the name and its opening is not
// the one looked at: its mark is not taken, even a mark made for that very
// place.
TEST_F(Mark, TheFolderOpenedToReadTheMarkIsTheOneLookedAt) {
  const std::string parent = base + "/s", d = parent + "/d", b = parent + "/b";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  // At the name: a folder of the form without the mark; beside it, one
  // marked as made for that name.
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(Made(b, parent, "d", kCarol), 1);
  RdaAtFree();
  zt::SysTableGuard guard;
  static std::string from, to, aside;
  from = b;
  to = d;
  aside = parent + "/aside";
  static int (*realOpenat)(int, const char*, int, mode_t) = nullptr;
  realOpenat = cmnSys.openat;
  cmnSys.openat = [](int dirfd, const char* name, int flags, mode_t mode) {
    if ((flags & O_PATH) && strcmp(name, "d") == 0 && !from.empty()) {
      rename(to.c_str(), aside.c_str());
      rename(from.c_str(), to.c_str());
      from.clear();
    }
    return realOpenat(dirfd, name, flags, mode);
  };
  EXPECT_EQ(RdaFillMarkAt(d.c_str(), kCarol), RDA_FILL_NONE);
  EXPECT_TRUE(from.empty()) << "not swapped at the open";
  RdaAtFree();
  EXPECT_EQ(RdaFillMarkAt(d.c_str(), kCarol), RDA_FILL_OWN) << "the marked folder asked on its own";
}

// The folders this run made are its own while they are its maker's or the
// owner's they were made for.
TEST_F(Mark, TheFoldersThisRunMadeAreItsOwnWhileTheyHaveTheirOwners) {
  const std::string d = base + "/r";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(RdaFillMarkRunOwns(&st), 0);
  RdaFillMarkOwn(&st, kCarol);
  EXPECT_EQ(RdaFillMarkRunOwns(&st), 1) << "the maker's";
  ASSERT_EQ(chown(d.c_str(), kCarol, kCarol), 0);
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(RdaFillMarkRunOwns(&st), 1) << "its owner's";
  ASSERT_EQ(chown(d.c_str(), kAlice, kAlice), 0);
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(RdaFillMarkRunOwns(&st), 0) << "another user's";
}

// A folder finished while it owes hard-link names keeps its mark in the
// other form: it counts (RdaFillMarkOwesAt) for its place, as its maker's or
// the owner's it was made for; under the user name only on a folder of the
// maker's that nobody else may write; never as a folder being filled.  The
// run's end takes it away.
TEST_F(Mark, AFinishedFolderThatOwesNamesIsKnownForItsPlaceAndLosesTheMarkAtTheEnd) {
  const char* const kRoot = "trusted.zelt.filling";
  const char* const kUser = "user.zelt.filling";
  // Under the user name instead of root's.
  auto underUserName = [&](const std::string& d) {
    char value[512];
    ssize_t n = getxattr(d.c_str(), kRoot, value, sizeof value);
    removexattr(d.c_str(), kRoot);
    if (n > 0) setxattr(d.c_str(), kUser, value, static_cast<size_t>(n), 0);
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string& d)> change;  // the path to ask about afterwards
    int state;
  } cases[] = {
      {"finished", [](const std::string& d) { return d; }, RDA_FILL_OWES},
      {"given to the owner it was made for",
       [](const std::string& d) {
         chown(d.c_str(), kCarol, kCarol);
         return d;
       },
       RDA_FILL_OWES},
      {"given to another user",
       [](const std::string& d) {
         chown(d.c_str(), kAlice, kAlice);
         return d;
       },
       RDA_FILL_NONE},
      {"renamed in its folder",
       [](const std::string& d) {
         rename(d.c_str(), (d + "x").c_str());
         return d + "x";
       },
       RDA_FILL_NONE},
      {"its mark copied onto another folder",
       [&](const std::string& d) {
         char value[512];
         ssize_t n = getxattr(d.c_str(), kRoot, value, sizeof value);
         std::string copy = d + "c";
         mkdir(copy.c_str(), 0755);
         if (n > 0) setxattr(copy.c_str(), kRoot, value, static_cast<size_t>(n), 0);
         rename(d.c_str(), (d + "gone").c_str());
         rename(copy.c_str(), d.c_str());
         return d;
       },
       RDA_FILL_NONE},
      {"under the user name, the maker's, nobody else writes",
       [&](const std::string& d) {
         underUserName(d);
         return d;
       },
       RDA_FILL_OWES},
      {"under the user name, its group writes",
       [&](const std::string& d) {
         underUserName(d);
         chmod(d.c_str(), 0775);
         return d;
       },
       RDA_FILL_NONE},
      {"under the user name, the owner's it was made for",
       [&](const std::string& d) {
         underUserName(d);
         chown(d.c_str(), kCarol, kCarol);
         return d;
       },
       RDA_FILL_NONE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = base + "/w" + std::to_string(n++), d = parent + "/d";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(Made(d, parent, "d", kCarol), 1);
    // Finished: its mode, and the mark in the form of a folder owing names.
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    int fd = open(d.c_str(), O_PATH | O_DIRECTORY);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(RdaFillMarkOwe(fd, &st, d.c_str()), 1);
    close(fd);
    RdaAtFree();
    const std::string asked = c.change(d);
    struct stat seen {};
    EXPECT_EQ(RdaFillMarkOwesAt(asked.c_str(), &seen), c.state);
    chmod(asked.c_str(), 0700);
    chown(asked.c_str(), 0, 0);
    RdaAtFree();
    EXPECT_EQ(RdaFillMarkAt(asked.c_str(), RDA_ANY_OWNER), RDA_FILL_NONE) << "never a folder being filled";
  }
  // The end takes the marks of the folders it entered away.
  RdaAtFree();
  RdaFillMarkClearOwed();
  for (int i = 0; i < n; i++) {
    const std::string d = base + "/w" + std::to_string(i) + "/d";
    if (access(d.c_str(), F_OK) != 0) continue;
    char value[512];
    if (i == 0 || i == 1 || i == 5) {
      EXPECT_LT(getxattr(d.c_str(), i == 5 ? kUser : kRoot, value, sizeof value), 0) << d;
    }
  }
}

}  // namespace
