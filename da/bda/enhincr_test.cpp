// The enhanced-incremental client in the process: the settings and their
// ranges, the database path and its directory, the status messages, the
// serious-error limits, opening and closing the real catalogue (SQLite files
// in the test's folder), the old-layout repository, the end status and the
// attribute checksum.  Failing library calls come through eiCatalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/enhincr.h"
#include "cmn/core/cmnsys.h"
#include "cmn/os/panpaths.h"
#include "cmn/text/crc.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"

namespace {

using Words = std::vector<std::string>;

// The five range-checked settings plus the variable read for -enhincr 8. SetUp and TearDown unset
// every one, so a value exported in the shell or left by another test cannot change a result. A
// test that sets a further variable should add it here, or its value stays in the process.
const char* const kSettingVars[] = {"ZR4_ENHINC_DELETE_INTERVAL", "ZR4_ENHINC_DELETE_THRESHOLD",
                                    "ZR4_ENHINC_LOCK_TIMEOUT", "ZR4_ENHINC_MAX_MEMORY_LIMIT",
                                    "ZR4_ENHINC_SQLITE_MAX_ROWS", "ZR4_CLP_CREATE_EI_REPOSITORY"};

// Works on state of the whole process: two path globals, the eight words of eiBkupState, the
// function table and the environment. SetUp saves and redirects the paths into the test's folder
// and resets the rest; TearDown puts everything back. Tests start at level 1 on the volume "/data"
// unless they change opt themselves.
class Ei : public bt::Fixture {
 protected:
  void SetUp() override {
    // The base is set up first here and torn down last in TearDown, so it encloses everything this
    // class changes.
    bt::Fixture::SetUp();
    StrCopy(savedPan_, cmnPanEnhincrDB, sizeof savedPan_ - 1);
    db = dir.file("enhincrdb");
    mkdir(db.c_str(), 0755);
    StrCopy(cmnPanEnhincrDB, db.c_str(), sizeof cmnPanEnhincrDB - 1);
    StrCopy(savedLog_, cmnPanLog, sizeof savedLog_ - 1);
    mkdir(dir.file("log").c_str(), 0755);
    StrCopy(cmnPanLog, dir.file("log").c_str(), sizeof cmnPanLog - 1);
    // A -1 left in word 0 or 7 would carry into the next test: with word 7 at -1 the first serious
    // error already switches enhanced incremental off.
    for (int32_t& w : eiBkupState) w = 0;
    eiCatalogue = eiCatalogueLibrary;
    opt.enhIncr = 1;
    opt.volume = StrDup("/data");
    opt.startTime = 2000000000;
    for (const char* v : kSettingVars) unsetenv(v);
  }
  void TearDown() override {
    // Has to come before the words are cleared: EnhIncExit closes only a catalogue that the state
    // shows as open, so zeroing word 0 first would leave the database open for the next test.
    EnhIncExit();
    eiCatalogue = eiCatalogueLibrary;
    for (int32_t& w : eiBkupState) w = 0;
    StrCopy(cmnPanEnhincrDB, savedPan_, sizeof cmnPanEnhincrDB - 1);
    StrCopy(cmnPanLog, savedLog_, sizeof cmnPanLog - 1);
    for (const char* v : kSettingVars) unsetenv(v);
    bt::Fixture::TearDown();
  }
  // The reported messages in order, each as "number:arguments" with '|' between arguments, such as
  // "1400:<path>|1432". Comparing the whole list also proves that nothing else was reported.
  static Words Texts() {
    Words t;
    for (const bt::Report& r : bt::Reports()) t.push_back(r.text);
    return t;
  }
  // Uses lstat, so a symbolic link counts as existing even when its target is missing. Any failure
  // counts as absent, not just a missing entry.
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  std::string db;
  char savedPan_[1024];
  char savedLog_[1024];
};

// ---- Settings ---------------------------------------------------------------------

struct SettingCase {
  const char* var;
  const char* value;  // NULL: unset
  uint64_t expected;  // as stored in the settings record
};

// Maps a variable to the member of the record it feeds. The last return takes every name not
// matched above as the row limit, so a misspelt name in a case table would be compared with
// maxRows.
uint64_t Field(const daZeltrcRec& s, const char* var) {
  std::string v = var;
  if (v == "ZR4_ENHINC_DELETE_INTERVAL") return s.deleteInterval;
  if (v == "ZR4_ENHINC_DELETE_THRESHOLD") return s.deleteThreshold;
  if (v == "ZR4_ENHINC_LOCK_TIMEOUT") return s.lockTimeout;
  if (v == "ZR4_ENHINC_MAX_MEMORY_LIMIT") return s.memoryLimit;
  // Going through uint32_t keeps a negative number from being sign-extended: -1 would show as
  // 4294967295, not as a 64-bit value.
  return static_cast<uint64_t>(static_cast<uint32_t>(s.maxRows));
}

// Each value is read in its unit, checked against its range as an unsigned
// number (a negative value is out of range) and stored converted; out of
// range gives the default.
TEST_F(Ei, SettingsAreClampedByTheirRanges) {
  const uint64_t MiB = 1048576;
  // Expected values are converted: days and minutes to seconds, MiB to bytes, rows unchanged. "31"
  // days gives 31 * 86400 = 2678400, while "29" falls back to 30 days = 2592000; "121" minutes
  // falls back to 60 = 3600. "-1" fails through the upper limit, as it reads as 4294967295.
  const SettingCase cases[] = {
      {"ZR4_ENHINC_DELETE_INTERVAL", nullptr, 2592000},   {"ZR4_ENHINC_DELETE_INTERVAL", "7", 2592000},
      {"ZR4_ENHINC_DELETE_INTERVAL", "29", 2592000},      {"ZR4_ENHINC_DELETE_INTERVAL", "31", 31 * 86400ull},
      {"ZR4_ENHINC_DELETE_INTERVAL", "365", 31536000},    {"ZR4_ENHINC_DELETE_INTERVAL", "366", 2592000},
      {"ZR4_ENHINC_DELETE_THRESHOLD", "45", 45 * 86400ull}, {"ZR4_ENHINC_DELETE_THRESHOLD", "-1", 2592000},
      {"ZR4_ENHINC_LOCK_TIMEOUT", nullptr, 3600},         {"ZR4_ENHINC_LOCK_TIMEOUT", "9", 3600},
      {"ZR4_ENHINC_LOCK_TIMEOUT", "10", 600},             {"ZR4_ENHINC_LOCK_TIMEOUT", "120", 7200},
      {"ZR4_ENHINC_LOCK_TIMEOUT", "121", 3600},           {"ZR4_ENHINC_MAX_MEMORY_LIMIT", nullptr, 100 * MiB},
      {"ZR4_ENHINC_MAX_MEMORY_LIMIT", "8192", 8192 * MiB}, {"ZR4_ENHINC_MAX_MEMORY_LIMIT", "8193", 100 * MiB},
      {"ZR4_ENHINC_MAX_MEMORY_LIMIT", "50", 50 * MiB},    {"ZR4_ENHINC_MAX_MEMORY_LIMIT", "49", 100 * MiB},
      {"ZR4_ENHINC_SQLITE_MAX_ROWS", nullptr, 10000},     {"ZR4_ENHINC_SQLITE_MAX_ROWS", "-1", 10000},
      {"ZR4_ENHINC_SQLITE_MAX_ROWS", "0", 10000},         {"ZR4_ENHINC_SQLITE_MAX_ROWS", "1", 1},
      {"ZR4_ENHINC_SQLITE_MAX_ROWS", "1000000", 1000000}, {"ZR4_ENHINC_SQLITE_MAX_ROWS", "1000001", 10000},
  };
  for (const SettingCase& c : cases) {
    for (const char* v : kSettingVars) unsetenv(v);
    if (c.value != nullptr) setenv(c.var, c.value, 1);
    daZeltrcRec s;
    // The pattern makes a member that EnhIncFillSettings forgets to write visible; without it the
    // check of `reserved` could pass on memory that happened to be zero.
    memset(&s, 0x5A, sizeof s);
    EnhIncFillSettings(&s);
    EXPECT_EQ(Field(s, c.var), c.expected) << c.var << "=" << (c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(s.reserved, nullptr);
  }
  daZeltrcRec s;
  EnhIncFillSettings(&s);
  EXPECT_EQ(s.traceHeaderFn, &DbgMessageM);
  EXPECT_EQ(s.mallocFn, &safe_malloc);
  EXPECT_EQ(s.freeFn, &safe_free);
  EXPECT_EQ(s.strLenFn, &StrLen);
  EXPECT_EQ(s.crcFn, &CmnGenerateCRC);
  // SetZeltrcVariable works in the variable's own unit, so the interval's default comes back as 30
  // days and not as 2592000 seconds; the conversion belongs to EnhIncFillSettings.
  EXPECT_EQ(SetZeltrcVariable("ZR4_ENHINC_SQLITE_MAX_ROWS", -1), 10000u);
  EXPECT_EQ(SetZeltrcVariable("ZR4_ENHINC_DELETE_INTERVAL", 7), 30u);
}

// ---- Paths ------------------------------------------------------------------------

TEST_F(Ei, TheDatabasePathOfAMountPoint) {
  struct Case {
    const char* mount;
    const char* rel;
  };
  // The normalised mount point appears twice, in the folder and in the file name: "//data//"
  // becomes "/data", then "_data". The third and fifth cases find the directory already made by
  // the case before them, so they also show that an existing one is accepted without a message.
  const Case cases[] = {{"/", "_/EnhInc_.db"},
                        {"/data", "_data/EnhInc_data.db"},
                        {"//data//", "_data/EnhInc_data.db"},
                        {"/a/b", "_a_b/EnhInc_a_b.db"},
                        // Kept as it is: "/a/b" and "/a_b" share one database.
                        {"/a_b", "_a_b/EnhInc_a_b.db"}};
  for (const Case& c : cases) {
    char path[1024] = "";
    ASSERT_EQ(EnhIncComputeDBFilePath(c.mount, path), 0) << c.mount;
    EXPECT_EQ(std::string(path), db + "/" + c.rel) << c.mount;
    std::string folder = std::string(path).substr(0, strrchr(path, '/') - path);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << folder;
  }
  EXPECT_TRUE(bt::Reports().empty());
}

// On a fresh host none of the catalogue's folders is there: each is made,
// owner-only (the catalogue's own 0600 as ever, those above it 0700), and
// the catalogue opens.  A link on the way counts where root or this user
// owns it.
TEST_F(Ei, TheMissingFoldersOfTheCatalogueAreMadeOwnerOnly) {
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  // Below "fresh" nothing exists, not even the top folder. "link" leads to the existing folder
  // "real" and belongs to the user running the test, so it is followed and the new folders appear
  // inside "real".
  for (const char* top : {"fresh", "link"}) {
    SCOPED_TRACE(top);
    std::string base = dir.file(std::string(top) + "/var/opt/zelt/enhincrdb");
    StrCopy(cmnPanEnhincrDB, base.c_str(), sizeof cmnPanEnhincrDB - 1);
    char path[1024] = "";
    ASSERT_EQ(EnhIncComputeDBFilePath("/data", path), 0) << testing::PrintToString(Texts());
    EXPECT_EQ(std::string(path), base + "/_data/EnhInc_data.db");
    struct {
      std::string folder;
      mode_t mode;
    } made[] = {{"var", 0700}, {"var/opt", 0700}, {"var/opt/zelt", 0700}, {"var/opt/zelt/enhincrdb", 0700},
                {"var/opt/zelt/enhincrdb/_data", 0600}};
    for (const auto& m : made) {
      struct stat st;
      // lstat does not follow the last component, so a link in place of the folder would fail the
      // S_ISDIR check, while "link" higher up in the path is still passed through.
      ASSERT_EQ(lstat(dir.file(std::string(top) + "/" + m.folder).c_str(), &st), 0) << m.folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << m.folder;
      // The mask 07777 also covers the setuid, setgid and sticky bits, which must not be set
      // either.
      EXPECT_EQ(st.st_mode & 07777, m.mode) << m.folder;
      EXPECT_EQ(st.st_uid, geteuid()) << m.folder;
    }
    EXPECT_TRUE(Texts().empty()) << testing::PrintToString(Texts());
    // Computes the path a second time, now over folders that exist, and then opens the real
    // database. It is closed again before the next round points the path global elsewhere.
    EXPECT_EQ(EnhIncInit(), 0) << testing::PrintToString(Texts());
    EnhIncExit();
  }
  // Looks under "real" directly, which proves that the second round wrote through the link and did
  // not replace it with a folder.
  EXPECT_TRUE(Exists(dir.file("real/var/opt/zelt/enhincrdb/_data/EnhInc_data.db")));
}

// Another user's link on the way is not followed (as root); a folder swapped
// for a link right after it was made is not entered: nothing is made where
// either leads.
TEST_F(Ei, TheCatalogueFoldersAreMadeThroughDescriptors) {
  char path[1024] = "";
  ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0777), 0);
  // Giving a link to another user needs root, so this half is skipped for anyone else; the swap
  // test below runs for every user.
  if (geteuid() == 0) {
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("users").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change "elsewhere".
    ASSERT_EQ(lchown(dir.file("users").c_str(), 4321, 4321), 0);
    StrCopy(cmnPanEnhincrDB, dir.file("users/enhincrdb").c_str(), sizeof cmnPanEnhincrDB - 1);
    EXPECT_EQ(EnhIncComputeDBFilePath("/data", path), 1);
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_NE(Texts()[0].find(dir.file("users") + " is a symbolic link of user 4321"), std::string::npos) << Texts()[0];
    EXPECT_FALSE(Exists(dir.file("elsewhere/enhincrdb")));
    bt::Reports().clear();
    // The refusal above marked the repository unusable and switched the status to -1. Both words
    // are reset so that the second half starts like a fresh session.
    eiBkupState[EI_STATE_REPOSITORY] = 0;
    eiBkupState[EI_STATE_STATUS] = 0;
  }
  // Static, so that the lambda below can use them without a capture and still be stored in the
  // function table.
  static std::string swapped;
  static CmnSysTable real;
  real = cmnSys;
  swapped = dir.file("new/zelt");
  // Makes the folder for real, then swaps "zelt" for a link before the caller gets control back.
  // This hits the moment between making a folder and entering it, which a test could not otherwise
  // time.
  cmnSys.mkdirat = [](int fd, const char* name, mode_t mode) {
    int rc = real.mkdirat(fd, name, mode);
    if (rc == 0 && strcmp(name, "zelt") == 0) {
      rmdir(swapped.c_str());
      // With swapped = ".../new/zelt" the part before the last '/' is ".../new", so the link
      // points to ".../new/../elsewhere", the folder next to "new".
      symlink((swapped.substr(0, swapped.rfind('/')) + "/../elsewhere").c_str(), swapped.c_str());
    }
    return rc;
  };
  StrCopy(cmnPanEnhincrDB, dir.file("new/zelt/enhincrdb").c_str(), sizeof cmnPanEnhincrDB - 1);
  int rc = EnhIncComputeDBFilePath("/data", path);
  // The real table returns before the checks, so neither they nor the teardown run through the
  // swapping function.
  cmnSys = real;
  EXPECT_EQ(rc, 1);
  // The message names the whole directory that was wanted, not the component "zelt" where the walk
  // stopped. The error is ENOTDIR because a link now stands where a folder was expected.
  EXPECT_EQ(Texts(), (Words{"1424:" + dir.file("new/zelt/enhincrdb/_data") + "|" + bt::ErrText(ENOTDIR)}));
  EXPECT_FALSE(Exists(dir.file("elsewhere/enhincrdb")));
}

