// Item names, typed names, item types and the integration table.
#include "cmn/cell/cmnitem.h"

#include <gtest/gtest.h>

#include <string>

#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"

namespace {

// Exercises name checks, typed-name splitting, type checks and table look-ups. Each test runs its
// expectations inside zt::ChildChecks and then expects exit code 0, showing the captured error
// text on failure. ErhClear stands between refusals so that a mark read afterwards belongs to the
// latest call.
TEST(CmnItem, NamesAndTheirRefusals) {
  auto r = zt::ChildChecks([] {
    EXPECT_EQ(CmnValidItemName("Daily backup"), 0);
    const char* bad[] = {"", "a/b", "a\\b", "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b", "tab\there"};
    for (const char* name : bad) {
      ErhClear("", 0);
      EXPECT_EQ(CmnValidItemName(name), -1) << name;
      EXPECT_EQ(ErhGetError(), CMN_ERR_ITEMNAME) << name;
    }
    ErhClear("", 0);
    EXPECT_EQ(CmnValidItemName(nullptr), -1);
    ErhClear("", 0);
    EXPECT_EQ(CmnValidItemPathName("dir/sub\\name"), 0);
    EXPECT_EQ(CmnValidItemPathName("dir/*"), -1);
    // The path variant shares its check with the plain one, so the mark names CmnValidItemName.
    EXPECT_STREQ(ErhGetErrorPtr()->markFunction, "CmnValidItemName");
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CmnItem, TypedNames) {
  auto r = zt::ChildChecks([] {
    int type = 0;
    char name[256];
    // "Oracle" matches the row "oracle" because integration names are compared without regard to
    // case.
    EXPECT_EQ(CmnItemFromTname(&type, name, "schedule", "Oracle nightly run"), 0);
    EXPECT_EQ(type, 201);
    EXPECT_STREQ(name, "nightly run");
    char path[1024];
    EXPECT_EQ(CmnItemRelativePathFromTname(&type, path, "datalist", "filesystem host1/home"), 0);
    EXPECT_EQ(type, CMN_ITEM_TYPE_IN_DIR);
    EXPECT_STREQ(path, "datalists/filesystem/host1/home");
    EXPECT_EQ(CmnItemRelativePathFromTname(&type, path, "datalist", "oracle db1"), 0);
    EXPECT_STREQ(path, "db1");

    EXPECT_EQ(CmnItemFromTname(&type, name, "datalist", "nosuch x"), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_ITEMNAME);
    ErhClear("", 0);
    EXPECT_EQ(CmnItemFromTname(&type, name, "copylist", "oracle x"), -1);  // oracle has no copy lists
    ErhClear("", 0);
    EXPECT_EQ(CmnItemFromTname(&type, name, "bogus", "oracle x"), -1);
    ErhClear("", 0);
    // The same separator would pass in CmnItemRelativePathFromTname, which allows path characters.
    EXPECT_EQ(CmnItemFromTname(&type, name, "datalist", "oracle a/b"), -1);
    ErhClear("", 0);
    // The 300 letters pass the character check; the limit of 255 refuses them.
    EXPECT_EQ(CmnItemFromTname(&type, name, "datalist", ("oracle " + std::string(300, 'n')).c_str()), -1);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CmnItem, TypesAndTable) {
  auto r = zt::ChildChecks([] {
    EXPECT_EQ(CmnValidSingleFile(0), 0);
    EXPECT_EQ(CmnValidSingleFile(31), 0);
    EXPECT_EQ(CmnValidSingleFile(25), -1);
    EXPECT_EQ(ErhGetErrorPtr()->severity, ERH_SEV_CRITICAL);
    ErhClear("", 0);
    EXPECT_EQ(CmnValidSingleFile(32), -1);
    ErhClear("", 0);
    EXPECT_EQ(CmnValidGroup(261), 0);
    EXPECT_EQ(CmnValidGroup(74), 0);
    // 1 lies in the gap between the ranges 0-0 and 2-2.
    EXPECT_EQ(CmnValidGroup(1), -1);
    EXPECT_EQ(ErhGetError(), CMN_ERR_ITEMTYPE);

    int rows = 0;
    for (const CmnInteg* row = CmnIntegTable(); row->name != nullptr; row++) rows++;
    // The end row is not counted. Adding or removing an integration must change this number.
    EXPECT_EQ(rows, 28);
    EXPECT_EQ(CmnIntegGetId("ORACLE"), 10);
    EXPECT_EQ(CmnIntegGetId("nothing"), -2);
    const CmnIntegOption* o = CmnIntegFindOption(CmnIntegFind("oracle"), "trans");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->text, "-trans");
    EXPECT_EQ(CmnIntegFindOption(CmnIntegFind("filesystem"), "-trans"), nullptr);
    // "-copy" is not among the first row's options, so a hit shows that a null row searches beyond
    // it.
    EXPECT_NE(CmnIntegFindOption(nullptr, "-copy"), nullptr);
    EXPECT_STREQ(CmnIntegOptionByCode(CmnIntegFind("filesystem"), 10), "-enhincr");
    const char* list[] = {"alpha", "Beta", nullptr};
    EXPECT_STREQ(CmnStrListFind(list, "BETA"), "Beta");
    EXPECT_EQ(CmnStrListFind(list, "gamma"), nullptr);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
