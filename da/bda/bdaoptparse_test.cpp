// The backup-side option parser: one table of option words with the edge
// cases that matter, option files (-read, -readrm, "<file"), the values that
// end the parse or the process, the pre-parse's copy of -vol, the environment
// settings applied after parsing, and host_mnt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/bdatest.h"
#include "bda/fsbkmain.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/testing/sysfault.h"
#include "dacmn/dacmn.h"
#include "parse/ivec.h"
#include "testsupport.h"

namespace {

using Words = std::vector<std::string>;

// The parser's process exits, caught.
struct Exit {
  int code;
};
// Throwing unwinds out of the parser to the test's catch, so nothing after the optExit call runs,
// just as after a real exit. A hook that returned would let the parse go on past its end.
void ThrowExit(int code) { throw Exit{code}; }

// Sets (or with a NULL value removes) an environment variable for one
// scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ before the variable changes, since setenv and unsetenv may
    // invalidate the text getenv returned. had_ keeps an unset variable apart from one set to the
    // empty string.
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvSetting() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Each test starts from a record that OptInit has pre-parsed, then runs one or more main parses
// over it. The option record and the exit hook are global, so a test that needs a clean record in
// between calls OptFree and then Start.
class OptParse : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    // The pre-parse does not act on -lock: OptionFiles finds opt.lock still 0 after this start.
    // Tests that expect 1 therefore owe it to their own Parse.
    Start({"fsbk", "-lock"});
    optExit = ThrowExit;
  }
  void TearDown() override {
    // optExit outlives the fixture. With ThrowExit left in place, an exit in later code would
    // throw an Exit that nobody there catches.
    optExit = [](int code) { exit(code); };
    OptFree();
    bt::Fixture::TearDown();
  }
  // OptInit over `words` (kept alive by the fixture).
  void Start(const Words& words) {
    // OptInit takes writable char pointers, so argv_ points into the strings of argvWords_. Both
    // stay untouched until the next Start, which replaces the strings and ends the life of the old
    // pointers.
    argvWords_ = words;
    argv_.clear();
    for (std::string& w : argvWords_) argv_.push_back(w.data());
    // The null entry closes the array as main's argv does. It is not counted in the argument count
    // passed below.
    argv_.push_back(nullptr);
    OptInit(static_cast<int>(argvWords_.size()), argv_.data());
  }
  // One parse of "fsbk" and `words`; the words live as long as the fixture.
  void Parse(const Words& words) {
    // When parsed_ grows, the inner vectors are moved and their string objects stay where they are
    // on the heap. Pointers from earlier parses thus remain valid, even for short words stored
    // inside the string object.
    parsed_.emplace_back(words);
    Words& kept = parsed_.back();
    // The program name goes in before any c_str() is taken, because the insertion shifts the
    // strings and would invalidate the pointers.
    kept.insert(kept.begin(), "fsbk");
    // Only the words outlive the call. This pointer array ends with it and has no closing null, so
    // the parser must go by the count.
    std::vector<const char*> args;
    for (const std::string& w : kept) args.push_back(w.c_str());
    OptParseOptionsR(static_cast<int>(args.size()), args.data());
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> t;
    for (const bt::Report& r : bt::Reports()) t.push_back(r.text);
    return t;
  }
  // Copies the entries into strings, so lists compare by text and not by address. A count of 0
  // gives an empty list.
  static Words List(const ArgvVector& v) { return Words(v.items, v.items + v.count); }

  Words argvWords_;
  std::vector<char*> argv_;
  std::vector<Words> parsed_;
};

struct Case {
  // Shown by SCOPED_TRACE, so a failure inside check or in the report comparison names its row.
  const char* name;
  Words words;
  std::function<void()> check;
  // Each text is the report number, a colon and the arguments joined by '|'. "1032:5|-size" is
  // report 1032 with the arguments 5 and -size, and "1032:|-mirror" has an empty first argument.
  Words reports;  // the rendered reports in order
};

