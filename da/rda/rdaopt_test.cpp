// Restore options: option words and the fields they set, the refusals, the
// option file, the pre-scan and the early exits, the list helpers and the
// texts.
#include "rda/rdaopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/cmntest.h"
#include "rda/rdatest.h"
#include "testsupport.h"

namespace {

// These tests run with optRawSections at 0, so -as and -verify act on trees; RawOptions further
// down sets it to 1 and covers the handling of sections. Parses that end the process run in a
// child, the others change `opt` in the test process itself.
class Options : public rt::Fixture {};

// Parses `words` behind the program name.  The vector of pointers must live
// as long as `opt`, which points into it: kept by the caller.
std::vector<const char*> Args(const std::vector<std::string>& words) {
  // The parse starts at index 1, so the program name must fill slot 0. The pointers lead into the
  // strings of `words`, which therefore must stay alive and unchanged as well. No NULL closes the
  // list; the parser goes by the count it is given.
  std::vector<const char*> args{"fsrs"};
  for (const std::string& w : words) args.push_back(w.c_str());
  return args;
}

// Copies the entries into strings, so that a comparison goes by content and not by pointer, and a
// failure prints the words.
std::vector<std::string> Texts(const Avec& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; i++) out.push_back(v.items[i]);
  return out;
}

// Reads only the entries below `count`; slots between `count` and `limit` are allocated but hold
// no tree. The order is that of the command line.
std::vector<std::string> TreePaths() {
  std::vector<std::string> out;
  for (int i = 0; i < opt.trees.count; i++) out.push_back(opt.trees.entries[i].path);
  return out;
}

// One run of the parser. `check` takes no argument and captures nothing: it reads the global
// `opt`, so it must run after the parse and before OptFree.
struct WordCase {
  const char* name;
  std::vector<std::string> words;
  const char* oldMerge;  // ZR4OLDMERGE, NULL: unset
  std::function<void()> check;
};

