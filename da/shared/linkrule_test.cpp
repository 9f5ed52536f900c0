// A link is followed only when root or the agent's own user owns it.
#include "shared/linkrule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

namespace {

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
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(DaMayFollowLink(&st), 0);
}

}  // namespace
