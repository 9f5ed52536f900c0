// The message catalogue as the build makes it: every listed message has a
// text whose conversions match its listed arguments, no text is without a
// list, the main reports read as sentences naming their objects; the
// generator refuses faulty sources; the scan of the sources finds unlisted
// numbers, bare numbers and wrong argument counts, through wrappers too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/bdamsg.h"
#include "cmn/core/catsets.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlsfmt.h"
#include "cmn/report/nlspack.h"
#include "cmn/testing/nlstest.h"
#include "msglists.h"
#include "rda/rdamsg.h"
#include "testsupport.h"

namespace {

// The catalogue file of the build.
std::string CatalogueFile() { return std::string(ZELT_BUILD_NLS) + "/C/zelt.cat"; }

// The (set, number) of every entry of a catalogue file, from its index.
std::vector<std::pair<int, int>> IndexOf(const std::string& bytes) {
  // Puts a number together from its lowest byte up, whatever the byte order of the host: 2C 01 00
  // 00 gives 300. The cast to unsigned char comes first because a negative char would spread its
  // sign over the upper bytes. It checks no bounds; the callers below do.
  auto le32 = [&bytes](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  std::vector<std::pair<int, int>> out;
  // The size is tested first, so the magic is read only when the 12 bytes of the header are there.
  // A file that fails either test gives an empty index, which the caller must not take for a sound
  // one.
  if (bytes.size() < 12 || le32(0) != NLS_CAT_MAGIC) return out;
  uint32_t count = le32(4);
  // Entries of 12 bytes follow the header: entry 0 has its set at 12 and its number at 16, entry 1
  // at 24 and 28. The second condition stops at a cut file whatever the count says: 40 bytes hold
  // entries 0 and 1 (24 and 36 bytes needed), not entry 2 (48).
  for (uint32_t i = 0; i < count && 12 + 12 * (i + 1) <= bytes.size(); i++) {
    out.emplace_back(static_cast<int>(le32(12 + 12 * i)), static_cast<int>(le32(16 + 12 * i)));
  }
  return out;
}

// Why the conversion `c` does not fit the listed kind letter, or "".
std::string Mismatch(char kind, const NlsConv& c) {
  // The letters are those of the argument string in a message list, such as "ss" for two texts.
  // The result is the failure text itself, so the caller compares it with "" and a mismatch
  // explains itself.
  switch (kind) {
    case 's':
      return c.kind == NLS_CONV_STRING ? "" : "a text needs %s";
    case 'd':
      return c.kind == NLS_CONV_INT32 ? "" : "a signed number needs %d";
    case 'u':
      // The width counts as well as the kind: %llu for a 'u' argument is refused although both are
      // unsigned.
      return c.kind == NLS_CONV_UNSIGNED && c.bits == 32 ? "" : "a 32-bit unsigned number needs %u, %x or %o";
    case 'U':
      return c.kind == NLS_CONV_UNSIGNED && c.bits == 64 ? "" : "a 64-bit unsigned number needs %llu or %llx";
    case 'f':
      return c.kind == NLS_CONV_DOUBLE ? "" : "a double needs %f, %e or %g";
    case 'c':
      return c.kind == NLS_CONV_CHAR ? "" : "a character needs %c";
    default:
      // A letter not known here fails the message instead of passing unchecked.
      return std::string("unknown kind letter '") + kind + "'";
  }
}

// Opens the catalogue of the build for each test and reads it with the library's own reader.
class Built : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = catopen(CatalogueFile().c_str(), 0);
    ASSERT_NE(handle, NLS_CAT_NONE) << CatalogueFile();
  }
  void TearDown() override { catclose(handle); }

  // The raw text of (set, number), or nullptr when the catalogue has none.
  const char* Text(int set, int number) {
    static char missing[] = "\x01";
    // The address of the default is the sign that there is no text, so pointers are compared, not
    // contents. An empty text, which ends a keyword list, thus stays distinct from none at all.
    const char* t = getrawmessage(handle, set, number, missing);
    return t == missing ? nullptr : t;
  }

  CatDescriptor* handle = NLS_CAT_NONE;
};

