// The message catalogue: look-ups, the locale fall-back chain, damaged files and the read fall-back.
//
// Tests of the message catalogue: files written by the test helper into a
// temporary catalogue directory, look-ups by set and number, the locale
// fall-back chain (in child processes, since the locale is process-wide),
// damaged files, and the read() fall-back when a file cannot be mapped.
#include "cmn/report/nls.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>

#include "catwriter.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/ctx.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/nlstest.h"
#include "testsupport.h"

// Mapping can be made to fail for the read() fall-back: every mmap of this
// test program comes here and, unless failing, goes straight to the kernel.
static bool failFileMaps = false;
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  // Anonymous mappings come with fd -1 and still succeed while the flag is set, so memory
  // allocation in the process goes on working and only mappings of files fail. ENODEV is the error
  // mmap gives for a file that does not support mapping.
  if (failFileMaps && fd >= 0) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // The raw system call is needed because calling mmap by name would land in this function again.
  // On failure syscall returns -1 with errno set, and -1 cast to a pointer is MAP_FAILED.
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

namespace {

using zt::CatEntry;

// Copies the result into a std::string because getrawmessage answers from a buffer that its next
// call overwrites. Clearing errno first makes a later ENOMSG check speak about this look-up and
// not about an earlier call.
std::string Raw(CatDescriptor* h, int set, int number) {
  static char dflt[] = "<default>";
  errno = 0;
  return getrawmessage(h, set, number, dflt);
}

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalogue state is process-wide, so a catalogue left open would keep answering from its
    // old directory after cmnPanNls has changed.
    NlsCloseAll();
    snprintf(cmnPanNls, sizeof cmnPanNls, "%s", nls.path().c_str());
  }
  void TearDown() override { NlsCloseAll(); }
  // Writes `bytes` as the file `name` and opens it.
  CatDescriptor* OpenBytes(const std::string& name, const std::string& bytes) {
    zt::WriteFile(nls.file(name), bytes);
    return catopen(nls.file(name).c_str(), 0);
  }
  zt::TempDir nls;
};

// Set 11 is listed after set 12 although the index of a file is sorted. The gaps between the
// numbers 1, 5 and 9 leave room for look-ups that miss inside the set.
const std::vector<CatEntry> kSet12 = {
    {12, 1, "one"}, {12, 5, "five %s"}, {12, 9, "nine"}, {11, 3, "keyword"}, {80, 5, "Cannot open %s (error %d)"}};

TEST_F(Catalogue, FindsEntriesBySetAndNumber) {
  std::string path = zt::WriteLocaleCatalogue(nls.path(), "C", kSet12);
  CatDescriptor* h = catopen(path.c_str(), 0);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 12, 5), "five %s");
  EXPECT_EQ(Raw(h, 12, 1), "one");
  EXPECT_EQ(Raw(h, 12, 9), "nine");
  EXPECT_EQ(Raw(h, 11, 3), "keyword");
  EXPECT_EQ(Raw(h, 80, 5), "Cannot open %s (error %d)");
  // The misses cover a gap (6), both ends of the set's numbers (0 and 10), a set without entries
  // (13), and sets outside the 256-element range table (256, -1, 999), which must not be used as
  // an index into it.
  for (auto [set, number] : {std::pair{12, 6}, {12, 0}, {12, 10}, {13, 5}, {256, 5}, {-1, 5}, {999, 1}}) {
    EXPECT_EQ(Raw(h, set, number), "<default>") << set << ":" << number;
    EXPECT_EQ(errno, ENOMSG);
  }
  EXPECT_EQ(catclose(h), 0);
  // The closed handle still points at one of the two reusable descriptors, so a look-up must
  // notice that it is not open, and a second close must do nothing and give 0.
  EXPECT_EQ(Raw(h, 12, 5), "<default>");
  EXPECT_EQ(catclose(h), 0);
  EXPECT_EQ(catclose(NLS_CAT_NONE), 0);
  EXPECT_EQ(catclose(nullptr), 0);
  EXPECT_EQ(Raw(NLS_CAT_NONE, 12, 5), "<default>");
}

