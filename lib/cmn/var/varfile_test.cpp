// Variant files: saves through a temporary file, loading, line and INI files, command lines, environment.
#include "cmn/var/varfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/container/argv.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/sysfault.h"
#include "cmn/testing/vartest.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "testsupport.h"

namespace {

using namespace vt;

// Passed with the line number to ErhClear and safe_free. A marked error outlives the call that set
// it, so cases clear the record before a call whose error they check, or at their end, to keep an
// old code from being read as the result of a later call.
const char kTag[] = "$Id: /src/lib/cmn/varfile_test.cpp#1 $";

std::vector<std::string> Strings(const Variant* array) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < CmnVarCount(array); i++) out.push_back(Text(CmnVarGetAt(array, i)));
  return out;
}
// Names come in readdir order, unsorted, so callers compare the whole vector only when one entry
// is expected and otherwise just the size. Hidden names are included, which is how a temporary
// file left beside the target would show up.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened starts the loop with a null entry, so the readdir in the
  // step part is not reached with a null stream.
  for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}
// Follows symbolic links, since it uses stat. The mask keeps the set-id and sticky bits as well as
// the permissions; -1 stands for a path that cannot be examined and matches no real mode.
int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
// UTF-16 bytes of an ASCII text with a byte-order mark.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  for (char c : ascii) {
    // The zero byte is the high half of each code unit: 'a' becomes 00 61 in big-endian order and
    // 61 00 in little-endian order. This holds for ASCII input only.
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// Covers a string, an array and a nested list in one value. The inner values are built first and
// then belong to the list, so the locals are not released here. The apostrophe in the name forces
// the writer to escape.
void MakeConfig(Variant* list) {
  Variant sub, ids;
  CmnVarListNew(&sub, "enabled", Int(1), "certificate_chain_file", Str("/etc/x.pem"), kEnd);
  CmnVarArrayNew(&ids, Int(1), Int(2), VarUndef);
  CmnVarListNew(list, "name", Str("it's"), "ids", ids, "encryption", sub, kEnd);
}

// ---- files in the text notation ----

TEST(VarFileTest, SaveWritesTheFileFormAndLoadReadsItBack) {
  zt::TempDir dir;
  std::string path = dir.file("config");
  Held config;
  MakeConfig(&config);
  ASSERT_EQ(CmnVarSaveFile(&config, path.c_str()), 0);
  // The apostrophe inside the quoted text is written as byte 1 followed by 'q', so it cannot end
  // the string early. The entries of the nested list are indented by one tab and the list closes
  // with its own semicolon.
  EXPECT_EQ(zt::ReadFile(path),
            "name='it\x01qs';\nids=(1,2);\nencryption={\n\tenabled=1;\n\tcertificate_chain_file='/etc/x.pem';\n};\n");
  // Holds under a umask that takes nothing from 0644, such as 022.
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config"});
  Held loaded, read;
  CmnVarLoadFile(&loaded, path.c_str());
  EXPECT_EQ(CmnVarCompare(&loaded, &config), 0);
  CmnVarReadFile(&read, path.c_str());
  EXPECT_EQ(CmnVarCompare(&read, &config), 0);
}