// Every row gets a fresh record, one parse, its own check and a comparison of the full report
// list, so an unexpected extra report fails too. The rows follow the session-manager rules: a
// short -mirror gives 1032 here, where a console gives 1034.
TEST_F(OptParse, Words) {
  const std::vector<Case> cases = {
      {"-ver and -version are taken, -ve is too short", {"-ver", "-version", "-ve"}, [] {}, {"1:-ve"}},
      {"-no_hlink clears the hard-link scan", {"-no_hlink"}, [] { EXPECT_EQ(opt.hlink, 0); }, {}},
      {"-no_exec switches the scripts off",
       {"-no_exec", "-pre_exec", "p", "-post", "q"},
       [] {
         // The script names are still stored under -no_exec; only the flag says that they are off.
         EXPECT_EQ(opt.noExec, 1);
         EXPECT_STREQ(opt.preExec, "p");
         EXPECT_STREQ(opt.postExec, "q");
       },
       {}},
      {"-encrypt is no option of its own",
       {"-encrypt"},
       [] {
         EXPECT_EQ(opt.encrypt, 0);
         EXPECT_EQ(opt.encode, 0);
       },
       {"1:-encrypt"}},
      {"-encode aes256 encrypts instead of encoding",
       {"-encode", "-encode", "aes256"},
       [] {
         // The bare -encode that comes first would by itself give encode 1, as a later row shows.
         // The 0 here shows that choosing the algorithm takes plain encoding back off.
         EXPECT_EQ(opt.encrypt, 3);
         EXPECT_EQ(opt.encode, 0);
       },
       {}},
      {"-encode with another value neither encodes nor encrypts",
       {"-encode", "AES256"},
       [] {
         // The algorithm name is matched with its case, so AES256 is not aes256. The word is still
         // consumed as the value, hence no stray-word report.
         EXPECT_EQ(opt.encrypt, 0);
         EXPECT_EQ(opt.encode, 0);
       },
       {}},
      {"-encode alone encodes", {"-encode"}, [] { EXPECT_EQ(opt.encode, 1); }, {}},
      {"-async_readers takes the next word whatever it is", {"-no_lock", "-async_readers", "-lock"},
       [] { EXPECT_EQ(opt.lock, 0); }, {}},
      {"-tree abbreviates -trees, values up to the next option",
       {"-tree", "/a//b", "/c", "-only", "*.c"},
       [] {
         // Tree paths are normalised on the way in, /a//b to /a/b, and the list ends at -only
         // because that word is an option.
         EXPECT_EQ(List(opt.fsTrees), (Words{"/a/b", "/c"}));
         EXPECT_EQ(List(opt.only), (Words{"*.c"}));
       },
       {}},
      {"-size 10 5 is refused",
       {"-size", "10", "5"},
       [] {
         // An upper bound that is not 0 but lies below the lower one rejects the pair as a whole:
         // the valid 10 is not kept either.
         EXPECT_EQ(opt.sizeLow, 0);
         EXPECT_EQ(opt.sizeHigh, 0);
       },
       {"1032:5|-size"}},
      {"-size 10 0 has no upper bound",
       {"-size", "10", "0"},
       [] {
         // The lower bound is 10 * 1024 = 10240. An upper value of 0 means no limit, so it is not
         // refused for being less than 10.
         EXPECT_EQ(opt.sizeLow, 10240);
         EXPECT_EQ(opt.sizeHigh, 0);
       },
       {}},
      {"-size 1 2 in KiB",
       {"-size", "1", "2"},
       [] {
         EXPECT_EQ(opt.sizeLow, 1024);
         EXPECT_EQ(opt.sizeHigh, 2048);
       },
       {}},
      {"-size with a missing value", {"-size", "10", "-lock"}, [] { EXPECT_EQ(opt.lock, 1); }, {"1032:-lock|-size"}},
      {"-vol name=real presents the real mount point under the name",
       {"-vol", "/no/such/data=/no/such//mnt/x"},
       [] {
         // The part after '=' becomes volume, with its double slash collapsed, and the part before
         // it becomes fakeVolume.
         EXPECT_STREQ(opt.volume, "/no/such/mnt/x");
         EXPECT_STREQ(opt.fakeVolume, "/no/such/data");
       },
       {}},
      {"-vol of an existing path is taken as given",
       {"-vol", "/tmp//"},
       [] {
         // Because /tmp// exists it is kept letter for letter, double slash included, unlike the
         // normalised real path in the row before.
         EXPECT_STREQ(opt.volume, "/tmp//");
         EXPECT_EQ(opt.fakeVolume, nullptr);
       },
       {}},
      {"-trees after a faked volume whose real part holds '='",
       {"-vol", "/n=/r=x", "-trees", "/a"},
       [] { EXPECT_EQ(opt.fsTrees.count, 0); },
       {"1:-trees", "1:/a"}},
      {"-mirror with fewer than five words stops the parse",
       {"-mirror", "a", "b", "c", "-lock"},
       [] {
         // All words after -mirror count, options included: a, b, c and -lock make four, one short
         // of five. The parse stops there, so -lock has no effect.
         EXPECT_EQ(opt.mirror.count, 0);
         EXPECT_EQ(opt.lock, 0);
       },
       {"1032:|-mirror"}},
      {"-mirror takes five words",
       {"-mirror", "a", "b", "-c", "d", "e", "-lock"},
       [] {
         ASSERT_EQ(opt.mirror.count, 5);
         // Entry i of this vector starts at data + offsets[i]. The third value is -c, which shows
         // that a leading dash does not end the five words.
         EXPECT_STREQ(opt.mirror.data + opt.mirror.offsets[2], "-c");
         EXPECT_EQ(opt.lock, 1);
       },
       {}},
      {"a missing value ends the parse", {"-lock", "-level"}, [] { EXPECT_EQ(opt.lock, 1); }, {}},
      {"a value that is an option leaves the option out",
       {"-report", "-lock", "5"},
       [] {
         // -report finds an option where its value should be and is dropped, -lock is then parsed
         // as usual, and the 5 is left over as a stray word.
         EXPECT_EQ(opt.reportLevel, 0);
         EXPECT_EQ(opt.lock, 1);
       },
       {"1:5"}},
      {"stray and unknown words are warned", {"word", "-bogus", "-no_size"}, [] {}, {"1:word", "1:-bogus", "1:-no_size"}},
      {"options without a handler are warned", {"-forsection", "-wemb", "-wemb_con"}, [] {},
       {"1:-forsection", "1:-wemb", "1:-wemb_con"}},
      {"-id takes every value, the last wins",
       {"-id", "5", "6"},
       [] {
         // The id is stored twice, in the option record and in the thread's own data, and both
         // copies must follow the last value.
         EXPECT_EQ(opt.id, 6);
         EXPECT_EQ(DacmnGetPtd()->optAgentId, 6);
       },
       {}},
      {"-since keeps the first value",
       {"-since", "100", "200", "-start", "300"},
       [] {
         // The second value is consumed without a report but changes neither field.
         EXPECT_EQ(opt.boSinceTime, 100);
         EXPECT_EQ(opt.origSinceTime, 100);
         EXPECT_EQ(opt.startTime, 300);
       },
       {}},
      {"-ma, -access, -protection take two values",
       {"-ma", "host", "7", "-acc", "3", "4", "-prot", "5", "6"},
       [] {
         EXPECT_STREQ(opt.maHost, "host");
         EXPECT_EQ(opt.maPort, 7);
         EXPECT_EQ(opt.access1, 3);
         EXPECT_EQ(opt.access2, 4);
         EXPECT_EQ(opt.protection1, 5);
         EXPECT_EQ(opt.protection2, 6);
       },
       {}},
      {"-lport with both values",
       {"-lport", "smhost", "4000"},
       [] {
         // These values are kept behind the reconnect calls and not in opt, which is why the loop
         // below resets them separately for each row.
         EXPECT_STREQ(DaGetReconnectHost(), "smhost");
         EXPECT_EQ(DaGetReconnectPort(), 4000);
       },
       {}},
      {"-lport without its port", {"-lport", "smhost", "-lock"}, [] { EXPECT_EQ(opt.lock, 1); }, {"1:lport"}},
      {"-preview also profiles",
       {"-preview"},
       [] {
         EXPECT_EQ(opt.preview, 1);
         EXPECT_EQ(opt.profile, 1);
       },
       {}},
      {"-section a=b c",
       {"-sec", "a=b", "c", "-section", "d=e"},
       [] {
         // The two lists run in parallel: entry i of sectionReal belongs to entry i of sections. A
         // word without '=' such as c gets a single space as its partner, so the later pairs stay
         // aligned.
         EXPECT_EQ(List(opt.sections), (Words{"a", "c", "d"}));
         EXPECT_EQ(List(opt.sectionReal), (Words{"b", " ", "e"}));
       },
       {}},
      {"-output and -browse are normalised copies",
       {"-out", "/o//p", "-browse", "/b//c/"},
       [] {
         // Double slashes collapse and a trailing slash is dropped: /b//c/ becomes /b/c.
         EXPECT_STREQ(opt.output, "/o/p");
         EXPECT_STREQ(opt.browsePath, "/b/c");
       },
       {}},
      {"-enhincr 8 walks through the change-log provider",
       {"-enhincr", "8"},
       [] {
         // The value 8 is turned into the clp flag and does not reach enhIncr, which stays at 0.
         EXPECT_EQ(opt.clp, 1);
         EXPECT_EQ(opt.enhIncr, 0);
       },
       {}},
      {"-enh_incr 2", {"-enh_incr", "2"}, [] { EXPECT_EQ(opt.enhIncr, 2); }, {}},
      {"-no_vss consumes fallback", {"-no_vss", "-vss", "no_fallback", "-log"}, [] { EXPECT_EQ(opt.log, 1); }, {}},
      {"values consumed without effect",
       {"-name", "n", "-debug", "1-9", "-inet", "a", "b", "-var", "x", "y", "-bmaname", "m", "-aligned", "1", "2",
        "-storekrvi", "-msg_begin"},
       [] {
         // Name and debug range are taken by the pre-parse in OptInit. The main parse only steps
         // over their values, so they stay empty here and the values raise no stray-word reports.
         EXPECT_STREQ(opt.name, "");
         EXPECT_STREQ(opt.debugRange, "");
         EXPECT_EQ(opt.storeKRVI, 1);
         EXPECT_EQ(opt.msgBegin, 1);
       },
       {}},
      {"-resume_point entries are kept in time order",
       {"-resume_point", "300", "c", "-resume_point", "100", "a", "-resume_point", "200", "b"},
       [] {
         ASSERT_EQ(opt.resumePoints.count, 3);
         for (int i = 0; i < 3; i++) {
           OptResumePoint p;
           // Entries lie in a byte buffer at arbitrary offsets, so the struct is copied out before
           // use and not read through a cast pointer. Given as 300 c, 100 a, 200 b, the entries
           // must come back as 100 a, 200 b, 300 c.
           memcpy(&p, opt.resumePoints.data + opt.resumePoints.offsets[i], sizeof p);
           EXPECT_EQ(p.time, 100 * (i + 1));
           EXPECT_EQ(std::string(p.mark), std::string(1, static_cast<char>('a' + i)));
         }
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptFree();
    Start({"fsbk", "-x"});
    DaSetReconnectHost("");
    DaSetReconnectPort(0);
    // Cleared after Start and before Parse, so that only what the main parse reports is compared.
    bt::Reports().clear();
    Parse(c.words);
    c.check();
    EXPECT_EQ(Texts(), c.reports);
  }
}

TEST_F(OptParse, AResumePointWithoutItsValuesEndsWith3) {
  // The mark is missing, both values are missing, or an option stands where the time belongs. The
  // exit comes out of the parse itself, unlike the refusals at a console, which wait until the
  // parse is done.
  const Words cases[] = {{"-resume_point", "100"}, {"-resume_point"}, {"-resume_point", "-lock"}};
  for (const Words& words : cases) {
    // -1 stands for "did not exit", so a parse that returns normally fails the comparison below.
    int code = -1;
    try {
      Parse(words);
    } catch (const Exit& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 3);
  }
}

// The walk matches marks by 16-bit offsets: a mark of 32767 bytes or more
// is refused like a missing one; 32766 bytes are kept.
TEST_F(OptParse, AResumePointMarkTooLongForTheWalkEndsWith3) {
  std::string longest(32766, 'm'), tooLong(32767, 'm');
  longest[0] = tooLong[0] = '/';
  int code = -1;
  try {
    Parse({"-resume_point", "100", tooLong});
  } catch (const Exit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 3);
  // The refused mark must leave no entry behind. The next parse runs on the same record and
  // expects its own entry to be the first.
  EXPECT_EQ(opt.resumePoints.count, 0);
  Parse({"-resume_point", "100", longest});
  ASSERT_EQ(opt.resumePoints.count, 1);
  OptResumePoint p;
  memcpy(&p, opt.resumePoints.data + opt.resumePoints.offsets[0], sizeof p);
  EXPECT_EQ(strlen(p.mark), 32766u);
}

// At a console every word the parser cannot take is an error, in an option
// file too, and the run ends with 4 once the parse is done; under a session
// manager the same words are warnings and nothing ends.
TEST_F(OptParse, WordsRefusedAtAConsoleEndTheRun) {
  // Both words are unknown to the parser, so the file adds two reports of its own to those from
  // the command line.
  zt::WriteFile(dir.file("a"), "-newer stray\n");
  for (int ipcMode : {0, 1}) {
    SCOPED_TRACE(ipcMode);
    bt::Reports().clear();
    // Set after Start and before Parse, because the severity of each report depends on the mode at
    // the time it is made.
    opt.ipcMode = ipcMode;
    // An unknown option takes no values, so x is reported as a word of its own. The parse carries
    // on afterwards: -lock still counts and the file is still read.
    Parse({"-ouput", "x", "-lock", "-read", dir.file("a")});
    EXPECT_EQ(opt.lock, 1);
    int code = -1;
    try {
      OptRefuseUnknownWords();
    } catch (const Exit& e) {
      code = e.code;
    }
    Words texts = {"1:-ouput", "1:x", "1:-newer", "1:stray"};
    // The closing report of a refused run has no arguments and comes after those for the single
    // words.
    if (ipcMode == 0) texts.push_back("190:");
    EXPECT_EQ(Texts(), texts);
    EXPECT_EQ(code, ipcMode == 0 ? 4 : -1);
    for (const bt::Report& r : bt::Reports())
      EXPECT_EQ(r.severity, ipcMode == 0 ? ERH_SEV_CRITICAL : ERH_SEV_WARNING) << r.text;
    // The second mode needs a new record: on the old one the option file would not be read again,
    // and its two reports would be missing.
    OptFree();
    Start({"fsbk", "-lock"});
  }
}

// An option without its value, or with a value it cannot take (a number,
// a time, an algorithm), is refused at a console like an unknown word,
// naming the option: the run ends with 4 once the parse is done.  Under a
// session manager the same words keep their rule: a missing value ends the
// parse or drops the option, a number is read as far as it goes.
struct ValueCase {
  const char* name;
  Words words;
  // Report 1034 names an option without its value. 1032 stands for a number or algorithm that is
  // not taken and 195 for a time; both give the word first and the option second, as in
  // "1032:1x|-level".
  Words console;               // the reports at a console, all critical
  Words ipc;                   // the reports under a session manager
  // Also run at a console for a row with no console reports, where both modes must set the same
  // values.
  std::function<void()> ipcCheck;  // what the words set there
};

TEST_F(OptParse, AtAConsoleAValueMissingOrNotTakenIsRefused) {
  const std::vector<ValueCase> cases = {
      {"-output last", {"-output"}, {"1034:-output"}, {}, [] { EXPECT_STREQ(opt.output, "/dev/null"); }},
      {"-output before an option",
       {"-output", "-profile"},
       {"1034:-output"},
       {},
       [] {
         // /dev/null is the output's default. An option in the value's place leaves it alone and
         // is parsed in its own right, whereas an empty word in the next row does overwrite it.
         EXPECT_STREQ(opt.output, "/dev/null");
         EXPECT_EQ(opt.profile, 1);
       }},
      {"-output empty", {"-output", ""}, {"1034:-output"}, {}, [] { EXPECT_STREQ(opt.output, ""); }},
      {"-since yesterday", {"-since", "yesterday"}, {"195:yesterday|-since"}, {}, [] {
         EXPECT_EQ(opt.boSinceTime, 0);
       }},
      {"-since with a second word that is no time",
       {"-since", "1700000000", "now"},
       {"195:now|-since"},
       {},
       [] { EXPECT_EQ(opt.boSinceTime, 1700000000); }},
      {"-start now", {"-start", "now"}, {"195:now|-start"}, {}, [] { EXPECT_EQ(opt.startTime, 0); }},
      {"-level 1x", {"-level", "1x"}, {"1032:1x|-level"}, {}, [] { EXPECT_EQ(opt.level, 1); }},
      {"-blksize beyond an int", {"-blksize", "99999999999"}, {"1032:99999999999|-blksize"}, {}, [] {
         // 99999999999 is larger than an int can hold, and the stored number stops at INT_MAX
         // instead of wrapping.
         EXPECT_EQ(opt.blkSize, INT_MAX);
       }},
      {"-load fast", {"-load", "fast"}, {"1032:fast|-load"}, {}, [] { EXPECT_EQ(opt.load, 0.0); }},
      {"-ma with a port that is no number",
       {"-ma", "host", "port"},
       {"1032:port|-ma"},
       {},
       [] {
         EXPECT_STREQ(opt.maHost, "host");
         EXPECT_EQ(opt.maPort, 0);
       }},
      {"-access with a first value that is no number",
       {"-access", "x", "5"},
       {"1032:x|-access"},
       {},
       [] {
         // The two values are read independently: x gives 0 while the 5 after it is still stored.
         EXPECT_EQ(opt.access1, 0);
         EXPECT_EQ(opt.access2, 5);
       }},
      {"-trees before an option",
       {"-trees", "-lock"},
       {"1034:-trees"},
       {},
       [] {
         EXPECT_EQ(opt.fsTrees.count, 0);
         EXPECT_EQ(opt.lock, 1);
       }},
      {"-name last", {"-name"}, {"1034:-name"}, {}, [] {}},
      {"-size with one value", {"-size", "10"}, {"1034:-size"}, {"1032:|-size"}, [] { EXPECT_EQ(opt.sizeLow, 0); }},
      {"-size ten", {"-size", "ten", "20"}, {"1032:ten|-size"}, {}, [] {
         // ten reads as 0, and the upper bound is still 20 * 1024 = 20480. The pair is in order,
         // so no report follows in this mode.
         EXPECT_EQ(opt.sizeLow, 0);
         EXPECT_EQ(opt.sizeHigh, 20480);
       }},
      {"-enhincr one", {"-enhincr", "one"}, {"1032:one|-enhincr"}, {}, [] { EXPECT_EQ(opt.enhIncr, 0); }},
      {"-encode with an unknown algorithm",
       {"-encode", "aes128"},
       {"1032:aes128|-encode"},
       {},
       [] {
         EXPECT_EQ(opt.encrypt, 0);
         EXPECT_EQ(opt.encode, 0);
       }},
      {"-id x", {"-id", "x"}, {"1032:x|-id"}, {}, [] { EXPECT_EQ(opt.id, 0); }},
      {"-mirror short", {"-mirror", "a", "b"}, {"1034:-mirror"}, {"1032:|-mirror"}, [] {
         EXPECT_EQ(opt.mirror.count, 0);
       }},
      {"-resume_point soon",
       {"-resume_point", "soon", "/m"},
       {"195:soon|-resume_point"},
       {},
       [] { EXPECT_EQ(opt.resumePoints.count, 1); }},
      {"-async_readers last", {"-async_readers"}, {"1034:-async_readers"}, {}, [] {}},
      {"-lport with a port that is no number", {"-lport", "h", "p"}, {"1032:p|-lport"}, {}, [] {}},
      {"values that are taken",
       {"-since", "1700000000", "1700000001", "-load", "0.5", "-output", "/x", "-ma", "h", "9", "-size", "1", "2",
        "-encode", "aes256", "-enhincr", "1"},
       {},
       {},
       [] {
         EXPECT_EQ(opt.boSinceTime, 1700000000);
         EXPECT_EQ(opt.load, 0.5);
         EXPECT_STREQ(opt.output, "/x");
         EXPECT_EQ(opt.maPort, 9);
         EXPECT_EQ(opt.sizeHigh, 2048);
         EXPECT_EQ(opt.encrypt, 3);
         EXPECT_EQ(opt.enhIncr, 1);
       }},
  };
  for (const ValueCase& c : cases) {
    for (int ipcMode : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (ipcMode ? " under a session manager" : " at a console"));
      OptFree();
      Start({"fsbk", "-x"});
      opt.ipcMode = ipcMode;
      // The rows "-start now" and "-id x" expect 0. Starting from 0 makes them hold whether the
      // word stores a 0 or leaves the field alone.
      opt.startTime = 0;
      opt.id = 0;
      bt::Reports().clear();
      Parse(c.words);
      EXPECT_EQ(Texts(), ipcMode ? c.ipc : c.console);
      int code = -1;
      try {
        OptRefuseUnknownWords();
      } catch (const Exit& e) {
        code = e.code;
      }
      if (ipcMode) {
        EXPECT_EQ(code, -1);
        c.ipcCheck();
        for (const bt::Report& r : bt::Reports()) EXPECT_EQ(r.severity, ERH_SEV_WARNING) << r.text;
      } else {
        // A single refused value is enough for exit code 4, and the row without reports must not
        // exit at all.
        EXPECT_EQ(code, c.console.empty() ? -1 : 4);
        for (const bt::Report& r : bt::Reports()) EXPECT_EQ(r.severity, ERH_SEV_CRITICAL) << r.text;
        if (c.console.empty()) c.ipcCheck();
      }
    }
  }
}

TEST_F(OptParse, ResumePointOrder) {
  // As full 64-bit numbers a, 4294967301, would come after b, 7; the order expected here is the
  // opposite.
  OptResumePoint a{0x100000005, nullptr}, b{7, nullptr};
  EXPECT_LT(OptResumePointCmp(&a, &b), 0);  // the low halves: 5 before 7
  EXPECT_GT(OptResumePointCmp(&b, &a), 0);
  EXPECT_EQ(OptResumePointCmp(&a, &a), 0);
  // A null entry sorts behind every real one, and two nulls are equal.
  EXPECT_EQ(OptResumePointCmp(nullptr, &a), 1);
  EXPECT_EQ(OptResumePointCmp(&a, nullptr), -1);
  EXPECT_EQ(OptResumePointCmp(nullptr, nullptr), 0);
}

// -name and -debug count only on the command line; -report and -vol from
// anywhere.  Only the first option file is read.
TEST_F(OptParse, OptionFiles) {
  zt::WriteFile(dir.file("a"), "-name x -debug 1-9 -report 5 -vol /from/a -trees </dev/null -only \"*.c\"\n");
  zt::WriteFile(dir.file("b"), "-lock\n");
  zt::WriteFile(dir.file("list"), "/t1 /t2\n");
  // A list file may be named in the same word as '<' or in the next one. Both forms are used for
  // one file, so its two entries appear twice: duplicates are kept. The last '<' has no file name
  // and is reported as a stray word.
  Parse({"-read", dir.file("a"), "-read", dir.file("b"), "-exclude", "<" + dir.file("list"), "<", dir.file("list"),
         "-skip", "<"});
  EXPECT_STREQ(opt.name, "");
  EXPECT_STREQ(opt.debugRange, "");
  EXPECT_EQ(opt.reportLevel, 5);
  EXPECT_STREQ(opt.volume, "/from/a");
  EXPECT_EQ(opt.lock, 0);
  // The quotes around *.c in the option file are removed and do not become part of the pattern.
  EXPECT_EQ(List(opt.only), (Words{"*.c"}));
  EXPECT_EQ(List(opt.exclude), (Words{"/t1", "/t2", "/t1", "/t2"}));
  EXPECT_EQ(Texts(), (Words{"1:<"}));
  // The words of an option file are laid out like a command line, with the program name in front.
  EXPECT_EQ(readOpts.items[0], std::string("fsbk"));
}

TEST_F(OptParse, ReadRmParsesTheFileDeletesItAndIgnoresTheRest) {
  zt::WriteFile(dir.file("rm"), "-lock -trees /a\n");
  Parse({"-readrm", dir.file("rm"), "-touch", "stray"});
  EXPECT_EQ(opt.lock, 1);
  // Once -readrm has been handled the rest of the command line is dropped without a report, both
  // the known option and the stray word.
  EXPECT_EQ(opt.touch, 0);
  EXPECT_EQ(List(opt.fsTrees), (Words{"/a"}));
  EXPECT_TRUE(Texts().empty());
  EXPECT_NE(access(dir.file("rm").c_str(), F_OK), 0);
  // A second option file is not read.
  zt::WriteFile(dir.file("rm2"), "-touch\n");
  Parse({"-readrm", dir.file("rm2")});
  EXPECT_EQ(opt.touch, 0);
  // The file that is not read is not deleted either.
  EXPECT_EQ(access(dir.file("rm2").c_str(), F_OK), 0);
}

TEST_F(OptParse, ReadRmRefusesALinkAFifoAndAMissingFile) {
  zt::WriteFile(dir.file("target"), "-lock\n");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  // Nobody writes to this fifo, so a parser that opened it for plain blocking reading would hang
  // here.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Refused {
    const char* name;
    const char* file;
    // The error number in brackets, as on Linux: 40 is ELOOP for a link that is not followed, 22
    // is EINVAL for something other than a regular file, 2 is ENOENT.
    const char* why;
  } cases[] = {{"a link", "link", "[40]"}, {"a fifo", "fifo", "[22]"}, {"missing", "none", "[2]"}};
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    OptFree();
    Start({"fsbk", "-x"});
    bt::Reports().clear();
    int code = -1;
    try {
      Parse({"-readrm", dir.file(c.file)});
    } catch (const Exit& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 4);
    ASSERT_EQ(bt::ReportsOf(1033).size(), 1u);
    EXPECT_EQ(bt::ReportsOf(1033)[0].severity, ERH_SEV_MAJOR);
    EXPECT_NE(bt::ReportsOf(1033)[0].text.find("1033:" + dir.file(c.file) + "|" + c.why), std::string::npos)
        << bt::ReportsOf(1033)[0].text;
    EXPECT_EQ(opt.lock, 0);
  }
  struct stat st;
  // lstat looks at the link itself, where stat would follow it to the target. A refused file must
  // still be there afterwards.
  EXPECT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_EQ(zt::ReadFile(dir.file("target")), "-lock\n");
}

