// The checkpoints in-process: the names of the directories and files, the
// slot layout written through the mappings, the flush interval on the fake
// clock, the loader's decisions, the start-up of fresh and resumed restores
// (in child processes where they end the agent) and the overrides that a
// resumed restore answers for the selection and the conflict resolution
// (what a resumed restore makes again: only what the old session left of
// an object).
#include "rda/ckprestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/os/panpaths.h"
#include "cmn/testing/fakeclock.h"
#include "cmn/text/crc.h"
#include "cmn/text/path.h"
#include "rda/posix.h"
#include "rda/rdatest.h"
#include "rda/sysact.h"

namespace {

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t U64(const std::string& b, size_t at) {
  uint64_t v;
  memcpy(&v, b.data() + at, 8);
  return v;
}

class Ckp : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    unsetenv("ZR4CHECKPOINTFLUSHINTERVAL");
    unsetenv("ZR4CHECKPOINTUPDATEINTERVAL");
    unsetenv("ZR4CHECKPOINTDIR");
    ckpFlushInterval = 10;
    ckpUpdateInterval = 10;
    root = dir.file("ckp");
    ckpCheckpointDir = root.c_str();
    opt.startTime = 1700000000;
    opt.sessionId = "S1";
    AddTree("/t");
    CkpCtxInit();
  }
  void TearDown() override {
    CkpFree();
    ckpCheckpointDir = nullptr;
    SysActFree();
    rt::Fixture::TearDown();
  }
  void AddTree(const char* path) {
    OptAddTree(&opt.trees, path);
    opt.trees.count++;
  }
  // The file of tree `t` in session `session`.
  std::string FileOf(const char* session, int t = 0) {
    char name[2048];
    const RdaTree* tree = &opt.trees.entries[t];
    EXPECT_EQ(CheckpointFile_DirsFiles(session, tree->path, tree->as, tree->into, name, sizeof name), 1);
    return name;
  }
  zt::TempDir dir;
  std::string root;
};

TEST_F(Ckp, NamesOfTheDirectoriesAndFiles) {
  opt.volume = "/";
  opt.name = "(unnamed)";
  char name[2048];
  ASSERT_EQ(CheckpointFile_ObjDirname(name, sizeof name), 1);
  EXPECT_EQ(std::string(name), root + "/839b6f2210938eb5a914983b4132d318a397fb87");
  ckpCheckpointDir = nullptr;
  ASSERT_EQ(CkpRootDirName(name, sizeof name), 1);
  EXPECT_EQ(std::string(name), std::string(cmnPanTmp) + "/Checkpoint");
  ckpCheckpointDir = root.c_str();

  const struct {
    const char* id;
    const char* dir;
  } sessions[] = {{"a/b:c d", "a_b_c_d"}, {"..", "__"}, {".", "_"}, {"", "_"}, {"x\\y", "x_y"}, {"2026/12/15-1", "2026_12_15-1"}};
  for (const auto& s : sessions) {
    CkpSessionDirName(s.id, name, sizeof name);
    EXPECT_EQ(std::string(name), s.dir) << s.id;
  }
  // The start time's 4 bytes, the tree, then -as and -into.
  ASSERT_EQ(CheckpointFile_DirsFiles("S", "/t/", "/as", nullptr, name, sizeof name), 1);
  EXPECT_EQ(std::string(name), root + "/839b6f2210938eb5a914983b4132d318a397fb87/S/595c1f590fc124639e52d1cdf4585fb40ecdf30a");
  ASSERT_EQ(CheckpointFile_DirsFiles("S", "/t/", nullptr, nullptr, name, sizeof name), 1);
  EXPECT_EQ(std::string(PathBaseName(name)), "2949116dad7916ce8bc2bd166172d647c301a504");
}

