// Enhanced incremental through the walk, in a child process per backup: the
// catalogue (a real SQLite file in the test's folder) opened before each
// pass and closed between them, the listing with its bitmap, the selection
// of files the time test leaves out, the end status in the end record; the
// change-log provider's traversal with the test provider.  Change times are
// moved through the system-call table, failing catalogue calls through
// eiCatalogue.  A mount that stops answering is made on a later folder
// after the listing stat-ed it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/enhincr.h"
#include "bda/fsbkmain.h"
#include "bda/fsbkpass.h"
#include "bda/mountwatch.h"
#include "bda/probetest.h"
#include "bda/racetest.h"
#include "bda/tw_unix.h"
#include "bda/walktest.h"
#include "clp/clphandler.h"
#include "cmn/core/cmnsys.h"
#include "cmn/os/panpaths.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/text/strutil.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcinst.h"
#include "hungfuse.h"
#include "manifest.h"
#include "streamread.h"

namespace {

using Words = std::vector<std::string>;

// ---- Seams ------------------------------------------------------------------------

CmnSysTable gReal;
std::set<std::string> gOlderCtime;  // by name: the change time shown 1000 s earlier
std::set<std::string> gFailPut;     // by name: IXCATPutFileInfo answers SQLITE_IOERR
int gDirPutsBeforeFailing = -1;     // -1: every directory record is stored

std::string Base(const char* path) {
  const char* s = strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

std::map<std::string, int> gLstats;  // by name: stat calls (by path or from a directory)

int FakeLstat(const char* path, struct stat* st) {
  gLstats[Base(path)]++;
  int rc = gReal.lstat(path, st);
  if (rc == 0 && gOlderCtime.count(Base(path)) != 0) st->st_ctime -= 1000;
  return rc;
}

int FakeFstatat(int dirFd, const char* path, struct stat* st, int flags) {
  gLstats[Base(path)]++;
  int rc = gReal.fstatat(dirFd, path, st, flags);
  if (rc == 0 && gOlderCtime.count(Base(path)) != 0) st->st_ctime -= 1000;
  return rc;
}

int FakeStatx(int dirFd, const char* path, int flags, unsigned mask, struct statx* sx) {
  gLstats[Base(path)]++;
  return bt::StatxAs(gReal.statx, dirFd, path, flags, mask, sx, [path](struct stat* st) {
    if (gOlderCtime.count(Base(path)) != 0) st->st_ctime -= 1000;
  });
}

int FailingPutFile(SToken key, const char* name, SFileRecord* record, int mode) {
  if (gFailPut.count(name) != 0) return 10;
  return eiCatalogueLibrary.PutFileInfo(key, name, record, mode);
}

int FailingPutDir(SToken key, SDirectoryRecord* record) {
  if (gDirPutsBeforeFailing >= 0 && gDirPutsBeforeFailing-- == 0) {
    gDirPutsBeforeFailing = 0;
    return IXCAT_TIMEOUT;
  }
  return eiCatalogueLibrary.PutDirectoryRecord(key, record);
}

// ---- The fixture --------------------------------------------------------------------

class EiWalk : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    root = dir.file("t");
    mkdir(root.c_str(), 0755);
    mkdir(dir.file("enhincrdb").c_str(), 0755);
    mkdir(dir.file("log").c_str(), 0755);
    out = dir.file("out");
    now = time(nullptr);
  }
  void TearDown() override {
    gOlderCtime.clear();
    gFailPut.clear();
    gDirPutsBeforeFailing = -1;
    unsetenv("ZR4_CLP_LIBRARY_PATH");
    unsetenv("ZELT_TEST_CLP_CHANGES");
    bt::Fixture::TearDown();
  }