// The stat of an opened -readrm file fails: the failure's own error is
// reported, whatever the record of the failed stat holds (here the mode of a
// directory, which would read as "not a regular file").
int FailingFstat(int fd, struct stat* st) {
  (void)fd;
  st->st_mode = S_IFDIR | 0700;
  errno = EIO;
  return -1;
}

TEST_F(OptParse, ReadRmReportsAFailedStatWithItsOwnError) {
  zt::WriteFile(dir.file("rm"), "-lock\n");
  zt::SysTableGuard guard;
  cmnSys.fstat = FailingFstat;
  OptFree();
  Start({"fsbk", "-x"});
  bt::Reports().clear();
  int code = -1;
  try {
    Parse({"-readrm", dir.file("rm")});
  } catch (const Exit& e) {
    code = e.code;
  }
  // The real call goes back before the assertions, since a failing ASSERT leaves the test at once.
  cmnSys.fstat = CmnSysDefaults().fstat;
  EXPECT_EQ(code, 4);
  ASSERT_EQ(bt::ReportsOf(1033).size(), 1u);
  EXPECT_NE(bt::ReportsOf(1033)[0].text.find("1033:" + dir.file("rm") + "|[5]"), std::string::npos)
      << bt::ReportsOf(1033)[0].text;
  EXPECT_EQ(zt::ReadFile(dir.file("rm")), "-lock\n") << "not deleted";
}

