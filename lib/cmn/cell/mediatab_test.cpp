// Media classes, device policies, medium states and header-label formats.
#include "cmn/cell/mediatab.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cmn/cell/globalopt.h"

namespace {

// The options record starts zeroed in every test and is put back afterwards.
class MediaTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is process-wide, so options set by one test would reach the next; the whole
    // struct is copied by value before it is cleared.
    g_ = CmnGlobalOptionsEnsure();
    saved_ = *g_;
    memset(g_, 0, sizeof *g_);
  }
  void TearDown() override { *g_ = saved_; }
  GlobalOptions* g_ = nullptr;

 private:
  GlobalOptions saved_{};
};

TEST_F(MediaTabTest, MediaClassLookup) {
  // Id 18 stands between 4 and 5 in the table, so a search that relied on sorted ids would miss
  // rows. Id 15 is a gap, and 99 and -1 lie outside; the three run to the end row, where 0 also
  // stops.
  struct {
    int32_t id;
    const char* name;
  } cases[] = {{1, "DDS"},     {7, "File"},     {18, "SAIT"},    {5, "T3480/T4890/T9490"}, {30, "CloudAzure"},
               {0, "UNKNOWN"}, {15, "UNKNOWN"}, {99, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, mediaClasses[MmMediaClassIndex(c.id)].name) << c.id;
  const MediaClass& lto = mediaClasses[MmMediaClassIndex(13)];
  EXPECT_EQ(36 * 2592000, lto.ageLimit);
  EXPECT_EQ(250, lto.overwritesLimit);
  EXPECT_EQ(104857600u, lto.defaultSize);
  EXPECT_EQ(4, lto.defaultConc);
  const MediaClass& wemb = mediaClasses[MmMediaClassIndex(20)];
  EXPECT_EQ(0, wemb.ageLimit);
  EXPECT_EQ(3, wemb.defaultConc);
}

TEST_F(MediaTabTest, DevicePolicyTable) {
  int n = 0;
  while (devPolicies[n].id != 0) n++;
  // The end row is not counted. Adding or removing a policy changes this number, and the checks on
  // n - 1 rely on Automigration staying last.
  EXPECT_EQ(11, n);
  EXPECT_STREQ("UNKNOWN", devPolicies[n].name);
  EXPECT_STREQ("Standalone", devPolicies[0].name);
  // Bits 23 to 30 are set, which covers media classes 23, 24 and 30 of the class table.
  EXPECT_EQ(0x7F800000u, devPolicies[1].mediaClasses);
  EXPECT_STREQ("Automigration", devPolicies[n - 1].name);
  EXPECT_EQ(0, devPolicies[n - 1].visible);
}

TEST_F(MediaTabTest, MediumState) {
  // With the limits 1000 and 250 used below, 95 percent puts the fair thresholds at age 950 and
  // 237.5 overwrites, so 238 is FAIR and 237 still GOOD. The row with age -50 is a medium created
  // after `now`; a negative age reaches no limit.
  g_->MmFairLimit = 95;
  const int64_t now = 100000;
  struct {
    int errors;
    int64_t age;
    int32_t overwrites;
    int expected;
  } cases[] = {
      {0, 960, 10, MM_MEDIUM_FAIR},  {0, 940, 10, MM_MEDIUM_GOOD}, {0, 950, 10, MM_MEDIUM_FAIR},
      {0, 1000, 10, MM_MEDIUM_POOR}, {1, 0, 0, MM_MEDIUM_POOR},    {0, 10, 250, MM_MEDIUM_POOR},
      {0, 10, 238, MM_MEDIUM_FAIR},  {0, 10, 237, MM_MEDIUM_GOOD}, {0, -50, 0, MM_MEDIUM_GOOD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, MmMediumState(now, c.errors, now - c.age, c.overwrites, 1000, 250))
        << "age " << c.age << " overwrites " << c.overwrites;
  }
  // A threshold that is a whole number is reached exactly: 50 x 14 / 100 = 7
  // and 25 x 28 / 100 = 7 (a share of 0.14 or 0.28 taken first lies above).
  g_->MmFairLimit = 14;
  EXPECT_EQ(MM_MEDIUM_FAIR, MmMediumState(now, 0, now - 7, 0, 50, 250));
  EXPECT_EQ(MM_MEDIUM_GOOD, MmMediumState(now, 0, now - 6, 0, 50, 250));
  g_->MmFairLimit = 28;
  // Age is 0 here, so only the overwrites can reach a threshold.
  EXPECT_EQ(MM_MEDIUM_FAIR, MmMediumState(now, 0, now, 7, 1000, 25));
  EXPECT_EQ(MM_MEDIUM_GOOD, MmMediumState(now, 0, now, 6, 1000, 25));
  // Without options read the fair share is 0: every usable medium is FAIR.
  g_->MmFairLimit = 0;
  EXPECT_EQ(MM_MEDIUM_FAIR, MmMediumState(now, 0, now, 0, 1000, 250));
}

TEST_F(MediaTabTest, LabelFormat) {
  strcpy(g_->ClnTapeBCPrefix, "CLN");
  // The barcode is tested before the label, so "CLNX" gives 10 even with an empty label. Label and
  // prefix comparisons are exact and case-sensitive: "-tar " and "-TAR" fall through to 7, and
  // "cln1" does not match "CLN".
  struct {
    const char* label;
    const char* barcode;
    int expected;
  } cases[] = {
      {"-tar", "CLN001", 10},
      {"", "CLNX", 10},
      {"-tar", "ABC001", 2},
      {"-tar ", nullptr, 7},
      {"-cpio", "", 3},
      {"-ZeltStorage", nullptr, 4},
      {"-FileSystem", nullptr, 5},
      {"-Torvane I", nullptr, 6},
      {"-ansi", nullptr, 8},
      {"-qbackup", nullptr, 9},
      {"-Cleaning Tape", nullptr, 10},
      {"-UNKNOWN", nullptr, 12},
      {"-foreign application", nullptr, 13},
      {"-other", nullptr, 7},
      {"tar", nullptr, 1},
      {"", nullptr, 0},
      {nullptr, nullptr, 0},
      {"-TAR", "cln1", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, MmMediumLabelFormat(c.label, c.barcode))
        << (c.label ? c.label : "(null)") << " / " << (c.barcode ? c.barcode : "(null)");
  }
  // An empty prefix never marks a cleaning tape.
  g_->ClnTapeBCPrefix[0] = '\0';
  // A comparison over zero characters would match every barcode, so the lookup must skip an empty
  // prefix and go on to the label.
  EXPECT_EQ(2, MmMediumLabelFormat("-tar", "CLN001"));
}

}  // namespace