// At level 0 a missing directory is not created; a directory that cannot be
// created makes the repository unusable.
TEST_F(Ei, TheDatabaseDirectoryAtLevel0AndWhenItCannotBeMade) {
  char path[1024] = "";
  opt.enhIncr = 0;
  EXPECT_EQ(EnhIncComputeDBFilePath("/data", path), 1);
  EXPECT_FALSE(Exists(db + "/_data"));
  // With the directory in place level 0 gets its path, although the database file itself does not
  // exist yet.
  mkdir((db + "/_data").c_str(), 0700);
  EXPECT_EQ(EnhIncComputeDBFilePath("/data", path), 0);
  EXPECT_EQ(std::string(path), db + "/_data/EnhInc_data.db");

  opt.enhIncr = 1;
  // A regular file where a folder is needed makes the creation fail with ENOTDIR even for root,
  // whom missing permissions would not stop.
  zt::WriteFile(dir.file("file"), "");
  StrCopy(cmnPanEnhincrDB, dir.file("file/enhincrdb").c_str(), sizeof cmnPanEnhincrDB - 1);
  EXPECT_EQ(EnhIncComputeDBFilePath("/data", path), 1);
  // The list has not been cleared since the start, so its single entry also shows that the missing
  // directory at level 0 went unreported.
  EXPECT_EQ(Texts(), (Words{"1424:" + dir.file("file/enhincrdb/_data") + "|" + bt::ErrText(ENOTDIR)}));
  EXPECT_EQ(eiBkupState[EI_STATE_REPOSITORY], -1);
  // One failure is enough here: with word 7 at -1 the serious error switches off at once instead
  // of counting towards the limit.
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], -1);
  EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MAJOR);
}