// The pre-parse's -vol is a copy of the record's own: freed whatever the parse
// met (a short -mirror stops it before -vol).
TEST_F(OptParse, TheVolumeOfThePreParseIsFreedCleanly) {
  OptFree();
  Start({"fsbk", "-mirror", "a", "b", "-vol", "/v"});
  ASSERT_NE(opt.volume, nullptr);
  EXPECT_STREQ(opt.volume, "/v");
  // Compares addresses, not texts: argv_[5] is the word "/v" itself, and the record must hold a
  // copy of it to be able to free it.
  EXPECT_NE(opt.volume, argv_[5]);
  // a, b, -vol and /v are only four words for -mirror, so this parse ends before -vol and the
  // volume still comes from the pre-parse.
  Parse({"-mirror", "a", "b", "-vol", "/v"});
  EXPECT_STREQ(opt.volume, "/v");
  OptFree();
  EXPECT_EQ(opt.volume, nullptr);
}

TEST_F(OptParse, ThePreParse) {
  OptFree();
  // -debug takes range, postfix and selection from the words that follow it. -vol is followed by
  // an option, so it has no value and the volume stays null.
  Start({"fsbk", "-debug", "1-99", "pf", "sel", "more", "-report", "3", "-name", "obj", "-vol", "-x"});
  EXPECT_STREQ(opt.debugRange, "1-99");
  EXPECT_STREQ(opt.debugPostfix, "pf");
  EXPECT_STREQ(opt.debugSelect, "sel");
  EXPECT_EQ(opt.reportLevel, 3);
  EXPECT_STREQ(opt.name, "obj");
  EXPECT_EQ(opt.volume, nullptr);
  EXPECT_EQ(readOpts.count, 0);
  EXPECT_EQ(readOpts.capacity, BDA_READOPTS_INITIAL);
}

