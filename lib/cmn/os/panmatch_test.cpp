// Glob matching of names and paths.
#include "cmn/os/panmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  int flags;
  int match;
};

TEST(PanMatchTest, Table) {
  const Case cases[] = {
      {"*.c", "a/b.c", 0, 1},
      {"*.c", "a/b.c", PAN_MATCH_PATH, 0},
      {"*/*.c", "a/b.c", PAN_MATCH_PATH, 1},
      {"*/b.c", "x/y/b.c", PAN_MATCH_PATH, 0},
      {"a*", "a", 0, 1},
      {"a*", "", 0, 0},
      {"*", "", 0, 1},
      {"*", ".profile", 0, 1},  // a leading dot is not special
      {"*", "a/b", PAN_MATCH_PATH, 0},
      {"**b", "aab", 0, 1},
      {"a*b*c", "axxbyyc", 0, 1},
      {"a*b*c", "axxbyy", 0, 0},
      {"?", "", 0, 0},
      {"?", "/", PAN_MATCH_PATH, 0},
      {"?", "/", 0, 1},
      {"a?c", "abc", 0, 1},
      {"[a-c]x", "bx", 0, 1},
      {"[!a-c]x", "bx", 0, 0},
      {"[!a-c]x", "dx", 0, 1},
      {"[abc", "a", 0, 0},
      {"[abc", "[abc", 0, 0},
      {"a[1]", "a[1]", 0, 0},
      {"a[1]", "a1", 0, 1},
      {"a[1]", "a[1]", PAN_MATCH_NOSETS, 1},
      {"[]a", "a", 0, 0},    // "[]" is an empty set
      {"[!]a", "xa", 0, 1},  // and its negation takes any character
      {"[a-]", "-", 0, 1},   // "-" before "]" stands for itself
      {"[-a]", "-", 0, 1},
      {"[/]", "/", PAN_MATCH_PATH, 0},
      {"A*", "abc", PAN_MATCH_NOCASE, 1},
      {"A*", "abc", PAN_MATCH_NOCASE | PAN_MATCH_CASE, 0},
      {"A*", "abc", 0, 0},
      {"a\\b", "a\\b", 0, 1},         // backslash escapes nothing
      {"[\x01-\x7f]", "\xe9", 0, 0},  // bytes above 0x7F lie below ASCII
      {"[\x80-a]", "\xe9", 0, 1},
      {"abc", "abcd", 0, 0},
      {"abcd", "abc", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PanMatch(c.pattern, c.text, c.flags), c.match)
        << "pattern '" << c.pattern << "' text '" << c.text << "' flags " << c.flags;
  EXPECT_EQ(PanMatch(nullptr, nullptr, 0), 1);
  EXPECT_EQ(PanMatch("*", nullptr, 0), 1);
}

// Many "*" against a long name that almost matches: tried position by
// position for every "*", this would not finish.
TEST(PanMatchTest, ManyStarsOnLongNamesFinish) {
  std::string stars;
  for (int i = 0; i < 30; i++) stars += "*a";
  const std::string name(200, 'a');
  for (int flags : {0, PAN_MATCH_PATH}) {
    EXPECT_EQ(PanMatch((stars + "*b").c_str(), name.c_str(), flags), 0) << flags;
    EXPECT_EQ(PanMatch((stars + "*b").c_str(), (name + "b").c_str(), flags), 1) << flags;
    EXPECT_EQ(PanMatch((stars + "*").c_str(), name.c_str(), flags), 1) << flags;
    EXPECT_EQ(PanMatch((stars + "/x").c_str(), (name + "/y").c_str(), flags), 0) << flags;
  }
  EXPECT_EQ(PanMatch((stars + "*/x").c_str(), (name + "/a/x").c_str(), 0), 1);
  EXPECT_EQ(PanMatch((stars + "*/x").c_str(), (name + "/a/x").c_str(), PAN_MATCH_PATH), 0);
  EXPECT_EQ(PanMatch((stars + "/*/x").c_str(), (name + "/a/x").c_str(), PAN_MATCH_PATH), 1);
}

}  // namespace