TEST(VarFileTest, SaveReplacesTheOldFileAndKeepsItsMode) {
  zt::TempDir dir;
  std::string path = dir.file("config");
  zt::WriteFile(path, "old='content';\n");
  // A mode other than the 0644 of a new file, so that a save which forgot to carry the old mode
  // over would be noticed.
  chmod(path.c_str(), 0600);
  Held v;
  CmnVarListNew(&v, "new", Int(1), kEnd);
  ASSERT_EQ(CmnVarSaveFile(&v, path.c_str()), 0);
  EXPECT_EQ(zt::ReadFile(path), "new=1;\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(DirEntries(dir.path()).size(), 1u);
}

// A new file gets 0644 less the umask, as a file created by open() would;
// every saving form shares this.
TEST(VarFileTest, NewFileHonoursTheUmask) {
  zt::TempDir dir;
  Held v, lines, ini;
  CmnVarListNew(&v, "k", Str("v"), kEnd);
  CmnVarArrayNew(&lines, Str("a"), VarUndef);
  // The umask belongs to the whole process, so it is put back right after the saves. The checks in
  // between are EXPECT, not ASSERT, because an early return would leave 027 set for later tests.
  // 0644 less 027 gives the 0640 expected below.
  mode_t saved = umask(027);
  EXPECT_EQ(CmnVarSaveFile(&v, dir.file("config").c_str()), 0);
  EXPECT_EQ(CmnVarSaveLines(&lines, dir.file("lines").c_str()), 0);
  EXPECT_EQ(CmnVarSaveIniFile(&v, dir.file("ini").c_str()), 0);
  umask(saved);
  EXPECT_EQ(ModeOf(dir.file("config")), 0640);
  EXPECT_EQ(ModeOf(dir.file("lines")), 0640);
  EXPECT_EQ(ModeOf(dir.file("ini")), 0640);
}

// Saving through a symbolic link replaces the file it points to and keeps the
// link; a replaced file keeps its owner and group where the process may set
// them.
TEST(VarFileTest, SaveKeepsSymbolicLinksAndTheOwner) {
  zt::TempDir dir;
  std::string real = dir.file("real");
  std::string link = dir.file("link");
  zt::WriteFile(real, "old=1;\n");
  chmod(real.c_str(), 0640);
  // The link text is relative, so it is resolved against the directory of the link and not the
  // working directory. A save has to do the same to find the real file.
  ASSERT_EQ(symlink("real", link.c_str()), 0);
  Held v;
  CmnVarListNew(&v, "new", Int(2), kEnd);
  ASSERT_EQ(CmnVarSaveFile(&v, link.c_str()), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link had survived, hiding the difference.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(zt::ReadFile(real), "new=2;\n");
  EXPECT_EQ(ModeOf(real), 0640);
  EXPECT_EQ(DirEntries(dir.path()).size(), 2u);

  // The skip leaves the test here, so the link and mode checks above count for every user and only
  // the ownership part depends on root.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // User 1 and group 2 differ from each other and from root's 0, so neither a swapped pair nor a
  // file simply created by root would pass.
  ASSERT_EQ(chown(real.c_str(), 1, 2), 0);
  ASSERT_EQ(CmnVarSaveFile(&v, real.c_str()), 0);
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
}

TEST(VarFileTest, FailedSaveLeavesTheOldFileAndMarks1012) {
  zt::TempDir dir;
  ErhClear(kTag, __LINE__);
  Held v;
  CmnVarListNew(&v, "k", Int(1), kEnd);
  // The temporary file is made beside the target, so a missing directory stops the save before
  // anything is written.
  std::string missingDir = dir.file("no/such/dir/config");
  EXPECT_EQ(CmnVarSaveFile(&v, missingDir.c_str()), -1);
  EXPECT_EQ(ErhGetError(), 1012);
  ErhClear(kTag, __LINE__);
  EXPECT_EQ(CmnVarSaveFile(&v, nullptr), -1);
  ErhClear(kTag, __LINE__);
}

// A save cut short by the file-size limit: the write fails (SIGXFSZ ignored)
// or the process is killed in the middle of it.  Either way the old file
// stays whole.
TEST(VarFileTest, InterruptedSaveLeavesTheOldFileWhole) {
  zt::TempDir dir;
  std::string path = dir.file("config");
  const std::string old = "old='configuration';\n";
  zt::WriteFile(path, old);
  Held big;
  // Far above the 4096-byte limit set in the children, so the write cannot complete within it.
  std::string longText(100000, 'x');
  CmnVarListNew(&big, "big", Str(longText.c_str()), kEnd);

  // Runs in a child because the signal disposition and the lowered hard limit would otherwise stay
  // with the test program. Expectations that fail there do not reach the parent's results, so the
  // exit code carries them.
  zt::ChildResult failed = zt::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int rc = CmnVarSaveFile(&big.v, path.c_str());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ErhGetError(), 1012);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(failed.exitCode, 0) << failed.out << failed.err;
  EXPECT_EQ(zt::ReadFile(path), old);
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config"});  // the temporary file is gone

  zt::ChildResult killed = zt::RunInChild([&] {
    // Set explicitly, since an ignored signal is inherited across fork. With the default action
    // the write past the limit kills the process inside the save.
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    CmnVarSaveFile(&big.v, path.c_str());
    return 0;
  });
  // The directory is not checked after this, because a killed process gets no chance to remove its
  // temporary file. Only the old content has to be intact.
  EXPECT_EQ(killed.signal, SIGXFSZ);
  EXPECT_EQ(zt::ReadFile(path), old);
}

// A fault at each step of the atomic save (temporary file, mode, write,
// flush, close, rename), under every writer that saves through it: the save
// fails with 1012 and the step's errno, the old file stays as it was, the
// temporary file is gone and no descriptor is left open.
TEST(VarFileTest, AFaultAtEachStepOfTheSaveLeavesTheOldFile) {
  using Id = CmnSysId;
  // The lambdas capture nothing, so they convert to plain function pointers. Each builds its own
  // value holding the text "new", which the check after the short writes searches for.
  struct Saver {
    const char* name;
    int (*save)(const char* path);
  };
  const Saver savers[] = {
      {"CmnVarSaveFile",
       [](const char* path) {
         Held v;
         CmnVarListNew(&v, "k", Str("new"), kEnd);
         return CmnVarSaveFile(&v, path);
       }},
      {"CmnVarSaveIniFile",
       [](const char* path) {
         Held sec, v;
         CmnVarListNew(&sec, "k", Str("new"), kEnd);
         CmnVarListNew(&v, "section", sec.v, kEnd);
         sec.v = VarUndef;  // now owned by the list
         return CmnVarSaveIniFile(&v, path);
       }},
      {"CmnVarSaveLines",
       [](const char* path) {
         Held v;
         CmnVarArrayNew(&v, Str("new"), VarUndef);
         return CmnVarSaveLines(&v, path);
       }},
  };
  const Id steps[] = {Id::mkostemp, Id::fchmod, Id::write, Id::fsync, Id::close, Id::rename};
  const std::string old = "old='configuration';\n";
  for (const Saver& saver : savers) {
    // One traced child for all steps of a writer; the error record is
    // cleared before each.
    auto r = zt::ChildChecks([&] {
      for (Id step : steps) {
        // Two different codes show that the recorded errno is the one of the failing call and not
        // a fixed value. With six steps this makes twelve failed saves for each writer.
        for (int err : {ENOSPC, EIO}) {
          SCOPED_TRACE(std::string(saver.name) + " " + CmnSysName(step) + " " + strerror(err));
          zt::TempDir dir;
          std::string path = dir.file("config");
          zt::WriteFile(path, old);
          // Taken before the faults are set up, so that a descriptor left open by the failed save
          // shows as a difference.
          std::set<int> before = zt::OpenFds();
          ErhClear(kTag, __LINE__);
          {
            // The block confines the injector to the save. The checks that follow open, read and
            // close files themselves and must not run into the same fault.
            zt::SysFaults faults;
            faults.Fail(step, err);
            EXPECT_EQ(saver.save(path.c_str()), -1);
            // Proves that the save really made the call under test; a -1 for some other reason
            // would leave the count at 0.
            EXPECT_EQ(faults.Injected(), 1);
          }
          EXPECT_EQ(ErhGetError(), 1012);
          EXPECT_EQ(ErhGetErrorPtr()->sysErrno, err);
          EXPECT_EQ(zt::OpenFds(), before);
          EXPECT_EQ(zt::ReadFile(path), old);
          EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config"});
        }
      }
    });
    EXPECT_EQ(r.exitCode, 0) << saver.name << "\n" << r.out << r.err;
    // Short and interrupted writes are no failure: the new file is whole.
    SCOPED_TRACE(saver.name);
    // This directory is made in the parent, unlike those of the fault rounds, because the file
    // written by the child is read after the child has ended.
    zt::TempDir dir;
    std::string path = dir.file("config");
    zt::WriteFile(path, old);
    auto whole = zt::ChildChecks([&] {
      zt::SysFaults faults;
      // A writer passes only if it continues after the bytes already taken by a short write and
      // repeats an interrupted call. The five injections counted below confirm that both paths
      // were run.
      faults.Short(Id::write, 1, 1, 3).Interrupt(Id::write, 2, 4);
      EXPECT_EQ(saver.save(path.c_str()), 0);
      EXPECT_EQ(faults.Injected(), 5);
    });
    EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
    // The three writers produce different layouts around the same text, so only the text is
    // searched for. The old content does not contain it.
    EXPECT_NE(zt::ReadFile(path).find("new"), std::string::npos) << zt::ReadFile(path);
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config"});
  }
}

TEST(VarFileTest, MissingFiles) {
  zt::TempDir dir;
  std::string path = dir.file("missing");
  ErhClear(kTag, __LINE__);
  Held loaded;
  CmnVarLoadFile(&loaded, path.c_str());
  EXPECT_EQ(loaded.v.cls, var_class_list);
  EXPECT_EQ(CmnVarCount(&loaded), 0);
  EXPECT_EQ(ErhGetError(), 1012);

  Held as;
  // The 1012 from the load above is still marked here, so the 0 expected afterwards shows that
  // this call leaves the record empty even when an error was there before.
  CmnVarLoadFileAs(&as, path.c_str(), 0);
  // A null class means undefined, which lets a caller tell a missing file from an empty one; the
  // plain load above gives an empty list instead.
  EXPECT_EQ(as.v.cls, nullptr);
  EXPECT_EQ(ErhGetError(), 0);

  Held lines;
  CmnVarLoadLines(&lines, path.c_str(), 0);
  EXPECT_EQ(lines.v.cls->type, var_type_array);
  EXPECT_EQ(CmnVarCount(&lines), 0);
  ErhClear(kTag, __LINE__);
}

TEST(VarFileTest, Utf16FilesAreConvertedBeforeParsing) {
  zt::TempDir dir;
  for (bool bigEndian : {false, true}) {
    std::string path = dir.file(bigEndian ? "be" : "le");
    zt::WriteFile(path, Utf16("a=1;\nb='x';\n", bigEndian));
    Held loaded, read, as, lines, text;
    CmnVarLoadFile(&loaded, path.c_str());
    EXPECT_EQ(Compact(&loaded), "{a=1;b='x';}") << bigEndian;
    CmnVarReadFile(&read, path.c_str());
    EXPECT_EQ(Compact(&read), "{a=1;b='x';}") << bigEndian;
    CmnVarLoadFileAs(&as, path.c_str(), 0);
    EXPECT_EQ(Compact(&as), "{a=1;b='x';}") << bigEndian;
    // The string form converts the encoding but does not parse, so the line breaks stay in the
    // text.
    CmnVarLoadFileAs(&text, path.c_str(), 0x100);
    EXPECT_EQ(Text(&text), "a=1;\nb='x';\n") << bigEndian;
    CmnVarLoadLines(&lines, path.c_str(), 0);
    EXPECT_EQ(Strings(&lines), (std::vector<std::string>{"a=1;", "b='x';", ""})) << bigEndian;
  }
}

TEST(VarFileTest, LoadFileAsByFormat) {
  zt::TempDir dir;
  std::string path = dir.file("f");
  // Mixes CRLF breaks, a blank line and a last line without a break. The string form keeps all of
  // it; the lines form gives two elements, with no empty one at the end because the text does not
  // end in a break.
  zt::WriteFile(path, "k=v;\r\n\r\nm=2;");
  Held text, lines, parsed;
  CmnVarLoadFileAs(&text, path.c_str(), 0x100);
  EXPECT_EQ(text.v.cls, var_class_string);
  EXPECT_EQ(Text(&text), "k=v;\r\n\r\nm=2;");
  CmnVarLoadFileAs(&lines, path.c_str(), 0x200);
  EXPECT_EQ(Strings(&lines), (std::vector<std::string>{"k=v;", "m=2;"}));
  // No bits of the form mask are set in 0x7, so the text is parsed: the bare word v becomes a
  // string and 2 an integer.
  CmnVarLoadFileAs(&parsed, path.c_str(), 0x7);
  EXPECT_EQ(Compact(&parsed), "{k='v';m=2;}");

  std::string empty = dir.file("empty");
  zt::WriteFile(empty, "");
  Held emptyLines, emptyParsed, emptyLoadLines;
  CmnVarLoadFileAs(&emptyLines, empty.c_str(), 0x200);
  // An empty file differs between the two line readers: this form gives one empty string, while
  // CmnVarLoadLines below gives no elements.
  EXPECT_EQ(Strings(&emptyLines), std::vector<std::string>{""});
  CmnVarLoadFileAs(&emptyParsed, empty.c_str(), 0);
  EXPECT_EQ(Compact(&emptyParsed), "{}");
  CmnVarLoadLines(&emptyLoadLines, empty.c_str(), 0);
  EXPECT_EQ(CmnVarCount(&emptyLoadLines), 0);

  std::string bad = dir.file("bad");
  // The last entry has no equals sign. The parse error stays marked, and so the undefined result
  // is not turned into an empty list.
  zt::WriteFile(bad, "a=1;b");
  Held badParsed;
  CmnVarLoadFileAs(&badParsed, bad.c_str(), 0);
  EXPECT_EQ(badParsed.v.cls, nullptr);
  EXPECT_EQ(ErhGetError(), 1008);
  ErhClear(kTag, __LINE__);
}

// ---- line files ----

TEST(VarFileTest, LinesDropEmptyOnesAndKeepALastEmptyString) {
  zt::TempDir dir;
  std::string path = dir.file("lines");
  zt::WriteFile(path, "a\n\nb\n");
  Held lines;
  // The blank line is dropped, but the break after "b" still yields a last empty string. The flag
  // bits make no difference.
  CmnVarLoadLines(&lines, path.c_str(), 0xFF);
  EXPECT_EQ(Strings(&lines), (std::vector<std::string>{"a", "b", ""}));

  Held out;
  CmnVarArrayNew(&out, Str("one"), Int(2), Str(""), Str("three"), VarUndef);
  ASSERT_EQ(CmnVarSaveLines(&out, path.c_str()), 0);
  // The integer leaves no trace while the empty string writes a bare line break. Loading this file
  // would not give the array back: the blank line would be dropped and an empty string added at
  // the end.
  EXPECT_EQ(zt::ReadFile(path), "one\n\nthree\n");
  Held ints;
  CmnVarArrayNew(&ints, Int(1), VarUndef);
  ASSERT_EQ(CmnVarSaveLines(&ints, path.c_str()), 0);
  // An array without strings is no failure: the file is replaced by an empty one and the earlier
  // lines are gone.
  EXPECT_EQ(zt::ReadFile(path), "");
  Held notArray;
  CmnVarNewString(&notArray, "x");
  EXPECT_EQ(CmnVarSaveLines(&notArray, path.c_str()), -1);
}

// ---- INI files ----

TEST(VarIniTest, SectionsEntriesAndComments) {
  zt::TempDir dir;
  std::string path = dir.file("a.ini");
  zt::WriteFile(path, "[s]\nx = 'v'\n; note\n");
  Held ini;
  CmnVarLoadIniFile(&ini, path.c_str(), 0);
  // The comment follows the section header, so it belongs to the section and the top level has one
  // entry.
  ASSERT_EQ(CmnVarCount(&ini), 1);
  EXPECT_STREQ(CmnVarListKeyAt(&ini, 0), "s");
  Variant* s = CmnVarListGet(&ini, "s");
  ASSERT_EQ(CmnVarCount(s), 2);
  EXPECT_EQ(Text(CmnVarListGet(s, "x")), "v");
  EXPECT_EQ(CmnVarListKeyAt(s, 1), nullptr);
  EXPECT_EQ(Text(CmnVarGetAt(s, 1)), "; note");
}

TEST(VarIniTest, LineRules) {
  zt::TempDir dir;
  std::string path = dir.file("b.ini");
  // Two lines are syntax errors and are skipped: the one without an equals sign and the unclosed
  // header. "empty" has nothing after its blanks and is dropped. For q the opening quote goes and
  // the text is cut at the last quote, leaving a "b. An unmatched quote loses only itself,
  // trailing blanks stay, and k splits at its first equals sign.
  zt::WriteFile(path,
                "top=1\n"
                "  # hash comment\n"
                "%percent\n"
                "noequals\n"
                "empty =   \n"
                "[unclosed\n"
                "[]\n"
                "[one]\n"
                "[two]\n"
                "q = \"a \"b\" c\n"
                "open = 'no close\n"
                "tail = text  \n"
                "k = v = w\n"
                "[two]\n"
                "again=1\n");
  Held ini;
  CmnVarLoadIniFile(&ini, path.c_str(), 0);
  // "one" stays undefined because no entry follows its header. The second [two] is not merged into
  // the first but appended as another entry with the same key. The escape of byte 1 and 'Q' stands
  // for the double quote.
  EXPECT_EQ(Compact(&ini),
            "{top='1';='# hash comment';='%percent';''=;one=;two={q='a \x01Qb';open='no close';tail='text  ';k='v = w';};"
            "two={again='1';};}");
  // The key is an empty string and not null, which sets the section apart from the comment entries
  // before it.
  EXPECT_EQ(CmnVarListKeyAt(&ini, 3), std::string(""));  // the [] section
  Held missing;
  CmnVarLoadIniFile(&missing, dir.file("none").c_str(), 0);
  EXPECT_EQ(CmnVarCount(&missing), 0);
  ErhClear(kTag, __LINE__);
}

TEST(VarIniTest, WriterAndRoundTrip) {
  Held list, sec, nested;
  CmnVarListNew(&nested, "deep", Str("d"), kEnd);
  CmnVarListNew(&sec, "x", Str("1"), "n", Int(5), "inner", nested.v, kEnd);
  // The outer list owns the nested value now; clearing the holder keeps it from being released
  // twice.
  nested.v = VarUndef;
  CmnVarListNew(&list, "top", Str("t"), "s", sec.v, kEnd);
  sec.v = VarUndef;
  CmnVarListAppend(&list, nullptr, Str("; comment"));
  Held out;
  ASSERT_EQ(CmnVarWriteIni(&list, &out), 0);
  // The integer n is left out, and the inner list comes out as a section after [s] instead of
  // inside it. Read back, the final comment would belong to [inner], so such a list does not
  // survive a round trip.
  EXPECT_EQ(Text(&out), "top=t\n[s]\nx=1\n[inner]\ndeep=d\n; comment\n");
  Held i;
  CmnVarNewInt(&i, 1);
  EXPECT_EQ(CmnVarWriteIni(&i, &out), -1);

  zt::TempDir dir;
  std::string path = dir.file("c.ini");
  Held simple, back;
  Variant section;
  // Only string entries and one flat section, with the plain entry ahead of it, so that reading
  // the file gives an equal list.
  CmnVarListNew(&section, "k", Str("v"), kEnd);
  CmnVarListNew(&simple, "a", Str("b"), "sec", section, kEnd);
  ASSERT_EQ(CmnVarSaveIniFile(&simple, path.c_str()), 0);
  EXPECT_EQ(zt::ReadFile(path), "a=b\n[sec]\nk=v\n");
  CmnVarLoadIniFile(&back, path.c_str(), 0);
  EXPECT_EQ(CmnVarCompare(&back, &simple), 0);
}

// ---- command lines and environment ----

TEST(VarCmdTest, QuoteArg) {
  // Backslashes are doubled only where a double quote follows. The trailing one in the third case
  // meets the closing quote and becomes two; in the fifth, one backslash before a quote becomes
  // three, two for itself and one for the quote. Without white space or quotes the text passes
  // unchanged.
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"a\\b", "a\\b"},
      {"a b", "\"a b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
  };
  for (auto& c : cases) {
    Held s;
    // Existing text in the string makes the returned pointer differ from the start of the buffer,
    // so the check below can tell them apart.
    CmnVarNewString(&s, "=");
    char* start = CmnVarStrQuoteArg(&s, c.arg);
    ASSERT_NE(start, nullptr) << c.arg;
    EXPECT_STREQ(start, c.want) << c.arg;
    EXPECT_EQ(start, s.v.data.s + 1);
  }
  Held s;
  EXPECT_EQ(CmnVarStrQuoteArg(&s, nullptr), nullptr);
  EXPECT_EQ(CmnVarStrQuoteArg(nullptr, "x"), nullptr);
}