  std::string Path(const std::string& name) const { return root + "/" + name; }
  // A file whose modification time lies long before every since time.
  void OldFile(const std::string& path) {
    zt::WriteFile(path, "data");
    struct timeval tv[2] = {{now - 100000, 0}, {now - 100000, 0}};
    utimes(path.c_str(), tv);
  }
  std::string DbPath() const {
    std::string m = root;
    std::replace(m.begin(), m.end(), '/', '_');
    return dir.file("enhincrdb") + "/" + m + "/EnhInc" + m + ".db";
  }
  std::string Log() const { return zt::ReadFile(dir.file("log/enhincr.log")); }

  void Pass(TwProcFn proc, TwTraverseFn traverse) {
    TwProcSwitch = proc;
    opt.catalogPass = proc == TwBuildCatalog ? 1 : 0;
    SysObj r{};
    ASSERT_EQ(bdaSwitch.SysStatObj(root.c_str(), &r), 1);
    traverse(&r, 2);
  }

  // One session in a child as main runs it: the catalogue opened, the
  // catalogue pass (with -hlink), the catalogue opened again, the backup
  // pass into the file, the end record with EnhIncEndStatus; `check` then
  // runs in the child.  Level `level`, since `since`, start `start`.
  // `before` runs in the child before the passes; with `boundMs` the child
  // ends by that bound of its own (bda/probetest.h).
  void Backup(int level, int64_t since, int64_t start, const std::function<void()>& check = nullptr,
              TwTraverseFn traverse = TwTraverse, const std::function<void()>& before = nullptr, int boundMs = 0) {
    opt.enhIncr = level;
    opt.boSinceTime = since;
    opt.origSinceTime = since;
    opt.startTime = start;
    bt::ChildRunWithin(
        [&] {
          gReal = cmnSys;
          cmnSys.lstat = FakeLstat;
          cmnSys.fstatat = FakeFstatat;
          cmnSys.statx = FakeStatx;
          eiCatalogue.PutFileInfo = FailingPutFile;
          eiCatalogue.PutDirectoryRecord = FailingPutDir;
          StrCopy(cmnPanEnhincrDB, dir.file("enhincrdb").c_str(), sizeof cmnPanEnhincrDB - 1);
          StrCopy(cmnPanLog, dir.file("log").c_str(), sizeof cmnPanLog - 1);
          bt::StartWalkChild(root);
          opt.volume = StrDup(root.c_str());
          if (before) before();
        },
        [&] {
          auto open = [] {
            if (opt.enhIncr < 0) return;
            int rc = EnhIncInit();
            ASSERT_NE(rc, 2);
            if (rc != 0) opt.enhIncr = -1;
          };
          open();
          if (opt.hlink) Pass(TwBuildCatalog, traverse);
          if (opt.enhIncr >= 0) {
            EnhIncExit();
            open();
          }
          bt::BackupPassToFile(out, [&] { Pass(TwBackupObj, traverse); }, EnhIncEndStatus);
          if (opt.enhIncr >= 0) EnhIncExit();
          TwFreeCatalog();
          if (check) check();
          IpcTerminate();
        },
        boundMs);
  }

  zt::StreamFile Stream() {
    zt::StreamFile s = zt::ReadStream(out);
    EXPECT_TRUE(s.ok) << s.error;
    return s;
  }
  // The names of the objects written, relative to the root ("" the root).
  Words Names() {
    zt::Manifest m = zt::ManifestOf(Stream());
    EXPECT_TRUE(m.ok) << m.error;
    Words names;
    for (const zt::ManifestObject& o : m.objects)
      names.push_back(o.name == root ? "" : o.name.substr(root.size() + 1));
    return names;
  }
  uint32_t EndStatus() {
    zt::StreamFile s = Stream();
    return s.records.empty() ? 0xFFFFFFFFu : s.records.back().end.endStatus;
  }

  std::string root, out;
  int64_t now = 0;
};