// ---- Messages and serious errors ---------------------------------------------------------

TEST_F(Ei, StatusCodesToMessages) {
  struct Case {
    int status, number, severity;
  };
  // Statuses 200, 203, 206 and 213 share the general message 1409. The others have their own, but
  // the numbers do not run in step (211 gives 1426, 212 gives 1433), so the message cannot be
  // computed from the status.
  const Case cases[] = {{204, 1427, ERH_SEV_MAJOR}, {205, 1428, ERH_SEV_MINOR}, {207, 1429, ERH_SEV_MAJOR},
                        {208, 1430, ERH_SEV_MAJOR}, {209, 1431, ERH_SEV_MAJOR}, {210, 1432, ERH_SEV_MAJOR},
                        {211, 1426, ERH_SEV_MAJOR}, {212, 1433, ERH_SEV_MAJOR}, {200, 1409, ERH_SEV_MINOR},
                        {206, 1409, ERH_SEV_MINOR}, {213, 1409, ERH_SEV_MINOR}, {203, 1409, ERH_SEV_MINOR}};
  for (const Case& c : cases) {
    bt::Reports().clear();
    EXPECT_EQ(EnhIncGetNlsErrorCode(c.status), c.number) << c.status;
    ASSERT_EQ(bt::Reports().size(), 1u) << c.status;
    EXPECT_EQ(bt::Reports()[0].text, std::to_string(c.number) + ":" + std::to_string(c.status));
    EXPECT_EQ(bt::Reports()[0].severity, c.severity) << c.status;
  }
}