TEST_F(Catalogue, TextsAreUnescapedAndEndAtALineFeed) {
  // In the C++ source "\\n" puts a backslash and an n into the file, which the reader turns into a
  // line feed, while "\n" is a real line feed and ends the text. An unknown escape such as \q
  // loses only its backslash. The empty third text exists, so it reads as "" and not as the
  // default.
  std::string path = zt::WriteLocaleCatalogue(
      nls.path(), "C", {{1, 1, "two\\nlines\\ttab \\\\ \\q"}, {1, 2, "cut here\nnot this"}, {1, 3, ""}});
  CatDescriptor* h = catopen(path.c_str(), 0);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 1, 1), "two\nlines\ttab \\ q");
  EXPECT_EQ(Raw(h, 1, 2), "cut here");
  EXPECT_EQ(Raw(h, 1, 3), "");
  catclose(h);
}

TEST_F(Catalogue, LongTextsAreCutAt4095Bytes) {
  // The first text takes 5001 bytes with its NUL, so the second one starts at offset 5001. Reading
  // "b" shows that the cut affects the copied text only and not the position of later texts.
  std::string path = zt::WriteLocaleCatalogue(nls.path(), "C", {{1, 1, std::string(5000, 'a')}, {1, 2, "b"}});
  CatDescriptor* h = catopen(path.c_str(), 0);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 1, 1), std::string(4095, 'a'));
  EXPECT_EQ(Raw(h, 1, 2), "b");
  catclose(h);
}

// Damaged files: each is refused at open, or reads the damaged entry as missing.
TEST_F(Catalogue, DamagedFiles) {
  // Three entries give a 12-byte header and a 36-byte index, so the texts start at byte 48. The
  // damaged variants below are cut or patched around these sizes.
  std::string good = zt::CatalogueBytes({{12, 1, "one"}, {12, 2, "two"}, {13, 1, "x"}});
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  };
  std::string badMagic = good;
  zt::PutLe32(badMagic, 0, 0xEAEBFCFE);
  std::string hugeCount = good;
  // 0x40000000 entries of 12 bytes are 0x300000000 bytes, whose low 32 bits are zero. A size check
  // done in 32 bits would therefore take this index for an empty one and accept the file.
  zt::PutLe32(hugeCount, 4, 0x40000000);
  // Keeps 47 bytes, one less than header and index need.
  std::string countPastEnd = good.substr(0, 12 + 12 * 3 - 1);
  // The last case zeroes the entry count at byte 4, so 12 bytes form a complete catalogue without
  // entries. It has to open and then miss on every look-up, whereas 11 bytes are not even a
  // header.
  std::vector<Case> cases = {
      {"empty", "", false},
      {"short header", good.substr(0, 11), false},
      {"wrong magic", badMagic, false},
      {"index larger than the file", hugeCount, false},
      {"index cut short", countPastEnd, false},
      {"header only", good.substr(0, 12).replace(4, 4, std::string(4, '\0')), true},
  };
  for (const Case& c : cases) {
    std::string path = nls.file("damaged.cat");
    zt::WriteFile(path, c.bytes);
    CatDescriptor* h = catopen(path.c_str(), 0);
    EXPECT_EQ(h != NLS_CAT_NONE, c.opens) << c.name;
    if (h != NLS_CAT_NONE) {
      EXPECT_EQ(Raw(h, 12, 1), "<default>") << c.name;
      catclose(h);
    }
  }
}

TEST_F(Catalogue, EntriesOfSetsAbove255AreNeverFound) {
  std::string bytes = zt::CatalogueBytes({{12, 1, "one"}, {12, 2, "two"}, {13, 1, "x"}});
  // Byte 36 is the set field of the third entry: 12 bytes of header plus two entries of 12.
  zt::PutLe32(bytes, 12 + 12 * 2, 300);  // third entry: set 300
  CatDescriptor* h = OpenBytes("sets.cat", bytes);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 12, 2), "two");
  EXPECT_EQ(Raw(h, 13, 1), "<default>");
  // 300 & 0xFF is 44. An index builder that kept only the low byte of the set would file the entry
  // there, so set 44 has to stay empty too.
  EXPECT_EQ(Raw(h, 300 & 0xFF, 1), "<default>");
  catclose(h);
}