TEST_F(Ckp, TheSlotsOfAWrittenFile) {
  setenv("ZR4CHECKPOINTFLUSHINTERVAL", "0", 1);
  CkpInitialisation();
  ASSERT_EQ(CkpCtx.aborted, 0);
  EXPECT_EQ(ckpFlushInterval, 0);
  // Three levels: two directories whose attributes are still to come.
  for (int i = 0; i < 3; i++) SysActPush();
  SysActNext = 2;
  SysActArray[0].obj.type = OBJ_DIR;
  SysActArray[0].applyAtr = SYS_ACT_APPLY;
  SysActArray[0].obj.mtime = 111;
  SysActArray[1].obj.type = OBJ_DIR;
  SysActArray[1].applyAtr = SYS_ACT_APPLY_NONE;
  SysActArray[1].obj.mtime = 222;
  SysActArray[2].obj.type = OBJ_FILE;
  SysActArray[2].applyAtr = SYS_ACT_APPLY;
  SysActArray[2].obj.mtime = 333;
  Ckp_SetHardlinksPending(2);
  Ckp_SetCurrentObject("/t/x");
  CkpWriteObjectState("/out/t/x", 42, 1);

  std::string bytes = zt::ReadFile(FileOf("S1"));
  size_t s = CkpSlotStride();
  ASSERT_EQ(bytes.size(), 2 * s);
  EXPECT_EQ(s % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GT(s, static_cast<size_t>(CKP_SLOT_BYTES));
  EXPECT_EQ(U64(bytes, 0), 1u);
  EXPECT_EQ(U32(bytes, 8), 1u);
  EXPECT_EQ(U32(bytes, 12), 42u);
  EXPECT_EQ(U32(bytes, 16), 1u);
  EXPECT_EQ(std::string(bytes.data() + 20), "/t/x");
  EXPECT_EQ(std::string(bytes.data() + 1044), "/out/t/x");
  EXPECT_EQ(U32(bytes, 3092), 2u);
  EXPECT_EQ(U32(bytes, 3096), 3u);
  EXPECT_EQ(U32(bytes, 3100), 0u);
  EXPECT_EQ(U64(bytes, 3160), 111u);
  EXPECT_EQ(U64(bytes, 3168), 0u) << "a level whose attributes are not applied keeps no time";
  EXPECT_EQ(U64(bytes, 3176), 0u) << "the object itself is no directory";
  EXPECT_EQ(U32(bytes, 3560), CmnGenerateCRC(bytes.data(), 3560));
  EXPECT_EQ(bytes.find_first_not_of('\0', s), std::string::npos) << "slot 1 untouched";
  EXPECT_EQ(CmnGenerateCRC(bytes.data() + s, 3560), 0u) << "an all-zero slot is valid";

  // The next record goes to slot 1; an object end repeats the last path.
  CkpWriteObjectEnd();
  bytes = zt::ReadFile(FileOf("S1"));
  EXPECT_EQ(U64(bytes, s), 2u);
  EXPECT_EQ(U32(bytes, s + 8), 2u);
  EXPECT_EQ(static_cast<int32_t>(U32(bytes, s + 12)), -1);
  EXPECT_EQ(static_cast<int32_t>(U32(bytes, s + 16)), -1);
  EXPECT_EQ(std::string(bytes.data() + s + 1044), "/out/t/x");
  EXPECT_EQ(U64(bytes, 0), 1u);
}

// The default interval drops records within 10 s; a dropped record does not
// turn the slot, so the slot flushed before stays an older good copy.
TEST_F(Ckp, RecordsAreFlushedOncePerIntervalIntoAlternateSlots) {
  zt::FakeClock clock;
  CkpInitialisation();
  Ckp_SetCurrentObject("/t/a");
  CkpWriteObjectState("/o/t/a", 42, 1);  // seq 1: dropped (the interval starts)
  std::string file = FileOf("S1");
  size_t s = CkpSlotStride();
  EXPECT_EQ(zt::ReadFile(file).find_first_not_of('\0'), std::string::npos);
  clock.AdvanceMs(10000);
  CkpWriteObjectState("/o/t/b", 42, 1);  // seq 2: flushed into slot 0
  CkpWriteObjectState("/o/t/c", 42, 1);  // seq 3: dropped
  clock.AdvanceMs(9000);
  CkpWriteObjectState("/o/t/d", 42, 1);  // seq 4: dropped
  clock.AdvanceMs(1000);
  CkpWriteObjectState("/o/t/e", 42, 1);  // seq 5: flushed into slot 1
  std::string bytes = zt::ReadFile(file);
  EXPECT_EQ(U64(bytes, 0), 2u);
  EXPECT_EQ(std::string(bytes.data() + 1044), "/o/t/b");
  EXPECT_EQ(U64(bytes, s), 5u);
  EXPECT_EQ(std::string(bytes.data() + s + 1044), "/o/t/e");
}

// Moving to the next tree finishes the file of the first at once (state 3),
// whatever the interval; the loader takes it as "tree finished".
TEST_F(Ckp, AFinishedTreeIsWrittenThroughAndLoadsAsFinished) {
  AddTree("/u");
  zt::FakeClock clock;
  CkpInitialisation();
  Ckp_SetCurrentObject("/t/a");
  CkpWriteObjectState("/o/t/a", 42, 1);
  Ckp_SetCurrentObject("/u/b");
  CkpWriteObjectState("/o/u/b", 42, 1);
  std::string bytes = zt::ReadFile(FileOf("S1", 0));
  EXPECT_EQ(U64(bytes, 0), 2u);
  EXPECT_EQ(U32(bytes, 8), 3u);
  EXPECT_EQ(bytes[20], '\0');
  CkpResumeRec rec{};
  int hardlinks = -1;
  ASSERT_EQ(CkpParseFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &rec, &hardlinks),
            CKP_LOAD_OK);
  EXPECT_EQ(rec.state, 3);
  EXPECT_EQ(rec.ckpReached, 0);
  CkpResumeRecFree(&rec);
}

