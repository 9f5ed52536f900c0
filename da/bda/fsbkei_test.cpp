// fsbk with enhanced incremental, as a program in console mode: the
// catalogue database below its own install tree, a first backup at level 1
// and an incremental after it that selects through the catalogue, the end
// record's flags, and the old-layout repository that refuses an incremental.
#include <gtest/gtest.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "agentrun.h"
#include "bda/bdatest.h"
#include "bda/enhincr.h"
#include "catwriter.h"
#include "manifest.h"
#include "streamread.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;

// An install tree with the catalogue of bdatest.h, its log and enhanced-
// incremental folders, and a tree to back up on its mount point (the
// volume).
class FsbkEi : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/opt", "/opt/zelt", "/opt/zelt/lbin", "/opt/zelt/lib", "/opt/zelt/lib/nls", "/etc",
                          "/etc/opt", "/etc/opt/zelt", "/etc/opt/zelt/client", "/etc/opt/zelt/server", "/var",
                          "/var/opt", "/var/opt/zelt", "/var/opt/zelt/log", "/var/opt/zelt/tmp",
                          "/var/opt/zelt/enhincrdb", "/tree", "/trace"})
      mkdir((root_.path() + d).c_str(), 0755);
    std::vector<zt::CatEntry> entries = bt::Catalogue();
    for (zt::CatEntry& e : entries)
      if (e.set != 11) e.text += "\\n";
    zt::WriteLocaleCatalogue(root_.path() + "/opt/zelt/lib/nls", "C", entries);
    now_ = time(nullptr);
  }

  std::string Tree() const { return root_.file("tree"); }
  std::string Mount() const { return zt::MountOf(Tree()); }
  // M: the mount point with every '/' turned '_' ("/" gives "_").
  std::string Mangled() const {
    std::string m = Mount();
    std::replace(m.begin(), m.end(), '/', '_');
    return m;
  }
  std::string Repository() const { return root_.file("var/opt/zelt/enhincrdb") + "/" + Mangled(); }
  std::string Log() const { return zt::ReadFile(root_.file("var/opt/zelt/log/enhincr.log")); }

  void OldFile(const std::string& path) {
    zt::WriteFile(path, "data");
    struct timeval tv[2] = {{now_ - 100000, 0}, {now_ - 100000, 0}};
    utimes(path.c_str(), tv);
  }

  zt::ChildResult Run(const Words& words) const {
    zt::ProgramRun run;
    run.args = {FSBK_PATH};
    run.args.insert(run.args.end(), words.begin(), words.end());
    run.env = {"LANG", "ZR4DBG", "ZR4OPTS", "ZR4ENHINCR", "ZR4ENHINCRFLAGS", "ZELT_TEST_ROOT=" + root_.path(),
               "ZELT_TEST_SLEEPS=" + root_.file("sleeps"), "LC_ALL=C", "ZR4_IPC_DNSRETRYCOUNT=0",
               "ZR4DBGDIR=" + root_.file("trace"), "ZR4NOSINCETIMEADJUST=1", "ZR4ENHINCRLOG=257",
               zt::AgentSanitizerEnv()};
    return zt::RunInPty(run);
  }

  // A backup of the tree at level 1 into `out`; since 0 is a full backup.
  zt::ChildResult Backup(const std::string& out, int64_t since, int64_t start) {
    Words words = {"-vol", Mount(), "-trees", Tree(), "-enhincr", "1", "-touch", "-output", root_.file(out),
                   "-start", std::to_string(start)};
    if (since != 0) words.insert(words.end(), {"-since", std::to_string(since)});
    return Run(words);
  }

  // A full backup at level 1 of the tree holding "keep", then an incremental
  // after "moved" (old times) was renamed into the tree, which writes it
  // alone through the catalogue.  The full backup's run.
  zt::ChildResult FullThenRenamedIntoTheTree() {
    OldFile(Tree() + "/keep");
    OldFile(root_.file("moved"));
    const int64_t s1 = now_ + 10, s2 = now_ + 20;
    zt::ChildResult first = Backup("out1", 0, s1);
    EXPECT_EQ(first.exitCode, 0) << first.out;
    EXPECT_EQ(Names("out1"), (Words{"", "keep"}));
    EXPECT_EQ(EndStatus("out1"), EI_END_IN_USE | EI_END_COMPLETE);
    struct stat st;
    EXPECT_EQ(stat((Repository() + "/EnhInc" + Mangled() + ".db").c_str(), &st), 0);
    EXPECT_EQ(rename(root_.file("moved").c_str(), (Tree() + "/moved").c_str()), 0);
    zt::ChildResult second = Backup("out2", s1, s2);
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_EQ(Names("out2"), (Words{"", "moved"}));
    EXPECT_EQ(EndStatus("out2"), EI_END_IN_USE | EI_END_COMPLETE);
    return first;
  }

  Words Names(const std::string& out) const {
    zt::StreamFile s = zt::ReadStream(root_.file(out));
    EXPECT_TRUE(s.ok) << s.error;
    zt::Manifest m = zt::ManifestOf(s);
    Words names;
    for (const zt::ManifestObject& o : m.objects) names.push_back(o.name == Tree() ? "" : o.name.substr(Tree().size() + 1));
    return names;
  }
  uint32_t EndStatus(const std::string& out) const {
    zt::StreamFile s = zt::ReadStream(root_.file(out));
    return s.records.empty() ? 0xFFFFFFFFu : s.records.back().end.endStatus;
  }

  zt::TempDir root_;
  int64_t now_ = 0;
};