TEST_F(OptParse, HostMount) {
  std::string local = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  Parse({"-vol", "/no/such/v"});
  // Without an object name the text is built from the local host name and the volume.
  EXPECT_EQ(host_mnt, local + ":/no/such/v");
  EXPECT_EQ(hostFromObj, local);
  // The host is what stands between the first space and the colon, and the mount point ends before
  // " // ". The object name wins over the volume left from the parse before.
  Parse({"-objname", "02 objhost:/data // label"});
  EXPECT_STREQ(hostFromObj, "objhost");
  EXPECT_STREQ(host_mnt, "objhost:/data");
  // Words of any length stay within the texts.
  std::string longVolume = "/" + std::string(5000, 'v');
  // The empty object name brings the volume back into use. Its 5001 characters are cut to the
  // buffer size less one, which leaves room for the closing null.
  Parse({"-objname", "", "-vol", longVolume});
  EXPECT_EQ(strlen(host_mnt), BDA_HOST_MNT_SIZE - 1u);
  Parse({"-objname", "02 h:/" + std::string(3000, 'm') + " // l"});
  EXPECT_LT(strlen(host_mnt), static_cast<size_t>(BDA_HOST_MNT_SIZE));
}

struct EnvCase {
  const char* name;
  Words words;
  std::vector<std::pair<const char*, const char*>> env;
  int enhIncr, flags, encode;
};