// Four serious errors are tolerated, nineteen once a directory record was
// stored; the next one switches enhanced incremental off (81/1402).
TEST_F(Ei, SeriousErrorLimits) {
  struct Case {
    int dirsStored, tolerated;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 19}}) {
    for (int32_t& w : eiBkupState) w = 0;
    // Starts as an open, usable and so far complete session, so the change of words 0 and 6 at the
    // limit can be seen. Word 7 must not be -1 here, or the first call would already switch off.
    eiBkupState[EI_STATE_STATUS] = IXCAT_SUCCESS;
    eiBkupState[EI_STATE_REPOSITORY] = 1;
    eiBkupState[EI_STATE_COMPLETE] = 1;
    eiBkupState[EI_STATE_DIRS_STORED] = c.dirsStored;
    bt::Reports().clear();
    for (int i = 0; i < c.tolerated; i++) EnhIncSeriousError();
    EXPECT_EQ(eiBkupState[EI_STATE_STATUS], IXCAT_SUCCESS) << c.dirsStored;
    EXPECT_EQ(eiBkupState[EI_STATE_COMPLETE], 1);
    EXPECT_TRUE(bt::Reports().empty());
    // The call after the tolerated ones trips the limit, and the message carries the count
    // including it: "1402:5" with no directory stored, "1402:20" with one.
    EnhIncSeriousError();
    EXPECT_EQ(eiBkupState[EI_STATE_STATUS], -1) << c.dirsStored;
    EXPECT_EQ(eiBkupState[EI_STATE_COMPLETE], 0);
    EXPECT_EQ(Texts(), (Words{"1402:" + std::to_string(c.tolerated + 1)}));
    EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MAJOR);
  }
  // An unusable repository switches off at once, without counting.
  for (int32_t& w : eiBkupState) w = 0;
  eiBkupState[EI_STATE_REPOSITORY] = -1;
  EnhIncSeriousError();
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], -1);
  EXPECT_EQ(eiBkupState[EI_STATE_SERIOUS], 0);
}