// The first backup makes the repository (0600) and its database; the
// incremental after it writes the file renamed into the tree, whose times
// are old, and leaves the untouched one out.
TEST_F(FsbkEi, AnIncrementalSelectsThroughTheCatalogue) {
  FullThenRenamedIntoTheTree();
  struct stat st;
  ASSERT_EQ(stat(Repository().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Log().find("Detected via enhanced incremental (new detection): moved\n"), std::string::npos) << Log();
}

// On a host where the product has made none of its folders below /var/opt
// yet, the first backup makes the catalogue's (owner-only) and the
// incremental after it selects through it, with no report.
TEST_F(FsbkEi, TheFirstBackupMakesTheMissingCatalogueFolders) {
  for (const char* d : {"var/opt/zelt/enhincrdb", "var/opt/zelt/tmp", "var/opt/zelt/log", "var/opt/zelt"})
    ASSERT_EQ(rmdir(root_.file(d).c_str()), 0) << d;
  zt::ChildResult first = FullThenRenamedIntoTheTree();
  EXPECT_EQ(first.out.find("1424:"), std::string::npos) << first.out;
  struct stat st;
  ASSERT_EQ(stat(root_.file("var/opt/zelt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An old-layout repository without the database: an incremental ends with 4
// and 81/1425; a full backup removes it and goes on.
TEST_F(FsbkEi, AnOldLayoutRepository) {
  OldFile(Tree() + "/f");
  mkdir(Repository().c_str(), 0700);
  mkdir((Repository() + "/00").c_str(), 0700);
  mkdir((Repository() + "/A5").c_str(), 0700);
  zt::WriteFile(Repository() + "/A5/x", "x");
  zt::WriteFile(Repository() + "/_0.cts", "x");

  zt::ChildResult incr = Backup("out1", now_ - 5, now_);
  EXPECT_EQ(incr.exitCode, 4) << incr.out;
  EXPECT_NE(incr.out.find("1425:" + Mount()), std::string::npos) << incr.out;
  struct stat st;
  EXPECT_EQ(stat((Repository() + "/A5/x").c_str(), &st), 0);

  zt::ChildResult full = Backup("out2", 0, now_);
  EXPECT_EQ(full.exitCode, 0) << full.out;
  EXPECT_EQ(full.out.find("1425:"), std::string::npos) << full.out;
  for (const char* gone : {"/00", "/A5", "/_0.cts"}) EXPECT_NE(stat((Repository() + gone).c_str(), &st), 0) << gone;
  EXPECT_EQ(Names("out2"), (Words{"", "f"}));
}

}  // namespace