TEST_F(Built, EveryListedMessageHasATextWhoseConversionsMatchItsArguments) {
  int checked = 0;
  for (const ListedMessage& m : ListedMessages()) {
    SCOPED_TRACE(std::string(m.name) + " (" + std::to_string(m.set) + ", " + std::to_string(m.number) + ") of " +
                 m.list);
    const char* text = Text(m.set, m.number);
    ASSERT_NE(text, nullptr) << "no text in the catalogue";
    NlsFormatScan scan;
    // The result counts arguments, scan.count conversions. They differ when a positional text
    // repeats one: "%1$s and %1$s" has two conversions but one argument.
    int args = NlsScanFormat(text, &scan);
    std::string kinds = m.kinds;
    EXPECT_EQ(args, static_cast<int>(kinds.size())) << "text: " << text;
    for (int k = 0; k < scan.count; k++) {
      const NlsConv& c = scan.conv[k];
      // Both bounds must hold before the argument number, which counts from 0, is used as an index
      // into the kinds; hence ASSERT and not EXPECT.
      ASSERT_GE(c.argument, 0) << "text: " << text;
      ASSERT_LT(c.argument, static_cast<int>(kinds.size())) << "text: " << text;
      EXPECT_EQ(Mismatch(kinds[c.argument], c), "") << "argument " << c.argument + 1 << " of: " << text;
    }
    // Every argument is shown (a positional text may name one twice, never none).
    std::set<int> named;
    for (int k = 0; k < scan.count; k++) named.insert(scan.conv[k].argument);
    // The numbers are known to lie within the kinds by now, so an equal count means that each
    // argument is named.
    EXPECT_EQ(named.size(), kinds.size()) << "text: " << text;
    checked++;
  }
  // An empty or shortened list would pass the loop without a failure; this lower bound catches it.
  EXPECT_GT(checked, 300);
}

TEST_F(Built, EveryTextBelongsToAList) {
  std::set<std::pair<int, int>> listed;
  for (const ListedMessage& m : ListedMessages()) {
    // emplace reports false for a pair already there, so two names with the same set and number
    // are found here.
    EXPECT_TRUE(listed.emplace(m.set, m.number).second) << m.name << " is listed twice";
  }
  // The reader only answers for a number it is asked about, so the entries are taken from the
  // bytes of the file.
  std::vector<std::pair<int, int>> index = IndexOf(zt::ReadFile(CatalogueFile()));
  ASSERT_FALSE(index.empty());
  for (const auto& [set, number] : index) {
    EXPECT_EQ(listed.count({set, number}), 1u) << "(" << set << ", " << number << ") has a text but no list names it";
  }
  // The loop shows that each entry is listed. Equal sizes add the other direction: a listed
  // message without an entry, or an entry stored twice, would make them differ.
  EXPECT_EQ(index.size(), listed.size());
}

TEST_F(Built, KeywordTextsAreNoFormatsAndKeywordListsEnd) {
  for (const ListedMessage& m : ListedMessages()) {
    const char* text = Text(m.set, m.number);
    // The first test of this fixture already fails for a listed message without a text.
    if (text == nullptr) continue;
    if (m.set == NLS_KEYWORD_SET && m.number != NLS_MSG_JOIN) {
      EXPECT_EQ(strchr(text, '%'), nullptr) << m.name;
    }
    // A list of set 149 starts where the number before is not in the set;
    // it ends at an empty text within the 100 entries a look-up reads.
    if (m.set == NLS_KEYWORD_LIST_SET && Text(m.set, m.number - 1) == nullptr) {
      // Stops at the first empty text, at a gap or after 100 entries, and only the first is a
      // proper end. With texts at 5 and 6 and an empty one at 7, n is 2 and the entry exists; were
      // 7 absent, Text would give nullptr and the check would fail.
      int n = 0;
      while (n < 100 && Text(m.set, m.number + n) != nullptr && Text(m.set, m.number + n)[0] != '\0') n++;
      EXPECT_TRUE(n < 100 && Text(m.set, m.number + n) != nullptr) << m.name << " has no empty end entry";
    }
  }
}

// ---- Sentences ----------------------------------------------------------------

class Sentences : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected sentences contain formatted times, so locale and time zone are fixed; tzset
    // makes the C library take over the new zone.
    setenv("LC_ALL", "C", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    // Catalogues opened earlier are closed before the directory changes, so that the open below
    // has to use the build's directory.
    NlsCloseAll();
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", ZELT_BUILD_NLS);
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
  void TearDown() override { NlsCloseAll(); }

  // Gives each case a string of its own, which later pack calls cannot change.
  static std::string Copy(const char* packed) { return packed; }
};