// ---- Opening and closing ---------------------------------------------------------------

int gExits = 0;
// Only counts and reports success; the library's database stays open, so a test using it must call
// the library's Exit itself.
int CountingExit(void) {
  gExits++;
  return IXCAT_SUCCESS;
}
// The library passes SQLite's codes through: 11 SQLITE_CORRUPT, 10 SQLITE_IOERR.
int FailingInit(const char*, daZeltrcRec*, int64_t) { return 11; }
int FailingPurge(int64_t) { return 10; }

TEST_F(Ei, OpeningAndClosingTheCatalogue) {
  ASSERT_EQ(EnhIncInit(), 0);
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], IXCAT_SUCCESS);
  EXPECT_EQ(eiBkupState[EI_STATE_REPOSITORY], 1);
  EXPECT_EQ(eiBkupState[EI_STATE_COMPLETE], 1);
  struct stat st;
  ASSERT_EQ(stat((db + "/_data/EnhInc_data.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(bt::Reports().empty());
  // Replaced only after the real Init, so there is an open catalogue for EnhIncExit to close.
  eiCatalogue.Exit = CountingExit;
  gExits = 0;
  EnhIncExit();
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], 0);
  // The first call set word 0 to 0, so this one must not reach the library again; the count stays
  // at 1.
  EnhIncExit();
  EXPECT_EQ(gExits, 1);
  eiCatalogue.Exit = eiCatalogueLibrary.Exit;
  eiCatalogue.Exit();  // the library's own close of what stayed open
}