// A file of two slots made from records.
std::string TwoSlots(const CkpSlotRec& a, const CkpSlotRec& b) {
  size_t s = CkpSlotStride();
  std::string bytes(2 * s, '\0');
  CkpSlotEncode(&a, reinterpret_cast<unsigned char*>(&bytes[0]));
  CkpSlotEncode(&b, reinterpret_cast<unsigned char*>(&bytes[s]));
  return bytes;
}

CkpSlotRec Slot(uint64_t seq, const char* object, const char* precise, int state = 1) {
  CkpSlotRec r{};
  r.seq = seq;
  r.state = state;
  r.conflictS = 42;
  r.conflictA = 1;
  strcpy(r.object, object);
  strcpy(r.objectPrecise, precise);
  return r;
}

TEST_F(Ckp, TheLoaderTakesTheSlotWithTheLargerSequence) {
  size_t s = CkpSlotStride();
  CkpSlotRec deep = Slot(7, "/t/a/b/c/d", "/o/a/b/c/d/");
  deep.numTimestamps = 3;
  deep.numSkippedTimestamps = 1;
  deep.timestamps[0] = 100;
  deep.timestamps[2] = 300;
  struct Case {
    const char* what;
    std::string bytes;
    int result;
    const char* object;
  };
  std::string crc0 = TwoSlots(Slot(7, "/t/x", "/o/x"), Slot(6, "/t/y", "/o/y"));
  crc0[100] ^= 1;
  std::string crc1 = TwoSlots(Slot(7, "/t/x", "/o/x"), Slot(6, "/t/y", "/o/y"));
  crc1[s + 3000] ^= 1;
  CkpSlotRec many = Slot(1, "/t/x", "/o/x");
  many.numTimestamps = 51;
  // More skipped levels than a path can hold, and nothing to drop.
  CkpSlotRec skipped = Slot(1, "x", "noslash");
  skipped.numSkippedTimestamps = 0x7fffffff;
  const Case cases[] = {
      {"seq 7 and 6", TwoSlots(Slot(7, "/t/x", "/o/x"), Slot(6, "/t/y", "/o/y")), CKP_LOAD_OK, "/t/x"},
      {"seq 6 and 7", TwoSlots(Slot(6, "/t/x", "/o/x"), Slot(7, "/t/y", "/o/y")), CKP_LOAD_OK, "/t/y"},
      {"all zero", std::string(2 * s, '\0'), CKP_LOAD_BLANK, nullptr},
      {"bad CRC in the current slot", crc0, CKP_LOAD_CRC0, nullptr},
      {"bad CRC in the older slot", crc1, CKP_LOAD_CRC1, nullptr},
      {"short", std::string(2 * s - 1, '\0'), CKP_LOAD_SHORT, nullptr},
      {"51 levels", TwoSlots(many, CkpSlotRec{}), CKP_LOAD_BAD, nullptr},
      {"skipped levels beyond the path", TwoSlots(skipped, CkpSlotRec{}), CKP_LOAD_BAD, nullptr},
      {"levels", TwoSlots(deep, CkpSlotRec{}), CKP_LOAD_OK, "/t/a/b/c/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CkpResumeRec rec{};
    int hardlinks = -1;
    EXPECT_EQ(CkpParseFile(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &rec, &hardlinks),
              c.result);
    if (c.object != nullptr) {
      EXPECT_EQ(std::string(rec.object), c.object);
    }
    CkpResumeRecFree(&rec);
  }
  // The deepest level skipped is dropped from the path first.
  CkpResumeRec rec{};
  int hardlinks = -1;
  std::string bytes = TwoSlots(deep, CkpSlotRec{});
  ASSERT_EQ(CkpParseFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &rec, &hardlinks),
            CKP_LOAD_OK);
  ASSERT_EQ(rec.numTimestamps, 3);
  EXPECT_EQ(std::string(rec.levels[0].path), "/o/a");
  EXPECT_EQ(std::string(rec.levels[1].path), "/o/a/b");
  EXPECT_EQ(std::string(rec.levels[2].path), "/o/a/b/c");
  EXPECT_EQ(rec.levels[0].timestamp, 100);
  EXPECT_EQ(rec.levels[1].timestamp, 0);
  EXPECT_EQ(rec.levels[2].timestamp, 300);
  CkpResumeRecFree(&rec);
}

