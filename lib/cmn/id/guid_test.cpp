// GUIDs: text form both ways, fields, and generation from each source in turn.
#include "cmn/id/guid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "testsupport.h"

namespace {

// Checks the GUID code from three sides: text read and written back, zero detection, and
// generation from each source in the chain. This helper renders through a caller's buffer, so
// checks on two GUIDs never share the context's text. The generation tests share a fixture that
// points the sources at files in a temporary directory and counts program runs in a log file
// there. Sources are set before CmnGenerateGuid is called, because the setter also forgets earlier
// failures.
std::string Text(const Guid& g) {
  char buf[GUID_TEXT_LEN + 1];
  return StrFromGuid(buf, &g);
}

TEST(GuidTest, TextTableBothWays) {
  struct Case {
    const char* text;
    int ok;
    const char* back;  // StrFromGuid of what was read
  };
  // Groups may be shorter than their printed width: "1-2-3-0405-..." is accepted and comes back
  // padded with zeros. The dashes are required, though, so the same digits parted by blanks fail.
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", 1, "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", 1, "00112233-4455-6677-8899-aabbccddeeff"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", 1, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"1-2-3-0405-060708090a0b", 1, "00000001-0002-0003-0405-060708090a0b"},
      {"00112233-4455-6677-8899-aabbccddee", 0, nullptr},  // ten groups
      {"00112233-4455-6677-8899", 0, nullptr},
      {"00112233 4455 6677 8899 aabbccddeeff", 0, nullptr},
      {"not a guid", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    Guid g;
    // A non-zero fill makes a partial write visible when a text is refused. The fields fill all 16
    // bytes without padding, so memcmp compares nothing but field values.
    memset(&g, 0x5a, sizeof g);
    Guid before = g;
    EXPECT_EQ(StrToGuid(&g, c.text), c.ok) << (c.text ? c.text : "NULL");
    if (c.ok == 1) {
      EXPECT_EQ(Text(g), c.back);
    } else {
      EXPECT_EQ(memcmp(&g, &before, sizeof g), 0) << "record changed for " << (c.text ? c.text : "NULL");
    }
  }
  EXPECT_EQ(StrToGuid(nullptr, "00112233-4455-6677-8899-aabbccddeeff"), 0);
}