TEST_F(OptParse, Environment) {
  // The flags are given in decimal: 4096 is 0x1000, 8192 is 0x2000, 12288 is 0x3000. Mode 2
  // becomes 3 with 0x1000 and 4 with 0x3000. For 4097 the flags are 4097 >> 8 = 16, while the mode
  // keeps the whole number.
  const EnvCase cases[] = {
      {"ZR4ENHINCR unset: off", {}, {}, -1, 0, 0},
      {"ZR4ENHINCR -2: mode 0 with the flags", {}, {{"ZR4ENHINCR", "-2"}, {"ZR4ENHINCRFLAGS", "16"}}, 0, 0x10, 0},
      {"-enhincr 2 with flag 0x1000", {"-enhincr", "2"}, {{"ZR4ENHINCRFLAGS", "4096"}}, 3, 0x1000, 0},
      {"-enhincr 2 with flags 0x3000", {"-enhincr", "2"}, {{"ZR4ENHINCRFLAGS", "12288"}}, 4, 0x3000, 0},
      {"-enhincr 3 with flag 0x2000", {"-enhincr", "3"}, {{"ZR4ENHINCRFLAGS", "8192"}}, 4, 0x2000, 0},
      {"flags from the mode's upper bits", {}, {{"ZR4ENHINCR", "4097"}}, 4097, 16, 0},
      {"ZR4ENCODE", {}, {{"ZR4ENCODE", "1"}}, -1, 0, 1},
      {"encryption leaves no encoding", {"-encode", "aes256"}, {{"ZR4ENCODE", "1"}}, -1, 0, 0},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears all three variables first, so that a value from the caller's environment cannot
    // change a row. These objects are destroyed after the row's own settings and so put the
    // original values back last.
    EnvSetting a("ZR4ENHINCR", nullptr), b("ZR4ENHINCRFLAGS", nullptr), e("ZR4ENCODE", nullptr);
    // Held by pointer because the destructor restores the variable: if the vector stored the
    // objects themselves, growing it would destroy the old copies and undo settings still in use.
    std::vector<std::unique_ptr<EnvSetting>> set;
    for (const auto& [n, v] : c.env) set.push_back(std::make_unique<EnvSetting>(n, v));
    OptFree();
    Start({"fsbk", "-x"});
    Parse(c.words);
    // Runs after Parse because the result depends on the options: flags raise the mode given by
    // -enhincr, and encryption suppresses ZR4ENCODE.
    OptReadEnvironment();
    EXPECT_EQ(opt.enhIncr, c.enhIncr);
    EXPECT_EQ(opt.enhIncrFlags, c.flags);
    EXPECT_EQ(opt.encode, c.encode);
    EXPECT_STREQ(opt.volume, "/");
  }
}