TEST_F(Ei, ACatalogueThatDoesNotOpen) {
  eiCatalogue.Init = FailingInit;
  ASSERT_EQ(EnhIncInit(), 1);
  // The SQLite code 11 is reported as status 210, whose message is 1432. Then 1400 follows with
  // the database path and that message's number. The raw 11 appears only in "enhincr.log", checked
  // below.
  EXPECT_EQ(Texts(), (Words{"1432:210", "1400:" + db + "/_data/EnhInc_data.db|1432"}));
  // A single failed opening sets both words to -1 without waiting for the serious-error limit.
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], -1);
  EXPECT_EQ(eiBkupState[EI_STATE_REPOSITORY], -1);
  EXPECT_EQ(eiBkupState[EI_STATE_FAILED_OPENS], 1);
  EXPECT_EQ(eiBkupState[EI_STATE_COMPLETE], 0);
  std::string log = zt::ReadFile(std::string(cmnPanLog) + "/enhincr.log");
  EXPECT_NE(log.find("Cannot open the repository, errcode=11  => disabling further attempts"), std::string::npos)
      << log;

  // Level 0 (an existing database): nothing reported, word 0 back to 0.
  for (int32_t& w : eiBkupState) w = 0;
  bt::Reports().clear();
  opt.enhIncr = 0;
  // The first half has already made the directory; the file is added so that level 0 has something
  // to open. Word 3 then shows that the failure was still counted, although nothing was reported.
  zt::WriteFile(db + "/_data/EnhInc_data.db", "");
  ASSERT_EQ(EnhIncInit(), 1);
  EXPECT_TRUE(bt::Reports().empty());
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], 0);
  EXPECT_EQ(eiBkupState[EI_STATE_FAILED_OPENS], 1);
}

TEST_F(Ei, AFailedPurgeIsReportedAndTheCatalogueStaysOpen) {
  eiCatalogue.Purge = FailingPurge;
  ASSERT_EQ(EnhIncInit(), 0);
  // The same pair as for a failed opening: SQLite code 10 becomes status 209 with message 1431,
  // then 1434 names the database and that number. Init returns 0 and word 0 stays 201, so the
  // backup goes on with the catalogue.
  EXPECT_EQ(Texts(), (Words{"1431:209", "1434:" + db + "/_data/EnhInc_data.db|1431"}));
  EXPECT_EQ(eiBkupState[EI_STATE_STATUS], IXCAT_SUCCESS);
}

// ---- The old layout -------------------------------------------------------------------

class OldLayout : public Ei {
 protected:
  // Builds a directory in the old layout where the database of "/data" belongs, after Ei::SetUp
  // has set `db`.
  void SetUp() override {
    Ei::SetUp();
    old = db + "/_data";
    mkdir(old.c_str(), 0700);
    // The first and last of the "00" to "FF" names and one between them. Each holds a folder with
    // a file in it, so removal has to go down the tree; a plain rmdir would fail.
    for (const char* sub : {"00", "7F", "FF"}) {
      mkdir((old + "/" + sub).c_str(), 0700);
      mkdir((old + "/" + sub + "/deep").c_str(), 0700);
      zt::WriteFile(old + "/" + sub + "/deep/f", "x");
    }
    zt::WriteFile(old + "/_0.cts", "x");
    // Matches neither a two-digit folder nor "_0.cts", so the clean-up must leave it.
    zt::WriteFile(old + "/other", "x");
  }
  std::string old;
};

TEST_F(OldLayout, AnIncrementalBackupIsRefused) {
  // A since time other than 0 makes this an incremental backup; 0 means a full one.
  opt.boSinceTime = 1000;
  EXPECT_EQ(EnhIncInit(), 2);
  EXPECT_EQ(Texts(), (Words{"1425:/data"}));
  EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_MAJOR);
  for (const char* kept : {"00", "7F", "FF", "_0.cts"}) EXPECT_TRUE(Exists(old + "/" + kept)) << kept;
  // Refusing must come before the database is created. With the file present the directory would
  // count as current, and the old folders beside it would no longer be noticed.
  EXPECT_FALSE(Exists(old + "/EnhInc_data.db"));
}

TEST_F(OldLayout, AFullBackupRemovesItAndOpensTheCatalogue) {
  opt.boSinceTime = 0;
  EXPECT_EQ(EnhIncInit(), 0);
  EXPECT_TRUE(bt::Reports().empty());
  for (const char* gone : {"00", "7F", "FF", "_0.cts"}) EXPECT_FALSE(Exists(old + "/" + gone)) << gone;
  EXPECT_TRUE(Exists(old + "/other"));
  EXPECT_TRUE(Exists(old + "/EnhInc_data.db"));
}