TEST(GuidTest, FieldsAndTheContextBuffer) {
  // Sixteen different byte values, so a swapped field or byte shows in the text: data4 starts with
  // 9 and 10, which must print as "090a" before the last dash.
  Guid g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const char* text = StrFromGuid(nullptr, &g);
  EXPECT_EQ(text, CmnGetPtd()->guidText);
  EXPECT_STREQ(text, "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(strlen(text), (size_t)GUID_TEXT_LEN);
  // This call reuses the context buffer that `text` points to, so it has to come after the checks
  // on `text`.
  EXPECT_STREQ(StrFromGuid(nullptr, nullptr), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidTest, ValidWhenAnyFieldIsSet) {
  Guid zero = {};
  EXPECT_EQ(GuidIsValid(&zero), 0);
  EXPECT_EQ(GuidIsValid(nullptr), 0);
  // These fields add up to 2^32: a sum would wrap to zero.
  Guid wraps = {0xFFFFFFFF, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(GuidIsValid(&wraps), 1);
  // Only the final byte is set, which catches a check that stops before the end of data4.
  Guid last = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(GuidIsValid(&last), 1);
  Guid mid = {0, 0, 7, {}};
  EXPECT_EQ(GuidIsValid(&mid), 1);
}

// Each source is selected by making the ones before it fail.
class GuidSourceTest : public ::testing::Test {
 protected:
  // The replaced sources and a switched-off program outlive a test, so without this reset they
  // would carry over into the next one.
  void TearDown() override { CmnGuidTestSetSources(nullptr, nullptr, nullptr); }

  // A uuidgen stand-in that counts its runs and prints `output`, then exits
  // with `code`.
  std::string Program(const std::string& output, int code) {
    // The run is logged before anything is printed, so a failing run counts too. `output` becomes
    // a printf format inside single quotes: it must hold no single quote or stray percent sign,
    // and "\\n" in the C++ source reaches the shell as \n.
    std::string path = dir.file("uuidgen");
    zt::WriteFile(path, "#!/bin/sh\necho run >> " + dir.file("runs") + "\nprintf '" + output + "'\nexit " +
                            std::to_string(code) + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // Counts over the whole test, not since the last Program call. Tests that never start the
  // program expect 0.
  int Runs() { return zt::CountOf(zt::ReadFile(dir.file("runs")), "run"); }

  zt::TempDir dir;
  // Needs `dir` to be constructed already, so it must stay declared after it.
  std::string missing = dir.file("missing");
  const char* noLibrary = "libzelt-no-such-uuid.so.1";
};

TEST_F(GuidSourceTest, KernelFileComesFirst) {
  std::string kernel = dir.file("uuid");
  zt::WriteFile(kernel, "0a1b2c3d-4e5f-4061-8728-394a5b6c7d8e\n");
  CmnGuidTestSetSources(kernel.c_str(), nullptr, Program("", 0).c_str());
  Guid g;
  EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);
  EXPECT_EQ(Text(g), "0a1b2c3d-4e5f-4061-8728-394a5b6c7d8e");
  EXPECT_EQ(Runs(), 0);
}

TEST_F(GuidSourceTest, RealKernelFileGivesFreshGuids) {
  // Without the kernel file a later source would answer and the test would no longer check what it
  // is named for.
  if (access("/proc/sys/kernel/random/uuid", R_OK) != 0) GTEST_SKIP() << "no kernel uuid file";
  Guid a, b;
  EXPECT_EQ(CmnGenerateGuid(&a, 0), 0);
  EXPECT_EQ(CmnGenerateGuid(&b, 0), 0);
  EXPECT_EQ(GuidIsValid(&a), 1);
  EXPECT_NE(Text(a), Text(b));
  // The version is the top four bits of data3: a third group of 4061 gives 0x4061 >> 12 = 4.
  EXPECT_EQ(a.data3 >> 12, 4);  // random (version 4) GUIDs
}

TEST_F(GuidSourceTest, LibraryServesWhenTheKernelFileFails) {
  std::string kernel = dir.file("uuid");
  zt::WriteFile(kernel, "garbage\n");  // unreadable text falls through too
  CmnGuidTestSetSources(kernel.c_str(), nullptr, Program("", 0).c_str());
  Guid a, b;
  EXPECT_EQ(CmnGenerateGuid(&a, 0), 0);
  CmnGuidTestSetSources(missing.c_str(), nullptr, Program("", 0).c_str());
  EXPECT_EQ(CmnGenerateGuid(&b, 0), 0);
  // Both ways of losing the kernel file, bad text and no file, must lead to the same source. The
  // variant is the top two bits of data4[0]: 0x87 & 0xC0 gives 0x80.
  for (const Guid& g : {a, b}) {
    EXPECT_EQ(g.data3 >> 12, 4) << Text(g);             // the library's random GUID version
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80) << Text(g);      // and its variant bits
    EXPECT_NE(g.data1, (uint32_t)getpid()) << Text(g);  // not the last resort
  }
  EXPECT_NE(Text(a), Text(b));
  EXPECT_EQ(Runs(), 0);
}

TEST_F(GuidSourceTest, ProgramServesWhenKernelAndLibraryFail) {
  // Leading white space, upper-case digits and trailing text must all be tolerated in the
  // program's output.
  CmnGuidTestSetSources(missing.c_str(), noLibrary, Program("\\r\\n\\t FEDCBA98-7654-3210-0123-456789ABCDEF extra\\n", 0).c_str());
  Guid g;
  EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);
  EXPECT_EQ(Text(g), "fedcba98-7654-3210-0123-456789abcdef");
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);
  // A program that works is run again for each GUID; only failure is remembered.
  EXPECT_EQ(Runs(), 2);

  // Flags bit 0 skips the program.
  EXPECT_EQ(CmnGenerateGuid(&g, 1), 0);
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(g.data1, (uint32_t)getpid());
}

TEST_F(GuidSourceTest, FailingProgramIsSwitchedOffForTheProcess) {
  // Three kinds of failure: a good GUID with a non-zero exit code, a clean exit without a GUID,
  // and no output at all.
  for (auto [output, code] : {std::pair<std::string, int>{"00112233-4455-6677-8899-aabbccddeeff\\n", 1},
                              std::pair<std::string, int>{"no guid here\\n", 0},
                              std::pair<std::string, int>{"", 0}}) {
    CmnGuidTestSetSources(missing.c_str(), noLibrary, Program(output, code).c_str());
    // The log keeps growing through the loop, so each round compares with its own starting count:
    // 0 to 1, then 1 to 2, then 2 to 3.
    int before = Runs();
    Guid g;
    EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);
    EXPECT_EQ(g.data1, (uint32_t)getpid());
    EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);
    EXPECT_EQ(Runs(), before + 1) << output;  // tried once only
  }
  CmnGuidTestSetSources(missing.c_str(), noLibrary, missing.c_str());
  Guid g;
  EXPECT_EQ(CmnGenerateGuid(&g, 0), 0);  // a program that cannot start
  EXPECT_EQ(g.data1, (uint32_t)getpid());
}

// The last resort keeps the process id and takes every other field from the
// kernel's random bytes, so two GUIDs of one process differ.
TEST_F(GuidSourceTest, LastResortIsProcessIdAndRandomBytes) {
  CmnGuidTestSetSources(missing.c_str(), noLibrary, missing.c_str());
  Guid a, b;
  EXPECT_EQ(CmnGenerateGuid(&a, 0), 0);
  EXPECT_EQ(CmnGenerateGuid(&b, 1), 0);
  EXPECT_EQ(a.data1, (uint32_t)getpid());
  EXPECT_EQ(b.data1, (uint32_t)getpid());
  EXPECT_EQ(GuidIsValid(&a), 1);
  // data1 is the same process id in both, so the difference has to come from the other twelve
  // bytes.
  EXPECT_NE(memcmp(&a, &b, sizeof a), 0);
  EXPECT_NE(memcmp(a.data4 + 4, "\0\0\0\0", 4), 0);  // no fixed zero bytes
  EXPECT_EQ(CmnGenerateGuid(nullptr, 0), -1);
}

}  // namespace
