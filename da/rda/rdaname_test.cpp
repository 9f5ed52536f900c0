// The name check over a table of names.
#include "rda/rdaname.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string name;
  int sound;
};

TEST(RdaName, RefusesRelativeClimbingAndDoubledNamesAcceptsAnyOtherBytes) {
  const std::string longComponent(255, 'x');
  const NameCase cases[] = {
      {"/a/../../etc/x", 0},
      {"/a/./b", 0},
      {"a/b", 0},
      {"/..", 0},
      {"/.", 0},
      {"/a/..", 0},
      {"", 0},
      {"../a", 0},
      {"/", 1},
      {"/a/b", 1},
      {"/a/line\nbreak", 1},
      {"/a/\xff\xfe not utf-8", 1},
      {"/a/" + longComponent, 1},
      {"/a/...", 1},
      {"/a/..b", 1},
      {"/a/.hidden", 1},
      // One spelling per name: no empty component, no "/" at the end.
      {"//a//b/", 0},
      {"//a", 0},
      {"/a//b", 0},
      {"/a/b/", 0},
      {"/a/b//", 0},
  };
  for (const NameCase& c : cases) EXPECT_EQ(RdaNameIsSafe(c.name.c_str()), c.sound) << c.name;
  EXPECT_EQ(RdaNameIsSafe(nullptr), 0);
}

}  // namespace