// A resumed restore: the old session's file is moved into this session;
// a damaged file, pending hard links or no start time end it with code 3.
TEST_F(Ckp, AResumedRestoreLoadsChecksAndMovesOrEndsWith3) {
  struct Case {
    const char* what;
    std::string bytes;  // "" no file
    int hardlinks;
    bool startTime;
    int code;
    std::string report;
  };
  std::string good = TwoSlots(Slot(3, "/t/x", "/o/t/x"), Slot(2, "/t/w", "/o/t/w"));
  std::string bad = good;
  bad[CkpSlotStride() + 5] ^= 1;
  const Case cases[] = {
      {"good", good, 0, true, 0, ""},
      {"no file", "", 0, true, 0, ""},
      {"bad CRC in the older slot", bad, 0, true, 3, "1400:/t/|test"},
      {"hard links pending", good, 1, true, 3, "1402:"},
      {"no start time", good, 0, false, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opt.startTime = 1700000000;
    std::string old = FileOf("S0");
    if (!c.bytes.empty()) {
      std::string bytes = c.bytes;
      if (c.hardlinks) {
        CkpSlotRec r = Slot(3, "/t/x", "/o/t/x");
        r.hardlinksPending = c.hardlinks;
        bytes = TwoSlots(r, Slot(2, "/t/w", "/o/t/w"));
      }
      std::string session = old.substr(0, old.rfind('/'));
      ASSERT_EQ(system(("mkdir -p '" + session + "'").c_str()), 0);
      zt::WriteFile(old, bytes);
    }
    zt::ChildResult r = zt::RunInChild([&]() {
      opt.resume = "S0";
      if (!c.startTime) opt.startTime = 0;
      CkpInitialisation();
      printf("object=%s reached=%d\n", CkpCtx.trees[0].object, CkpCtx.trees[0].ckpReached);
      return 0;
    });
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    if (c.code == 0) {
      EXPECT_NE(r.out.find(c.bytes.empty() ? "object= reached=2" : "object=/t/x reached=0"), std::string::npos)
          << r.out;
      if (!c.bytes.empty()) {
        EXPECT_TRUE(zt::ReadFile(FileOf("S1")).size() == c.bytes.size());
        EXPECT_NE(access(old.c_str(), F_OK), 0) << "moved";
      }
    }
    if (!c.report.empty()) {
      EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    }
    unlink(old.c_str());
    unlink(FileOf("S1").c_str());
  }
}

// A fresh restore removes the other sessions' directories of its object and
// keeps its own.
TEST_F(Ckp, AFreshRestoreRemovesOtherSessions) {
  char obj[2048];
  ASSERT_EQ(CheckpointFile_ObjDirname(obj, sizeof obj), 1);
  ASSERT_EQ(system(("mkdir -p '" + std::string(obj) + "/S1' '" + obj + "/S0/sub' && touch '" + obj + "/S0/sub/f' '" +
                    obj + "/S1/mine' '" + obj + "/stray'")
                       .c_str()),
            0);
  CkpInitialisation();
  EXPECT_EQ(CkpCtx.aborted, 0);
  EXPECT_EQ(access((std::string(obj) + "/S1/mine").c_str(), F_OK), 0);
  EXPECT_NE(access((std::string(obj) + "/S0").c_str(), F_OK), 0);
  EXPECT_NE(access((std::string(obj) + "/stray").c_str(), F_OK), 0);
}

// A root that cannot be made, or a directory others may write, aborts
// checkpointing once (84/1403); nothing is written afterwards.
TEST_F(Ckp, AnUnusableRootAbortsCheckpointingOnce) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "group-writable root" : "root below a file");
    rt::Reports().clear();
    CkpCtxInit();
    std::string place;
    if (shared) {
      place = dir.file("shared");
      mkdir(place.c_str(), 0700);
      chmod(place.c_str(), 0770);
    } else {
      zt::WriteFile(dir.file("plain"), "");
      place = dir.file("plain") + "/ckp";
    }
    ckpCheckpointDir = place.c_str();
    CkpInitialisation();
    EXPECT_EQ(CkpCtx.aborted, 1);
    AbortCheckpointing();
    Ckp_SetCurrentObject("/t/x");
    CkpWriteObjectState("/o/t/x", 42, 1);
    EXPECT_EQ(rt::ReportsOf(1403).size(), 1u);
    EXPECT_EQ(CkpFileCtx.fd, -1);
  }
}