TEST_F(OldLayout, LeftAloneAtLevel0AndBesideADatabase) {
  opt.enhIncr = 0;
  opt.boSinceTime = 1000;
  // At level 1 the same directory and since time give 2; level 0 skips the old-layout test and
  // simply finds no catalogue it can use.
  EXPECT_EQ(EnhIncInit(), 1);
  EXPECT_TRUE(Exists(old + "/00"));
  EXPECT_TRUE(bt::Reports().empty());

  opt.enhIncr = 1;
  // An empty file is enough, since the test for the old layout looks only at whether the database
  // exists. The two calls below cover an incremental backup, with the since time still 1000, and
  // then a full one.
  zt::WriteFile(old + "/EnhInc_data.db", "");
  EXPECT_EQ(CleanupUpOldEnhIncrRepository("/data", (old + "/EnhInc_data.db").c_str()), 0);
  opt.boSinceTime = 0;
  EXPECT_EQ(CleanupUpOldEnhIncrRepository("/data", (old + "/EnhInc_data.db").c_str()), 0);
  EXPECT_TRUE(Exists(old + "/00"));
  EXPECT_EQ(CheckIfOldEIRepositoryExistsForMntPoint((old + "/EnhInc_data.db").c_str()), 0);
  EXPECT_EQ(CheckIfOldEIRepositoryExistsForMntPoint((old + "/none").c_str()), 1);
}

// ---- The end status ---------------------------------------------------------------------

TEST_F(Ei, TheEndStatus) {
  struct Case {
    int level, word0, complete, serious, failedOpens, full;
    int64_t since;
    int configuration, eiRequested;
    uint32_t flags;
    Words reports;
  };
  // 0x05 is in use plus complete, 0x15 adds the configuration flag. An incomplete session drops to
  // 0x01 and reports 1405 at level 1 while still open, but 1404 when switched off or at level 2.
  // Errors in a complete session report 1406 only with a since time; with since 0 the same two
  // errors give no message.
  const Case cases[] = {
      {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, {}},
      {-1, 0, 0, 0, 0, 0, 0, 1, 0, 0x10, {}},
      {-1, 0, 0, 0, 0, 0, 0, 0, 1, 0x05, {}},
      {0, 201, 1, 0, 0, 0, 0, 0, 0, 0x00, {}},
      {1, 201, 1, 0, 0, 0, 100, 0, 0, 0x05, {}},
      {1, 201, 1, 0, 0, 0, 100, 3, 0, 0x15, {}},
      {1, 201, 1, 2, 0, 0, 100, 0, 0, 0x05, {"1406:"}},
      {1, 201, 1, 0, 1, 0, 100, 0, 0, 0x05, {"1406:"}},
      {1, 201, 1, 2, 0, 0, 0, 0, 0, 0x05, {}},
      {1, 201, 0, 0, 0, 0, 100, 0, 0, 0x01, {"1405:"}},
      {1, -1, 0, 5, 0, 0, 100, 0, 0, 0x01, {"1404:"}},
      {2, 201, 0, 0, 0, 0, 100, 0, 0, 0x01, {"1404:"}},
      {0, -1, 0, 5, 0, 0, 100, 0, 0, 0x01, {"1404:"}},
      {1, 201, 1, 0, 0, 7, 100, 0, 0, 0x05, {"1407:7"}},
  };
  // Printed on a failure to identify the case, counted from 0.
  int row = 0;
  for (const Case& c : cases) {
    // Clears all eight words, so those the table does not set (1, 4 and 7) are 0 in every row.
    for (int32_t& w : eiBkupState) w = 0;
    opt.enhIncr = c.level;
    eiBkupState[EI_STATE_STATUS] = c.word0;
    eiBkupState[EI_STATE_COMPLETE] = c.complete;
    eiBkupState[EI_STATE_SERIOUS] = c.serious;
    eiBkupState[EI_STATE_FAILED_OPENS] = c.failedOpens;
    eiBkupState[EI_STATE_FULL_FILES] = c.full;
    opt.boSinceTime = c.since;
    opt.configuration = c.configuration;
    opt.eiRequested = c.eiRequested;
    bt::Reports().clear();
    EXPECT_EQ(EnhIncEndStatus(), c.flags) << "row " << row;
    EXPECT_EQ(Texts(), c.reports) << "row " << row;
    row++;
  }
  opt.configuration = 0;
  // Read once after the loop: the rows together have written all the lines looked for, so a
  // missing line does not say which row failed to log it. The 7 files come from the last row.
  std::string log = zt::ReadFile(std::string(cmnPanLog) + "/enhincr.log");
  for (const char* line :
       {"Due to a change of the backup space, 7 files were backed up in full mode.",
        "One or more directories were backed up in full mode to prevent potential data loss.",
        "Errors in processing the enhanced incremental database while performing a full backup. This may affect "
        "future incremental backups.",
        "Enhanced incremental detection was only performed where possible.",
        "Due to errors in processing, this backup will not be suitable for object consolidation."})
    EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos) << line;
}