TEST(VarCmdTest, ListAsCommandLine) {
  Held list, inner;
  Variant m;
  CmnVarArrayNew(&m, Str("u"), Str("v"), VarUndef);
  CmnVarListNew(&list, "s", Str("x y"), "f", Int(1), "m", m, kEnd);
  char* line = CmnVarToCmdLine(&list);
  EXPECT_STREQ(line, "-s \"x y\" -f -m u -m v ");
  safe_free(line, kTag, __LINE__);

  Variant opts, arr, flag;
  CmnVarListNew(&opts, "o", Str("1"), kEnd);
  CmnVarArrayNew(&arr, Str("plain"), opts, Int(9), VarUndef);
  CmnVarNewBool(&flag, 1);
  CmnVarListNew(&inner, "#skip", Str("x"), "a", arr, "b", flag, "u", VarUndef, kEnd);
  CmnVarListAppend(&inner, nullptr, Str("; comment"));
  line = CmnVarToCmdLine(&inner);
  // In the array, "plain" gives "-a plain " and the list gives "-a " followed by its own words,
  // while the integer 9 adds nothing. The boolean, the undefined value, the "#" key and the entry
  // without a key add nothing either.
  EXPECT_STREQ(line, "-a plain -a -o 1 ");
  safe_free(line, kTag, __LINE__);

  Held empty, notList;
  CmnVarInit(&empty, var_class_list);
  EXPECT_EQ(CmnVarToCmdLine(&empty), nullptr);
  CmnVarNewString(&notList, "x");
  EXPECT_EQ(CmnVarToCmdLine(&notList), nullptr);
}