TEST_F(Catalogue, TextOffsetPastTheEndIsAMissingMessage) {
  std::string bytes = zt::CatalogueBytes({{12, 1, "one"}, {12, 2, "two"}});
  // Byte 32 is the offset field of the second entry. The text area starts at byte 36, and
  // 0xFFFFFFF0 + 36 wraps to 20 in 32 bits, which lies inside the file, so the bounds check has to
  // work without that wrap.
  zt::PutLe32(bytes, 12 + 12 * 1 + 8, 0xFFFFFFF0u);
  CatDescriptor* h = OpenBytes("offset.cat", bytes);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 12, 1), "one");
  EXPECT_EQ(Raw(h, 12, 2), "<default>");
  EXPECT_EQ(errno, ENOMSG);
  catclose(h);
}

TEST_F(Catalogue, TextRunningToTheEndOfTheFileStopsThere) {
  std::string bytes = zt::CatalogueBytes({{12, 1, "one"}, {12, 2, "two"}});
  bytes.pop_back();  // "two" loses its NUL: the file ends inside the text
  CatDescriptor* h = OpenBytes("tail.cat", bytes);
  ASSERT_NE(h, NLS_CAT_NONE);
  // The file now ends at byte 43 without a NUL, so the search for the end of the text has to be
  // bounded by the file size as well.
  EXPECT_EQ(Raw(h, 12, 2), "two");
  catclose(h);
}

TEST_F(Catalogue, AnotherSetsEntryInsideARangeIsNotTaken) {
  // Unsorted file: set 13's entry sits between two entries of set 12.
  std::string bytes = zt::CatalogueBytes({{12, 1, "one"}, {12, 2, "two"}, {12, 3, "three"}});
  // Byte 24 is the set field of the middle entry. Set 12 still has entries on both sides of it, so
  // a search by number alone within that range would return "two" for (12, 2); the set has to be
  // compared too.
  zt::PutLe32(bytes, 12 + 12 * 1, 13);
  CatDescriptor* h = OpenBytes("unsorted.cat", bytes);
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_EQ(Raw(h, 12, 2), "<default>");
  EXPECT_EQ(Raw(h, 12, 3), "three");
  EXPECT_EQ(Raw(h, 13, 2), "two");
  catclose(h);
}

// Linux lists each file mapping in /proc/self/maps with its path, so the count is 1 while the
// catalogue is mapped and 0 once it has been released.
int MapsMentioning(const std::string& path) { return zt::CountOf(zt::ReadFile("/proc/self/maps"), path); }

TEST_F(Catalogue, ReusingADescriptorReleasesItsFormerCatalogue) {
  std::string a = zt::WriteLocaleCatalogue(nls.path(), "a", kSet12);
  std::string b = zt::WriteLocaleCatalogue(nls.path(), "b", kSet12);
  std::string c = zt::WriteLocaleCatalogue(nls.path(), "c", kSet12);
  CatDescriptor* ha = catopen(a.c_str(), 0);
  CatDescriptor* hb = catopen(b.c_str(), 0);
  ASSERT_NE(ha, NLS_CAT_NONE);
  ASSERT_NE(hb, NLS_CAT_NONE);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(MapsMentioning(a), 1);
  // The third open takes the descriptor of the first one, so from here on ha means catalogue c. No
  // more than two handles are usable at a time.
  CatDescriptor* hc = catopen(c.c_str(), 0);
  EXPECT_EQ(hc, ha);  // the two descriptors are used in turn
  EXPECT_EQ(MapsMentioning(a), 0);
  EXPECT_EQ(MapsMentioning(c), 1);
  EXPECT_EQ(Raw(hb, 12, 1), "one");
  // A failing open releases the descriptor it took, too.
  EXPECT_EQ(catopen(nls.file("missing.cat").c_str(), 0), NLS_CAT_NONE);
  // After c took the first descriptor the failing open got the second, hb. Catalogue b is
  // therefore gone although nothing was opened in its place, while hc remains valid.
  EXPECT_EQ(MapsMentioning(b), 0);
  catclose(hc);
}