// ---- The checksum ------------------------------------------------------------------------

TEST_F(Ei, TheAttributeChecksumCoversItsBlock) {
  SysObj o{};
  o.type = OBJ_FILE;
  o.objFlags = 0x4;
  // Needs more than 32 bits, so both halves of the size are used: the low word is 0x23456789, the
  // high word 1.
  o.size = 0x123456789ll;
  o.uid = 1001;
  o.gid = 1002;
  o.mode = 0100644;
  o.mtime = 0x1122334455ll;
  o.ctime = 77;
  o.objID = 99;
  // Each number is stored lowest byte first: uid 1001 = 0x3E9 gives E9 03, mode 0100644 = 0x81A4
  // gives A4 81. The zero word after the mode brings mtime to offset 32, and eight zero bytes fill
  // the block to 48.
  unsigned char block[48] = {2, 0, 0, 0, 4, 0, 0, 0, 0x89, 0x67, 0x45, 0x23, 1, 0, 0, 0,
                             0xE9, 3, 0, 0, 0xEA, 3, 0, 0, 0xA4, 0x81, 0, 0, 0, 0, 0, 0,
                             0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(EnhIncAttrChecksum(&o), CmnGenerateCRC(block, sizeof block));
  SysObj other = o;
  // ctime and inode are kept as separate values in the file record, so a change in them must not
  // alter the checksum.
  other.ctime = 78;
  other.objID = 100;
  EXPECT_EQ(EnhIncAttrChecksum(&other), EnhIncAttrChecksum(&o));
  // Changes one covered field at a time, so a field left out of the block would show up under its
  // own number.
  for (int field = 0; field < 7; field++) {
    other = o;
    switch (field) {
      case 0: other.type = OBJ_FIFO; break;
      case 1: other.objFlags = 0; break;
      // Adding 2^32 changes only the high word, which a checksum over a 32-bit size would miss.
      case 2: other.size += 1ll << 32; break;
      case 3: other.uid++; break;
      case 4: other.gid++; break;
      case 5: other.mode = 0100600; break;
      default: other.mtime++; break;
    }
    EXPECT_NE(EnhIncAttrChecksum(&other), EnhIncAttrChecksum(&o)) << field;
  }
}

// ---- -enhincr 8 --------------------------------------------------------------------------

// The repository test of -enhincr 8 looks at the catalogue's own directory:
// with ZR4_CLP_CREATE_EI_REPOSITORY=1 a volume without one gets level 2, one
// with it stays at level 0.
TEST_F(Ei, TheChangeLogModeTestsTheCatalogueDirectory) {
  struct Case {
    bool exists;
    const char* create;
    int level;
  };
  // Only the value "1" together with a missing directory gives level 2; an unset variable or "2"
  // leaves level 0.
  for (const Case& c : {Case{false, "1", 2}, Case{true, "1", 0}, Case{false, nullptr, 0}, Case{false, "2", 0}}) {
    // Removes what an earlier round made; this works because the directory stays empty, and the
    // call simply fails when there is none.
    rmdir((db + "/_data").c_str());
    if (c.exists) mkdir((db + "/_data").c_str(), 0700);
    if (c.create != nullptr)
      setenv("ZR4_CLP_CREATE_EI_REPOSITORY", c.create, 1);
    else
      unsetenv("ZR4_CLP_CREATE_EI_REPOSITORY");
    // Level and clp are reset in each round, so the values checked below come from this parse and
    // not from the one before.
    opt.enhIncr = -1;
    opt.clp = 0;
    const char* args[] = {"fsbk", "-enhincr", "8", "-vol", "/data"};
    OptParseOptionsR(5, args);
    // clp is set in every case, even at level 0; the 8 itself does not remain as the level but is
    // turned into 0 or 2.
    EXPECT_EQ(opt.clp, 1);
    EXPECT_EQ(opt.enhIncr, c.level) << c.exists << " " << (c.create != nullptr ? c.create : "-");
  }
}

}  // namespace