TEST(VarCmdTest, EnvironmentExport) {
  // Values inherited from the caller's environment would spoil the checks, above all the one that
  // expects ZTVAR_R to be unset.
  unsetenv("ZTVAR_P");
  unsetenv("ZTVAR_Q");
  unsetenv("ZTVAR_R");
  Held list;
  Variant r;
  CmnVarNewBool(&r, 1);
  CmnVarListNew(&list, "ZTVAR_P", Str("1"), "ZTVAR_Q", Int(2), "ZTVAR_R", r, kEnd);
  // The boolean is passed over without failing the call, so the count is 2 of 3 entries.
  EXPECT_EQ(CmnVarExportEnv(&list), 2);
  EXPECT_STREQ(getenv("ZTVAR_P"), "1");
  EXPECT_STREQ(getenv("ZTVAR_Q"), "2");
  EXPECT_EQ(getenv("ZTVAR_R"), nullptr);

  Held s;
  CmnVarNewString(&s, "ZTVAR_S=text");
  EXPECT_EQ(CmnVarExportEnv(&s), 1);
  EXPECT_STREQ(getenv("ZTVAR_S"), "text");
  Held empty, array;
  // An undefined value counts as nothing to export and gives 0, whereas a defined value of an
  // unsuitable kind, such as the array below, gives -1.
  EXPECT_EQ(CmnVarExportEnv(&empty), 0);
  CmnVarArrayNew(&array, Int(1), VarUndef);
  EXPECT_EQ(CmnVarExportEnv(&array), -1);

  EXPECT_EQ(CmnVarPutEnv("ZTVAR_T", Int(-4)), 0);
  EXPECT_STREQ(getenv("ZTVAR_T"), "-4");
  Variant b;
  CmnVarNewBool(&b, 1);
  EXPECT_EQ(CmnVarPutEnv("ZTVAR_U", b), -1);
}