// Each row gets a record fresh from OptInit, so no row depends on the one before it. The rows
// follow the session manager's rules for values: several of them, such as a closing -report
// without its number, would end the process at a console.
TEST_F(Options, WordsSetTheirFields) {
  const std::vector<WordCase> cases = {
      {"defaults", {}, nullptr,
       [] {
         EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_MERGE);
         EXPECT_STREQ(opt.volume, "/");
         EXPECT_EQ(opt.maPort, -1);
         EXPECT_STREQ(opt.maHost, "");
         EXPECT_EQ(opt.agentId, getpid());
         EXPECT_EQ(opt.blockSize, 8192);
         EXPECT_EQ(opt.sparseBlockSize, 512);
         EXPECT_DOUBLE_EQ(opt.load, 1.0);
         EXPECT_EQ(opt.cdf, 1);
         EXPECT_EQ(opt.selTree, -1);
         EXPECT_EQ(opt.selSection, -1);
         EXPECT_EQ(opt.trees.count, 0);
         // The slots exist before the first entry does: count 0 and limit 5 right after OptInit.
         EXPECT_EQ(opt.trees.limit, RDA_LIST_INITIAL);
         EXPECT_EQ(opt.files.limit, RDA_LIST_INITIAL);
         EXPECT_EQ(opt.sections.limit, RDA_LIST_INITIAL);
         EXPECT_EQ(opt.preExec, nullptr);
         EXPECT_EQ(opt.input, nullptr);
         EXPECT_STREQ(opt.partialPath, "");
         EXPECT_EQ(opt.partial, 0);
       }},
      {"overwrite", {"-overwrite"}, nullptr, [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OVERWRITE); }},
      {"overwrite abbreviated", {"-ov"}, nullptr, [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OVERWRITE); }},
      {"no_overwrite", {"-no_overwrite"}, nullptr, [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_KEEP); }},
      {"merge", {"-merge"}, nullptr,
       [] {
         // The mode alone proves nothing here, since merge is also the default; the separate
         // `merge` field shows that the option was seen.
         EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_MERGE);
         EXPECT_EQ(opt.merge, 1);
       }},
      {"merge_new, ZR4OLDMERGE=1", {"-merge_new"}, "1", [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OLD_MERGE); }},
      {"merge_new, ZR4OLDMERGE=0", {"-merge_new"}, "0", [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_MERGE); }},
      {"merge_new, unset", {"-overwrite", "-merge_new"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_MERGE); }},
      {"full", {"-full"}, nullptr,
       [] {
         EXPECT_EQ(opt.full, 1);
         // -full brings overwrite with it, but the rows below show its limits: it replaces the
         // default and -merge, while a -no_overwrite given before it, or a -merge_new that chose
         // the old merge, stays. A -no_overwrite or -merge_new after it wins too. The result thus
         // depends on the order for -merge_new without ZR4OLDMERGE, not for -no_overwrite.
         EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OVERWRITE);
       }},
      {"full, no_overwrite after", {"-full", "-no_overwrite"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_KEEP); }},
      {"full, no_overwrite before", {"-no_overwrite", "-full"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_KEEP); }},
      {"full, overwrite before", {"-overwrite", "-full"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OVERWRITE); }},
      {"full, merge_new before", {"-merge_new", "-full"}, "1",
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OLD_MERGE); }},
      {"full, merge_new after", {"-full", "-merge_new"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_MERGE); }},
      {"full, merge before", {"-merge", "-full"}, nullptr,
       [] { EXPECT_EQ(opt.conflictMode, RDA_CONFLICT_OVERWRITE); }},
      {"trees and an exclusion", {"-trees", "/a", "/b", "-exclude", "/a/x"}, nullptr,
       [] {
         // Every tree path gets a closing "/". The assertion comes first because the loop below
         // indexes two entries, which must exist. A group option applies to each tree of its
         // -trees group, so both trees carry their own copy of the exclusion.
         ASSERT_EQ(TreePaths(), (std::vector<std::string>{"/a/", "/b/"}));
         for (int i = 0; i < 2; i++) {
           EXPECT_EQ(Texts(opt.trees.entries[i].exclude), std::vector<std::string>{"/a/x"});
           EXPECT_EQ(opt.trees.entries[i].restFinished, 1);
           EXPECT_EQ(opt.trees.entries[i].as, nullptr);
         }
       }},
      {"tree paths normalised", {"-tr", "/", "//a//b/", "-only", "x//y", "-skip", "*.o"}, nullptr,
       [] {
         // Repeated slashes shrink to one and the closing "/" is not doubled: "/" stays "/" and
         // "//a//b/" becomes "/a/b/". Patterns of -only are normalised as well, but get no closing
         // slash.
         ASSERT_EQ(TreePaths(), (std::vector<std::string>{"/", "/a/b/"}));
         EXPECT_EQ(Texts(opt.trees.entries[1].only), std::vector<std::string>{"x/y"});
         EXPECT_EQ(Texts(opt.trees.entries[1].skip), std::vector<std::string>{"*.o"});
       }},
      {"exclusion without a tree", {"-exclude", "/tmp"}, nullptr,
       [] {
         // A group option needs a tree to attach to; with none given the parser adds "/" itself.
         ASSERT_EQ(TreePaths(), std::vector<std::string>{"/"});
         EXPECT_EQ(Texts(opt.trees.entries[0].exclude), std::vector<std::string>{"/tmp"});
       }},
      {"two group options without a tree share one tree", {"-exclude", "/a", "-exclude", "/b", "-skip", "c"}, nullptr,
       [] {
         // The tree "/" is added for the first -exclude only. The later options find it and add to
         // its vectors; a second "/" would split the selection over two trees.
         ASSERT_EQ(TreePaths(), std::vector<std::string>{"/"});
         EXPECT_EQ(Texts(opt.trees.entries[0].exclude), (std::vector<std::string>{"/a", "/b"}));
         EXPECT_EQ(Texts(opt.trees.entries[0].skip), std::vector<std::string>{"c"});
       }},
      {"second group", {"-trees", "/a", "/b", "-trees", "/c", "-exclude", "/c/x"}, nullptr,
       [] {
         ASSERT_EQ(opt.trees.count, 3);
         // A new -trees opens a new group, so options behind it leave the trees of earlier groups
         // alone. Only the third tree, "/c/", receives the exclusion.
         EXPECT_EQ(opt.trees.entries[0].exclude.count, 0);
         EXPECT_EQ(opt.trees.entries[1].exclude.count, 0);
         EXPECT_EQ(Texts(opt.trees.entries[2].exclude), std::vector<std::string>{"/c/x"});
       }},
      {"as then into", {"-trees", "/a", "-as", "/x", "-into", "/y"}, nullptr,
       [] {
         ASSERT_EQ(opt.trees.count, 1);
         // Both fields keep their values although the two options compete; the parser only warns.
         // The warning, number 42, carries the value that was given first, here "/x".
         EXPECT_STREQ(opt.trees.entries[0].as, "/x");
         EXPECT_STREQ(opt.trees.entries[0].into, "/y");
         auto warned = rt::ReportsOf(42);
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].text, "42:/x");
         EXPECT_EQ(warned[0].severity, ERH_SEV_WARNING);
       }},
      {"into then as", {"-trees", "/a", "-into", "//y/", "-as", "/x"}, nullptr,
       [] {
         // With the order reversed the warning names the -into value, in its normalised form:
         // "//y/" is stored and reported as "/y". Unlike a tree path it loses its closing slash.
         EXPECT_STREQ(opt.trees.entries[0].into, "/y");
         auto warned = rt::ReportsOf(42);
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].text, "42:/y");
       }},
      {"into for the whole group", {"-trees", "/a", "/b", "-into", "/y"}, nullptr,
       [] {
         // -into may follow a group of several trees, and each of them gets the directory. -as in
         // the same place is refused with report 47, as the refusal test shows.
         EXPECT_STREQ(opt.trees.entries[0].into, "/y");
         EXPECT_STREQ(opt.trees.entries[1].into, "/y");
         EXPECT_TRUE(rt::Reports().empty());
       }},
      {"readno", {"-trees", "/a", "-readno", "3"}, nullptr, [] { EXPECT_EQ(opt.trees.entries[0].restFinished, 3); }},
      {"readno without a tree", {"-readno", "2"}, nullptr,
       [] {
         ASSERT_EQ(TreePaths(), std::vector<std::string>{"/"});
         // The added tree starts with restFinished 1 like any other; -readno then replaces that
         // with 2.
         EXPECT_EQ(opt.trees.entries[0].restFinished, 2);
       }},
      {"verify, no_preview", {"-verify", "-no_preview"}, nullptr,
       [] {
         // -verify implies preview, and a later -no_preview does not take that away. The next row
         // shows that it does clear a preview set by -preview.
         EXPECT_EQ(opt.preview, 1);
         EXPECT_EQ(opt.verify, 1);
         EXPECT_EQ(TreePaths(), std::vector<std::string>{"/"});
       }},
      {"preview, no_preview", {"-preview", "-no_preview"}, nullptr, [] { EXPECT_EQ(opt.preview, 0); }},
      {"no_protect", {"-no_protect"}, nullptr, [] { EXPECT_EQ(opt.noProtection, 1); }},
      {"protect", {"-no_protect", "-protect"}, nullptr, [] { EXPECT_EQ(opt.noProtection, 0); }},
      {"switches",
       {"-sparse", "-touch", "-lock", "-log", "-slink", "-profile", "-msg_begin", "-move", "-idb", "-no_cdf",
        "-case_sensitive", "-trustee", "-vsr_only", "-no_share_info", "-ver"},
       nullptr,
       [] {
         // Each of the seven fields is 0 or 1, so the sum reaches 7 only when all of them are set.
         EXPECT_EQ(opt.sparse + opt.touch + opt.lock + opt.log + opt.slink + opt.profile + opt.msgBegin, 7);
         EXPECT_EQ(opt.moveBusy, 1);
         EXPECT_EQ(opt.idb, 1);
         // The default of `cdf` is 1 unless ZR4NOCDF is set, so the 0 here comes from -no_cdf.
         EXPECT_EQ(opt.cdf, 0);
       }},
      {"negated switches", {"-sparse", "-no_sparse", "-no_touch", "-no_lock", "-no_log", "-no_slink", "-no_pro"},
       nullptr,
       [] { EXPECT_EQ(opt.sparse + opt.touch + opt.lock + opt.log + opt.slink + opt.profile, 0); }},
      {"raw modes", {"-sfr_raw"}, nullptr, [] { EXPECT_EQ(opt.rawMode, RDA_RAW_SFR); }},
      {"raw", {"-sfr_raw", "-raw"}, nullptr, [] { EXPECT_EQ(opt.rawMode, RDA_RAW_SECTIONS); }},
      {"values",
       {"-vo", "/data", "-session_id", "-s1", "-ma", "mahost", "5001", "-report", "3", "-pre", "pre.sh", "-post",
        "post.sh", "-in", "//in//file", "-load", "0.25", "-type", "4", "-time", "123456789012", "-acl", "1",
        "-resume", "r1", "-start_time", "77", "-partialbackedfile", "a\\b\\c"},
       nullptr,
       [] {
         EXPECT_STREQ(opt.volume, "/data");
         // The value begins with "-" and is still taken, which holds only under a session manager.
         // Not every option does so there: -volume drops such a word as its value, as a later row
         // shows.
         EXPECT_STREQ(opt.sessionId, "-s1");
         EXPECT_STREQ(opt.maHost, "mahost");
         EXPECT_EQ(opt.maPort, 5001);
         EXPECT_EQ(opt.reportLevel, 3);
         EXPECT_STREQ(opt.preExec, "pre.sh");
         EXPECT_STREQ(opt.postExec, "post.sh");
         EXPECT_STREQ(opt.input, "/in/file");
         EXPECT_DOUBLE_EQ(opt.load, 0.25);
         EXPECT_EQ(opt.type, 4);
         // The number does not fit in 32 bits (2147483647 is the largest int32_t), so the value
         // must be parsed and kept as 64 bits all the way.
         EXPECT_EQ(opt.time, 123456789012LL);
         EXPECT_EQ(opt.acl, 1);
         EXPECT_STREQ(opt.resume, "r1");
         EXPECT_EQ(opt.startTime, 77);
         EXPECT_STREQ(opt.partialPath, "a/b/c");
         EXPECT_EQ(opt.partial, 1);
       }},
      {"a value that looks like an option is missing", {"-volume", "-trees", "/a", "-ma", "h", "-lock"}, nullptr,
       [] {
         // -volume finds "-trees" behind it, keeps its default and leaves the word to be read as
         // an option. -ma takes its two words one by one: "h" becomes the host, "-lock" is no
         // port, so the port stays -1 and the lock is set.
         EXPECT_STREQ(opt.volume, "/");
         EXPECT_EQ(TreePaths(), std::vector<std::string>{"/a/"});
         EXPECT_STREQ(opt.maHost, "h");
         EXPECT_EQ(opt.maPort, -1);
         EXPECT_EQ(opt.lock, 1);
       }},
      {"a missing value ends the parse", {"-lock", "-report"}, nullptr,
       [] {
         // -report as the last word has no value. The parse ends there and still returns 0, and
         // what was set before it remains.
         EXPECT_EQ(opt.lock, 1);
         EXPECT_EQ(opt.reportLevel, 0);
       }},
      {"the last id counts", {"-id", "5", "6", "-lock"}, nullptr,
       [] {
         // -id goes on taking words until the next option, and each number replaces the one
         // before: first 5, then 6.
         EXPECT_EQ(opt.agentId, 6);
         EXPECT_EQ(opt.lock, 1);
       }},
      {"variables", {"-var", "name", "-value", "-variables", "-lock"}, nullptr,
       [] {
         // The words are taken in pairs and joined with "=". The second word of a pair may begin
         // with "-", the first may not: "-value" becomes a value, while the second -variables
         // finds "-lock", adds nothing and leaves it as an option.
         ASSERT_EQ(opt.variables.count, 1);
         EXPECT_STREQ(opt.variables.items[0], "name=-value");
         EXPECT_EQ(opt.lock, 1);
       }},
      {"skipped words", {"-debug", "1-99", "x", "-name", "a", "b", "-inet", "h", "-trees", "/c"}, nullptr,
       [] { EXPECT_EQ(TreePaths(), std::vector<std::string>{"/c/"}); }},
      {"files", {"-file", "/a", "//b/", "-as_file", "/n"}, nullptr,
       [] {
         ASSERT_EQ(opt.files.count, 2);
         EXPECT_STREQ(opt.files.entries[0].name, "/a");
         // -as_file belongs to the file given last, so "/a" keeps no new name and "/b" gets "/n".
         // File names lose a closing slash, where tree paths gain one.
         EXPECT_EQ(opt.files.entries[0].newName, nullptr);
         EXPECT_STREQ(opt.files.entries[1].name, "/b");
         EXPECT_STREQ(opt.files.entries[1].newName, "/n");
         EXPECT_EQ(opt.files.entries[1].flag, 1);
       }},
      {"as_file without a file", {"-as_file", "/n"}, nullptr,
       [] {
         // Without a file the new name has nothing to attach to. It is dropped with warning 46 and
         // the parse goes on, unlike -as in the raw-volume agent.
         auto warned = rt::ReportsOf(46);
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].text, "46:/n");
       }},
      {"a file name too long", {"-file", std::string(1024, 'f'), std::string(1023, 'g')}, nullptr,
       [] {
         // The two names sit on either side of RDA_FILE_NAME_MAX: 1024 bytes are dropped with a
         // warning that gives the name and its length, 1023 bytes are kept whole. The words behind
         // a dropped one are still read.
         ASSERT_EQ(opt.files.count, 1);
         EXPECT_EQ(std::string(opt.files.entries[0].name), std::string(1023, 'g'));
         auto warned = rt::ReportsOf(43);
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].text, "43:" + std::string(1024, 'f') + "|1024");
       }},
      {"sections", {"-sect", "/dev/a", "/dev//b"}, nullptr,
       [] {
         ASSERT_EQ(opt.sections.count, 2);
         EXPECT_STREQ(opt.sections.entries[1].name, "/dev/b");
         EXPECT_EQ(opt.sections.entries[1].flag, 1);
       }},
      {"lists grow", {"-trees", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}, nullptr,
       [] {
         EXPECT_EQ(opt.trees.count, 7);
         // Five slots are full after "/5"; the sixth tree makes the list grow by 10 to 15, which
         // also holds the seventh. Growing may move the entries, so pointers to them must not be
         // kept across an add.
         EXPECT_EQ(opt.trees.limit, 15);
         EXPECT_STREQ(opt.trees.entries[6].path, "/7/");
       }},
      {"long paths are kept whole", {"-trees", "/" + std::string(3000, 'p'), "-as", "/" + std::string(2000, 'q')},
       nullptr,
       [] {
         // The lengths lie well above the limit of 1023 for file names, which does not apply to
         // trees: neither the path nor the -as value may be cut.
         EXPECT_EQ(std::string(opt.trees.entries[0].path), "/" + std::string(3000, 'p') + "/");
         EXPECT_EQ(std::string(opt.trees.entries[0].as), "/" + std::string(2000, 'q'));
       }},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set or removed before OptInit and the parse, so that a value left by the row
    // before, or by the caller's environment, cannot decide the conflict mode.
    if (c.oldMerge != nullptr)
      setenv("ZR4OLDMERGE", c.oldMerge, 1);
    else
      unsetenv("ZR4OLDMERGE");
    OptFree();
    // OptInit needs at least one argument besides the program name: with argc 1 it prints the
    // version and exits, which would end the whole test run. The array is static because `opt` may
    // point into it.
    static const char* const init[] = {"fsrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(init));
    // Drops what was reported before the parse, so that the checks count the reports of the parse
    // alone.
    rt::Reports().clear();
    std::vector<const char*> args = Args(c.words);
    EXPECT_EQ(OptParseOptionsR(static_cast<int>(args.size()), args.data()), 0);
    c.check();
    OptFree();
  }
  unsetenv("ZR4OLDMERGE");
}

