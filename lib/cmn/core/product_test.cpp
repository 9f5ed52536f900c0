// Product identity, versions and compatibility, the patch version line and the platform table.
#include "cmn/core/product.h"
#include "cmn/app/patchver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "cmn/cell/zr4platform.h"
#include "cmn/core/cmnptd.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/procinfo.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Checks version comparison, product texts, compatibility rules, the patch version line and the
// platform table against fixed expected values. Most tests call the functions directly. The patch
// line depends on process globals and on marker files, so its fixture writes markers into a
// temporary directory, and a child process sets the globals, builds the line and prints it for the
// parent to compare. The lookup that ends in an abort also runs in a child, where the signal and
// the trace can be inspected.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(CmnCompareVersions, FieldByField) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"A.09.00", "A.03.00", 1},  {"A.03.00", "A.09.00", -1}, {"A.09.00", "A.09.00", 0},
      {"A.09", "A.09.00", 1},     {"A.09.00.1", "A.09.00", -1}, {"A.10.00", "A.09.99", 1},
      {"A.06.11.%A0", "A.06.11.%B0", -1}, {"", "", 0},
  };
  // A differing field returns the raw strcmp result, whose size is not fixed by the C standard, so
  // just its sign is compared.
  for (const auto& c : cases) EXPECT_EQ(Sign(CmnCompareVersions(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
  // When one text runs out of fields the result is a literal 1 or -1, so the exact value can be
  // tested. For "A.09" the start index moves to 5, past the length of 4, while "A.09.00" still has
  // "00" left, which gives 1.
  EXPECT_EQ(CmnCompareVersions("A.09", "A.09.00"), 1);
  EXPECT_EQ(CmnCompareVersions("A.09.00.1", "A.09.00"), -1);
}

TEST(Product, StringsOfTheProductRecord) {
  char text[256];
  CmnGetProductString(sizeof text, text);
  EXPECT_STREQ(text, "QZ Lumaxo Torvane II A.09.00");
  // The full text has 28 characters. snprintf reports 28 for a 10-byte buffer, and the cut text is
  // replaced by an empty one.
  CmnGetProductString(10, text);
  EXPECT_STREQ(text, "");
  CmnGetProductVersionString(sizeof text, text);
  EXPECT_STREQ(text, "9.9.1.114");
  CmnGetProductVersionString(5, text);
  EXPECT_STREQ(text, "");
  // The stamp changes with each compile of the product code, so a lower bound is all that can be
  // tested.
  EXPECT_GT(bldDate, 1600000000);
}

TEST(Product, Compatibility) {
  // The FSBK row accepts any peer and sets the minimum A.06.00. The peer passes because "20" is
  // above "00" in the third field.
  EXPECT_EQ(IsCompatible("FSBK", "QZ Lumaxo Torvane II A.09.00", "BSM", "QZ Lumaxo Torvane II A.06.20"), 1);
  EXPECT_EQ(IsCompatible("FSBK", "QZ Lumaxo Torvane II A.09.00", "BSM", "QZ Lumaxo Torvane II A.05.00"), 0);
  EXPECT_EQ(IsCompatible("FSBK", "QZ Lumaxo Torvane II A.09.00", "BSM", "Other Product A.09.00"), 0);
  EXPECT_EQ(IsCompatible("FSBK", "A.09.00", "BSM", "QZ Lumaxo Torvane II A.09.00"), 0);  // no product name
  // XYZ has no row, so the default A.04.00.%B0 applies. The caller passes on its fourth field, %B1
  // against %B0, and the peer passes already on "05" against "04".
  EXPECT_EQ(IsCompatible("XYZ", "QZ A.04.00.%B1", "ABC", "QZ A.05.00"), 1);               // default row
  // BMA selects the media-agent table with the minimum A.06.11. A bare peer version carries no
  // product name, so the product comparison is skipped.
  EXPECT_EQ(IsAmsCompatible("FSBK", "QZ A.09.00", "BMA", "A.06.11"), 1);                  // bare peer version
  EXPECT_EQ(IsAmsCompatible("FSBK", "QZ A.09.00", "BMA", "A.06.10"), 0);
  EXPECT_EQ(IsAmsCompatible("FSBK", "QZ A.09.00", "BMA", ""), 0);
}

TEST(Product, VersionDisplay) {
  char display[256], version[256];
  // Three digits count as one major and two minor digits, so 123 becomes 01.23; four digits split
  // evenly, so 1234 becomes 12.34.
  ProductVersionDisplay("Core patch (BDL123)", display, version);
  EXPECT_STREQ(version, "A.01.23");
  EXPECT_STREQ(display, "Core patch (A.01.23)");
  ProductVersionDisplay("Core (BDL1234)", display, version);
  EXPECT_STREQ(version, "A.12.34");
  ProductVersionDisplay("Core (9.10)", display, version);
  EXPECT_STREQ(version, "A.09.10");
  ProductVersionDisplay("No level here", display, version);
  EXPECT_STREQ(display, "No level here");
  EXPECT_STREQ(version, "");
}

// The version line is built in a child process: the branding library is
// loaded once per process.
class PatchVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char exe[256];
    // The markers must list the running executable, which is this test binary, and not the program
    // name passed to Line.
    ASSERT_EQ(CmnGetOwnExeName(exe), 0);
    exe_ = exe;
  }

  // Marks the test program as installed by component "Core" at `level`.
  void InstallPatch(const std::string& level) const {
    // Besides the wanted entry the list holds a comment, an indented line and another program's
    // path, so the lookup has to pick the right line and cope with the mode and owner after the
    // path.
    zt::WriteFile(base_.file(".CII_Core"), "# files of the core\n  indented/ignored\n/opt/zelt/lbin/" + exe_ +
                                               " 0755 root\n/opt/zelt/lbin/other\n");
    zt::WriteFile(base_.file(".patch_core"), "header line\nCore patch bundle (" + level + ")\n");
  }

  // Returns what the child printed. A null `lib64` keeps the library directory already configured
  // for the test process.
  std::string Line(const char* program, const char* lib64) const {
    std::string line;
    auto r = zt::RunInChild([&] {
      snprintf(cmnPanBase, sizeof cmnPanBase, "%s", base_.path().c_str());
      if (lib64 != nullptr) snprintf(cmnPanLib64, sizeof cmnPanLib64, "%s", lib64);
      CmnSetProgName(program);
      // Texts that tell the branding library's answers from the stand-ins.
      snprintf(productID.name, sizeof productID.name, "%s", "Record Product");
      snprintf(productID.version, sizeof productID.version, "%s", "Z.00.00");
      char text[512];
      UnpackPatchVersion(sizeof text, text);
      fputs(text, stdout);
      // The exit code carries the error state to the parent, since the child's error record is not
      // visible there.
      return ErhGetError() == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << "an error was left marked\n" << r.err;
    return r.out;
  }

  // gtest builds a new fixture object for each test, so markers written by one test are not seen
  // by the next.
  zt::TempDir base_;
  std::string exe_;
};

TEST_F(PatchVersionTest, PatchLevelOfTheComponentThatHoldsTheProgram) {
  InstallPatch("BDL123");
  zt::TempDir noLibrary;
  const char* lib64 = noLibrary.path().c_str();
  // The blanks around the name must be gone from the finished line.
  std::string line = Line(" FSBK ", lib64);
  // rfind with position 0 is a prefix test. The text after "built on " varies with the build and
  // is left out.
  EXPECT_EQ(line.rfind("Record Product A.01.23: FSBK, internal build 114, built on ", 0), 0u) << line;
  InstallPatch("BDL1234");
  EXPECT_EQ(Line("FSBK", lib64).rfind("Record Product A.12.34: FSBK,", 0), 0u);
  // Without a dot the digits are kept together behind "A.0", giving A.00910, while 09.10 keeps its
  // fields. In both cases the part from the underscore on is dropped.
  InstallPatch("0910_b");
  EXPECT_EQ(Line("FSBK", lib64).rfind("Record Product A.00910: FSBK,", 0), 0u);
  InstallPatch("09.10_b");
  EXPECT_EQ(Line("FSBK", lib64).rfind("Record Product A.09.10: FSBK,", 0), 0u);
}

TEST_F(PatchVersionTest, WithoutPatchTheBrandingLibraryGivesTheVersion) {
  std::string lib = std::string(cmnPanLib64) + "/libLabelr_64bit.so";
  if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "branding library not installed at " << lib;
  // Line overwrites the product record with other texts, so this name and version can come just
  // from the library.
  EXPECT_EQ(Line("FSBK", nullptr).rfind("QZ Lumaxo Torvane II A.09.00: FSBK, internal build 114", 0), 0u);
}

TEST_F(PatchVersionTest, WithoutBrandingLibraryTheProductRecordStandsIn) {
  zt::TempDir empty;
  EXPECT_EQ(Line("FSBK", empty.path().c_str()).rfind("Record Product Z.00.00: FSBK,", 0), 0u);
}

TEST_F(PatchVersionTest, InetNeverLooksAtTheMarkers) {
  InstallPatch("BDL123");
  std::string line = Line("INET", nullptr);
  // The product name is not compared, because it depends on whether the branding library is
  // installed on the host.
  EXPECT_EQ(line.find("A.01.23"), std::string::npos) << line;
  EXPECT_NE(line.find(": INET, internal build"), std::string::npos) << line;
}

TEST_F(PatchVersionTest, LineThatDoesNotFitIsEmpty) {
  auto r = zt::RunInChild([] {
    char text[40];
    // The fill makes sure that an untouched buffer cannot pass for an empty result.
    memset(text, 'x', sizeof text);
    UnpackPatchVersion(sizeof text, text);
    return text[0] == '\0' ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Platforms, OsDescriptions) {
  Zr4PlatformRec rec;
  EXPECT_EQ(ZR4PlatformFromOsInfo(&rec, "gpl x86_64 linux-5.10"), 42);
  EXPECT_EQ(rec.osFamily, ZR4_OS_LINUX);
  EXPECT_EQ(rec.cpuFamily, ZR4_CPU_X86_64);
  // The number is major * 100 + minor: 5.10 gives 510 and 6.1 gives 601, so 5.10 ranks above 5.9.
  EXPECT_EQ(rec.versionNumber, 510u);
  EXPECT_STREQ(rec.versionText, "5.10");
  EXPECT_EQ(ZR4PlatformFromOsInfo(&rec, "microsoft x86_64 wNT-6.1-S"), 101);
  EXPECT_EQ(rec.versionLetter, 'S');
  EXPECT_EQ(rec.versionNumber, 601u);
  EXPECT_EQ(ZR4PlatformIdFromOsInfo("gpl x86_64 linux-1.2"), -1);  // version not accepted
  EXPECT_EQ(ZR4PlatformIdFromOsInfo("acme box os-1.0"), -1);
  // A minor field that is not numeric does not stop the platform from being recognized.
  EXPECT_EQ(ZR4PlatformFromOsInfo(&rec, "gpl x86_64 linux-5.x"), 42);
  EXPECT_EQ(ZR4PlatformIndex(42), 19);
  EXPECT_EQ(ProductPlatformFamily(101), 6);
  EXPECT_EQ(ProductPlatformFamily(50), 8);
  EXPECT_EQ(ProductPlatformFamily(42), 2);
  EXPECT_EQ(ProductPlatformClass('e'), 1);
  EXPECT_EQ(ProductPlatformClass('u'), 0);
}

// Every row can describe a host: its first accepted version, completed to
// "major.minor", gives the row's id and a platform record.
TEST(Platforms, EveryRowYieldsARecord) {
  for (const Zr4Platform* row = zr4Platforms; row->vendor != nullptr; row++) {
    std::string version(row->versions, strcspn(row->versions, " "));
    // An accepted version may be just a major with its dot; "5." would be completed to "5.0". The
    // text must not be empty, as back() needs a character.
    if (version.back() == '.') version += "0";
    std::string info = std::string(row->vendor) + " " + row->hardware + " " + row->os + "-" + version;
    Zr4PlatformRec rec;
    // A row also fails here when its description resolves to the id of a different row.
    EXPECT_EQ(ZR4PlatformFromOsInfo(&rec, info.c_str()), row->platformId) << info;
    EXPECT_EQ(rec.osFamily, row->osFamily) << info;
  }
}

TEST(Platforms, FeatureChecks) {
  EXPECT_EQ(IsProductSSDSupported("gpl x86_64 linux-5.10"), 7);
  // The next three lines change one part at a time: 6.1 with S is accepted, the letter W is
  // refused, and so is version 5.2.
  EXPECT_EQ(IsProductSSDSupported("microsoft x86_64 wNT-6.1-S"), 7);
  EXPECT_EQ(IsProductSSDSupported("microsoft x86_64 wNT-6.1-W"), 0);
  EXPECT_EQ(IsProductSSDSupported("microsoft x86_64 wNT-5.2-S"), 0);
  EXPECT_EQ(IsProductSSDSupported("ibm rs6000 aix-7.2"), 6);
  EXPECT_EQ(IsProductSSDSupported("sun sun4 solaris-5.10"), 6);
  EXPECT_EQ(IsProductSSDSupported("qz ia64 qz-ux-11.31"), 6);
  EXPECT_EQ(IsProductSSDSupported("qz s800 qz-ux-11.31"), 0);  // PA-RISC
  EXPECT_EQ(IsProductSSDSupported("qz s800 qz-ux-B.11.31"), 0);
  EXPECT_EQ(IsProductSSDSupported("nothing known"), 0);
  EXPECT_EQ(IsProductCloudDeviceSupported("gpl x86_64 linux-5.10", "A.09.00"), 1);
  // Same host as the line before, so the refusal comes from the product version alone.
  EXPECT_EQ(IsProductCloudDeviceSupported("gpl x86_64 linux-5.10", "A.08.00"), 0);
  EXPECT_EQ(IsProductCloudDeviceSupported("gpl i386 linux-5.10", "A.09.00"), 0);
  EXPECT_EQ(IsProductCloudDeviceSupported("microsoft x86_64 wNT-10.0-S", "A.10.00"), 1);
}

TEST(PlatformsDeathTest, UnknownPlatformIdIsFatal) {
  auto r = zt::RunTraced([] {
    ZR4PlatformIndex(9999);
    // Reached just when the lookup returns, in which case the signal check below fails.
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.exitCode;
  EXPECT_NE(zt::Unexpected(r).find("ErhAssert in PlatOff"), std::string::npos) << r.trace;
}

}  // namespace
