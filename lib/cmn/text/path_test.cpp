// Path text: joining, limits, formatting, separators, base names and UNC forms.
#include "cmn/text/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Runs the path functions on small fixed texts and compares both the text left in the buffer and
// the returned position or code. Calls that are expected to trace run through zt::RunTraced: the
// lambda turns its checks into an exit code, and the captured error output is searched for the
// message where it matters. Buffers prefilled with '#' reveal a write behind the permitted end.
TEST(PathTest, JoinPutsExactlyOneSeparator) {
  char buf[1024];
  char* last = PathJoin(buf, "/opt/zelt", ".zeltrc", 1023);
  EXPECT_STREQ(buf, "/opt/zelt/.zeltrc");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, 'c');
  EXPECT_EQ(last, buf + strlen(buf) - 1);
  PathJoin(buf, "/opt/", "/x", 1023);
  EXPECT_STREQ(buf, "/opt/x");
  PathJoin(buf, "/opt/", "x", 1023);
  EXPECT_STREQ(buf, "/opt/x");
  PathJoin(buf, "", "name", 1023);
  EXPECT_STREQ(buf, "name");
  PathJoin(buf, "dir", "", 1023);
  EXPECT_STREQ(buf, "dir");
  // Two empty parts are a success: the offset is 0, so the pointer is the buffer itself and not
  // NULL.
  EXPECT_EQ(PathJoin(buf, "", "", 1023), buf);
  EXPECT_STREQ(buf, "");
  // The first append writes the slash, the second drops its own because the text already ends in
  // one.
  PathJoin(buf, "/", "/", 1023);
  EXPECT_STREQ(buf, "/");
  PathJoin(buf, nullptr, "n", 1023);
  EXPECT_STREQ(buf, "n");
  // Continues from the "n" left by the join above.
  ASSERT_NE(PathCat(buf, "more"), nullptr);
  EXPECT_STREQ(buf, "n/more");
}