struct Refusal {
  std::vector<std::string> words;
  std::string report;  // the critical report
};

// RdaExit ends the process, so each row runs in a child. Its closing return 0 is reached only when
// the parse came back, which the expected exit code 4 rules out.
TEST_F(Options, RefusedWordsEndTheAgentWithCode4) {
  const std::vector<Refusal> cases = {
      {{"stray"}, "1:stray"},
      {{"-trees", "/a", "-lock", "stray"}, "1:stray"},
      {{"-bogus"}, "1:-bogus"},
      {{"-no_merge"}, "1:-no_merge"},
      {{"-o"}, "1:-o"},
      {{"-err_limit", "5"}, "1:-err_limit"},
      {{"-err"}, "1:-err"},
      {{"-flat"}, "1:-flat"},
      {{"-trees", "/a", "<x"}, "1:<x"},
      {{"-exclude", "<x"}, "1:<x"},
      {{"-only", "/a", "<p"}, "1:<p"},
      {{"-section", "<s"}, "1:<s"},
      {{"-file", "<f"}, "1:<f"},
      {{"-trees", "/a", "/b", "-as", "/x"}, "47:/x"},
      {{"-trees", "/a", "/b", "-readno", "2"}, "47:2"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.report);
    zt::ChildResult r = zt::RunInChild([&] {
      std::vector<const char*> args = Args(c.words);
      OptParseOptionsR(static_cast<int>(args.size()), args.data());
      return 0;
    });
    EXPECT_EQ(r.exitCode, 4);
    // Comparing the whole list also proves that nothing else was reported: the first refused word
    // ends the agent before the words behind it are looked at.
    EXPECT_EQ(rt::ReportLines(r.out), std::vector<std::string>{"R3|" + c.report});
  }
}

