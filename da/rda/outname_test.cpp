// Output names: -into, -as, the length limit, the configuration object and
// sections.
#include "rda/outname.h"

#include <string>
#include <vector>

#include "cmn/os/panpaths.h"
#include "cmn/text/strutil.h"
#include "rda/rdatest.h"

namespace {

// Checks the mapping of names by parsing a short command line into the global options and
// comparing the path that comes back. Each test calls Options first, then sets by hand what the
// command line leaves out, such as opt.configuration or a section entry. Out turns a refused name
// into "(null)", so refusals compare like ordinary results. Some tests also check the flag the
// mapping clears or the reports it leaves.
class OutName : public rt::Fixture {
 protected:
  static void Options(std::vector<const char*> words) {
    words.insert(words.begin(), "fsrs");
    OptParseOptionsR(static_cast<int>(words.size()), words.data());
    opt.selTree = 0;
  }
  // The result is copied because the next call may reuse the buffer.
  static std::string Out(const char* name) {
    char* out = GetFullOutputName(name);
    return out != nullptr ? out : "(null)";
  }
};

TEST_F(OutName, IntoPutsTheWholeNameUnderTheDirectory) {
  Options({"-trees", "/a", "-into", "/r"});
  EXPECT_EQ(Out("/a/b"), "/r/a/b");
  EXPECT_EQ(Out("/a"), "/r/a");
  EXPECT_EQ(RdaOutputRootLength(0), strlen("/r/a"));
}

TEST_F(OutName, AsReplacesTheTreePath) {
  Options({"-trees", "/a", "-as", "/r"});
  EXPECT_EQ(Out("/a/b"), "/r/b");
  EXPECT_EQ(Out("/a/b/c"), "/r/b/c");
  // The tree's own name leaves no tail, so the output is the -as path alone.
  EXPECT_EQ(Out("/a"), "/r");
  EXPECT_EQ(RdaOutputRootLength(0), strlen("/r"));
}

TEST_F(OutName, WithoutIntoOrAsTheNameStays) {
  Options({"-trees", "/a"});
  EXPECT_EQ(Out("/a/b"), "/a/b");
  EXPECT_EQ(RdaOutputRootLength(0), strlen("/a"));
  EXPECT_EQ(RdaTreePlain(0), 1);
  // No tree is selected, so neither -into nor -as can apply.
  opt.selTree = -1;
  EXPECT_EQ(Out("/x/y"), "/x/y");
}

TEST_F(OutName, AnOutputAbove1022BytesIsRefusedAsCritical) {
  Options({"-trees", "/a", "-into", "/r"});
  // "/a/" and 1017 x make 1020 bytes; "/r" in front brings the output to exactly 1022. The extra
  // "y" below makes it 1023.
  std::string fits = "/a/" + std::string(1022 - 2 - 3, 'x');
  EXPECT_EQ(Out(fits.c_str()).size(), 1022u);
  EXPECT_TRUE(rt::Reports().empty());
  std::string over = fits + "y";
  EXPECT_EQ(Out(over.c_str()), "(null)");
  ASSERT_EQ(rt::ReportsOf(84).size(), 1u);
  EXPECT_EQ(rt::ReportsOf(84)[0].text, "84:/r|" + over);
  EXPECT_EQ(rt::ReportsOf(84)[0].severity, ERH_SEV_CRITICAL);
}

TEST_F(OutName, TheConfigurationObjectGoesToTheTemporaryFolder) {
  Options({"-trees", "/CONFIGURATION"});
  opt.configuration = 1;
  std::string tmp = cmnPanTmp;
  // The code adds a "/" only when the folder lacks one, so the expected path is the same either
  // way.
  if (!tmp.empty() && tmp.back() == '/') tmp.pop_back();
  EXPECT_EQ(Out("/CONFIGURATION/SystemRecoveryData/x"), tmp + "/config/SystemRecoveryData/x");
  EXPECT_EQ(opt.configuration, 1);
  EXPECT_EQ(Out("/CONFIGURATION/Other/x"), "/CONFIGURATION/Other/x");  // user data
  EXPECT_EQ(opt.configuration, 0);
}

// The tree's -into wins over the temporary folder, and the flag is cleared although the name is a
// configuration object's.
TEST_F(OutName, AConfigurationObjectRestoredIntoAFolderIsMappedAsUserData) {
  Options({"-trees", "/CONFIGURATION", "-into", "/r"});
  opt.configuration = 1;
  EXPECT_EQ(Out("/CONFIGURATION/SystemRecoveryData/x"), "/r/CONFIGURATION/SystemRecoveryData/x");
  EXPECT_EQ(opt.configuration, 0);
}

TEST_F(OutName, ASectionWithANewNameReplacesItsOldName) {
  Options({"-trees", "/a"});
  opt.selTree = -1;
  ASSERT_GT(opt.sections.limit, 0);  // the list's first slot, freed with the options
  opt.sections.count = 1;
  opt.sections.entries[0].name = StrDup("/dev/old");
  opt.sections.entries[0].newName = StrDup("/dev/new");
  // "/dev/old" is a prefix of "/dev/old1", so only the "1" is carried over; "/dev/x" does not
  // match and is appended whole.
  EXPECT_EQ(Out("/dev/old1"), "/dev/new1");
  EXPECT_EQ(Out("/dev/x"), "/dev/new/dev/x");
  safe_free(opt.sections.entries[0].newName, "outname_test", __LINE__);
  // The slot is freed with the options, so a pointer left here would be freed twice.
  opt.sections.entries[0].newName = nullptr;
  EXPECT_EQ(Out("/dev/old1"), "/dev/old1");  // no new name: the name itself
}

}  // namespace