TEST(PathTest, LimitsCountCharactersWithoutTheNul) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  buf[0] = '\0';
  // Four characters fill indexes 0 to 3 and the NUL takes index 4, so the limit is met exactly and
  // index 5 stays untouched.
  EXPECT_EQ(PathCatEx(buf, 4, "abcd", 0), 3);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], '#');
  auto r = zt::RunTraced([] {
    char b[8];
    memset(b, '#', sizeof b);
    b[0] = '\0';
    int rc = PathCatEx(b, 4, "abcde", 0);
    // The fifth character is refused at index 4, where the NUL goes instead; the marker behind it
    // must still be there.
    return rc == -1 && b[5] == '#' ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("[PathCatEx] string buffer overflow"), std::string::npos);

  // The separator counts too.
  buf[0] = '\0';
  // Nothing precedes the component in an empty buffer, so no separator is added and the last
  // character is at offset 1.
  EXPECT_EQ(PathCatEx(buf, 4, "ab", 0), 1);
  r = zt::RunTraced([] {
    char b[8] = "ab";
    return PathCatEx(b, 4, "cd", 0) == -1 ? 0 : 1;  // "ab/cd" is five characters
  });
  EXPECT_EQ(r.exitCode, 0);

  // An overflow that lands exactly on the separator is refused, and nothing is
  // written past the limit + 1 bytes of an exact-size heap buffer.
  r = zt::RunTraced([] {
    std::unique_ptr<char[]> b(new char[5]);
    memcpy(b.get(), "abcd", 5);
    // The text already ends at index 4 when the '/' is due, so the limit check refuses it. Only
    // the NUL at index 4 is written again, which leaves all five bytes equal.
    int rc = PathCatEx(b.get(), 4, "e", 0);
    return rc == -1 && memcmp(b.get(), "abcd", 5) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(zt::Unexpected(r).find("[PathCatEx] string buffer overflow"), std::string::npos);

  // A 1024-byte buffer holds 1023 characters.
  std::string dir(1000, 'd');
  char path[1024];
  // 1000 characters, the separator and 22 more make exactly 1023.
  EXPECT_NE(PathJoin(path, dir.c_str(), std::string(22, 'n').c_str(), 1023), nullptr);
  EXPECT_EQ(strlen(path), 1023u);
  r = zt::RunTraced([&] {
    char p[1024];
    // One character more no longer fits. The length check shows that the buffer is still
    // terminated after the refusal.
    return PathJoin(p, dir.c_str(), std::string(23, 'n').c_str(), 1023) == nullptr && strlen(p) <= 1023 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(PathTest, FormatRefusesTruncation) {
  char buf[1024];
  EXPECT_EQ(PathFormatVA(buf, "%s/%d", "/var", 7), 6);
  EXPECT_STREQ(buf, "/var/7");
  // The longest path that is accepted; the child run below tries one character more and must get
  // -1.
  EXPECT_EQ(PathFormatVA(buf, "%s", std::string(1023, 'x').c_str()), 1023);
  auto r = zt::RunTraced([] {
    char b[1024];
    int a = PathFormatVA(b, "%s", std::string(1024, 'x').c_str());
    int n = PathFormatVA(nullptr, "%s", "x");
    return a == -1 && n == -1 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(zt::Unexpected(r).find("[PathFormatVA] FAILED to create correct path, or path truncated! Returned:-1"),
            std::string::npos);
  EXPECT_NE(zt::Unexpected(r).find("[PathFormatVA] FAILED to create correct path. Wrong input params!"),
            std::string::npos);
}

TEST(PathTest, SeparatorsAndBaseNames) {
  char a[] = "a\\b\\c";
  EXPECT_STREQ(PathToSlash(a), "a/b/c");
  EXPECT_STREQ(PathToBackslash(a), "a\\b\\c");
  char t[] = "/x/y/\\/";
  // Separator 0 accepts both kinds, so the mixed run of three is cut, and the returned pointer is
  // the new end at offset 4.
  char* end = PathStripTrailingSep(t, 0);
  EXPECT_STREQ(t, "/x/y");
  EXPECT_EQ(end, t + 4);
  char t2[] = "/x/y\\/";
  // With '/' given, the cut stops at the backslash, which counts as an ordinary character here.
  PathStripTrailingSep(t2, '/');
  EXPECT_STREQ(t2, "/x/y\\");
  char seps[] = "///";
  // The cut stops at the start of the text, so the returned end is the start itself.
  EXPECT_EQ(PathStripTrailingSep(seps, 0), seps);
  EXPECT_STREQ(seps, "");

  EXPECT_STREQ(PathBaseName("/a/b.c"), "b.c");
  EXPECT_STREQ(PathBaseName("name"), "name");
  EXPECT_STREQ(PathBaseNameCh("c:\\x\\y", '\\'), "y");
  EXPECT_EQ(PathBaseName(nullptr), nullptr);
  char s[] = "/a/b/c";
  EXPECT_STREQ(PathSplit(s), "c");
  EXPECT_STREQ(s, "/a/b");
  char n[] = "plain";
  // Pointer equality is the sign that no separator was found.
  EXPECT_EQ(PathSplit(n), n);
  char w[] = "d\\e";
  EXPECT_STREQ(PathSplitCh(w, '\\'), "e");

  char copy[1024];
  EXPECT_EQ(PathCopy(std::string(2000, 'p').c_str(), copy), 0);
  EXPECT_EQ(strlen(copy), 1023u);
}

TEST(PathTest, UncAndRoots) {
  // These are the sizes PathSplitUnc writes for: 64 characters of host and 1023 of rest, each with
  // its NUL.
  char host[65], rest[1024];
  EXPECT_EQ(PathIsUnc("\\\\h\\s"), 1);
  EXPECT_EQ(PathIsUnc("/h"), 0);
  EXPECT_EQ(PathSplitUnc("\\\\host\\share\\dir", host, rest), 0);
  EXPECT_STREQ(host, "host");
  EXPECT_STREQ(rest, "share\\dir");
  // The host is there but nothing follows its backslash, which is refused like a missing
  // backslash.
  EXPECT_EQ(PathSplitUnc("\\\\host\\", host, rest), -1);
  EXPECT_EQ(PathSplitUnc("\\\\host", host, rest), -1);
  EXPECT_EQ(PathSplitUnc("\\host\\x", host, rest), -1);
  // With both buffers NULL the call only checks the form.
  EXPECT_EQ(PathSplitUnc("\\\\h\\x", nullptr, nullptr), 0);
  std::string longHost = "\\\\" + std::string(100, 'h') + "\\s";
  EXPECT_EQ(PathSplitUnc(longHost.c_str(), host, rest), 0);
  // The 100-character host is cut to 64 and the call still succeeds.
  EXPECT_EQ(strlen(host), 64u);

  // Host and share end at a '/' here, unlike in PathSplitUnc, which looks for a backslash behind
  // the host.
  EXPECT_STREQ(PathSkipRoot("\\\\host/share/dir"), "/dir");
  // With nothing behind the share the result is an empty text, not NULL.
  EXPECT_STREQ(PathSkipRoot("\\\\host/share"), "");
  EXPECT_STREQ(PathSkipRoot("/usr/x"), "/usr/x");
  EXPECT_STREQ(PathSkipRoot("C:/x"), "/x");
  // Neither a leading slash nor a colon: the whole text counts as the part behind the root.
  EXPECT_STREQ(PathSkipRoot("rel"), "rel");
  EXPECT_EQ(PathSkipRoot(nullptr), nullptr);

  EXPECT_EQ(PathIsRoot("/"), 1);
  // A drive without a slash is a root as well, because nothing is left behind the colon.
  EXPECT_EQ(PathIsRoot("C:"), 1);
  EXPECT_EQ(PathIsRoot("C:/"), 1);
  EXPECT_EQ(PathIsRoot("/usr"), 0);
  EXPECT_EQ(PathIsRoot("C:/x"), 0);
  EXPECT_EQ(PathIsRoot(nullptr), -1);
}

}  // namespace