// At a console an option that takes a value and has none, or one whose
// value is not what it takes, ends the agent with 4 before any work,
// naming the option; there a value never begins with "-".  Under a session
// manager the same words keep their rules: the parse ends, the option is
// dropped, the next word is taken whatever it is, a number is read as far
// as it goes.
struct ValueRefusal {
  std::vector<std::string> words;
  std::string report;            // the critical report at a console
  std::function<void()> ipcCheck;  // what the words set under a session manager
};

// Each row is parsed twice: in a child as at a console, where it must be refused, then in the test
// process under a session manager's rules, where it must pass without a report.
TEST_F(Options, AtAConsoleAValueMissingOrNotTakenEndsTheAgentWithCode4) {
  const std::vector<ValueRefusal> cases = {
      {{"-input"}, "1034:-input", [] { EXPECT_EQ(opt.input, nullptr); }},
      {{"-input", "-lock"}, "1034:-input", [] {
         // -input takes the next word whatever it is, so "-lock" becomes the input and the lock
         // stays off. The -volume row below shows the other rule: the value is dropped and "-lock"
         // acts as an option.
         EXPECT_STREQ(opt.input, "-lock");
         EXPECT_EQ(opt.lock, 0);
       }},
      {{"-input", ""}, "1034:-input", [] { EXPECT_STREQ(opt.input, ""); }},
      {{"-volume", "-lock"}, "1034:-volume", [] {
         EXPECT_STREQ(opt.volume, "/");
         EXPECT_EQ(opt.lock, 1);
       }},
      {{"-trees", "-lock"}, "1034:-trees", [] { EXPECT_EQ(opt.trees.count, 0); }},
      {{"-into"}, "1034:-into", [] { EXPECT_EQ(opt.trees.count, 1); }},
      {{"-trees", "/a", "-as", "-x"}, "1034:-as", [] { EXPECT_STREQ(opt.trees.entries[0].as, "-x"); }},
      {{"-time", "yesterday"}, "195:yesterday|-time", [] { EXPECT_EQ(opt.time, 0); }},
      {{"-start_time", "today"}, "195:today|-start_time", [] { EXPECT_EQ(opt.startTime, 0); }},
      {{"-acl", "0x80"}, "1032:0x80|-acl", [] { EXPECT_EQ(opt.acl, 0); }},
      {{"-report", "high"}, "1032:high|-report", [] { EXPECT_EQ(opt.reportLevel, 0); }},
      {{"-load", "half"}, "1032:half|-load", [] { EXPECT_DOUBLE_EQ(opt.load, 0.0); }},
      {{"-ma", "host"}, "1034:-ma", [] { EXPECT_STREQ(opt.maHost, "host"); }},
      {{"-ma", "host", "port"}, "1032:port|-ma", [] { EXPECT_EQ(opt.maPort, 0); }},
      {{"-id", "x"}, "1032:x|-id", [] { EXPECT_EQ(opt.agentId, 0); }},
      {{"-trees", "/a", "-readno", "two"}, "1032:two|-readno", [] {
         // The number is read as far as it goes; "two" has no digit, which gives 0 and replaces
         // the tree's initial 1.
         EXPECT_EQ(opt.trees.entries[0].restFinished, 0);
       }},
      {{"-variables", "name"}, "1034:-variables", [] { EXPECT_EQ(opt.variables.count, 0); }},
      {{"-name"}, "1034:-name", [] {}},
  };
  for (const ValueRefusal& c : cases) {
    SCOPED_TRACE(c.report);
    zt::ChildResult r = zt::RunInChild([&] {
      // Changes the child's copy of the record only; the parent's mode is untouched.
      opt.ipcMode = 0;
      std::vector<const char*> args = Args(c.words);
      OptParseOptionsR(static_cast<int>(args.size()), args.data());
      return 0;
    });
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(rt::ReportLines(r.out), std::vector<std::string>{"R3|" + c.report});

    OptFree();
    static const char* const init[] = {"fsrs", "-name", "test", nullptr};
    OptInit(3, const_cast<char**>(init));
    // Must follow OptInit, which sets the mode itself from whether "/dev/tty" opens. Fixing it
    // here makes the row independent of the terminal the tests run in.
    opt.ipcMode = 1;
    rt::Reports().clear();
    std::vector<const char*> args = Args(c.words);
    EXPECT_EQ(OptParseOptionsR(static_cast<int>(args.size()), args.data()), 0);
    EXPECT_TRUE(rt::Reports().empty());
    c.ipcCheck();
    OptFree();
  }
}