TEST_F(Catalogue, UnmappableFilesAreReadWithRead) {
  std::string bytes = zt::CatalogueBytes({{12, 1, "one\\tx"}, {12, 2, "two"}, {12, 3, std::string(5000, 'z')}});
  // Byte 32 is again the offset field of the second entry; the new value lies far behind the end
  // of the file, which must count as a missing message in read mode too.
  zt::PutLe32(bytes, 12 + 12 * 1 + 8, 0x7FFFFFFF);
  std::string path = nls.file("readmode.cat");
  zt::WriteFile(path, bytes);
  // The flag is needed only around catopen, because the choice between mapping and reading is made
  // there and kept in the descriptor's flags.
  failFileMaps = true;
  CatDescriptor* h = catopen(path.c_str(), 0);
  failFileMaps = false;
  ASSERT_NE(h, NLS_CAT_NONE);
  EXPECT_NE(h->flags & NLS_CAT_READMODE, 0u);
  EXPECT_EQ(h->length, 0u);
  EXPECT_EQ(Raw(h, 12, 1), "one\tx");
  EXPECT_EQ(Raw(h, 12, 2), "<default>");
  // The 4095-byte cut is the same as for a mapped catalogue.
  EXPECT_EQ(Raw(h, 12, 3), std::string(4095, 'z'));
  EXPECT_EQ(catclose(h), 0);

  std::string huge = bytes;
  // An index of this count would need 12 GiB on the heap. The file has to be refused as it is when
  // mapping works.
  zt::PutLe32(huge, 4, 0x40000000);
  zt::WriteFile(path, huge);
  failFileMaps = true;
  EXPECT_EQ(catopen(path.c_str(), 0), NLS_CAT_NONE);
  failFileMaps = false;
}