TEST_F(Sentences, MainReportsNameTheirObjects) {
  // 1106 bytes in all, past the 1024 that the message speaks of. The whole path is expected back,
  // so rendering must not cut it either.
  const std::string longPath = "/data/" + std::string(1100, 'x');
  struct Case {
    std::string packed;
    std::string text;
  } cases[] = {
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_PATH_TOO_LONG, longPath)),
       "\tThe path " + longPath + " is 1024 bytes long or longer: the object is not backed up.\n"},
      {Copy(NlsPackMessage(RDA_MSG_SET, RDA_MSG_DISK_NEWER, "/home/a/notes")),
       "\tThe object /home/a/notes on disk is newer than the one in the backup: it is kept and not restored.\n"},
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_OPEN, "/etc/shadow", "[13] Permission denied")),
       "\tThe file /etc/shadow cannot be opened: [13] Permission denied. Its data is not backed up.\n"},
      {Copy(NlsPackMessage(RDA_MSG_SET, RDA_MSG_END_FAILED, "client1", "/data", NlsPackTimeLong(86400))),
       "\tABORTED or FAILED restore on client1 of the backed-up volume \"/data\" at Fri Jan  2 00:00:00 1970: see "
       "the messages above.\n"},
      {Copy(NlsPackMessage(DA_MSG_SET, DA_MSG_BLK_SEQ, 7, 10)),
       "\tBlock sequence error: block 7 was expected; block 10 is expected next.\n"},
  };
  // The packed time 86400 is one day after the epoch, hence Jan 2 1970 in UTC.
  for (const Case& c : cases) EXPECT_EQ(zt::RenderPacked(c.packed), c.text);
}

// Texts that say what happened: an option without its value, a stream that
// ended after records were read, a file that grew (from its size at the
// stat to its size later), a tree outside the volume, a section that is
// left out (the backup goes on), the -acl value the decimal parser takes.
TEST_F(Sentences, TextsSayWhatHappened) {
  struct Case {
    std::string packed;
    std::string text;
  } cases[] = {
      {Copy(NlsPackMessage(CMN_MSG_SET, CMN_MSG_OPT_NO_VALUE, "-output")),
       "\tThe option -output needs a value, and none was given.\n"},
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_OPT_REFUSED)),
       "\tThe backup does not start: the options above are not known, ambiguous, not allowed here or lack a value "
       "they can take (-help lists them).\n"},
      {Copy(NlsPackMessage(RDA_MSG_SET, RDA_MSG_NO_RECORD)),
       "\tThe stream ended: no further record could be read from it.\n"},
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_GREW, "/data/out.stream", "19726336", "19734528")),
       "\tThe file /data/out.stream grew during the backup, from 19726336 to 19734528 bytes: what it holds now may "
       "not be what was backed up.\n"},
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_TREE_OFF_VOLUME, "/etc")),
       "\tThe tree /etc does not lie on the volume given with -vol but on another file system: only its directory "
       "is backed up, without its contents.\n"},
      {Copy(NlsPackMessage(BDA_MSG_SET, BDA_MSG_RAW_STAT, "/dev/nonexistent")),
       "\tThe section /dev/nonexistent cannot be examined: it is not backed up.\n"},
      {Copy(NlsPackMessage(RDA_MSG_SET, RDA_MSG_NO_PERMISSION, "/home/b/x")),
       "\tThe object /home/b/x belongs to another user and cannot be restored by this one (-acl 128 allows it).\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(zt::RenderPacked(c.packed), c.text);
}

TEST_F(Sentences, NestedCodesAndTokensRenderInPlace) {
  // The marked error of a failed connection, nested in the report of it.
  std::string code = NlsPackMessage(CMN_MSG_SET, ERH_MSG_CODE_SYSERR, NlsPackMessage(CMN_MSG_SET, IPC_ERR_CONNECT),
                                    "[111] Connection refused");
  // Three levels are resolved: the connect error goes into the code with its system error, and
  // that into the report.
  EXPECT_EQ(zt::RenderPacked(NlsPackMessage(DA_MSG_SET, DA_MSG_NET_IO, code)),
            "\tThe connection to the media agent failed: No address of the host accepted the connection: [111] "
            "Connection refused.\n");
  // The amount as a double token and its unit as a keyword reference.
  std::string amount = NlsPackDouble("%6.2f", 1.5);
  // "%6.2f" pads 1.50 with two blanks to six characters; with the blank of the sentence itself
  // that makes the three before the amount. The unit is a reference that is looked up in the
  // catalogue when the message is rendered.
  EXPECT_EQ(zt::RenderPacked(NlsPackMessage(BDA_MSG_SET, BDA_MSG_RAW_PROFILE, 2, amount, NlsPackMessageRef(
                                                                                           NLS_KW_UNIT_MB))),
            "\t2 sections,   1.50 MB in all.\n");
  // A report in its frame: severity name, program and host above the text.
  std::string inner = NlsPackMessage(RDA_MSG_SET, RDA_MSG_WRONG_LENGTH, "/data/big");
  // The severity name is found by adding the severity to the first keyword number. The time is
  // passed second but printed last in the heading, so the order of these arguments is not that of
  // the printed line.
  std::string framed = NlsPackMessage(CMN_MSG_SET, ERH_MSG_FRAME, NlsPackMessageRef(ERH_KW_SEVERITY + ERH_SEV_MINOR),
                                      NlsPackTimeLong(86400), "FSRS", "client1", inner, "obj");
  EXPECT_EQ(zt::RenderPacked(framed),
            "\n[Minor] From: FSRS@client1 \"obj\"  Time: Fri Jan  2 00:00:00 1970\n"
            "\tThe restored file /data/big does not have the size it had in the backup: it is not complete.\n");
}