// At a console values of the right kind are taken as they are.
TEST_F(Options, AtAConsoleValuesOfTheirKindAreTaken) {
  zt::ChildResult r = zt::RunInChild([&] {
    opt.ipcMode = 0;
    const std::vector<std::string> words = {"-input", "/in", "-time", "1700000000", "-acl", "128", "-load", "0.5",
                                            "-ma",    "h",   "9",     "-trees",     "/a",   "-as", "/b",   "-readno",
                                            "2"};
    std::vector<const char*> args = Args(words);
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
    // The parsed values exist only in the child's memory, so they are compared there and the exit
    // code carries the answer. "128" passes as a number for -acl, where "0x80" is refused.
    return opt.time == 1700000000 && opt.acl == 128 && opt.load == 0.5 && opt.maPort == 9 &&
                   opt.trees.entries[0].restFinished == 2 && strcmp(opt.input, "/in") == 0
               ? 0
               : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(rt::ReportLines(r.out).empty()) << r.out;
}

// No word of the vocabulary is ambiguous: each row's shortest form and each
// longer prefix name that row alone.
TEST_F(Options, EveryAbbreviationNamesOneRow) {
  for (const CliKeyword& row : optTab) {
    std::string name = row.keyword;
    // The position of "[" equals the length of the shortest form. A keyword written "ab[cd" gives
    // bracket 2 and the full name "abcd", so "ab", "abc" and "abcd" are tried. Without a bracket
    // only the full name is.
    size_t bracket = name.find('[');
    std::string full = bracket == std::string::npos ? name : name.substr(0, bracket) + name.substr(bracket + 1);
    size_t shortest = bracket == std::string::npos ? full.size() : bracket;
    for (size_t n = shortest; n <= full.size(); n++) {
      // Starts at -1 so that the check for 0 below shows that CliFindOption wrote the flag and did
      // not just leave it.
      int neg = -1;
      EXPECT_EQ(CliFindOption(full.substr(0, n).c_str(), optTab, RDA_OPT_COUNT, &neg), row.id) << full.substr(0, n);
      EXPECT_EQ(neg, 0);
    }
    int neg = 0;
    // With "no_" in front the same row must be found if it is marked CLI_NEGATABLE; for the others
    // the result is -1, as for an unknown word.
    EXPECT_EQ(CliFindOption(("no_" + full).c_str(), optTab, RDA_OPT_COUNT, &neg),
              (row.flags & CLI_NEGATABLE) != 0 ? row.id : -1)
        << full;
  }
}

TEST_F(Options, AnOptionFileIsReadOnceAndOnlyTheFirst) {
  zt::TempDir dir;
  zt::WriteFile(dir.file("f1"), "-trees /a # the tree\n-read " + dir.file("f1") + " -volume \"/v w\"\n");
  zt::WriteFile(dir.file("f2"), "-trees /b\n");
  zt::ChildResult r = zt::RunInChild([&] {
    std::vector<std::string> words{"-read", dir.file("f1"), "-read", dir.file("f2"), "-lock"};
    std::vector<const char*> args = Args(words);
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(TreePaths(), std::vector<std::string>{"/a/"});
    EXPECT_STREQ(opt.volume, "/v w");
    EXPECT_EQ(opt.lock, 1);
    // The seven words are the program name, -trees, /a, -read, the file's path, -volume and "/v
    // w". The text behind "#" is dropped and the quoted blank does not split the word. The -read
    // inside the file and the second one on the command line add no words, or the count would be
    // higher.
    EXPECT_EQ(readOpts.count, 7);
    // A slice of readOpts is parsed like a command line, from index 1, so it needs a program name
    // in front.
    EXPECT_STREQ(readOpts.items[0], "fsrs");
    // A failed expectation is recorded in the child's memory only; the exit code takes it to the
    // parent.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(Options, AMissingOptionFileIsAWarning) {
  zt::TempDir dir;
  zt::ChildResult r = zt::RunInChild([&] {
    std::vector<std::string> words{"-read", dir.file("none"), "-lock"};
    std::vector<const char*> args = Args(words);
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
    return opt.lock == 1 && opt.trees.count == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(Options, AGroupOptionWithoutATreeTracesTheMissingTree) {
  zt::TracedResult r = zt::RunTraced([] {
    std::vector<std::string> words{"-exclude", "/tmp"};
    std::vector<const char*> args = Args(words);
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
    // The number of trees serves as the exit code, so the 1 expected below means that one tree was
    // added.
    return opt.trees.count;
  }, "1-1023");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(zt::CountOf(r.trace, "MISSING_TREE !!"), 1) << r.trace;
  EXPECT_EQ(zt::CountOf(r.trace, "Agent fsrs has large files (64 bit) support."), 1);
  // The trace lists the words by their index: 0 is fsrs, 1 is -exclude, 2 is /tmp.
  EXPECT_EQ(zt::CountOf(r.trace, "2. /tmp"), 1);
}

TEST_F(Options, ThePreScanTakesDebugReportAndName) {
  static const char* const args[] = {"fsrs", "-debug", "1-99", "post", "sel", "-report", "3", "-name", "obj", nullptr};
  OptFree();
  // The count leaves out the closing nullptr. The three words of -debug go by position: ranges,
  // then postfix, then select.
  OptInit(9, const_cast<char**>(args));
  EXPECT_STREQ(opt.debugRanges, "1-99");
  EXPECT_STREQ(opt.debugPostfix, "post");
  EXPECT_STREQ(opt.debugSelect, "sel");
  EXPECT_EQ(opt.reportLevel, 3);
  EXPECT_STREQ(opt.name, "obj");

  static const char* const some[] = {"fsrs", "-debug", "1-9", "-report", "-name", nullptr};
  OptFree();
  // Missing words leave the defaults in place. -debug stops at "-report" after one word, -report
  // does not take "-name" for its number, and -name has nothing behind it.
  OptInit(5, const_cast<char**>(some));
  EXPECT_STREQ(opt.debugRanges, "1-9");
  EXPECT_STREQ(opt.debugPostfix, "");
  EXPECT_STREQ(opt.debugSelect, "");
  EXPECT_EQ(opt.reportLevel, 0);
  EXPECT_STREQ(opt.name, "(unnamed)");
}

TEST_F(Options, TheUsageText) {
  zt::ChildResult r = zt::RunInChild([] {
    static const char* const args[] = {"fsrs", "-trees", "/a", "-help", nullptr};
    OptInit(4, const_cast<char**>(args));
    // Reached only if OptInit returns; the 1 would then fail the check for exit code 0.
    return 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, rt::kUsageText);
}

TEST_F(Options, NoArgumentAndVersionPrintTheVersion) {
  // Both runs share one array: argc 1 hides "-version" and leaves the program name alone, argc 2
  // shows it.
  for (int argc : {1, 2}) {
    zt::ChildResult r = zt::RunInChild([argc] {
      static const char* const args[] = {"fsrs", "-version", nullptr};
      OptInit(argc, const_cast<char**>(args));
      return 1;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(": FSRS, internal build 114, built on "), std::string::npos) << r.out;
    // One line in all: without a console the program alone prints no usage text behind the
    // version.
    EXPECT_EQ(zt::CountOf(r.out, "\n"), 1);
  }
}

// At a console (a terminal opens) the program alone prints its version and
// how to use it; --help is the usage too, in either mode.
TEST_F(Options, AloneAtAConsoleTheVersionAndTheUsageHelpWithTwoDashes) {
  for (int argc : {1, 4}) {
    zt::ChildResult r = zt::RunInChild([argc] {
      // OptInit decides the mode by opening "/dev/tty", so sending that path to /dev/null makes it
      // see a console. Other paths go to the default open. The replacement is made in the child
      // and ends with it.
      cmnSys.open = [](const char* path, int flags, mode_t mode) {
        return CmnSysDefaults().open(strcmp(path, "/dev/tty") == 0 ? "/dev/null" : path, flags, mode);
      };
      static const char* const args[] = {"fsrs", "-trees", "/a", "--help", nullptr};
      OptInit(argc, const_cast<char**>(args));
      return 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (argc == 1) {
      EXPECT_NE(r.out.find(": FSRS, internal build 114, built on "), std::string::npos) << r.out;
      // The version takes the first line; everything behind its newline must be exactly the usage
      // text.
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), rt::kUsageText);
    } else {
      EXPECT_EQ(r.out, rt::kUsageText);
    }
  }
  zt::ChildResult ipc = zt::RunInChild([] {
    static const char* const args[] = {"fsrs", "--help", nullptr};
    OptInit(2, const_cast<char**>(args));
    return 1;
  });
  EXPECT_EQ(ipc.exitCode, 0);
  EXPECT_EQ(ipc.out, rt::kUsageText);
}

TEST_F(Options, HelpInsideAParseEndsTheProcess) {
  zt::ChildResult r = zt::RunInChild([] {
    // The words are read in order: -help ends the process with 0 before "-bogus" is reached, so no
    // report of an unknown option appears.
    std::vector<std::string> words{"-lock", "-help", "-bogus"};
    std::vector<const char*> args = Args(words);
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
    return 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(rt::ReportLines(r.out).empty()) << r.out;
}

TEST_F(Options, TreesAreAddedBehindTheCountWhichTheCallerRaises) {
  OptAddTree(&opt.trees, "/x");
  // The entry is written at index `count`, which stays 0. A second call without the increment
  // would write over the first entry.
  EXPECT_EQ(opt.trees.count, 0);
  EXPECT_STREQ(opt.trees.entries[0].path, "/x/");
  opt.trees.count++;
  OptAddTree(&opt.trees, "/y/");
  opt.trees.count++;
  // A path that already ends in "/" gets no second one.
  EXPECT_STREQ(opt.trees.entries[1].path, "/y/");
  EXPECT_EQ(opt.trees.entries[0].exclude.capacity, RDA_LIST_INITIAL);
  EXPECT_EQ(opt.trees.entries[0].exclude.count, 0);
}

TEST_F(Options, FreeReleasesEverythingAndMayRunTwice) {
  // Fills all three lists, a vector within a tree, the variables and the heap texts, so that the
  // release has something to do in each place.
  std::vector<std::string> words{"-trees", "/a", "-exclude", "/b", "-file", "/f", "-as_file", "/g",
                                 "-section", "s", "-var", "a", "b", "-input", "/i", "-partialbackedfile", "p"};
  std::vector<const char*> args = Args(words);
  OptParseOptionsR(static_cast<int>(args.size()), args.data());
  OptFree();
  EXPECT_EQ(opt.trees.limit, -1);
  EXPECT_EQ(opt.trees.count, 0);
  EXPECT_EQ(opt.files.limit, -1);
  EXPECT_EQ(opt.sections.limit, -1);
  EXPECT_EQ(opt.variables.count, 0);
  EXPECT_EQ(opt.input, nullptr);
  // After the release the field is an empty text and not NULL, so it can still be read as a
  // string, while `input` goes back to NULL.
  EXPECT_STREQ(opt.partialPath, "");
  OptFree();
  EXPECT_EQ(opt.trees.limit, -1);
}

// Both first characters are skipped, then the server name up to the next "/", then the volume up
// to the one after it. "//server/vol" lacks that last slash and gives NULL, as do shorter paths
// and NULL itself.
TEST(UncPath, ServerPathsBecomeVolumePaths) {
  struct Case {
    const char* in;
    const char* out;  // NULL: none
  };
  const Case cases[] = {
      {"//server/vol/rest", "vol:/rest"},
      {"//server/vol/a//b", "vol:/a/b"},
      {"\\\\server/vol/x", "vol:/x"},
      {"//server/vol", nullptr},
      {"//server", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The result lies in a buffer shared with later conversions, so it is compared before the next
    // call.
    char* got = UNCPathToNetware(c.in);
    if (c.out == nullptr)
      EXPECT_EQ(got, nullptr) << (c.in != nullptr ? c.in : "NULL");
    else
      EXPECT_STREQ(got, c.out) << c.in;
  }
}

}  // namespace

namespace {

class RawOptions : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    optRawSections = 1;
  }
  void TearDown() override {
    // The flag is global to the process. Left at 1 it would make the tree tests that run later in
    // it treat -as and -verify as section options.
    optRawSections = 0;
    rt::Fixture::TearDown();
  }
};

std::vector<std::string> Sections() {
  std::vector<std::string> out;
  for (int i = 0; i < opt.sections.count; i++) {
    const RdaNameEntry& e = opt.sections.entries[i];
    // Writes an entry as name, "=" and the new name if there is one, "/" and the flag. Section b
    // with target /dev/loop1 reads "b=/dev/loop1/1", where the last "/1" is the flag; an unnamed
    // section reads "/1".
    out.push_back(std::string(e.name) + (e.newName != nullptr ? "=" + std::string(e.newName) : "") + "/" +
                  std::to_string(e.flag));
  }
  return out;
}

// In the raw-volume agent -as names the last section's target, -verify adds
// an unnamed section, and the lists grow past their first slots.
TEST_F(RawOptions, SectionsTakeTheirTargets) {
  std::vector<std::string> words = {"-section", "a", "b", "-as", "/dev//loop1", "-section", "c", "-verify"};
  // Adds twelve sections to the four above, 16 in all. That takes the list through two steps of
  // growth, from 5 slots to 15 and then to 25.
  for (int i = 0; i < 12; i++) words.push_back("-section"), words.push_back("s" + std::to_string(i));
  std::vector<const char*> args = Args(words);
  OptParseOptionsR(static_cast<int>(args.size()), args.data());
  std::vector<std::string> want = {"a/1", "b=/dev/loop1/1", "c/1", "/1"};
  for (int i = 0; i < 12; i++) want.push_back("s" + std::to_string(i) + "/1");
  EXPECT_EQ(Sections(), want);
  // Here -verify adds its unnamed section instead of the tree "/", so the tree list stays empty.
  EXPECT_EQ(opt.trees.count, 0);
  EXPECT_EQ(opt.preview, 1);
  EXPECT_EQ(opt.verify, 1);
  EXPECT_GE(opt.sections.limit, 16);
}

// -as before any section of the same parse leaves its value a stray word.
TEST_F(RawOptions, AsWithoutASectionIsAStrayWord) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-as", "/dev/sdb", "-section", "a"}, std::vector<std::string>{"-raw", "-as", "/x"}}) {
    zt::ChildResult r = zt::RunInChild([&] {
      std::vector<const char*> args = Args(words);
      OptParseOptionsR(static_cast<int>(args.size()), args.data());
      return 0;
    });
    EXPECT_EQ(r.exitCode, 4);
    // The stray word is the value of -as, at index 1 in the first list and 2 in the second. In the
    // first list a section does follow, but only sections given before -as count.
    EXPECT_EQ(rt::ReportLines(r.out), std::vector<std::string>{"R3|1:" + words[words[0] == "-as" ? 1 : 2]});
  }
}

// A file list grows by 10 from its first slots; the caller counts.
TEST_F(RawOptions, AddFileItemLeavesTheCountToTheCaller) {
  // The first five items fill the initial slots; the sixth, at i = 5, finds the list full and
  // raises the limit to 15.
  for (int i = 0; i < 6; i++) {
    OptAddFileItem(&opt.files, ("/f" + std::to_string(i)).c_str());
    EXPECT_EQ(opt.files.count, i);
    opt.files.count++;
  }
  EXPECT_EQ(opt.files.limit, 15);
  EXPECT_STREQ(opt.files.entries[5].name, "/f5");
  EXPECT_EQ(opt.files.entries[5].newName, nullptr);
  EXPECT_EQ(opt.files.entries[5].flag, 1);
}

}  // namespace