// The library's view of the catalogue in this process: the stamp of `name`
// in the directory `dir`, or -1 (no directory record), -2 (no file record).
int64_t Stamp(const std::string& db, const std::string& dir, const std::string& name) {
  daZeltrcRec s;
  EnhIncFillSettings(&s);
  if (IXCATInit(db.c_str(), &s, 0) != IXCAT_SUCCESS) return -3;
  SDirectoryRecord d{};
  SToken key{};
  int64_t stamp = -1;
  if (IXCATGetDirectoryRecord(dir.c_str(), &d, &key) == IXCAT_SUCCESS) {
    SFileRecord f{};
    stamp = IXCATGetFileInfo(key, name.c_str(), &f) == IXCAT_SUCCESS ? static_cast<int64_t>(f.backupTime) : -2;
  }
  IXCATExit();
  return stamp;
}

// ---- End to end -----------------------------------------------------------------------

// A first backup at level 1 creates the database and every record; the
// incrementals after it select through the catalogue what the time test
// leaves out: a file renamed into the tree, a chmod; with -touch a change of
// the change time alone; never an untouched file.
TEST_F(EiWalk, IncrementalSelectionThroughTheCatalogue) {
  for (const char* name : {"keep", "chm", "ct"}) OldFile(Path(name));
  mkdir(Path("sub").c_str(), 0755);
  OldFile(Path("sub/inner"));
  OldFile(dir.file("moved"));
  // Every change time of the tree lies before the first session's start.
  const int64_t s1 = now + 10, s2 = now + 20, s3 = now + 30;
  opt.enhIncrLog = EI_LOG_DETECTIONS | EI_LOG_NEW;

  // With -touch no access time is set back, so no change time moves after
  // its record was stored.
  opt.touch = 1;
  Backup(1, 0, s1);
  opt.touch = 0;
  EXPECT_EQ(Names(), (Words{"", "chm", "ct", "keep", "sub", "sub/inner"}));
  EXPECT_EQ(EndStatus(), EI_END_IN_USE | EI_END_COMPLETE);
  struct stat st;
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* name : {"keep", "chm", "ct", "sub"}) EXPECT_EQ(Stamp(DbPath(), root, name), s1) << name;
  EXPECT_EQ(Stamp(DbPath(), Path("sub"), "inner"), s1);
  EXPECT_NE(Log().find("New file: " + Path("keep") + "\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("New directory: " + Path("sub") + "\n"), std::string::npos) << Log();

  ASSERT_EQ(rename(dir.file("moved").c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(chmod(Path("chm").c_str(), 0600), 0);
  gOlderCtime.insert("ct");
  Backup(1, s1, s2);
  EXPECT_EQ(Names(), (Words{"", "chm", "moved", "sub"}));
  EXPECT_EQ(EndStatus(), EI_END_IN_USE | EI_END_COMPLETE);
  EXPECT_EQ(Stamp(DbPath(), root, "moved"), s2);
  EXPECT_EQ(Stamp(DbPath(), root, "keep"), s1);
  EXPECT_EQ(Stamp(DbPath(), root, "ct"), s1);
  EXPECT_NE(Log().find("Detected via enhanced incremental (new detection): moved\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("File properties have changed : " + Path("chm") + "\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Detected via enhanced incremental (new detection): keep"), std::string::npos) << Log();

  opt.touch = 1;
  Backup(1, s1, s3);
  EXPECT_EQ(Names(), (Words{"", "chm", "ct", "moved", "sub"}));
  EXPECT_EQ(Stamp(DbPath(), root, "ct"), s3);
  opt.touch = 0;
}

// The walk takes the stat the listing made of each entry: one stat of an
// entry per backup pass, also for a file the walk then selects; a directory,
// whose root the walk enters, is stat-ed again as the walk meets it (a mount
// made on it since the listing is met by that stat).
TEST_F(EiWalk, TheWalkTakesTheListingsStat) {
  OldFile(Path("keep"));
  mkdir(Path("sub").c_str(), 0755);
  OldFile(Path("sub/inner"));
  opt.hlink = 0;
  Backup(1, 0, now + 10);
  OldFile(Path("new"));
  Backup(1, now + 10, now + 20, [] {
    EXPECT_EQ(gLstats["keep"], 1);
    EXPECT_EQ(gLstats["inner"], 1);
    EXPECT_EQ(gLstats["sub"], 2);
    EXPECT_EQ(gLstats["new"], 1);
  });
  EXPECT_EQ(Names(), (Words{"", "new", "sub"}));
  opt.hlink = 1;
}

// The backup pass lists a folder (stat-ing its entries) before it walks
// them; a FUSE mount whose server answers nothing, made on a later folder
// of the listing ("zz") while an earlier file ("aa") is opened, is met by
// the walk's own stat of that folder: probed, given up at the bound (on the
// simulated clock) and left out (81/99), never opened.  The child ends by
// its own bound: an open of that folder would wait for ever.
std::unique_ptr<zt::HungFuse> gLaterMount;

TEST_F(EiWalk, AMountMadeOnALaterFolderAfterTheListingIsLeftOut) {
  mkdir(Path("d").c_str(), 0755);
  mkdir(Path("d/zz").c_str(), 0755);
  OldFile(Path("d/old"));
  std::string why = bt::NoFuseHere(Path("d/zz"));
  if (!why.empty()) GTEST_SKIP() << why;
  opt.hlink = 0;
  Backup(1, 0, now + 10);
  OldFile(Path("d/aa"));  // new to the catalogue: selected, so opened
  std::string zz = Path("d/zz");
  static std::unique_ptr<zt::FakeClock> clock;
  Backup(
      1, now + 10, now + 20,
      [&] {
        EXPECT_TRUE(rt::AllRan());
        auto hung = bt::ReportsOf(99);
        ASSERT_EQ(hung.size(), 1u);
        EXPECT_EQ(hung[0].text, "99:" + zz + "|fuse.zelthung|60");
        EXPECT_EQ(clock->SleptMs(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS);
        clock.reset();
        gLaterMount.reset();
      },
      TwTraverse,
      [&] {
        ASSERT_TRUE(zt::PrivateMounts());
        clock = std::make_unique<zt::FakeClock>();
        rt::Install({{"open", "aa", 1, false, [zz] {
                        gLaterMount = std::make_unique<zt::HungFuse>(zz);
                        EXPECT_TRUE(gLaterMount->ok()) << gLaterMount->why();
                      }}});
      },
      bt::kProbeChildMs);
  Words names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "d/aa"), 1) << testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "d/zz"), 0) << testing::PrintToString(names);
  opt.hlink = 1;
}

// Without log bit 0x1 nothing of the detections is logged.
TEST_F(EiWalk, DetectionsAreLoggedOnlyWithTheirBit) {
  OldFile(Path("a"));
  opt.enhIncrLog = EI_LOG_NEW;
  Backup(1, 0, now + 10);
  OldFile(Path("b"));
  Backup(1, now + 10, now + 20);
  EXPECT_EQ(Names(), (Words{"", "b"}));
  EXPECT_EQ(Log().find("Detected via"), std::string::npos) << Log();
  EXPECT_NE(Log().find("New file: " + Path("b") + "\n"), std::string::npos) << Log();
}

// A file whose record could not be stored: at level 2 it is not selected
// and the end record lacks 0x04; at level 3 it is selected.
TEST_F(EiWalk, AFileMissingFromTheCatalogueByLevel) {
  struct Case {
    int level;
    Words names;
    uint32_t status;
  };
  for (const Case& c : {Case{2, {""}, EI_END_IN_USE}, Case{3, {"", "lost"}, EI_END_IN_USE | EI_END_COMPLETE}}) {
    std::string db = DbPath();
    remove(db.c_str());
    OldFile(Path("lost"));
    OldFile(Path("kept"));
    gFailPut = {"lost"};
    Backup(c.level, 0, now + 10);
    EXPECT_EQ(Names(), (Words{"", "kept", "lost"}));
    Backup(c.level, now + 10, now + 20, [&] {
      EXPECT_EQ(bt::ReportsOf(EI_MSG_STORE).size(), 1u);
      EXPECT_EQ(bt::ReportsOf(c.level == 2 ? EI_MSG_NOT_CONSOL : EI_MSG_PARTIAL).size(), c.level == 2 ? 1u : 0u);
    });
    EXPECT_EQ(Names(), c.names) << c.level;
    EXPECT_EQ(EndStatus(), c.status) << c.level;
  }
}

// Directory records that cannot be stored are serious errors: the fifth
// switches enhanced incremental off, or the twentieth once one record was
// stored; the backup completes, its end record without 0x04.
TEST_F(EiWalk, SeriousErrorsSwitchEnhancedIncrementalOff) {
  for (int i = 0; i < 25; i++) {
    std::string d = Path("d" + std::to_string(100 + i));
    mkdir(d.c_str(), 0755);
    OldFile(d + "/f");
  }
  struct Case {
    int storedFirst, limit;
  };
  for (const Case& c : {Case{0, 5}, Case{1, 20}}) {
    remove(DbPath().c_str());
    gDirPutsBeforeFailing = c.storedFirst;
    Backup(1, 0, now + 10, [&] {
      EXPECT_EQ(eiBkupState[EI_STATE_STATUS], 0);  // closed after the session
      EXPECT_EQ(eiBkupState[EI_STATE_SERIOUS], c.limit);
      std::vector<bt::Report> off = bt::ReportsOf(EI_MSG_TOO_MANY);
      ASSERT_EQ(off.size(), 1u);
      EXPECT_EQ(off[0].text, "1402:" + std::to_string(c.limit));
      EXPECT_EQ(bt::ReportsOf(EI_MSG_STORE).size(), static_cast<size_t>(c.limit));
      EXPECT_EQ(bt::ReportsOf(EI_MSG_TIMEOUT).size(), static_cast<size_t>(c.limit));
      EXPECT_EQ(bt::ReportsOf(EI_MSG_NOT_CONSOL).size(), 1u);
    });
    EXPECT_EQ(Names().size(), 51u) << c.storedFirst;
    EXPECT_EQ(EndStatus(), EI_END_IN_USE) << c.storedFirst;
    EXPECT_NE(Log().find("Multiple serious errors (" + std::to_string(c.limit) +
                         " times) => disabling further attempts.\n"),
              std::string::npos)
        << Log();
  }
}

// ---- Listing records ---------------------------------------------------------------------

struct ListingRecord {
  Words names;
  uint16_t bits = 0;
  std::string bitmap;
};

std::vector<ListingRecord> ListingsOf(const zt::StreamFile& s, uint32_t inode) {
  std::vector<ListingRecord> out;
  for (const zt::StreamRecord& r : s.records) {
    if (r.header.type != DA_REC_OBJ_DATA || r.header.subType != DA_SUB_DIR_LIST || r.data.objId != inode) continue;
    ListingRecord l;
    uint32_t n = r.data.lenLow | (static_cast<uint32_t>(r.data.lenHigh) << 16);
    for (size_t pos = 0; pos < n;) {
      size_t end = r.bytes.find('\0', pos);
      l.names.push_back(r.bytes.substr(pos, end - pos));
      pos = end + 1;
    }
    l.bits = r.data.bitCount;
    l.bitmap = r.bytes.substr(n);
    out.push_back(l);
  }
  return out;
}

uint32_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return static_cast<uint32_t>(st.st_ino);
}

// 70,000 names in one directory: records of at most 65,535 names, each with
// its own bitmap (excluded entries 1); a directory whose entries all belong
// to the backup has no bitmap.
TEST_F(EiWalk, ListingRecordsWithBitmaps) {
  std::string big = Path("big");
  mkdir(big.c_str(), 0755);
  const int kNames = 70000;
  for (int i = 0; i < kNames; i++) {
    char name[16];
    snprintf(name, sizeof name, "/x%05d", i);
    int fd = open((big + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  zt::WriteFile(big + "/a", "a");
  mkdir(Path("all").c_str(), 0755);
  for (const char* n : {"p", "q", "r"}) zt::WriteFile(Path("all/") + n, n);
  ArgvAddCopy(&opt.exclude, (big + "/x*").c_str());
  // Blocks of 1 MiB: the names, not the room, end the first record.
  setenv("ZR4DABLOCKSIZE", "1048576", 1);
  Backup(1, 0, now + 10);
  unsetenv("ZR4DABLOCKSIZE");

  zt::StreamFile s = Stream();
  std::vector<ListingRecord> ls = ListingsOf(s, InodeOf(big));
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls[0].names.size(), 65535u);
  size_t total = 0;
  for (const ListingRecord& l : ls) {
    EXPECT_LE(l.names.size(), 65535u);
    EXPECT_EQ(l.bits, l.names.size());
    ASSERT_EQ(l.bitmap.size(), (l.names.size() + 7) / 8);
    for (size_t i = 0; i < l.names.size(); i++) {
      int bit = (static_cast<unsigned char>(l.bitmap[i / 8]) >> (i % 8)) & 1;
      EXPECT_EQ(bit, l.names[i] == "a" ? 0 : 1) << l.names[i];
      if (bit != (l.names[i] == "a" ? 0 : 1)) break;
    }
    total += l.names.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kNames + 1));
  std::vector<ListingRecord> all = ListingsOf(s, InodeOf(Path("all")));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].names.size(), 3u);
  EXPECT_EQ(all[0].bits, 0);
  EXPECT_EQ(all[0].bitmap, "");
  // The excluded files were neither written nor recorded.
  EXPECT_EQ(Stamp(DbPath(), big, "x00001"), -2);
  EXPECT_EQ(Stamp(DbPath(), big, "a"), now + 10);
}