// On a fresh host the install's tmp folder is missing: the checkpoint root
// and every folder above it that is missing are made owner-only, and
// checkpointing goes on.  Another user's link on the way is not followed
// (as root): checkpointing is aborted and nothing is made where it leads.
TEST_F(Ckp, TheMissingFoldersAboveTheRootAreMadeOwnerOnly) {
  const std::string saved = cmnPanTmp;
  ckpCheckpointDir = nullptr;
  snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", dir.file("fresh/var/opt/zelt/tmp").c_str());
  CkpInitialisation();
  EXPECT_EQ(CkpCtx.aborted, 0);
  EXPECT_TRUE(rt::ReportsOf(1403).empty());
  for (const char* folder : {"fresh", "fresh/var", "fresh/var/opt", "fresh/var/opt/zelt", "fresh/var/opt/zelt/tmp",
                             "fresh/var/opt/zelt/tmp/Checkpoint"}) {
    struct stat st;
    ASSERT_EQ(lstat(dir.file(folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, geteuid()) << folder;
  }
  if (geteuid() == 0) {
    CkpFree();
    CkpCtxInit();
    rt::Reports().clear();
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("users").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("users").c_str(), 4321, 4321), 0);
    snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", dir.file("users/tmp").c_str());
    CkpInitialisation();
    EXPECT_EQ(CkpCtx.aborted, 1);
    EXPECT_EQ(rt::ReportsOf(1403).size(), 1u);
    EXPECT_EQ(access(dir.file("elsewhere/tmp").c_str(), F_OK), -1);
  }
  snprintf(cmnPanTmp, sizeof cmnPanTmp, "%s", saved.c_str());
}

// The overrides of a resumed restore, on a loaded record.
class Override : public Ckp {
 protected:
  void SetUp() override {
    Ckp::SetUp();
    out = dir.file("o");
    for (const char* p : {"", "/t", "/t/d"}) mkdir((out + p).c_str(), 0755);
    bdaSwitch.SysResetDtx = PosixResetDtx;
  }
  // Loads a record of `state` for object "/t/d/x" at out/t/d/x.
  void Load(int state, int conflictS = 42) {
    CkpSlotRec r = Slot(5, "/t/d/x", (out + "/t/d/x").c_str(), state);
    r.conflictS = conflictS;
    int depth = 0;
    for (char c : out + "/t/d/x")
      if (c == '/') depth++;
    r.numTimestamps = depth;
    r.timestamps[depth - 2] = 1234567;  // out/t/d (the last level is the object)
    r.timestamps[depth - 3] = 1200000;  // out/t
    std::string file = FileOf("S0");
    ASSERT_EQ(system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str()), 0);
    zt::WriteFile(file, TwoSlots(r, CkpSlotRec{}));
    opt.resume = "S0";
    CkpInitialisation();
    ASSERT_EQ(CkpCtx.resumed, 1);
  }
  std::string out;
};