// ---- argument vectors ----

TEST(VarArgvTest, ArraysAndArgumentVectors) {
  ArgvVector v;
  ArgvInit(&v, 0);
  Held none;
  CmnVarFromArgv(&none, &v);
  EXPECT_EQ(none.v.cls, nullptr);
  CmnVarFromArgv(&none, nullptr);
  EXPECT_EQ(none.v.cls, nullptr);

  ArgvAddList(&v, "prog", "-x", "a b", nullptr);
  Held array;
  CmnVarFromArgv(&array, &v);
  EXPECT_EQ(Strings(&array), (std::vector<std::string>{"prog", "-x", "a b"}));

  Held mixed;
  CmnVarArrayNew(&mixed, Str("one"), Int(42), VarUndef);
  // An undefined argument ends the argument list of CmnVarArrayNew, so an undefined element has to
  // be appended on its own.
  CmnVarArrayAppend(&mixed, VarUndef);
  // The vector still holds the three words from before. They are replaced, not extended, and the
  // undefined element becomes an empty word so that later positions would not shift.
  EXPECT_EQ(CmnVarToArgv(&mixed, &v), 3);
  ASSERT_EQ(v.count, 3);
  EXPECT_STREQ(v.items[0], "one");
  EXPECT_STREQ(v.items[1], "42");
  EXPECT_STREQ(v.items[2], "");
  EXPECT_EQ(v.items[3], nullptr);

  Held undef, i;
  EXPECT_EQ(CmnVarToArgv(&undef, &v), 0);
  EXPECT_EQ(CmnVarToArgv(nullptr, &v), 0);
  // An undefined or null source returns 0 without emptying the vector, so a caller must go by the
  // result and not by the count.
  EXPECT_EQ(v.count, 3);
  CmnVarNewInt(&i, 1);
  EXPECT_EQ(CmnVarToArgv(&i, &v), -1);
  ArgvFree(&v);
}

}  // namespace