// Without enhanced incremental the listing carries its names alone.
TEST_F(EiWalk, NoBitmapWithoutEnhancedIncremental) {
  zt::WriteFile(Path("a"), "a");
  zt::WriteFile(Path("x1"), "x");
  ArgvAddCopy(&opt.exclude, Path("x*").c_str());
  Backup(-1, 0, now + 10);
  std::vector<ListingRecord> ls = ListingsOf(Stream(), InodeOf(root));
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].bits, 0);
  EXPECT_EQ(ls[0].bitmap, "");
  struct stat st;
  EXPECT_NE(stat(DbPath().c_str(), &st), 0);
}

// ---- The change-log provider ------------------------------------------------------------

// The provider's paths are walked as tree roots (a directory with its
// subtree); the catalogue pass outside preview does not use it: 81/1551 and
// nothing counted.
TEST_F(EiWalk, TheProvidersPathsAreWalkedAsTrees) {
  mkdir(Path("p1").c_str(), 0755);
  zt::WriteFile(Path("p1/c"), "c");
  zt::WriteFile(Path("f2"), "f");
  zt::WriteFile(Path("other"), "o");
  zt::WriteFile(dir.file("changes"), Path("p1") + "\n" + Path("gone") + "\n" + Path("f2") + "\n");
  setenv("ZR4_CLP_LIBRARY_PATH", CLP_TEST_PROVIDER_OK, 1);
  setenv("ZELT_TEST_CLP_CHANGES", dir.file("changes").c_str(), 1);
  opt.clp = 1;
  opt.hlink = 1;
  zt::ChildRun([] {},
               [&] {
                 opt.volume = StrDup(root.c_str());
                 TwTraverseFn traverse = TwInitTraverseFunction(root.c_str(), 0);
                 EXPECT_TRUE(traverse == ClpTraverse);
                 EXPECT_EQ(clp_flags, 0);
                 ClpFree();
               });
  Backup(-1, 0, now + 10, nullptr, [](SysObj* obj, int newTree) {
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      ASSERT_TRUE(TwInitTraverseFunction(opt.volume, 0) == ClpTraverse);
    }
    ClpTraverse(obj, newTree);
    if (opt.catalogPass) {
      EXPECT_EQ(prof.objCount, 0);
      EXPECT_EQ(bt::ReportsOf(1551).size(), 1u);
    }
  });
  EXPECT_EQ(Names(), (Words{"p1", "p1/c", "f2"}));
  opt.clp = 0;
  opt.hlink = 0;
}