TEST_F(Override, ACompletedObjectIsSkippedAndItsParentsGetTheirTimes) {
  Load(2);
  Ckp_SetCurrentObject("/t/a");
  EXPECT_EQ(Ckp_OverrideObjSelected(), 1) << "before the checkpoint";
  Ckp_SetCurrentObject("/t/d/x");
  EXPECT_EQ(Ckp_OverrideObjSelected(), 1) << "the completed object";
  struct stat st;
  ASSERT_EQ(stat((out + "/t/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567);
  ASSERT_EQ(stat((out + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000);
  Ckp_SetCurrentObject("/t/d/y");
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0) << "past it";
  EXPECT_EQ(CkpResumePointReached(), 1);
}

TEST_F(Override, TheRecordedDecisionIsReplayedAtThePrecisePath) {
  for (int mode : {RDA_CONFLICT_MERGE, RDA_CONFLICT_KEEP}) {
    SCOPED_TRACE(mode);
    opt.conflictMode = mode;
    Load(1);
    Ckp_SetCurrentObject("/t/d/x");
    EXPECT_EQ(Ckp_OverrideObjSelected(), 0) << "restored again";
    int overridden = -1;
    uint32_t status = 0, apply = 9;
    // A directory on the way: kept without restoring it.
    EXPECT_EQ(Ckp_OverrideResolveConflict((out + "/t").c_str(), &overridden, &status, &apply), 1);
    EXPECT_EQ(overridden, 0);
    EXPECT_EQ(status, mode == RDA_CONFLICT_KEEP ? 43u : 45u);
    EXPECT_EQ(CkpCtx.trees[0].ckpReached, 1);
    EXPECT_EQ(Ckp_OverrideResolveConflict((out + "/t/d/x").c_str(), &overridden, &status, &apply), 1);
    EXPECT_EQ(overridden, 1);
    EXPECT_EQ(status, 42u);
    EXPECT_EQ(apply, 1u);
    EXPECT_EQ(CkpCtx.trees[0].ckpReached, 2);
    CkpFree();
    CkpCtxInit();
    opt.resume = nullptr;
  }
}

// A resumed restore makes again only what the old session can have left of
// an object it was making: a file of the restoring user's, open to its owner
// alone, without its recorded modification time yet; at the recorded path
// (its decision replayed) and past it (changed after the last flush) alike.
// Anything else there (another user's, open to others, finished) is left to
// the conflict resolution of the mode.
TEST_F(Override, OnlyWhatTheOldSessionLeftIsMadeAgain) {
  const uid_t me = geteuid();
  const int64_t recorded = 1500000000;
  const struct {
    const char* what;
    uid_t uid;
    mode_t mode;
    int64_t mtime;
    int again;
  } cases[] = {{"as the old session leaves a file it writes", me, 0600, 1600000000, 1},
               {"another user's", 65534, 0600, 1600000000, 0},
               {"open to others", me, 0644, 1600000000, 0},
               {"with its recorded time already", me, 0600, recorded, 0}};
  opt.conflictMode = RDA_CONFLICT_MERGE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid != me && me != 0) continue;  // another owner takes root
    Load(1);
    for (const char* name : {"x", "y"}) {
      SCOPED_TRACE(name);
      // x: the recorded object; y: past it.
      Ckp_SetCurrentObject((std::string("/t/d/") + name).c_str());
      EXPECT_EQ(Ckp_OverrideObjSelected(), 0) << "made again or past the recorded object";
      const std::string path = out + "/t/d/" + name;
      zt::WriteFile(path, "part");
      ASSERT_EQ(chown(path.c_str(), c.uid, c.uid), 0);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      struct timespec times[2] = {{static_cast<time_t>(c.mtime), 0}, {static_cast<time_t>(c.mtime), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      int overridden = -1;
      uint32_t status = 0, apply = 9;
      EXPECT_EQ(Ckp_OverrideResolveConflict(path.c_str(), &overridden, &status, &apply, recorded), c.again);
      if (c.again) {
        EXPECT_EQ(status, 42u);
        EXPECT_EQ(overridden, name[0] == 'x' ? 1 : 0) << "the recorded decision";
      }
      unlink(path.c_str());
    }
    CkpFree();
    CkpCtxInit();
    opt.resume = nullptr;
  }
}

}  // namespace