TEST(FsbkEnvironment, ChangeTimeAndDiffTime) {
  struct C {
    const char* check;
    const char* diff;
    // The first value is limited to 0 to 2, so 7 gives 2 and -3 gives 0, and unset counts as 1.
    // The second is multiplied by 60, 5 to 300, but stays 0 when the first ends up as 0.
    int checkChangeTime, incrDiffTime;
  } cases[] = {{nullptr, nullptr, 1, 0}, {"7", "5", 2, 300}, {"-3", "5", 0, 0}, {"1", nullptr, 1, 0}, {"0", "2", 0, 0},
               {nullptr, "5", 1, 300}};
  for (const C& c : cases) {
    SCOPED_TRACE(std::string(c.check ? c.check : "unset") + " " + (c.diff ? c.diff : "unset"));
    EnvSetting a("ZR4CHECKCHANGETIME", c.check), b("ZR4INCRDIFFTIME", c.diff), l("ZR4LOCKTEST", "lock.file");
    FsbkReadEnvironment();
    EXPECT_EQ(checkChangeTime, c.checkChangeTime);
    EXPECT_EQ(incrDiffTime, c.incrDiffTime);
    EXPECT_STREQ(lockTestFile, "lock.file");
  }
  EnvSetting l("ZR4LOCKTEST", nullptr);
  // The settings are read afresh on each call, so a variable that is gone sets lockTestFile back
  // to null.
  FsbkReadEnvironment();
  EXPECT_EQ(lockTestFile, nullptr);
}