// A provider's path is reached from the volume's descriptor without
// following any link on it: a folder on a listed path that a user replaced
// with a link to a folder outside (holding a root-only file under the listed
// name) leaves that path out, reported (81/75, the link not followed), and
// nothing of the folder outside is in the stream; a link made by root is not
// followed either, nor is a path that leads out of the volume by "..", nor
// one that lies outside it from the start.  The other paths of the list are
// walked.
TEST_F(EiWalk, APathOfTheProviderThatCrossesALinkIsLeftOutAndReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let an unprivileged user place the link";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches the tree
  std::string outside = dir.file("outside");
  rt::SecretOutside(outside, "x");
  mkdir(Path("u").c_str(), 0755);
  ASSERT_EQ(chown(Path("u").c_str(), 65534, 65534), 0);
  std::string sub = Path("u/sub");
  int rc = rt::AsNobody([&] {
    if (mkdir(sub.c_str(), 0755) != 0) return 3;
    zt::WriteFile(sub + "/x", "mine");
    if (rename(sub.c_str(), (sub + ".old").c_str()) != 0) return 4;
    return symlink(outside.c_str(), sub.c_str()) == 0 ? 0 : 5;
  });
  if (rc == 77) GTEST_SKIP() << "cannot drop to nobody";
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(symlink(outside.c_str(), Path("r").c_str()), 0);
  zt::WriteFile(Path("f2"), "f");
  zt::WriteFile(dir.file("changes"),
                Path("u/sub/x") + "\n" + Path("r/x") + "\n" + Path("f2") + "\n" + Path("../outside/x") + "\n" +
                    outside + "/x\n");
  setenv("ZR4_CLP_LIBRARY_PATH", CLP_TEST_PROVIDER_OK, 1);
  setenv("ZELT_TEST_CLP_CHANGES", dir.file("changes").c_str(), 1);
  opt.clp = 1;
  Backup(
      -1, 0, now + 10,
      [&] {
        Words texts;
        for (const bt::Report& r : bt::ReportsOf(75)) texts.push_back(r.text);
        EXPECT_EQ(texts, (Words{"75:" + Path("u/sub/x") + "|" + bt::ErrText(ELOOP),
                                "75:" + Path("r/x") + "|" + bt::ErrText(ELOOP)}));
        // The path up and out of the volume, and the one outside it.
        EXPECT_EQ(bt::ReportsOf(76).size(), 2u);
      },
      [](SysObj* obj, int newTree) {
        static bool loaded = false;
        if (!loaded) {
          loaded = true;
          ASSERT_TRUE(TwInitTraverseFunction(opt.volume, 0) == ClpTraverse);
        }
        ClpTraverse(obj, newTree);
      });
  EXPECT_EQ(zt::ReadFile(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
  EXPECT_EQ(Names(), (Words{"f2"}));
  opt.clp = 0;
}

// In a preview the provider serves the catalogue pass.
TEST_F(EiWalk, APreviewCountsTheProvidersPaths) {
  zt::WriteFile(Path("f2"), "f");
  zt::WriteFile(dir.file("changes"), Path("f2") + "\n");
  setenv("ZR4_CLP_LIBRARY_PATH", CLP_TEST_PROVIDER_OK, 1);
  setenv("ZELT_TEST_CLP_CHANGES", dir.file("changes").c_str(), 1);
  opt.clp = 1;
  opt.preview = 1;
  zt::ChildRun(
      [&] { bt::StartWalkChild(root); },
               [&] {
                 TwTraverseFn traverse = TwInitTraverseFunction(root.c_str(), 0);
                 ASSERT_TRUE(traverse == ClpTraverse);
                 EXPECT_EQ(clp_flags, CLP_FLAG_PREVIEW);
                 TwProcSwitch = TwBuildCatalog;
                 opt.catalogPass = 1;
                 SysObj r{};
                 ASSERT_EQ(bdaSwitch.SysStatObj(root.c_str(), &r), 1);
                 traverse(&r, 2);
                 EXPECT_EQ(prof.objCount, 1);
                 EXPECT_EQ(prof.files, 1);
                 EXPECT_TRUE(bt::ReportsOf(1551).empty());
                 ClpFree();
                 IpcTerminate();
               });
  opt.clp = 0;
  opt.preview = 0;
}

// The ends of the provider's list: every run of ClpTraverse asks
// hasNext() until it answers 0, so this counts the runs.
ClpHasNextFn gProviderHasNext = nullptr;
int gListEnds = 0;
int CountingHasNext(void* context) {
  int n = gProviderHasNext(context);
  if (n <= 0) gListEnds++;
  return n;
}

// The backup pass with the provider's traversal and trees: the traversal
// runs once, as with no trees, and walks the provider's paths, not the
// trees (an existing tree, a second one, a relative one not reported).
TEST_F(EiWalk, TheBackupPassRunsTheProvidersTraversalOnceWhateverTheTrees) {
  mkdir(Path("p1").c_str(), 0755);
  zt::WriteFile(Path("p1/c"), "c");
  zt::WriteFile(Path("f2"), "f");
  mkdir(Path("a").c_str(), 0755);
  zt::WriteFile(Path("a/x"), "x");
  zt::WriteFile(Path("b"), "b");
  zt::WriteFile(dir.file("changes"), Path("p1") + "\n" + Path("f2") + "\n");
  setenv("ZR4_CLP_LIBRARY_PATH", CLP_TEST_PROVIDER_OK, 1);
  setenv("ZELT_TEST_CLP_CHANGES", dir.file("changes").c_str(), 1);
  opt.clp = 1;
  for (const char* t : {"a", "b"}) ArgvAddCopy(&opt.fsTrees, Path(t).c_str());
  ArgvAddCopy(&opt.fsTrees, "rel");
  zt::ChildRun(
      [&] {
        bt::StartWalkChild(root);
        opt.volume = StrDup(root.c_str());
      },
      [&] {
        TwTraverseFn traverse = TwInitTraverseFunction(opt.volume, 0);
        ASSERT_TRUE(traverse == ClpTraverse);
        gProviderHasNext = _clp_ftw_hasNext;
        _clp_ftw_hasNext = CountingHasNext;
        bt::BackupPassToFile(out, [&] { FsbkBackupPass(traverse); });
        EXPECT_EQ(gListEnds, 1);
        EXPECT_TRUE(bt::ReportsOf(59).empty());
        ClpFree();
        IpcTerminate();
      });
  EXPECT_EQ(Names(), (Words{"p1", "p1/c", "f2"}));
  opt.clp = 0;
}

TEST_F(EiWalk, TheTraversalForEachLoadResult) {
  EXPECT_TRUE(TwClpChoose(CLP_LOAD_ACTIVE) == ClpTraverse);
  EXPECT_TRUE(TwClpChoose(CLP_LOAD_NOT_USED) == TwTraverse);
  EXPECT_TRUE(TwClpChoose(CLP_LOAD_ABORT) == nullptr);
  EXPECT_TRUE(bt::Reports().empty());
  EXPECT_TRUE(TwClpChoose(2) == nullptr);
  ASSERT_EQ(bt::Reports().size(), 1u);
  EXPECT_EQ(bt::Reports()[0].text, "1557:2");
  EXPECT_EQ(bt::Reports()[0].severity, ERH_SEV_CRITICAL);
}

}  // namespace
