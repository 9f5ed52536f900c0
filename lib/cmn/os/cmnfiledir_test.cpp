// Small file services: bounded reads, files by directory and name, temporary file names.
#include "cmn/os/cmnfiledir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Checks the small file services against real files, mostly in a fresh temporary directory. The
// first test pins the split between -1 for a path that does not exist and -2 for other failures,
// the second writes a file and reads it back, and the third takes a generated name apart.
TEST(Readfile, ResultsTellMissingFromOtherFailures) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("data"), "0123456789");
  zt::WriteFile(dir.file("empty"), "");
  char buf[16] = {};
  // The limit of 4 cuts the ten bytes short; nothing terminates the buffer, so the next check
  // passes an explicit length.
  EXPECT_EQ(readfile(dir.file("data").c_str(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(readfile(dir.file("data").c_str(), buf, sizeof buf), 10);
  EXPECT_EQ(readfile(dir.file("missing").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(readfile(dir.file("data/below").c_str(), buf, sizeof buf), -1);  // not a directory
  EXPECT_EQ(readfile(dir.file("empty").c_str(), buf, sizeof buf), -2);
  EXPECT_EQ(readfile(dir.path().c_str(), buf, sizeof buf), -2);  // a directory cannot be read
  EXPECT_EQ(readfile(nullptr, buf, sizeof buf), -2);
}

TEST(CmnFileInDir, WriteAndReadBack) {
  zt::TempDir dir;
  EXPECT_EQ(CmnPutFileInDir(dir.path().c_str(), "note", "text of the note"), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("note")), "text of the note");
  struct stat sb;
  ASSERT_EQ(stat(dir.file("note").c_str(), &sb), 0);
  // umask can only be read by setting it, so the lambda sets 0 and restores the old value at once.
  // With a mask of 027 the expected mode is 0640.
  EXPECT_EQ(sb.st_mode & 0777, 0644u & ~(unsigned)[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(zt::Take(CmnGetFileInDir(dir.path().c_str(), "note")), "text of the note");
  // 1100 characters exceed the 1023 allowed for the joined path.
  EXPECT_EQ(zt::Take(CmnGetFileInDir(std::string(1100, 'x').c_str(), "note")), "<NULL>");
}

TEST(CmnTempFileName, NamesAFileInTheTmpDirectory) {
  char name[1024];
  EXPECT_EQ(CmnTempFileName(name, "pre", "ext"), name);
  std::string text = name;
  std::string head = std::string(cmnPanTmp) + "/zr4_pre_" + std::to_string(getpid()) + "_";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), ".ext");
  CmnTempFileName(name, nullptr, nullptr);
  EXPECT_EQ(std::string(name).back(), '.');
}

}  // namespace