TEST(LocaleChain, StripsOneStepAtATime) {
  struct Case {
    const char* start;
    std::vector<std::string> steps;
  };
  // The steps drop the modifier, turn codeset 8859-15 into 8859-1, drop the territory, then the
  // codeset, and end at "C". The starting name is not among the steps, because a caller has
  // already tried it before stripping. "C" and the empty name have no step left, which ends the
  // loop below.
  std::vector<Case> cases = {
      {"de_DE.ISO8859-15@euro", {"de_DE.ISO8859-15", "de_DE.ISO8859-1", "de.ISO8859-1", "de", "C"}},
      {"en_US.UTF-8", {"en.UTF-8", "en", "C"}},
      {"fr_FR.ISO885915", {"fr_FR.ISO88591", "fr.ISO88591", "fr", "C"}},
      {"ja_JP", {"ja", "C"}},
      {"C", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    char text[64];
    snprintf(text, sizeof text, "%s", c.start);
    std::vector<std::string> got;
    while (NlsStripLocale(text) != nullptr) got.push_back(text);
    EXPECT_EQ(got, c.steps) << c.start;
  }
  EXPECT_EQ(NlsStripLocale(nullptr), nullptr);
}

// Runs `body` in a child whose environment names the locale.
zt::TracedResult WithLocale(const char* lang, const std::function<int()>& body) {
  // The environment and the C library's locale belong to the whole process, so they are changed in
  // a child and the other tests keep theirs.
  return zt::RunTraced([&] {
    // LC_ALL and LC_MESSAGES both take precedence over LANG, so they have to go for `lang` to
    // decide.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", lang, 1);
    return body();
  });
}

TEST_F(Catalogue, CLocaleOpensOneCatalogue) {
  zt::WriteLocaleCatalogue(nls.path(), "C", kSet12);
  auto r = WithLocale("C", [] {
    EXPECT_EQ(NlsOpenCatalog(), 0);
    NlsCatalogState* st = NlsGetCatalogState();
    EXPECT_EQ(st->loaded, 1);
    EXPECT_NE(st->localised, NLS_CAT_NONE);
    // For locale "C" the localised catalogue already is the default one, so it is not opened a
    // second time. This is also why the missing message below ends in "Catalog not loaded" and not
    // in "Bad catalog access".
    EXPECT_EQ(st->defaultCat, NLS_CAT_NONE);
    EXPECT_STREQ(cmnGlobal->locale, "C");
    int found = -1;
    EXPECT_STREQ(NlsGetRawMessage(12, 5, &found), "five %s");
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(NlsGetRawMessage(12, 6, &found), "Catalog not loaded, message #6 in set 12");
    EXPECT_EQ(found, 0);
    // A failed expectation in the child is not counted in the parent's test result, so it is
    // passed on as the exit code, with the printed details in r.out.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("Bad catalog access for message #6 in set 12"), std::string::npos) << r.trace;
  // The text is compared byte for byte with the trace, its spelling included, so both have to
  // change together.
  EXPECT_NE(zt::Unexpected(r).find("tryign default catalog"), std::string::npos) << r.trace;
}

TEST_F(Catalogue, CodesetLocaleFallsBackToC) {
  zt::WriteLocaleCatalogue(nls.path(), "C", kSet12);
  auto r = WithLocale("C.UTF-8", [] {
    EXPECT_EQ(NlsOpenCatalog(), 0);
    // Only the directory C exists, so the codeset has been stripped on the way; the context's
    // locale afterwards holds the name that was opened, not the one requested.
    EXPECT_STREQ(cmnGlobal->locale, "C");
    EXPECT_STREQ(NlsGetRawMessage(12, 1, nullptr), "one");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(Catalogue, NoCatalogueAnywhere) {
  // The fixture's own directory also keeps NlsOpenCatalog from falling back to the build folder's
  // catalogue, since that is done only for the built-in directory. Error code 2 in the expected
  // trace is ENOENT.
  auto r = WithLocale("C", [] {
    EXPECT_EQ(NlsOpenCatalog(), -1);
    EXPECT_EQ(NlsGetCatalogState()->loaded, 0);
    int found = -1;
    EXPECT_STREQ(NlsGetRawMessage(12, 1, &found), "Catalog not loaded, message #1 in set 12");
    EXPECT_EQ(found, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("NlsOpenCatalog: catopen() failed - errcode=2, lang=\"C\"!"), std::string::npos)
      << r.trace;
}

TEST_F(Catalogue, LookupOpensLazilyAndReopensAfterCloseAll) {
  zt::WriteLocaleCatalogue(nls.path(), "C", kSet12);
  auto r = WithLocale("C", [] {
    // There is no NlsOpenCatalog before this: the look-up itself has to open the catalogues, and
    // does so again after NlsCloseAll. The explicit open further down meets a state that is
    // already loaded and must succeed as well.
    EXPECT_STREQ(NlsGetRawMessage(12, 9, nullptr), "nine");
    NlsCloseAll();
    EXPECT_EQ(NlsGetCatalogState()->loaded, 0);
    EXPECT_STREQ(NlsGetRawMessage(12, 9, nullptr), "nine");
    EXPECT_EQ(NlsOpenCatalog(), 0);
    EXPECT_STREQ(NlsGetRawMessage(12, 1, nullptr), "one");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(Catalogue, TerritoryAndCodesetFallBackToTheLanguage) {
  if (!zt::HasLocale(zt::kCommaLocale)) GTEST_SKIP() << zt::NoLocale(zt::kCommaLocale);
  // The German catalogue lacks message 2 and neither catalogue has message 3, so the look-ups
  // below reach the localised text, the default text and the failure text in turn.
  zt::WriteLocaleCatalogue(nls.path(), "de", {{12, 1, "eins"}});
  zt::WriteLocaleCatalogue(nls.path(), "C", {{12, 1, "one"}, {12, 2, "two"}});
  auto r = WithLocale(zt::kCommaLocale, [&] {
    EXPECT_EQ(NlsOpenCatalog(), 0);
    // Exit code 2 means that setlocale did not accept the locale although it seemed to be
    // installed; the parent then skips the test and does not report a failure.
    if (strcmp(setlocale(LC_MESSAGES, nullptr), zt::kCommaLocale) != 0) return 2;
    NlsCatalogState* st = NlsGetCatalogState();
    EXPECT_STREQ(cmnGlobal->locale, "de");
    EXPECT_NE(st->localised, NLS_CAT_NONE);
    EXPECT_NE(st->defaultCat, NLS_CAT_NONE);
    EXPECT_STREQ(NlsGetRawMessage(12, 1, nullptr), "eins");
    int found = 0;
    EXPECT_STREQ(NlsGetRawMessage(12, 2, &found), "two");  // from the default catalogue
    EXPECT_EQ(found, 1);
    // Here the default catalogue is open but lacks the message, which gives a different failure
    // text from the one for a default catalogue that is not open.
    EXPECT_STREQ(NlsGetRawMessage(12, 3, &found), "Bad catalog access for message #3 in set 12");
    EXPECT_EQ(found, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (r.exitCode == 2) GTEST_SKIP() << "the locale " << zt::kCommaLocale << " cannot be loaded";
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("Retrieving of message #3 in set 12 from default message catalog failed"),
            std::string::npos);
}

TEST_F(Catalogue, LocaleNamesThatLeaveTheDirectoryAreRefused) {
  if (!zt::HasLocale(zt::kPlainLocale)) GTEST_SKIP() << zt::NoLocale(zt::kPlainLocale);
  // The messages locale has no codeset, so LANG's codeset is appended: here
  // one that climbs out of the catalogue directory.
  const std::string plain = zt::kPlainLocale;
  std::filesystem::create_directories(nls.path() + "/up");
  zt::WriteLocaleCatalogue(nls.path() + "/up", "x", {{12, 1, "planted"}});
  // This directory has to exist, because the kernel resolves ".." only through existing
  // directories. With it, nls/<plain>.x/../../up/x really leads to the planted catalogue, so only
  // the check of the name keeps that text out.
  std::filesystem::create_directories(nls.path() + "/nls/" + plain + ".x");
  zt::WriteLocaleCatalogue(nls.path() + "/nls", "C", {{12, 1, "one"}});
  snprintf(cmnPanNls, sizeof cmnPanNls, "%s/nls", nls.path().c_str());
  auto r = zt::RunTraced([&] {
    // LC_ALL selects the messages locale, so LANG contributes nothing but the codeset part behind
    // the dot.
    setenv("LC_ALL", plain.c_str(), 1);
    setenv("LANG", (plain + ".x/../../up/x").c_str(), 1);
    EXPECT_EQ(NlsOpenCatalog(), 0);
    if (setlocale(LC_MESSAGES, nullptr) != plain) return 2;
    EXPECT_STREQ(cmnGlobal->locale, "C");
    EXPECT_STREQ(NlsGetRawMessage(12, 1, nullptr), "one");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (r.exitCode == 2) GTEST_SKIP() << "the locale " << plain << " cannot be loaded";
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find("locale name refused"), std::string::npos) << r.trace;
}

TEST_F(Catalogue, FindLocaleDirStripsUntilADirectoryExists) {
  // An empty directory is enough, since NlsFindLocaleDir looks only for the path and not for a
  // catalogue in it.
  std::filesystem::create_directories(nls.path() + "/en");
  char saved[256];
  snprintf(saved, sizeof saved, "%s", cmnGlobal->locale);
  // The locale is stripped from en_US.UTF-8 through en.UTF-8 to en, the first name with a
  // directory. The global locale name is changed directly here, not in a child, hence the saved
  // copy that is put back at the end.
  snprintf(cmnGlobal->locale, sizeof cmnGlobal->locale, "%s", "en_US.UTF-8");
  char path[1024];
  snprintf(path, sizeof path, "%s", nls.path().c_str());
  char* part = NlsFindLocaleDir(path);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "en");
  EXPECT_EQ(std::string(path), nls.path() + "/en");

  snprintf(cmnGlobal->locale, sizeof cmnGlobal->locale, "%s", "../en");
  snprintf(path, sizeof path, "%s", nls.path().c_str());
  EXPECT_EQ(NlsFindLocaleDir(path), nullptr);
  EXPECT_EQ(std::string(path), nls.path());

  snprintf(cmnGlobal->locale, sizeof cmnGlobal->locale, "%s", "fr_FR");
  // `path` is used again without being refilled, which relies on the refused call above having
  // restored it. None of fr_FR, fr and C exists here.
  EXPECT_EQ(NlsFindLocaleDir(path), nullptr);
  EXPECT_EQ(std::string(path), nls.path());
  snprintf(cmnGlobal->locale, sizeof cmnGlobal->locale, "%s", saved);
}

TEST_F(Catalogue, MessagesFormatTypedArguments) {
  zt::WriteLocaleCatalogue(nls.path(), "C",
                           {{80, 5, "Cannot open %s (error %d)"},
                            {80, 6, "%2$s before %1$s, %% done"},
                            {80, 7, "[%-6s|%5d|%x|%.1f]"},
                            {80, 8, "%d and %s"}});
  auto r = WithLocale("C", [] {
    // Without arguments a string conversion prints (NULL) and a number prints 0, so a caller that
    // passes too few values still gets a whole message.
    EXPECT_STREQ(NlsGetMessageVA(80, 5, NlsArgList{nullptr, 0}), "Cannot open (NULL) (error 0)");
    NlsArg a[] = {NlsArg("abc"), NlsArg(42)};
    EXPECT_STREQ(NlsGetMessageVA(80, 5, NlsArgList{a, 2}), "Cannot open abc (error 42)");
    NlsArg b[] = {NlsArg("one"), NlsArg("two")};
    EXPECT_STREQ(NlsGetMessageVA(80, 6, NlsArgList{b, 2}), "two before one, % done");
    NlsArg c[] = {NlsArg("ab"), NlsArg(-7), NlsArg(255u), NlsArg(2.25)};
    // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the C library rounds such a
    // tie to the even digit, giving 2.2.
    EXPECT_STREQ(NlsGetMessageVA(80, 7, NlsArgList{c, 4}), "[ab    |   -7|ff|2.2]");
    // Caller and catalogue disagree: each value is converted, never misread.
    NlsArg d[] = {NlsArg("12"), NlsArg(34)};
    EXPECT_STREQ(NlsGetMessageVA(80, 8, NlsArgList{d, 2}), "12 and 34");
    EXPECT_STREQ(NlsGetMessageVA(80, 99, NlsArgList{d, 2}), "Catalog not loaded, message #99 in set 80");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(Catalogue, KeywordListsEndAtAnEmptyText) {
  std::vector<CatEntry> entries = {{149, 4400, "yes"}, {149, 4401, "y"}, {149, 4402, ""},
                                   {11, 4400, "Ja"},   {11, 4401, "j"},  {11, 4402, ""}};
  // Numbers 7000 to 7099 hold a list without the closing empty text, exactly long enough to reach
  // the search limit of 100 that the trace below reports.
  for (int k = 0; k < 100; k++) entries.push_back({149, static_cast<uint32_t>(7000 + k), "word"});
  zt::WriteLocaleCatalogue(nls.path(), "C", entries);
  auto r = WithLocale("C", [] {
    int pos = -1;
    // The position counts from the start of the list in which the word was found: "Y" matches the
    // second text of set 149, "ja" the first one of set 11.
    EXPECT_EQ(NlsGetDefine(&pos, 4400, "Y", 0), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(NlsGetDefine(&pos, 4400, "ja", 0), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(NlsGetDefine(&pos, 4400, "ja", 1), -1);
    EXPECT_EQ(NlsGetDefine(&pos, 4400, "Ja", 1), 0);
    EXPECT_EQ(NlsGetDefine(&pos, 4400, "no", 0), -1);
    EXPECT_EQ(NlsGetDefine(&pos, 7000, "other", 0), -1);
    EXPECT_STREQ(NlsGetKeyword11(4401), "j");
    EXPECT_STREQ(NlsGetKeyword149(4400), "yes");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(zt::Unexpected(r).find(
                "NlsGetDefine: Keyword not found after 100 literals (sentry missing for base=7000)."),
            std::string::npos);
}

// A program run from the build folder whose catalogue directory is still the
// built-in one takes the catalogue its build made; a program elsewhere (an
// installed one), or one that chose its own directory, never does.
TEST(BuildCatalogue, OnlyForProgramsOfTheBuildFolderWithTheBuiltInDirectory) {
  char exe[1024];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no NUL and returns the length, which is why one byte of the buffer was held back
  // above.
  exe[n] = '\0';
  const char* dir = NlsBuildCatalogueDir(cmnPanNlsDefault, exe);
  ASSERT_NE(dir, nullptr) << "this test runs from its build folder";
  std::string build = std::string(dir).substr(0, strlen(dir) - strlen("/" NLS_BUILD_SUBDIR));
  EXPECT_EQ(std::string(dir), build + "/" NLS_BUILD_SUBDIR);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(std::string(exe).rfind(build + "/", 0), 0u);

  EXPECT_EQ(NlsBuildCatalogueDir(cmnPanNlsDefault, "/opt/zelt/bin/fsbk"), nullptr);
  // The sibling folder shares the build folder's name as leading text, so the comparison has to
  // include the slash after it. The build folder's own path, tried next, is not a program inside
  // it either.
  EXPECT_EQ(NlsBuildCatalogueDir(cmnPanNlsDefault, (build + "2/da/bda/fsbk").c_str()), nullptr);
  EXPECT_EQ(NlsBuildCatalogueDir(cmnPanNlsDefault, build.c_str()), nullptr);
  EXPECT_EQ(NlsBuildCatalogueDir("/tmp/my/nls", exe), nullptr);
  EXPECT_EQ(NlsBuildCatalogueDir(cmnPanNlsDefault, nullptr), nullptr);
  EXPECT_EQ(NlsBuildCatalogueDir(nullptr, exe), nullptr);
}

}  // namespace