TEST_F(OptParse, Description) {
  // 19 trees are listed (those beginning with '/'), 20 are not.
  Words trees = {"-trees"};
  for (int i = 0; i < 18; i++) trees.push_back("/t" + std::to_string(i));
  trees.push_back("rel");
  Parse(trees);
  std::string desc = FsbkDescription();
  EXPECT_EQ(desc.rfind("-trees\n\t\"/t0\"\n", 0), 0u) << desc;
  // One heading line and the 18 trees that begin with '/'.
  EXPECT_EQ(zt::CountOf(desc, "\n"), 19);
  EXPECT_EQ(desc.find("rel"), std::string::npos);
  // Parsed onto the same record, /t19 is the twentieth tree, so only the heading of -trees
  // remains. The single -exclude entry is still listed, while ten -skip words leave just their
  // heading.
  Parse({"-trees", "/t19", "-exclude", "/e", "-skip", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"});
  EXPECT_EQ(FsbkDescription(), "-trees\n-exclude\n\t\"/e\"\n-skip\n");
  // Long words: the description stays within 1 MiB.
  OptFree();
  Start({"fsbk", "-x"});
  Words huge = {"-trees"};
  for (int i = 0; i < 19; i++) huge.push_back("/" + std::string(100000, static_cast<char>('a' + i)));
  Parse(huge);
  desc = FsbkDescription();
  EXPECT_LE(desc.size(), 1024u * 1024u);
  // Each line holds 100001 characters of path plus a tab, two quotes and a newline, 100005 in all.
  // With the 7 bytes of heading ten lines make 1000057 bytes; an eleventh would pass 1048576.
  EXPECT_EQ(zt::CountOf(desc, "\n"), 1 + 10);
}

}  // namespace