// ---- The generator ------------------------------------------------------------

struct GenResult {
  int exitCode;
  std::string err;
};

GenResult Generate(const zt::TempDir& dir, const std::string& source) {
  zt::WriteFile(dir.file("in.msg"), source);
  // Removes an earlier output, so that a file found afterwards must come from this run.
  unlink(dir.file("out.cat").c_str());
  zt::ChildResult r = zt::RunInChild([&dir]() {
    execl(ZELTCATGEN_PATH, "zeltcatgen", dir.file("in.msg").c_str(), dir.file("out.cat").c_str(), nullptr);
    // Reached only when execl fails; 99 is none of the generator's own statuses 0, 1 and 2.
    return 99;
  });
  return GenResult{r.exitCode, r.err};
}

TEST(Generator, WritesWhatItReadsBack) {
  zt::TempDir dir;
  GenResult r = Generate(dir, "# a comment\n$set 12 common\n7 none\n\n1 [%1$s] %2$s\\tend\\ \n$set 81\n95 %s\n96\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  CatDescriptor* h = catopen(dir.file("out.cat").c_str(), 0);
  ASSERT_NE(h, NLS_CAT_NONE);
  char none[] = "-";
  // The escapes come back resolved, as a real tab and a final blank.
  EXPECT_STREQ(getrawmessage(h, 12, 1, none), "[%1$s] %2$s\tend ");
  EXPECT_STREQ(getrawmessage(h, 12, 7, none), "none");
  EXPECT_STREQ(getrawmessage(h, 81, 95, none), "%s");
  // A number alone is a message with an empty text; had it been dropped, the default "-" would
  // come back.
  EXPECT_STREQ(getrawmessage(h, 81, 96, none), "");
  catclose(h);
}

TEST(Generator, RefusesFaultySourcesAndWritesNothing) {
  struct Case {
    const char* source;
    const char* problem;
  } cases[] = {
      {"1 text before a set\n", "before the first valid"},
      {"$set 256\n1 x\n", "a set is a number from 0 to 255"},
      {"$set 12\n4294967296 x\n", "a number and its text"},
      {"$set 12\n1 a\n1 b\n", "is given already on line 2"},
      {"$set 12\n1 100%% done\n", "begins no conversion"},
      {"$set 12\n1 at the end %\n", "begins no conversion"},
      {"$set 12\n1 %1 bare\n", "has no conversion character"},
      {"$set 12\n1 %y unknown\n", "has no conversion character"},
      {"$set 12\n1 trailing blank \n", "ends with a blank"},
      {"$set 12\n1 a\ttab\n", "control character"},
      {"$set 12\nx y\n", "a number and its text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A new directory for each case, so that no file of another case is in the way of the check
    // for an output.
    zt::TempDir dir;
    GenResult r = Generate(dir, c.source);
    EXPECT_EQ(r.exitCode, 1);
    // Looks for a part of the output because one source can have several problems: after the
    // refused "$set 256" no set is valid, so "1 x" is reported as well.
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_NE(access(dir.file("out.cat").c_str(), F_OK), 0) << "a catalogue was written";
  }
  zt::TempDir dir;
  // 4096 bytes is one more than the longest text allowed.
  GenResult r = Generate(dir, "$set 12\n1 " + std::string(4096, 'x') + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("longer than 4095 bytes"), std::string::npos) << r.err;
}

// ---- The scan of the sources ----------------------------------------------------

struct ScanResult {
  int exitCode;
  std::string out;
  std::string err;
};

ScanResult Scan(const std::string& top) {
  zt::ChildResult r = zt::RunInChild([&top]() {
    // python3 is looked up in PATH; where it cannot be started, the child ends with 99, which no
    // test here accepts.
    execlp("python3", "python3", CHECK_MESSAGES_SCRIPT, "--top", top.c_str(), nullptr);
    return 99;
  });
  return ScanResult{r.exitCode, r.out, r.err};
}

// A small tree with one list, a wrapper and call sites of every sort.
void SmallTree(const zt::TempDir& dir, const std::string& calls, bool registered = true) {
  // mkdir makes one level at a time, so each parent comes before its child.
  mkdir(dir.file("lib").c_str(), 0755);
  mkdir(dir.file("lib/x").c_str(), 0755);
  mkdir(dir.file("da").c_str(), 0755);
  mkdir(dir.file("da/y").c_str(), 0755);
  mkdir(dir.file("tests").c_str(), 0755);
  mkdir(dir.file("tests/catalogue").c_str(), 0755);
  // Set 90 has two messages: X_OPEN takes two texts, X_DONE takes nothing. The cases below are
  // judged against these two lines.
  zt::WriteFile(dir.file("lib/x/msgx.def"),
                "NLS_SET(X_SET, 90)\nNLS_MSG(X_OPEN, 1, \"ss\")  // path, error\nNLS_MSG(X_DONE, 2, \"\")\n");
  zt::WriteFile(dir.file("tests/catalogue/msglists.cpp"), registered ? "#include \"x/msgx.def\"\n" : "\n");
  // The wrapper fixes the set and hands on number and arguments, so the scan has to follow Say to
  // its callers to know what is packed.
  zt::WriteFile(dir.file("da/y/say.h"),
                "template <class... A>\ninline void Say(int severity, int number, const A&... args) {\n"
                "  ErhReport(\"f\", severity, NlsPackMessage(X_SET, number, args...), rcsid, __LINE__);\n}\n");
  // The calls become the body of F, where they can use its parameter p and kLocal, which has the
  // value of X_DONE.
  zt::WriteFile(dir.file("da/y/y.cpp"), "static const int kLocal = 2;\nvoid F(const char* p) {\n" + calls + "}\n");
}

TEST(Scan, FindsUnlistedNumbersAndWrongArgumentCountsThroughWrappers) {
  struct Case {
    std::string calls;
    std::string problem;  // "" when the tree is sound
  } cases[] = {
      {"  Say(0, X_OPEN, p, \"e\");\n  Say(0, kLocal);\n  Say(0, 2);\n  NlsPackMessage(90, X_DONE);\n", ""},
      {"  Say(0, 3, p);\n", "(90, 3) is in no list"},
      {"  int n = 4;\n  n = X_DONE;\n  Say(0, n);\n", "(90, 4) is in no list"},
      {"  Say(0, p ? X_DONE : 5);\n", "(90, 5) is in no list"},
      {"  Say(0, X_OPEN, p);\n", "X_OPEN takes 2 argument(s) (\"ss\"), the call passes 1"},
      {"  NlsPackMessage(X_SET, X_DONE, p);\n", "X_DONE takes 0 argument(s)"},
      {"  ErhMark(7777, 0, \"f\", 0, rcsid, __LINE__);\n", "(12, 7777) is in no list"},
      {"  Say(0, p->number);\n", "cannot tell the set or number of \"p->number\""},
  };
  // A number may have several possible values, and each must be listed: n is refused for its first
  // value 4 although X_DONE is assigned later, and the conditional for its 5. A number that cannot
  // be worked out, such as p->number, is a problem too and is not passed over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    zt::TempDir dir;
    SmallTree(dir, c.calls);
    ScanResult r = Scan(dir.path());
    if (c.problem.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    }
  }
}

TEST(Scan, BareNumbersAreRefusedWhereNamesAreRequiredAndListsMustBeRegistered) {
  zt::TempDir dir;
  SmallTree(dir, "");
  // Both calls mean message 2, but only the first writes it as a digit, so exactly one complaint
  // is expected. In da/y/y.cpp the test above accepts a bare 2; under lib/x a name is required.
  zt::WriteFile(dir.file("lib/x/x.cpp"), "void G() { NlsPackMessage(X_SET, 2); NlsPackMessage(X_SET, X_DONE); }\n");
  ScanResult r = Scan(dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lib/x/x.cpp:1: NlsPackMessage: the bare number 2"), std::string::npos) << r.err;
  EXPECT_EQ(zt::CountOf(r.err, "bare number"), 1) << r.err;

  zt::TempDir unregistered;
  // Only the include in msglists.cpp is left out, so the refusal can have no other cause.
  SmallTree(unregistered, "", false);
  r = Scan(unregistered.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lib/x/msgx.def: a list file that tests/catalogue/msglists.cpp does not include"),
            std::string::npos)
      << r.err;
}

}  // namespace
