// The tree walk and the object dump in a child process: both passes over a
// real tree in a temporary folder, the blocks going to a file through the
// relay child's file mode, the stream read back as a manifest
// (tests/support/manifest.h).  Inodes, devices, vanishing objects and
// failing reads (a directory whose read fails part-way among them) are
// injected through the system-call table; the btrfs test runs a fake btrfs
// found first in PATH.
//
// Races (racetest.h) come through the same table at a chosen call: a
// directory swapped for a link to a folder outside holding a secret (after
// the walk opened it, before it enters it, before an entry's time is set
// back or a link is read), the carrier of a hard-link group replaced,
// removed or refused, a file that grows or is rewritten while it is read or
// between its stat and its open.  Changes a local user makes run as nobody
// in a forked child (rt::AsNobody): a link placed on a tree's path, a FIFO
// swapped for her file, a folder of a hard-link group swapped just before
// its time is set back.  Mounts that do not answer are a FUSE file system
// (tests/support/hungfuse.h) whose server answers INIT and then nothing, or
// the requests of one probe (or of both passes' probes) and then nothing,
// or every request until the test stops it between the passes; mounted
// before and during the walk (also in the folder being walked, at the stat
// of an earlier entry or at the walk's own stat of the entry), three at
// once, in a btrfs subvolume of a loop-mounted btrfs (skipped where
// mkfs.btrfs or the mount is missing), or behind a hard-link group's later
// name swapped for a link between the passes; in a mount namespace of the
// test's own, the bound passing on the simulated clock.  Each such test
// runs in a child with a bound of its own (probetest.h), so a walk that
// would wait for the mount fails the test by that bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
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
#include "bda/tw_unix.h"
#include "bda/racetest.h"
#include "bda/walktest.h"
#include "cmn/core/cmnsys.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "dacmn/ux_dacmn.h"
#include "ipc/ipcattach.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcinst.h"
#include "hungfuse.h"
#include "loopdev.h"
#include "manifest.h"
#include "parse/ivec.h"
#include "cmn/text/strutil.h"
#include "streamread.h"

namespace {

using Words = std::vector<std::string>;

// ---- Seams ----------------------------------------------------------------------

CmnSysTable gReal;
std::map<uint64_t, std::pair<uint64_t, uint64_t>> gFake;  // real inode -> device, inode shown
std::map<std::string, std::function<void()>> gBeforeOpen;  // by name: runs before the open
std::set<std::string> gRefuseOpen;                         // by name: EACCES
std::set<std::string> gVanish;                             // by name: ENOENT from lstat
std::string gBadName;                                      // its second read fails with EIO
int gBadFd = -1, gBadReads = 0;
// Reads of the file named gCountName (its last open).
std::string gCountName;
int gCountFd = -1, gCountReads = 0;
std::set<std::string> gBtrfs;  // paths whose statfs says btrfs

std::string Base(const char* path) {
  const char* s = strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

void Fake(struct stat* st) {
  auto it = gFake.find(st->st_ino);
  if (it == gFake.end()) return;
  st->st_dev = it->second.first;
  st->st_ino = it->second.second;
}

int FakeLstat(const char* path, struct stat* st) {
  if (gVanish.count(Base(path)) != 0) {
    errno = ENOENT;
    return -1;
  }
  int rc = gReal.lstat(path, st);
  if (rc == 0) Fake(st);
  return rc;
}

int FakeFstatat(int dirFd, const char* path, struct stat* st, int flags) {
  if (gVanish.count(Base(path)) != 0) {
    errno = ENOENT;
    return -1;
  }
  int rc = gReal.fstatat(dirFd, path, st, flags);
  if (rc == 0) Fake(st);
  return rc;
}

int FakeStatx(int dirFd, const char* path, int flags, unsigned mask, struct statx* sx) {
  if (gVanish.count(Base(path)) != 0) {
    errno = ENOENT;
    return -1;
  }
  return bt::StatxAs(gReal.statx, dirFd, path, flags, mask, sx, Fake);
}

int FakeFstat(int fd, struct stat* st) {
  int rc = gReal.fstat(fd, st);
  if (rc == 0) Fake(st);
  return rc;
}

// The faults of an open of the object named `path`; `open` makes it.
int OpenNamed(const char* path, const std::function<int()>& open) {
  std::string name = Base(path);
  auto hook = gBeforeOpen.find(name);
  if (hook != gBeforeOpen.end()) hook->second();
  if (gRefuseOpen.count(name) != 0) {
    errno = EACCES;
    return -1;
  }
  int fd = open();
  if (!gBadName.empty() && name == gBadName) gBadFd = fd;
  if (name == gCountName) gCountFd = fd;
  return fd;
}

int FakeOpen(const char* path, int flags, mode_t mode) {
  return OpenNamed(path, [&] { return gReal.open(path, flags, mode); });
}

int FakeOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  return OpenNamed(path, [&] { return gReal.openat(dirFd, path, flags, mode); });
}

// (A lookup that opens nothing, O_PATH with RESOLVE_NO_SYMLINKS, as the
// hard-link check makes it, is no open of the object to read it.)
int FakeOpenat2(int dirFd, const char* path, const struct open_how* how, size_t size) {
  if ((how->flags & O_PATH) != 0 && (how->resolve & RESOLVE_NO_SYMLINKS) != 0)
    return gReal.openat2(dirFd, path, how, size);
  return OpenNamed(path, [&] { return gReal.openat2(dirFd, path, how, size); });
}

ssize_t FakeRead(int fd, void* buf, size_t count) {
  if (fd == gCountFd) gCountReads++;
  if (fd == gBadFd && ++gBadReads == 2) {
    errno = EIO;
    return -1;
  }
  return gReal.read(fd, buf, count);
}

int FakeClose(int fd) {
  if (fd == gCountFd) gCountFd = -1;
  if (fd == gBadFd) gBadFd = -1;
  return gReal.close(fd);
}

int FakeStatfs(const char* path, struct statfs* buf) {
  int rc = gReal.statfs(path, buf);
  if (rc == 0 && gBtrfs.count(path) != 0) buf->f_type = DA_BTRFS_MAGIC;
  return rc;
}


// ---- The fixture ----------------------------------------------------------------

class Walk : public bt::Fixture {
 protected:
  void SetUp() override {
    bt::Fixture::SetUp();
    root = dir.file("t");
    mkdir(root.c_str(), 0755);
    out = dir.file("out");
  }

  std::string Path(const std::string& name) const { return root + "/" + name; }
  void File(const std::string& name, const std::string& text = "data") { zt::WriteFile(Path(name), text); }
  void Dir(const std::string& name) { mkdir(Path(name).c_str(), 0755); }

  // Walks `root` with the pass's procedure.
  void Pass(TwProcFn proc) {
    TwProcSwitch = proc;
    opt.catalogPass = proc == TwBuildCatalog ? 1 : 0;
    SysObj r{};
    ASSERT_EQ(bdaSwitch.SysStatObj(root.c_str(), &r), 1);
    TwTraverse(&r, 2);
  }

  // In a child: the switch, the catalogue pass (with -hlink), `between`, the
  // buffer manager to the file, the start record, the backup pass, the end;
  // then `check` with the reports of the backup pass.
  void Backup(const std::function<void()>& setup, const std::function<void()>& between,
              const std::function<void()>& check, int boundMs = 0) {
    bt::ChildRunWithin(
        [&] {
          gReal = cmnSys;
          cmnSys.lstat = FakeLstat;
          cmnSys.fstatat = FakeFstatat;
          cmnSys.statx = FakeStatx;
          cmnSys.fstat = FakeFstat;
          cmnSys.open = FakeOpen;
          cmnSys.openat = FakeOpenat;
          cmnSys.openat2 = FakeOpenat2;
          cmnSys.read = FakeRead;
          cmnSys.close = FakeClose;
          cmnSys.statfs = FakeStatfs;
          bt::StartWalkChild(root);
          if (setup) setup();
        },
        [&] {
          if (opt.hlink) Pass(TwBuildCatalog);
          if (between) between();
          bt::Reports().clear();
          bt::BackupPassToFile(out, [&] {
            Pass(TwBackupObj);
            TwFinishHardLinks();
          });
          TwFreeCatalog();
          if (check) check();
          IpcTerminate();
        },
        boundMs);
  }

  zt::Manifest Read() {
    zt::StreamFile s = zt::ReadStream(out);
    EXPECT_TRUE(s.ok) << s.error;
    zt::Manifest m = zt::ManifestOf(s);
    EXPECT_TRUE(m.ok) << m.error;
    return m;
  }

  // The names of the objects written, relative to the root ("" the root).
  Words Names(const zt::Manifest& m) const {
    Words names;
    for (const zt::ManifestObject& o : m.objects)
      names.push_back(o.name == root ? "" : o.name.substr(root.size() + 1));
    return names;
  }

  // Flags (link bits), whether data came and whether it ended, per name.
  std::string Links(const zt::Manifest& m, const std::string& name) const {
    const zt::ManifestObject* o = m.Find(Path(name));
    if (o == nullptr) return "missing";
    return std::to_string(o->flags & 3u) + (o->Data().empty() ? "" : " data") + (o->ended ? " end" : "");
  }

  void TearDown() override {
    gFake.clear();
    gBeforeOpen.clear();
    gRefuseOpen.clear();
    gVanish.clear();
    gBadName.clear();
    gBadFd = -1;
    gBadReads = 0;
    gCountName.clear();
    gCountFd = -1;
    gCountReads = 0;
    gBtrfs.clear();
    bt::Fixture::TearDown();
  }

  std::string root, out;
};

// ---- Hard links -----------------------------------------------------------------

// Links a, b, c met in that order: a and b announce the object by their
// attributes, c carries the data and the end; without -hlink all carry it.
TEST_F(Walk, HardLinksOfOneFile) {
  File("a", "linked\n");
  ASSERT_EQ(link(Path("a").c_str(), Path("b").c_str()), 0);
  ASSERT_EQ(link(Path("a").c_str(), Path("c").c_str()), 0);
  Backup(nullptr, nullptr, nullptr);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "a", "b", "c"}));
  EXPECT_EQ(Links(m, "a"), "2");
  EXPECT_EQ(Links(m, "b"), "2");
  EXPECT_EQ(Links(m, "c"), "1 data end");
  EXPECT_EQ(m.Find(Path("c"))->Data(), "linked\n");

  Backup([] { opt.hlink = 0; }, nullptr, nullptr);
  m = Read();
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(Links(m, name), "1 data end") << name;
}

// Two groups whose 64-bit inodes share their low 32 bits, and one inode on
// two devices: every occurrence carries its data, without link flags.
TEST_F(Walk, GroupsSharingA32BitNumberCarryTheirData) {
  for (const char* name : {"g1", "g2", "g3", "g4"}) {
    File(std::string(name) + "a", name);
    ASSERT_EQ(link(Path(std::string(name) + "a").c_str(), Path(std::string(name) + "b").c_str()), 0);
  }
  auto inode = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(lstat(Path(name).c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_ino);
  };
  struct stat rootSt;
  ASSERT_EQ(stat(root.c_str(), &rootSt), 0);
  uint64_t dev = rootSt.st_dev;
  gFake[inode("g1a")] = {dev, 0x100000005ull};
  gFake[inode("g2a")] = {dev, 0x200000005ull};
  gFake[inode("g3a")] = {dev, 0x300000009ull};
  gFake[inode("g4a")] = {dev + 1, 0x300000009ull};
  setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", "1", 1);
  Backup(nullptr, nullptr, nullptr);
  unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
  zt::Manifest m = Read();
  for (const char* name : {"g1a", "g1b", "g2a", "g2b", "g3a", "g3b", "g4a", "g4b"}) {
    EXPECT_EQ(Links(m, name), "0 data end") << name;
    EXPECT_EQ(m.Find(Path(name))->Data(), std::string(name, 2)) << name;
  }
  EXPECT_EQ(m.Find(Path("g1a"))->inode, 5u);
}

// The last link is removed between the passes: the one before it carries
// the data, so the group is not left without it.
TEST_F(Walk, TheLastLinkRemovedBetweenThePasses) {
  File("a", "kept\n");
  ASSERT_EQ(link(Path("a").c_str(), Path("b").c_str()), 0);
  ASSERT_EQ(link(Path("a").c_str(), Path("c").c_str()), 0);
  std::string c = Path("c");
  Backup(nullptr, [&] { ASSERT_EQ(unlink(c.c_str()), 0); }, nullptr);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "a", "b"}));
  EXPECT_EQ(Links(m, "a"), "2");
  EXPECT_EQ(Links(m, "b"), "1 data end");
}

// A later name of a group that the one call from the volume's descriptor
// cannot reach (a link on the way: the tree is named through a link of the
// volume to the folder that holds it) is confirmed by the walk of its path,
// links by the rule: the first name announces the object by its attributes
// and the last carries the data, as without the link.
TEST_F(Walk, ALaterNameReachedThroughALinkIsStillALink) {
  Dir("real");
  Dir("real/sub");
  File("real/sub/a", "linked\n");
  ASSERT_EQ(link(Path("real/sub/a").c_str(), Path("real/sub/b").c_str()), 0);
  ASSERT_EQ(symlink("real", Path("l").c_str()), 0);
  std::string tree = Path("l/sub");
  auto walk = [&](TwProcFn proc) {
    TwProcSwitch = proc;
    opt.catalogPass = proc == TwBuildCatalog ? 1 : 0;
    SysObj r{};
    ASSERT_EQ(bdaSwitch.SysStatObj(tree.c_str(), &r), 1);
    TwTraverse(&r, 2);
  };
  bt::ChildRunWithin([&] { bt::StartWalkChild(root); },
                     [&] {
                       walk(TwBuildCatalog);
                       bt::BackupPassToFile(out, [&] {
                         walk(TwBackupObj);
                         TwFinishHardLinks();
                       });
                       TwFreeCatalog();
                       IpcTerminate();
                     },
                     0);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"l/sub", "l/sub/a", "l/sub/b"}));
  EXPECT_EQ(Links(m, "l/sub/a"), "2");
  EXPECT_EQ(Links(m, "l/sub/b"), "1 data end");
  const zt::ManifestObject* b = m.Find(Path("l/sub/b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Data(), "linked\n");
}

// The check of the later names of hard-link groups holds at most its bound
// of folders open: a tree whose groups have names in more folders than the
// process may open files is backed up whole, every group with its links.
TEST_F(Walk, HardLinksInMoreFoldersThanOpenFilesBackUpWhole) {
  const int kFolders = 160;
  for (int i = 0; i < kFolders; i++) {
    std::string d = "d" + std::to_string(1000 + i);
    Dir(d);
    File(d + "/x", d);
    // Each group's second name lies in the next folder.
    if (i > 0) {
      ASSERT_EQ(link(Path("d" + std::to_string(999 + i) + "/x").c_str(), Path(d + "/y").c_str()), 0);
    }
  }
  Backup(
      [] {
        struct rlimit few = {96, 96};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
      },
      nullptr, nullptr);
  zt::Manifest m = Read();
  for (int i = 0; i + 1 < kFolders; i++) {
    std::string d = "d" + std::to_string(1000 + i), next = "d" + std::to_string(1001 + i);
    SCOPED_TRACE(d);
    EXPECT_EQ(Links(m, d + "/x"), "2");
    EXPECT_EQ(Links(m, next + "/y"), "1 data end");
    const zt::ManifestObject* y = m.Find(Path(next + "/y"));
    if (y != nullptr) {
      EXPECT_EQ(y->Data(), d);
    }
  }
}

// ---- Selection ------------------------------------------------------------------

struct SinceCase {
  const char* name;
  int check, touch, lock;
  bool selected;  // the file with an old modification and a new change time
};

// With -since, an old modification time and a new change time select the
// file only with -touch and without -lock, or always with change-time
// check 2; a new modification time always does.
TEST_F(Walk, SinceTimeAndChangeTime) {
  const SinceCase cases[] = {
      {"check 1 alone", 1, 0, 0, false},
      {"check 1, -touch", 1, 1, 0, true},
      {"check 1, -touch -lock", 1, 1, 1, false},
      {"check 2", 2, 0, 0, true},
      {"check 0, -touch", 0, 1, 0, false},
  };
  File("old");
  File("new");
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes(Path("old").c_str(), times), 0);
  for (const SinceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Backup(
        [&] {
          opt.hlink = 0;
          opt.boSinceTime = 100000;
          opt.touch = c.touch;
          opt.lock = c.lock;
          checkChangeTime = c.check;
        },
        nullptr, nullptr);
    Words expected = c.selected ? Words{"", "new", "old"} : Words{"", "new"};
    EXPECT_EQ(Names(Read()), expected);
  }
}

// A tree that -old_trees does not name is backed up in full, counted as
// files backed up because the backup space changed; -old_only and
// -old_skip select what they leave out or name.
TEST_F(Walk, OldListsSelectInFull) {
  File("a.c");
  File("b.h");
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes(Path("a.c").c_str(), times), 0);
  ASSERT_EQ(utimes(Path("b.h").c_str(), times), 0);
  std::string tree = root;
  Backup(
      [&] {
        opt.hlink = 0;
        opt.boSinceTime = 100000;
        ArgvAddCopy(&opt.oldTrees, "/elsewhere");
      },
      nullptr, [] { EXPECT_EQ(eiBkupState[EI_STATE_FULL_FILES], 2); });
  EXPECT_EQ(Names(Read()), (Words{"", "a.c", "b.h"}));
  Backup(
      [&] {
        opt.hlink = 0;
        opt.boSinceTime = 100000;
        ArgvAddCopy(&opt.oldTrees, tree.c_str());
        ArgvAddCopy(&opt.oldOnly, "*.c");
      },
      nullptr, nullptr);
  EXPECT_EQ(Names(Read()), (Words{"", "b.h"}));
  Backup(
      [&] {
        opt.hlink = 0;
        opt.boSinceTime = 100000;
        ArgvAddCopy(&opt.oldSkip, "a*");
      },
      nullptr, nullptr);
  EXPECT_EQ(Names(Read()), (Words{"", "a.c"}));
}

// -only '*.c' still walks sub-directories; the listings keep every name.
// With ZR4SKIPDIRECTORY and -skip tmp the directory tmp is written but not
// entered.
TEST_F(Walk, OnlyAndSkipDirectory) {
  File("a.c");
  File("b.h");
  Dir("sub");
  File("sub/c.c");
  File("sub/d.h");
  Dir("tmp");
  File("tmp/e.c");
  Backup([] { ArgvAddCopy(&opt.only, "*.c"); }, nullptr, nullptr);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "a.c", "sub", "sub/c.c", "tmp", "tmp/e.c"}));
  EXPECT_EQ(m.Find(Path("sub"))->listing.size(), 2u);

  Backup(
      [] {
        opt.skipDirectory = 1;
        ArgvAddCopy(&opt.skip, "tmp");
      },
      nullptr, nullptr);
  m = Read();
  EXPECT_EQ(Names(m), (Words{"", "a.c", "b.h", "sub", "sub/c.c", "sub/d.h", "tmp"}));
  EXPECT_EQ(m.Find(Path("tmp"))->listing, (Words{"e.c"}));
}

// Entries come in byte order, or in directory order when resume is off.
TEST_F(Walk, EntryOrder) {
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "_"}) File(name);
  Backup([] { opt.hlink = 0; }, nullptr, nullptr);
  EXPECT_EQ(Names(Read()), (Words{"", "B", "_", "a", "b", "\xc3\xa9"}));
  Backup(
      [] {
        opt.hlink = 0;
        opt.resume_disabled = 1;
      },
      nullptr, nullptr);
  zt::Manifest m = Read();
  Words names = Names(m);
  names.erase(names.begin());
  EXPECT_EQ(names, m.Find(root)->listing);  // the order readdir gives
}

// A faked volume (-vol name=real): the objects are recorded under the name.
TEST_F(Walk, AFakedVolumeNamesTheObjects) {
  Dir("d");
  File("d/f");
  std::string real = root;
  Backup(
      [&] {
        opt.hlink = 0;
        opt.volume = strdup(real.c_str());
        opt.fakeVolume = strdup("/data");
      },
      nullptr, nullptr);
  zt::Manifest m = Read();
  ASSERT_EQ(m.objects.size(), 3u);
  EXPECT_EQ(m.objects[0].name, "/data");
  EXPECT_EQ(m.objects[1].name, "/data/d");
  EXPECT_EQ(m.objects[2].name, "/data/d/f");
  EXPECT_EQ(m.objects[2].Data(), "data");
}

// The data records as the restore reads them: data at 88, offsets, the
// length's two halves, the compression and encoding words 0, no bitmap; a
// link target with its NUL in one record; a listing longer than a block
// continues in further records of subtype 10.
TEST_F(Walk, TheDataRecords) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  File("big", big);
  ASSERT_EQ(symlink("target/of/link", Path("link").c_str()), 0);
  Dir("many");
  for (int i = 0; i < 300; i++) File("many/" + std::string(40, 'n') + std::to_string(1000 + i));
  setenv("ZR4DABLOCKSIZE", "1048576", 1);
  Backup([] { opt.hlink = 0; }, nullptr, nullptr);
  zt::StreamFile s = zt::ReadStream(out);
  ASSERT_TRUE(s.ok) << s.error;
  const zt::StreamRecord* bigData = nullptr;
  for (const zt::StreamRecord& r : s.records)
    if (r.header.type == DA_REC_OBJ_DATA && r.bytes.size() == big.size()) bigData = &r;
  ASSERT_NE(bigData, nullptr);
  EXPECT_EQ(bigData->header.subType, 7u);
  EXPECT_EQ(bigData->header.length, 88u + 200000u);
  EXPECT_EQ(bigData->data.lenLow, 200000u & 0xFFFFu);
  EXPECT_EQ(bigData->data.lenHigh, 200000u >> 16);
  EXPECT_EQ(bigData->data.dataOff, 88u);
  EXPECT_EQ(bigData->data.posLow, 0u);
  EXPECT_EQ(bigData->data.compressWord, 0u);
  EXPECT_EQ(bigData->data.encodeWord, 0u);
  EXPECT_EQ(bigData->data.bitCount, 0u);
  EXPECT_EQ(bigData->bytes, big);
  zt::Manifest m = zt::ManifestOf(s);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.Find(Path("link"))->linkTarget, std::string("target/of/link") + '\0');
  EXPECT_EQ(m.Find(Path("link"))->dataRecords, 1);

  setenv("ZR4DABLOCKSIZE", "8192", 1);
  Backup([] { opt.hlink = 0; }, nullptr, nullptr);
  unsetenv("ZR4DABLOCKSIZE");
  zt::StreamFile small = zt::ReadStream(out);
  ASSERT_TRUE(small.ok) << small.error;
  m = zt::ManifestOf(small);
  ASSERT_TRUE(m.ok) << m.error;
  const zt::ManifestObject* many = m.Find(Path("many"));
  ASSERT_NE(many, nullptr);
  EXPECT_GT(many->listingRecords, 1);
  EXPECT_EQ(many->listing, zt::ManifestOfPath(Path("many")).listing);
  const zt::ManifestObject* b = m.Find(Path("big"));
  EXPECT_GT(b->dataRecords, 20);
  EXPECT_EQ(b->Data(), big);
}

// With small blocks a large file is still read in large pieces (64 KiB), not
// once per block; with blocks larger than that, straight into the block.
TEST_F(Walk, ALargeFileIsReadInPiecesWhateverTheBlockSize) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  File("big", big);
  File("small", std::string(5000, 's'));
  struct {
    const char* blockSize;
    int reads;
  } cases[] = {{"8192", 4}, {"1048576", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockSize);
    setenv("ZR4DABLOCKSIZE", c.blockSize, 1);
    Backup([] { opt.hlink = 0; gCountName = "big"; }, nullptr,
           [&] { EXPECT_EQ(gCountReads, c.reads); });
    unsetenv("ZR4DABLOCKSIZE");
    zt::Manifest m = Read();
    const zt::ManifestObject* b = m.Find(Path("big"));
    EXPECT_EQ(b->Data(), big);
    EXPECT_EQ(m.Find(Path("small"))->Data(), std::string(5000, 's'));
    // The records are those one read per record gives: each between the
    // first and the last takes a whole block (8 KiB less the block's and the
    // record's headers), none is cut where a piece ends.
    if (c.reads > 1) {
      ASSERT_GT(b->data.size(), 2u);
      for (auto r = std::next(b->data.begin()); std::next(r) != b->data.end(); ++r)
        EXPECT_EQ(r->second.size(), 8192u - 64u - 88u) << "at " << r->first;
    }
  }
}

// ---- Mount points and btrfs -----------------------------------------------------

// A directory on another device below the tree: written with 0x10, no
// listing, nothing below it; 81/60.
TEST_F(Walk, AMountPointBelowTheTree) {
  Dir("mnt");
  File("mnt/inside");
  File("z");
  struct stat st;
  ASSERT_EQ(lstat(Path("mnt").c_str(), &st), 0);
  gFake[st.st_ino] = {st.st_dev + 1, st.st_ino};
  std::string mnt = Path("mnt");
  Backup([] { opt.hlink = 0; }, nullptr, [&] {
    ASSERT_EQ(bt::ReportsOf(60).size(), 1u);
    EXPECT_EQ(bt::ReportsOf(60)[0].text, "60:" + mnt);
  });
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "mnt", "z"}));
  EXPECT_EQ(m.Find(Path("mnt"))->flags & 0x10u, 0x10u);
  EXPECT_TRUE(m.Find(Path("mnt"))->listing.empty());
  EXPECT_TRUE(m.Find(Path("mnt"))->ended);
}

// A folder outside the tree mounted (bound) onto a folder inside it: the
// mount shows the volume's own device, and is known by the mount itself.
// It is written as a mount point (0x10, no listing, 81/60) in both passes,
// and nothing of the folder outside is in the stream.
TEST_F(Walk, ABindMountOfTheSameFileSystemBelowTheTreeIsAMountPoint) {
  std::string outside = dir.file("outside");
  mkdir(outside.c_str(), 0755);
  zt::WriteFile(outside + "/secret", "SECRET");
  Dir("b");
  File("b/under", "hidden by the mount");
  File("z");
  std::string b = Path("b");
  zt::ChildResult can = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    return mount(outside.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 78;
  });
  if (can.exitCode != 0) GTEST_SKIP() << "no bind mount in a namespace of its own here";
  Backup(
      [&] {
        ASSERT_TRUE(zt::PrivateMounts());
        ASSERT_EQ(mount(outside.c_str(), b.c_str(), nullptr, MS_BIND, nullptr), 0);
      },
      nullptr,
      [&] {
        ASSERT_EQ(bt::ReportsOf(60).size(), 1u);
        EXPECT_EQ(bt::ReportsOf(60)[0].text, "60:" + b);
      });
  EXPECT_EQ(zt::ReadFile(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "b", "z"}));
  EXPECT_EQ(m.Find(b)->flags & 0x10u, 0x10u);
  EXPECT_TRUE(m.Find(b)->listing.empty());
  EXPECT_TRUE(m.Find(b)->ended);
}

// A mount below the tree that the walk may enter (ZR4_ALLOW_REMOTE_MOUNT_POINT)
// is entered: its root is opened across the mount, and what it holds is
// backed up.
TEST_F(Walk, AMountTheWalkMayEnterIsEntered) {
  Dir("m");
  File("z");
  std::string m = Path("m");
  zt::ChildResult can = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    return mount("zelt-test", m.c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 78;
  });
  if (can.exitCode != 0) GTEST_SKIP() << "no tmpfs mount in a namespace of its own here";
  setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", "1", 1);
  Backup(
      [&] {
        ASSERT_TRUE(zt::PrivateMounts());
        ASSERT_EQ(mount("zelt-test", m.c_str(), "tmpfs", 0, "size=1m"), 0);
        zt::WriteFile(m + "/inside", "on the mount");
      },
      nullptr, nullptr);
  unsetenv("ZR4_ALLOW_REMOTE_MOUNT_POINT");
  zt::Manifest man = Read();
  EXPECT_EQ(Names(man), (Words{"", "m", "m/inside", "z"}));
  ASSERT_NE(man.Find(Path("m/inside")), nullptr);
  EXPECT_EQ(man.Find(Path("m/inside"))->Data(), "on the mount");
}

// A directory on another device that statfs calls btrfs: the subvolume list
// decides; a subvolume is walked with 0x800.
TEST_F(Walk, ABtrfsSubvolumeBelowTheTree) {
  Dir("vol");
  File("vol/inside");
  struct stat st;
  ASSERT_EQ(lstat(Path("vol").c_str(), &st), 0);
  gFake[st.st_ino] = {st.st_dev + 1, st.st_ino};
  gBtrfs.insert(Path("vol"));
  std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0755);
  // The fake lists every path it is asked about below its argument.
  std::string rest = Path("vol").substr(Path("vol").find('/', 1) + 1);
  zt::WriteFile(bin + "/btrfs", "#!/bin/sh\necho \"ID 257 gen 8 top level 5 path " + rest + "\"\n");
  chmod((bin + "/btrfs").c_str(), 0755);
  std::string path = std::string(getenv("PATH") != nullptr ? getenv("PATH") : "");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  Backup([] { opt.hlink = 0; }, nullptr, nullptr);
  setenv("PATH", path.c_str(), 1);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "vol", "vol/inside"}));
  EXPECT_EQ(m.Find(Path("vol"))->flags & 0x810u, 0x800u);
}

// The subvolume test itself: snapshots, found, not found, no command; the
// first component is one argument whatever it holds.
TEST_F(Walk, TheSubvolumeList) {
  std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0755);
  std::string args = dir.file("args");
  zt::WriteFile(bin + "/btrfs", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$3\" > '" + args +
                                    "'\necho 'ID 256 gen 7 top level 5 path x/y'\n");
  chmod((bin + "/btrfs").c_str(), 0755);
  std::string path = std::string(getenv("PATH") != nullptr ? getenv("PATH") : "");
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(btrfsSubvolumeFilter("/a/.snapshots/1"), 0);
  EXPECT_EQ(btrfsSubvolumeFilter("/a b;c/x/y"), 1);
  EXPECT_EQ(zt::ReadFile(args), "3\n/a b;c\n");
  EXPECT_EQ(btrfsSubvolumeFilter("/a/x/z"), 2);
  setenv("PATH", dir.file("nothing").c_str(), 1);
  EXPECT_EQ(btrfsSubvolumeFilter("/a/x/y"), -1);
  setenv("PATH", path.c_str(), 1);
}

// ---- Changes and faults ---------------------------------------------------------

// Between the stat and the open a file grows (recorded at its stat size,
// 81/92),
// shrinks (81/93 with both sizes), vanishes or is refused (81/77, nothing
// written); an entry gone before its stat is reported and skipped; a read
// error gives 81/78 and an error record after the data so far.
TEST_F(Walk, ChangesAndFaults) {
  File("grow", "0123456789");
  File("shrink", "0123456789");
  File("gone", "x");
  File("refused", "x");
  File("vanish", "x");
  File("bad", std::string(300000, 'b'));
  File("z", "last");
  std::string grow = Path("grow"), shrink = Path("shrink"), gone = Path("gone");
  gBeforeOpen["grow"] = [grow] { zt::WriteFile(grow, "0123456789abcdef"); };
  gBeforeOpen["shrink"] = [shrink] { ASSERT_EQ(truncate(shrink.c_str(), 4), 0); };
  gBeforeOpen["gone"] = [gone] { unlink(gone.c_str()); };
  gRefuseOpen.insert("refused");
  std::string bad = Path("bad");
  Backup(
      [] {
        opt.hlink = 0;
        gVanish.insert("vanish");
        gBadName = "bad";
      },
      nullptr, [&] {
        ASSERT_EQ(bt::ReportsOf(93).size(), 1u);
        EXPECT_EQ(bt::ReportsOf(93)[0].text, "93:" + shrink + "|10|4");
        // Grown since its stat: recorded at the stat's size, and reported
        // with that size and the one it had when it was opened.
        ASSERT_EQ(bt::ReportsOf(92).size(), 1u);
        EXPECT_EQ(bt::ReportsOf(92)[0].text, "92:" + grow + "|10|16");
        EXPECT_EQ(bt::ReportsOf(77).size(), 2u);
        EXPECT_EQ(bt::ReportsOf(76).size(), 1u);
        ASSERT_EQ(bt::ReportsOf(78).size(), 1u);
        EXPECT_EQ(bt::ReportsOf(78)[0].text.rfind("78:" + bad + "|", 0), 0u);
      });
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "bad", "grow", "shrink", "z"}));
  EXPECT_EQ(m.Find(grow)->Data(), "0123456789");
  EXPECT_EQ(m.Find(grow)->size, 10u);
  EXPECT_EQ(m.Find(shrink)->Data(), "0123");
  EXPECT_TRUE(m.Find(shrink)->ended);
  const zt::ManifestObject* b = m.Find(bad);
  EXPECT_TRUE(b->error);
  EXPECT_EQ(b->errCode, static_cast<uint32_t>(EIO));
  EXPECT_FALSE(b->ended);
  // The data is what the first read gave (a piece of 64 KiB, in records of
  // the 8 KiB blocks); the error record follows it.
  EXPECT_GT(b->dataRecords, 1);
  EXPECT_EQ(b->Data().size(), 65536u);
  EXPECT_TRUE(b->Data() == std::string(65536, 'b'));
}

// The passes a walk test runs: the backup pass alone, or the catalogue pass
// before it; entries in byte order or, with resume off, in directory order.
struct PassCase {
  const char* name;
  int hlink;           // the catalogue pass runs too
  int resumeDisabled;  // entries in directory order
};
const PassCase kPassCases[] = {
    {"the backup pass alone", 0, 0},
    {"both passes", 1, 0},
    {"both passes, directory order", 1, 1},
};

// A directory whose read fails part-way (the disk fails, or the kernel gives
// records the walk cannot read): its first read gives a few records, every
// later read of the same open fails with EIO.
std::string gCutDir;
const size_t kCutBytes = 160;
ssize_t CutDents(int fd, void* buf, size_t count) {
  if (gCutDir.empty() || rt::FdName(fd) != gCutDir) return gReal.getdents64(fd, buf, count);
  if (lseek(fd, 0, SEEK_CUR) != 0) return errno = EIO, -1;
  return gReal.getdents64(fd, buf, std::min(count, kCutBytes));
}

// The names (without "." and "..") that the first read of `path` gives.
Words FirstRead(const std::string& path) {
  Words names;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  std::vector<char> buf(kCutBytes);
  ssize_t n = cmnSys.getdents64(fd, buf.data(), buf.size());
  for (ssize_t at = 0; at < n;) {
    const struct dirent* d = reinterpret_cast<const struct dirent*>(buf.data() + at);
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
    at += d->d_reclen;
  }
  close(fd);
  return names;
}

// The names read before the failure are listed and backed up, the walk goes
// on after the directory, and the failure is reported once per pass (81/75
// with the directory and the error, as minor: the session ends with errors)
// and ends the directory's records with an error record, as a directory that
// cannot be opened does.  The catalogue pass, which reads on its own, counts
// what it read and reports the same (shown in a preview; a backup's
// catalogue pass passes on only critical reports).
TEST_F(Walk, ADirectoryReadThatFailsPartWayIsReported) {
  Dir("sub");
  for (int i = 0; i < 10; i++) File("sub/f" + std::to_string(i));
  File("z", "after");
  std::string sub = Path("sub");
  Words first = FirstRead(sub);
  ASSERT_GT(first.size(), 0u);
  ASSERT_LT(first.size(), 10u);
  auto reported = [&] {
    std::vector<bt::Report> r = bt::ReportsOf(75);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "75:" + sub + "|" + bt::ErrText(EIO));
    EXPECT_EQ(r[0].severity, ERH_SEV_MINOR);
  };
  for (const PassCase& k : kPassCases) {
    SCOPED_TRACE(k.name);
    Backup(
        [&] {
          opt.hlink = k.hlink;
          opt.resume_disabled = k.resumeDisabled;
          gCutDir = "sub";
          cmnSys.getdents64 = CutDents;
        },
        [&] {
          if (k.hlink == 0) return;
          reported();
          EXPECT_EQ(prof.files, static_cast<int>(first.size()) + 1) << "sub's names read, and z";
        },
        [&] {
          reported();
          EXPECT_EQ(prof.objDone, static_cast<int>(first.size()) + 2) << "the root, what sub gave, z";
        });
    zt::Manifest m = Read();
    Words names = Names(m), want = {"", "sub", "z"};
    for (const std::string& n : first) want.push_back("sub/" + n);
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    const zt::ManifestObject* s = m.Find(sub);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->listing, first);
    EXPECT_TRUE(s->error);
    EXPECT_EQ(s->errCode, static_cast<uint32_t>(EIO));
    EXPECT_FALSE(s->ended);
    EXPECT_TRUE(m.Find(Path("z"))->ended);
  }
}

// In console mode without -profile the progress goes nowhere, so neither
// pass reads the clock for it at every object; with -profile the line is
// still kept up to date, a look at the clock per object.  (The buffer
// manager's waits read it in both runs alike.)
CmnSysTable gUnclocked;
int gRealtimeReads;
int CountingClock(clockid_t clock, struct timespec* ts) {
  if (clock == CLOCK_REALTIME) gRealtimeReads++;
  return gUnclocked.clock_gettime(clock, ts);
}

TEST_F(Walk, WithoutAPlaceForTheProgressNoObjectReadsTheClock) {
  const int files = 300;
  for (int i = 0; i < files; i++) File("f" + std::to_string(i));
  int reads[2] = {0, 0};
  for (int profile : {0, 1}) {
    SCOPED_TRACE(profile);
    std::string count = dir.file("reads" + std::to_string(profile));
    Backup(
        [&] {
          opt.ipcMode = 0;
          opt.profile = profile;
          opt.log = 0;
          gUnclocked = cmnSys;
          cmnSys.clock_gettime = CountingClock;
          gRealtimeReads = 0;
        },
        nullptr, [&] { zt::WriteFile(count, std::to_string(gRealtimeReads)); });
    reads[profile] = std::stoi(zt::ReadFile(count));
  }
  EXPECT_GE(reads[1] - reads[0], files) << reads[0] << " reads without -profile, " << reads[1] << " with it";
}

// The bounds of -size (kept in bytes): a file of exactly the lower or the
// upper bound is backed up, one byte less or more is not.
TEST_F(Walk, TheSizeBoundsKeepFilesOfExactlyEitherBound) {
  for (int size : {1023, 1024, 2048, 2049}) File(std::to_string(size), std::string(static_cast<size_t>(size), 's'));
  Backup(
      [] {
        opt.hlink = 0;
        opt.sizeLow = 1024;
        opt.sizeHigh = 2048;
      },
      nullptr, nullptr);
  EXPECT_EQ(Names(Read()), (Words{"", "1024", "2048"}));
}

// ---- Races against the walk -----------------------------------------------------

void Age(const std::string& path, time_t when);

// The whole stream file as bytes.
std::string StreamBytes(const std::string& path) { return zt::ReadFile(path); }

// The directory "sub" is swapped for a link to a folder outside the tree
// that holds a secret under the names of sub's entries, at a chosen call of
// the backup pass: after the pass opened it, after its listing before its
// entries are walked, before the pass opens it, before the access time of an
// entry is set back, before a link of it is read.  The pass opens it once,
// for its listing and the walk of its entries, and reaches every entry from
// the descriptor it holds, so nothing of the outside folder reaches the
// stream and nothing outside is touched; the directory replaced before the
// pass opened it is reported (81/75) and not entered.
// What the walk opens before: a kernel (or a process without CAP_FOWNER) that
// refuses O_NOATIME, so that access times are set back after reading.
CmnSysTable gBeforeRefusal;
int RefusingOpen(const char* p, int f, mode_t m) {
  if (f & O_NOATIME) return errno = EPERM, -1;
  return gBeforeRefusal.open(p, f, m);
}
int RefusingOpenat(int d, const char* p, int f, mode_t m) {
  if (f & O_NOATIME) return errno = EPERM, -1;
  return gBeforeRefusal.openat(d, p, f, m);
}
int RefusingOpenat2(int d, const char* p, const struct open_how* how, size_t size) {
  if (how->flags & O_NOATIME) return errno = EPERM, -1;
  return gBeforeRefusal.openat2(d, p, how, size);
}
void RefuseNoAtime() {
  gBeforeRefusal = cmnSys;
  cmnSys.open = RefusingOpen;
  cmnSys.openat = RefusingOpenat;
  cmnSys.openat2 = RefusingOpenat2;
}

TEST_F(Walk, ADirectorySwappedForALinkLeadsNowhereOutside) {
  Dir("sub");
  File("sub/f", "inside f");
  File("sub/secret", "harmless");
  ASSERT_EQ(symlink("inside-target", Path("sub/l").c_str()), 0);
  std::string outside = dir.file("outside"), moved = dir.file("moved"), sub = Path("sub");
  mkdir(outside.c_str(), 0700);
  zt::WriteFile(outside + "/f", "SECRET f");
  zt::WriteFile(outside + "/secret", "SECRET");
  chmod((outside + "/secret").c_str(), 0600);
  ASSERT_EQ(symlink("SECRET-target", (outside + "/l").c_str()), 0);
  struct Case {
    const char* name;
    rt::Race race;
    bool entered;   // sub's entries are in the stream
    bool noAtime;   // the kernel takes O_NOATIME (else a time is set back)
  } cases[] = {
      {"after the pass opened it", {"opendir", "sub", 1, true}, true, true},
      {"after its listing, before its entries are walked", {"stat", "f", 1, false}, true, true},
      {"before the pass opens it", {"open", "sub", 1, false}, false, true},
      {"before an entry's time is set back", {"times", "f", 1, false}, true, false},
      {"before a link is read", {"readlink", "l", 1, false}, true, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Age(outside + "/f", 1000);
    Age(Path("sub/f"), 5000);
    c.race.change = [=] {
      ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
      ASSERT_EQ(symlink(outside.c_str(), sub.c_str()), 0);
    };
    Backup(
        [&] {
          opt.hlink = 0;
          if (!c.noAtime) RefuseNoAtime();
          rt::Install({c.race});
        },
        nullptr,
        [&] {
          EXPECT_TRUE(rt::AllRan());
          std::vector<bt::Report> opened = bt::ReportsOf(75);
          if (c.entered) {
            EXPECT_TRUE(opened.empty());
          } else {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].text.rfind("75:" + sub + "|", 0), 0u) << opened[0].text;
          }
        });
    EXPECT_EQ(StreamBytes(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
    zt::Manifest m = Read();
    if (c.entered) {
      EXPECT_EQ(Names(m), (Words{"", "sub", "sub/f", "sub/l", "sub/secret"}));
      EXPECT_EQ(m.Find(Path("sub/f"))->Data(), "inside f");
      EXPECT_EQ(m.Find(Path("sub/secret"))->Data(), "harmless");
      EXPECT_EQ(m.Find(Path("sub/l"))->linkTarget, std::string("inside-target") + '\0');
    } else {
      EXPECT_EQ(Names(m), (Words{"", "sub"}));
    }
    struct stat st;
    ASSERT_EQ(stat((outside + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000) << "an outside file's time was set";
    // The tree as it was for the next case.
    ASSERT_EQ(unlink(sub.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), sub.c_str()), 0);
  }
}

// ---- What a directory costs ------------------------------------------------------

// Calls made for each directory (by its name): opens of it as a directory,
// stats of its descriptor, and C-library streams made on it (fdopendir,
// which asks fstat and fcntl again behind the table).
struct DirCalls {
  int opens = 0, fstats = 0, streams = 0;
};
std::map<std::string, DirCalls> gDirCalls;
CmnSysTable gUncounted;

int CountingOpen(const char* p, int f, mode_t m) {
  if ((f & O_DIRECTORY) != 0) gDirCalls[Base(p)].opens++;
  return gUncounted.open(p, f, m);
}
int CountingOpenat(int d, const char* p, int f, mode_t m) {
  if ((f & O_DIRECTORY) != 0) gDirCalls[Base(p)].opens++;
  return gUncounted.openat(d, p, f, m);
}
int CountingOpenat2(int d, const char* p, const struct open_how* how, size_t size) {
  if ((how->flags & O_DIRECTORY) != 0) gDirCalls[Base(p)].opens++;
  return gUncounted.openat2(d, p, how, size);
}
int CountingFstat(int fd, struct stat* st) {
  int rc = gUncounted.fstat(fd, st);
  if (rc == 0 && S_ISDIR(st->st_mode)) gDirCalls[rt::FdName(fd)].fstats++;
  return rc;
}
DIR* CountingFdopendir(int fd) {
  gDirCalls[rt::FdName(fd)].streams++;
  return gUncounted.fdopendir(fd);
}
void CountDirCalls() {
  gDirCalls.clear();
  gUncounted = cmnSys;
  cmnSys.open = CountingOpen;
  cmnSys.openat = CountingOpenat;
  cmnSys.openat2 = CountingOpenat2;
  cmnSys.fstat = CountingFstat;
  cmnSys.fdopendir = CountingFdopendir;
}

// A directory is opened once per pass: in the backup pass its listing and
// the walk of its entries read the one stream, which is read on the
// descriptor whose identity the open checked (one fstat, no stream of the C
// library asking again).  Where O_NOATIME is refused, the access time is set
// back through that descriptor before it is closed, with no open or check
// more.  What both produce is unchanged: the listing in directory order, the
// entries walked in byte order or, with resume off, in directory order.
TEST_F(Walk, ADirectoryIsOpenedAndCheckedOncePerPass) {
  Dir("a");
  Dir("a/b");
  Dir("c");
  for (const char* name : {"z", "a/y", "a/b/x", "a/b/w", "c/v", "c/u", "c/\xc3\xa9", "c/_"}) File(name);
  for (bool refused : {false, true}) {
    for (const PassCase& k : kPassCases) {
      SCOPED_TRACE(std::string(k.name) + (refused ? ", O_NOATIME refused" : ""));
      Backup(
          [&] {
            opt.hlink = k.hlink;
            opt.resume_disabled = k.resumeDisabled;
            CountDirCalls();
            // Refused before an open is counted: only the opens made count.
            if (refused) RefuseNoAtime();
          },
          nullptr,
          [&] {
            int passes = k.hlink != 0 ? 2 : 1;
            for (const char* d : {"t", "a", "b", "c"}) {
              SCOPED_TRACE(d);
              EXPECT_EQ(gDirCalls[d].opens, passes);
              EXPECT_EQ(gDirCalls[d].fstats, passes);
              EXPECT_EQ(gDirCalls[d].streams, 0);
            }
          });
      zt::Manifest m = Read();
      Words names = Names(m);
      if (k.resumeDisabled == 0) {
        EXPECT_EQ(names, (Words{"", "a", "a/b", "a/b/w", "a/b/x", "a/y", "c", "c/_", "c/u", "c/v", "c/\xc3\xa9", "z"}));
      } else {
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names.size(), 12u);
      }
      for (const char* d : {"", "a", "a/b", "c"}) {
        SCOPED_TRACE(d);
        std::string path = *d != '\0' ? Path(d) : root;
        Words listed;
        DIR* h = opendir(path.c_str());
        ASSERT_NE(h, nullptr);
        for (struct dirent* e = readdir(h); e != nullptr; e = readdir(h))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) listed.push_back(e->d_name);
        closedir(h);
        EXPECT_EQ(m.Find(path)->listing, listed) << "the listing in directory order";
      }
    }
  }
}

// With backup type 3 the stat follows links, but only while they lead to an
// object beneath the tree's root: a link to a file of the tree is recorded
// as that file, one to a file outside (absolute, or up through "..") as the
// link itself, never followed out.  The access time of a followed link's
// target stays (read with O_NOATIME) or, where O_NOATIME is refused, is set
// back through the same resolution beneath the root.
TEST_F(Walk, WithTypeThreeLinksAreFollowedOnlyBeneathTheTree) {
  Dir("sub");
  File("sub/inside", "inside");
  std::string outside = dir.file("outside");
  zt::WriteFile(outside, "SECRET");
  ASSERT_EQ(symlink("sub/inside", Path("in").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), Path("out").c_str()), 0);
  ASSERT_EQ(symlink("../outside", Path("up").c_str()), 0);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "O_NOATIME refused" : "O_NOATIME taken");
    Age(Path("sub/inside"), 5000);
    Backup(
        [refused] {
          opt.hlink = 0;
          opt.boType = 3;
          if (refused) RefuseNoAtime();
        },
        nullptr, [] { EXPECT_TRUE(bt::ReportsOf(80).empty()) << bt::ReportsOf(80)[0].text; });
    struct stat st;
    ASSERT_EQ(stat(Path("sub/inside").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 5000) << "the access time was not set back";
  }
  EXPECT_EQ(StreamBytes(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "in", "out", "sub", "sub/inside", "up"}));
  EXPECT_EQ(m.Find(Path("in"))->type, static_cast<uint32_t>(OBJ_FILE));
  EXPECT_EQ(m.Find(Path("in"))->Data(), "inside");
  EXPECT_EQ(m.Find(Path("out"))->type, static_cast<uint32_t>(OBJ_SLINK));
  EXPECT_EQ(m.Find(Path("out"))->linkTarget, outside + '\0');
  EXPECT_EQ(m.Find(Path("up"))->type, static_cast<uint32_t>(OBJ_SLINK));
  EXPECT_EQ(m.Find(Path("up"))->linkTarget, std::string("../outside") + '\0');
}

// The names of a hard-link group change in the backup pass after its first
// names went out with their attributes only: the carrier replaced by a
// rename, removed, refused at its open, or every name removed.  The group's
// data then goes with the first of its names that still leads to it; when
// none does, each name that went out without data is reported (81/53,
// minor).
TEST_F(Walk, AHardLinkGroupIsNeverLeftWithoutDataUnreported) {
  Dir("d1");
  Dir("d2");
  std::string a = Path("d1/a"), b = Path("d1/b"), c = Path("d2/c");
  struct Case {
    const char* name;
    std::function<void()> change;  // before the backup pass lists d2
    bool refuse;                   // the carrier's open is refused
    std::string carrier;           // the name that carries the data, "" none
  } cases[] = {
      {"the carrier replaced by a rename",
       [=] {
         zt::WriteFile(c + ".new", "new\n");
         ASSERT_EQ(rename((c + ".new").c_str(), c.c_str()), 0);
       },
       false, "d1/a"},
      {"the carrier removed", [=] { ASSERT_EQ(unlink(c.c_str()), 0); }, false, "d1/a"},
      {"the carrier refused at its open", nullptr, true, "d1/a"},
      {"every name removed",
       [=] {
         for (const std::string& p : {a, b, c}) ASSERT_EQ(unlink(p.c_str()), 0);
       },
       false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unlink(c.c_str());
    unlink(b.c_str());
    File("d1/a", "linked\n");
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(link(a.c_str(), c.c_str()), 0);
    Backup(
        [&] {
          if (k.change) rt::Install({{"opendir", "d2", 2, false, k.change}});
          if (k.refuse) gRefuseOpen.insert("c");
        },
        nullptr,
        [&] {
          std::vector<bt::Report> missing;
          for (const bt::Report& r : bt::ReportsOf(53))
            if (r.severity == ERH_SEV_MINOR) missing.push_back(r);
          if (k.carrier.empty()) {
            ASSERT_EQ(missing.size(), 2u);
            EXPECT_EQ(missing[0].text, "53:" + a + "|1");
            EXPECT_EQ(missing[1].text, "53:" + b + "|1");
          } else {
            EXPECT_TRUE(missing.empty());
          }
        });
    gRefuseOpen.clear();
    zt::Manifest m = Read();
    std::string carrier;
    for (const zt::ManifestObject& o : m.objects)
      if ((o.flags & 1u) != 0 && o.ended && o.Data() == "linked\n") carrier = o.name.substr(root.size() + 1);
    EXPECT_EQ(carrier, k.carrier);
    EXPECT_EQ(Links(m, "d1/a"), "2") << "the first occurrence announces the group";
    EXPECT_EQ(Links(m, "d1/b"), "2");
  }
}

// A file that grew while it was read is reported with 81/92, the size of
// its stat (the bytes written) and its size after the read; one rewritten
// in place while it was read
// (its size kept, its change time moved) with 81/91, the bytes written: it
// changed while it was read, it did not grow.  A file left alone is not.
TEST_F(Walk, AFileThatChangesWhileItIsReadIsReported) {
  File("grows", std::string(100000, 'g'));
  File("rewritten", std::string(100000, 'r'));
  File("same", "unchanged");
  std::string grows = Path("grows"), rewritten = Path("rewritten");
  Backup(
      [&] {
        opt.hlink = 0;
        rt::Install({{"read", "grows", 1, true,
                      [=] {
                        int fd = open(grows.c_str(), O_WRONLY | O_APPEND);
                        ASSERT_GE(fd, 0);
                        ASSERT_EQ(write(fd, std::string(5000, '+').data(), 5000), 5000);
                        close(fd);
                      }},
                     {"read", "rewritten", 1, true, [=] {
                        int fd = open(rewritten.c_str(), O_WRONLY);
                        ASSERT_GE(fd, 0);
                        ASSERT_EQ(pwrite(fd, "R", 1, 99999), 1);
                        close(fd);
                      }}});
      },
      nullptr, [&] {
        EXPECT_TRUE(rt::AllRan());
        std::vector<std::string> texts;
        for (const bt::Report& r : bt::ReportsOf(92)) texts.push_back(r.text);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (Words{"92:" + grows + "|100000|105000"}));
        texts.clear();
        for (const bt::Report& r : bt::ReportsOf(91)) texts.push_back(r.text);
        EXPECT_EQ(texts, (Words{"91:" + rewritten + "|100000"}));
        for (int n : {91, 92})
          for (const bt::Report& r : bt::ReportsOf(n)) EXPECT_EQ(r.severity, ERH_SEV_MINOR);
      });
  zt::Manifest m = Read();
  EXPECT_EQ(m.Find(grows)->Data(), std::string(100000, 'g')) << "recorded at the size of its stat";
  EXPECT_TRUE(m.Find(grows)->ended);
}

// ---- Paths given whole, times set back, files changed before their open ----------------

// The backup pass over the trees `trees` (below the volume, the root) as main
// walks them, in a child: `setup` first, `check` after.
void BackupTrees(const std::string& root, const std::string& out, const Words& trees,
                 const std::function<void()>& setup, const std::function<void()>& check) {
  zt::ChildRun(
      [&] {
        bt::StartWalkChild(root);
        opt.hlink = 0;
        for (const std::string& t : trees) ArgvAddCopy(&opt.fsTrees, t.c_str());
        if (setup) setup();
      },
      [&] {
        bt::Reports().clear();
        bt::BackupPassToFile(out, [] { FsbkBackupPass(TwTraverse); });
        if (check) check();
        IpcTerminate();
      });
}

// A -trees root is reached from the volume's descriptor, and a symbolic link
// on its path is followed only where root (or the agent's own user) owns
// it: a folder of a user that she replaced with a link to a folder outside
// leaves the tree out, reported (81/75, the link not followed), and nothing
// of the outside folder is in the stream; the same link made by root is
// followed, as a host's /home -> /export/home is.
TEST_F(Walk, ALinkOnATreesPathIsFollowedOnlyWhenRootOwnsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let an unprivileged user place the link";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches the tree
  std::string outside = dir.file("outside");
  mkdir(outside.c_str(), 0755);
  rt::SecretOutside(outside + "/docs", "secret");
  Dir("alice");
  ASSERT_EQ(chown(Path("alice").c_str(), 65534, 65534), 0);
  std::string sub = Path("alice/sub"), tree = Path("alice/sub/docs");
  int rc = rt::AsNobody([&] {
    if (mkdir(sub.c_str(), 0755) != 0 || mkdir((sub + "/docs").c_str(), 0755) != 0) return 3;
    zt::WriteFile(sub + "/docs/mine", "mine");
    // The user's folder becomes a link to the folder outside.
    if (rename(sub.c_str(), (sub + ".old").c_str()) != 0 || symlink(outside.c_str(), sub.c_str()) != 0) return 4;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot drop to nobody";
  ASSERT_EQ(rc, 0);
  BackupTrees(root, out, {tree}, nullptr, [&] {
    std::vector<bt::Report> refused = bt::ReportsOf(75);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, "75:" + tree + "|" + bt::ErrText(ELOOP));
    EXPECT_EQ(refused[0].severity, ERH_SEV_MINOR);
  });
  EXPECT_EQ(StreamBytes(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
  EXPECT_TRUE(Read().objects.empty());
  // Root's own link on the path is followed.
  ASSERT_EQ(unlink(sub.c_str()), 0);
  ASSERT_EQ(symlink((sub + ".old").c_str(), sub.c_str()), 0);
  ASSERT_EQ(lchown(sub.c_str(), 0, 0), 0);
  BackupTrees(root, out, {tree}, nullptr, [] { EXPECT_TRUE(bt::ReportsOf(75).empty()); });
  zt::Manifest m = Read();
  ASSERT_NE(m.Find(tree + "/mine"), nullptr);
  EXPECT_EQ(m.Find(tree + "/mine")->Data(), "mine");
}

// The access time is set back only where the backup moved it, and only
// through the descriptor that read the object: a FIFO, a socket and a device
// node are never opened, so nothing of them is set (their access and change
// times stay to the nanosecond), also when another user puts a file of hers
// in the FIFO's place right after its stat.  A hard-link group carried after
// the walk by a name whose folder a user swaps for a link to a folder
// holding a root-only file of the same name, just before the group's time
// is set back, has the time of its own object set back, and the root-only
// file outside keeps its times.
TEST_F(Walk, NoTimeIsSetBackByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let an unprivileged user race the walk";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches the tree
  Dir("u");
  ASSERT_EQ(chown(Path("u").c_str(), 65534, 65534), 0);
  std::string fifo = Path("u/p"), hers = Path("u/hers");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mknod(Path("sock").c_str(), S_IFSOCK | 0644, 0), 0);
  struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  auto times = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_atim, st.st_ctim);
  };
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "the FIFO swapped for another user's file" : "the FIFO left alone");
    ASSERT_EQ(utimensat(AT_FDCWD, fifo.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, Path("sock").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    if (swap) {
      int made = rt::AsNobody([&] {
        zt::WriteFile(hers, "hers");
        struct timespec t[2] = {{1500000000, 1}, {1500000000, 1}};
        return utimensat(AT_FDCWD, hers.c_str(), t, 0) == 0 ? 0 : 3;
      });
      if (made == 77) GTEST_SKIP() << "cannot drop to nobody";
      ASSERT_EQ(made, 0);
    }
    auto fifoBefore = times(fifo), sockBefore = times(Path("sock"));
    Backup(
        [&] {
          opt.hlink = 0;
          RefuseNoAtime();
          if (swap)
            rt::Install({{"stat", "p", 1, true, [=, &fifoBefore] {
                            int rc = rt::AsNobody([=] {
                              if (rename(fifo.c_str(), (fifo + ".moved").c_str()) != 0) return 3;
                              return rename(hers.c_str(), fifo.c_str()) == 0 ? 0 : 4;
                            });
                            EXPECT_EQ(rc, 0);
                            // Her file's times as the swap left them.
                            fifoBefore = times(fifo);
                          }}});
        },
        nullptr,
        [&] {
          EXPECT_TRUE(!swap || rt::AllRan());
          auto now = times(fifo);
          EXPECT_TRUE(same(now.first, fifoBefore.first)) << "the access time moved";
          EXPECT_TRUE(same(now.second, fifoBefore.second)) << "the change time moved";
        });
    auto sockAfter = times(Path("sock"));
    EXPECT_TRUE(same(sockAfter.first, sockBefore.first)) << "the socket's access time moved";
    EXPECT_TRUE(same(sockAfter.second, sockBefore.second)) << "the socket's change time moved";
    if (swap) {
      // The tree as it was.
      ASSERT_EQ(rename(fifo.c_str(), hers.c_str()), 0);
      ASSERT_EQ(rename((fifo + ".moved").c_str(), fifo.c_str()), 0);
    }
  }
}

TEST_F(Walk, AHardLinkGroupCarriedAfterTheWalkIsSetBackThroughItsDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let an unprivileged user race the walk";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches the tree
  std::string outside = dir.file("outside");
  rt::SecretOutside(outside, "f");
  Dir("u");
  Dir("u/d1");
  Dir("z");
  for (const char* d : {"u", "u/d1"}) ASSERT_EQ(chown(Path(d).c_str(), 65534, 65534), 0);
  // Met in the order u/d1/f, u/d1/g, z/c: the last carries the data.
  std::string f = Path("u/d1/f"), g = Path("u/d1/g"), c = Path("z/c"), d1 = Path("u/d1");
  File("u/d1/f", "linked\n");
  ASSERT_EQ(link(f.c_str(), g.c_str()), 0);
  ASSERT_EQ(link(f.c_str(), c.c_str()), 0);
  struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (outside + "/f").c_str(), old, 0), 0);
  struct stat before;
  ASSERT_EQ(stat((outside + "/f").c_str(), &before), 0);
  int ran = -1;
  Backup(
      [&] {
        RefuseNoAtime();
        // The carrier replaced before the backup pass lists z (each pass
        // opens it twice: the open with O_NOATIME is refused): the group is
        // carried after the walk by its first name, u/d1/f; just before that
        // name's access time is set back, the user swaps her folder u/d1.
        rt::Install({{"opendir", "z", 3, false,
                      [=] {
                        zt::WriteFile(c + ".new", "new\n");
                        rename((c + ".new").c_str(), c.c_str());
                      }},
                     {"times", "f", 1, false, [=, &ran] {
                        ran = rt::AsNobody([=] {
                          if (rename(d1.c_str(), (d1 + ".old").c_str()) != 0) return 3;
                          return symlink(outside.c_str(), d1.c_str()) == 0 ? 0 : 4;
                        });
                      }}});
      },
      nullptr,
      [&] {
        EXPECT_TRUE(rt::AllRan());
        EXPECT_EQ(ran, 0);
        EXPECT_TRUE(bt::ReportsOf(80).empty());
      });
  struct stat after;
  ASSERT_EQ(stat((outside + "/f").c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "the root-only file outside had its time set";
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(StreamBytes(out).find("SECRET"), std::string::npos) << "outside bytes in the stream";
  zt::Manifest m = Read();
  std::string carrier;
  for (const zt::ManifestObject& o : m.objects)
    if ((o.flags & 1u) != 0 && o.ended && o.Data() == "linked\n") carrier = o.name.substr(root.size() + 1);
  EXPECT_EQ(carrier, "u/d1/f");
}

// A file rewritten in place at its size between the walk's stat and its open
// (by its owner, an unprivileged user; its modification time put back to
// what it was, to the second): the open's stat of the descriptor shows
// another modification and change time than the walk's, to the nanosecond,
// and the file is reported with 81/91 and the bytes written, as one that
// changed while it was read (not 81/92: it did not grow).  A file left
// alone is not.
TEST_F(Walk, AFileRewrittenBetweenItsStatAndItsOpenIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let an unprivileged user rewrite the file";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user reaches the tree
  File("r", std::string(100000, 'r'));
  File("same", "unchanged");
  std::string r = Path("r");
  ASSERT_EQ(chown(r.c_str(), 65534, 65534), 0);
  struct timespec old[2] = {{1000000000, 500}, {1000000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, r.c_str(), old, 0), 0);
  int ran = -1;
  Backup(
      [&] {
        opt.hlink = 0;
        rt::Install({{"open", "r", 1, false, [=, &ran] {
                        ran = rt::AsNobody([=] {
                          int fd = open(r.c_str(), O_WRONLY);
                          if (fd < 0 || pwrite(fd, "R", 1, 99999) != 1) return 3;
                          struct timespec back[2] = {{1000000000, 700}, {1000000000, 700}};
                          int rc = futimens(fd, back);
                          close(fd);
                          return rc == 0 ? 0 : 4;
                        });
                      }}});
      },
      nullptr, [&] {
        EXPECT_TRUE(rt::AllRan());
        EXPECT_EQ(ran, 0);
        std::vector<std::string> texts;
        for (const bt::Report& rep : bt::ReportsOf(91)) texts.push_back(rep.text);
        EXPECT_EQ(texts, (Words{"91:" + r + "|100000"}));
        EXPECT_TRUE(bt::ReportsOf(92).empty());
      });
}

// ---- Mounts that do not answer ---------------------------------------------------------

// The 81/99 reports (sorted), and the text of one for the mount at `path`.
Words HungReports() {
  Words hung;
  for (const bt::Report& r : bt::ReportsOf(99)) hung.push_back(r.text);
  std::sort(hung.begin(), hung.end());
  return hung;
}
std::string Hung(const std::string& path) { return "99:" + path + "|fuse.zelthung|60"; }
// What one bound costs on the simulated clock (the first part is waited for
// at once, for real).
const int64_t kOneBound = MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS;

// In the walk's child: a mount namespace of its own, whose mount list the
// gate reads afresh.
void OwnMounts() {
  ASSERT_TRUE(zt::PrivateMounts());
  MountWatchReset();
  MountWatchStart();
}

// A FUSE file system whose server answers INIT and then nothing is mounted
// below the tree before the backup (at m) and while it runs (at sub/n, as
// the catalogue pass opens sub); the walk runs in a mount namespace of its
// own, on the simulated clock.  Each mount's root is probed once and given up
// at the bound; both are left out of the stream and reported in the backup
// pass (81/99, minor), every other object is backed up, and the backup ends.
std::unique_ptr<zt::HungFuse> gBefore, gDuring;

TEST_F(Walk, AMountThatDoesNotAnswerIsLeftOutWithinTheBound) {
  Dir("m");
  Dir("sub");
  Dir("sub/n");
  File("a");
  File("sub/b");
  zt::ChildResult can = zt::RunInChild([&] {
    if (!zt::PrivateMounts()) return 77;
    zt::HungFuse fuse(Path("m"));
    return fuse.ok() ? 0 : 78;
  });
  if (can.exitCode != 0) GTEST_SKIP() << "no FUSE mount in a namespace of its own here";
  std::string n = Path("sub/n");
  static std::unique_ptr<zt::FakeClock> clock;
  Backup(
      [&] {
        // The mount list of this namespace (the switch read the one before).
        OwnMounts();
        gBefore = std::make_unique<zt::HungFuse>(Path("m"));
        ASSERT_TRUE(gBefore->ok()) << gBefore->why();
        clock = std::make_unique<zt::FakeClock>();
        rt::Install({{"opendir", "sub", 1, true, [n] {
                        gDuring = std::make_unique<zt::HungFuse>(n);
                        EXPECT_TRUE(gDuring->ok()) << gDuring->why();
                      }}});
      },
      nullptr,
      [&] {
        EXPECT_TRUE(rt::AllRan());
        EXPECT_EQ(HungReports(), (Words{Hung(Path("m")), Hung(n)}));
        EXPECT_EQ(clock->SleptMs(), 2 * kOneBound);
        gDuring.reset();
        gBefore.reset();
      },
      bt::kProbeChildMs);
  EXPECT_EQ(Names(Read()), (Words{"", "a", "sub", "sub/b"}));
}

// A FUSE server that answers the requests of a probe (the stat, statfs,
// open and first read of its root) and then no more, or that answers until
// the test stops it between the passes, mounted below the tree: the walk
// makes no call of its own on the mount's root, whose stat in each pass is
// its probe's.  The catalogue pass takes the stat that answered; in the
// backup pass the probe does not answer, and the mount is left out and
// reported (81/99) within the bound (on the simulated clock); the rest is
// backed up.  The child ends by its own bound: a stat of that root by the
// walk itself would wait for ever.
const int kProbeRequests = 4;
std::unique_ptr<zt::HungFuse> gStops;

TEST_F(Walk, AMountThatStopsAnsweringAfterItsProbeIsLeftOutWithinTheBound) {
  Dir("m");
  File("a");
  std::string why = bt::NoFuseHere(Path("m"));
  if (!why.empty()) GTEST_SKIP() << why;
  static std::unique_ptr<zt::FakeClock> clock;
  for (bool between : {false, true}) {
    SCOPED_TRACE(between ? "stopped between the passes" : "the probe's requests answered, then no more");
    Backup(
        [&] {
          OwnMounts();
          gStops = std::make_unique<zt::HungFuse>(Path("m"), between ? zt::HungFuse::kAll : kProbeRequests);
          ASSERT_TRUE(gStops->ok()) << gStops->why();
        },
        [&] {
          EXPECT_TRUE(bt::ReportsOf(99).empty()) << "the catalogue pass's probe answered";
          if (between) gStops->StopAnswering();
          // The catalogue pass's probe answered in real time; the backup
          // pass's bound passes on the simulated clock.
          clock = std::make_unique<zt::FakeClock>();
        },
        [&] {
          EXPECT_EQ(HungReports(), (Words{Hung(Path("m"))}));
          EXPECT_TRUE(bt::ReportsOf(76).empty());
          EXPECT_EQ(clock->SleptMs(), kOneBound);
          clock.reset();
          gStops.reset();
        },
        bt::kProbeChildMs);
    EXPECT_EQ(Names(Read()), (Words{"", "a"}));
  }
}

// A FUSE server that answers the two probes of a backup (each pass's: the
// stat, statfs, open and first read of its root, and the release of the
// first one's folder) and then no more: both passes take the probe's stat,
// the walk makes no call of its own on the mount's root, and the mount
// point is written (without contents) with no report.  The child ends by
// its own bound: a call of the walk's on that root would wait for ever.
std::unique_ptr<zt::HungFuse> gTwoProbes;

TEST_F(Walk, AMountThatAnswersOnlyItsProbesIsWrittenWithoutACallOfTheWalks) {
  Dir("m");
  File("a");
  std::string why = bt::NoFuseHere(Path("m"));
  if (!why.empty()) GTEST_SKIP() << why;
  Backup(
      [&] {
        OwnMounts();
        gTwoProbes = std::make_unique<zt::HungFuse>(Path("m"), 2 * kProbeRequests + 1);
        ASSERT_TRUE(gTwoProbes->ok()) << gTwoProbes->why();
      },
      nullptr,
      [&] {
        EXPECT_EQ(HungReports(), Words{});
        EXPECT_TRUE(bt::ReportsOf(76).empty());
        gTwoProbes.reset();
      },
      bt::kProbeChildMs);
  EXPECT_EQ(Names(Read()), (Words{"", "a", "m"}));
}

// A mount made in the folder being walked after the walk met its first
// entry (after the stat of the entry "a", before the stat of "m" where the
// mount is made), or at the walk's own stat of "m" (as the stat is called,
// before the kernel answers it), is gated all the same: the stat itself
// tells that the entry is the root of a mount, its root is probed, given
// up at the bound and left out (81/99); the walk makes no call on it (a
// stat of that root asking its server would wait for ever).
std::unique_ptr<zt::HungFuse> gLater;

TEST_F(Walk, AMountMadeInTheFolderBeingWalkedIsGated) {
  Dir("m");
  File("a");
  File("z");
  std::string why = bt::NoFuseHere(Path("m"));
  if (!why.empty()) GTEST_SKIP() << why;
  std::string m = Path("m");
  struct Case {
    const char* name;
    const char* at;  // the entry whose stat makes the mount
    bool after;      // once that stat returned, else as it is called
  } cases[] = {{"after the stat of an earlier entry", "a", true}, {"at the walk's own stat of it", "m", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static std::unique_ptr<zt::FakeClock> clock;
    Backup(
        [&] {
          OwnMounts();
          clock = std::make_unique<zt::FakeClock>();
          rt::Install({{"stat", c.at, 1, c.after, [m] {
                          gLater = std::make_unique<zt::HungFuse>(m);
                          EXPECT_TRUE(gLater->ok()) << gLater->why();
                        }}});
        },
        nullptr,
        [&] {
          EXPECT_TRUE(rt::AllRan());
          EXPECT_EQ(HungReports(), (Words{Hung(m)}));
          EXPECT_EQ(clock->SleptMs(), kOneBound);
          clock.reset();
          gLater.reset();
        },
        bt::kProbeChildMs);
    EXPECT_EQ(Names(Read()), (Words{"", "a", "z"}));
  }
}

// Three mounts whose servers answer nothing, in three folders of the tree:
// their probes run side by side, and the pass waits one bound for all of
// them, not one bound each; all three are left out and reported.
std::vector<std::unique_ptr<zt::HungFuse>> gThree;

TEST_F(Walk, ThreeDeadMountsCostOneBound) {
  for (const char* d : {"a", "a/m", "b", "b/m", "c", "c/m"}) Dir(d);
  File("b/f");
  std::string why = bt::NoFuseHere(Path("a/m"));
  if (!why.empty()) GTEST_SKIP() << why;
  static std::unique_ptr<zt::FakeClock> clock;
  Backup(
      [&] {
        ASSERT_TRUE(zt::PrivateMounts());
        for (const char* m : {"a/m", "b/m", "c/m"}) {
          gThree.push_back(std::make_unique<zt::HungFuse>(Path(m)));
          ASSERT_TRUE(gThree.back()->ok()) << gThree.back()->why();
        }
        MountWatchReset();
        MountWatchStart();
        clock = std::make_unique<zt::FakeClock>();
      },
      nullptr,
      [&] {
        EXPECT_EQ(HungReports(), (Words{Hung(Path("a/m")), Hung(Path("b/m")), Hung(Path("c/m"))}));
        EXPECT_EQ(clock->SleptMs(), kOneBound);
        clock.reset();
        gThree.clear();
      },
      bt::kProbeChildMs);
  EXPECT_EQ(Names(Read()), (Words{"", "a", "b", "b/f", "c"}));
}

// The hard-link check: whether a later name of a group still names its
// object is asked as the walk reaches a path, never by a whole-path lstat.
// Between the passes the later name's folder is swapped for a link to a
// mount whose server answers nothing: a user's link is not followed (the
// first name carries the data), and root's is followed only to the mount's
// root, which its probe gives up at the bound; either way the backup ends,
// with the data.
std::unique_ptr<zt::HungFuse> gDeadEnd;

TEST_F(Walk, TheHardLinkCheckNeverWaitsForADeadMount) {
  std::string dead = dir.file("dead");
  mkdir(dead.c_str(), 0755);
  std::string why = bt::NoFuseHere(dead);
  if (!why.empty()) GTEST_SKIP() << why;
  for (bool users : {true, false}) {
    SCOPED_TRACE(users ? "a user's link" : "root's link");
    std::filesystem::remove_all(root);
    mkdir(root.c_str(), 0755);
    Dir("d1");
    Dir("d2");
    File("d1/f", "linked\n");
    ASSERT_EQ(link(Path("d1/f").c_str(), Path("d2/g").c_str()), 0);
    static std::unique_ptr<zt::FakeClock> clock;
    Backup(
        [&] {
          ASSERT_TRUE(zt::PrivateMounts());
          gDeadEnd = std::make_unique<zt::HungFuse>(dead);
          ASSERT_TRUE(gDeadEnd->ok()) << gDeadEnd->why();
          MountWatchReset();
          MountWatchStart();
          clock = std::make_unique<zt::FakeClock>();
        },
        [&] {
          ASSERT_EQ(rename(Path("d2").c_str(), dir.file("away").c_str()), 0);
          ASSERT_EQ(symlink(dead.c_str(), Path("d2").c_str()), 0);
          if (users) {
            ASSERT_EQ(lchown(Path("d2").c_str(), 65534, 65534), 0);
          }
        },
        [&] {
          clock.reset();
          gDeadEnd.reset();
        },
        bt::kProbeChildMs);
    zt::Manifest m = Read();
    ASSERT_NE(m.Find(Path("d1/f")), nullptr);
    EXPECT_EQ(m.Find(Path("d1/f"))->Data(), "linked\n");
    std::filesystem::remove_all(dir.file("away"));
  }
}

// On btrfs a subvolume shows a device of its own, not the one the mount
// list gives its file system: the gate tells mounts apart by mount id, so a
// FUSE mount whose server answers nothing, made in a subvolume of a
// loop-mounted btrfs volume, is left out within the bound (81/99) and the
// subvolume's other entries are backed up.  Skipped where no btrfs can be
// made (mkfs.btrfs, a loop device, the mount) or no FUSE mount.
TEST_F(Walk, AMountInABtrfsSubvolumeIsGated) {
  std::string why = bt::NoFuseHere(root);
  if (!why.empty()) GTEST_SKIP() << why;
  zt::LoopDevice disk(dir.file("btrfs.img"), std::string(16 << 20, '\0'));
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  zt::ChildResult mkfs = zt::RunInChild([&] {
    execlp("mkfs.btrfs", "mkfs.btrfs", "-q", "-f", "-M", disk.path().c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  if (mkfs.exitCode != 0) GTEST_SKIP() << "no btrfs can be made here (mkfs.btrfs: " << mkfs.exitCode << ")";
  std::string sv = Path("sv"), m = Path("sv/m");
  static std::unique_ptr<zt::FakeClock> clock;
  static std::unique_ptr<zt::HungFuse> fuse;
  zt::ChildResult r = bt::BoundedChildRun(
      [&] {
        ASSERT_TRUE(zt::PrivateMounts());
        if (mount(disk.path().c_str(), root.c_str(), "btrfs", 0, nullptr) != 0) {
          printf("SKIP the btrfs volume cannot be mounted: %s\n", strerror(errno));
          exit(0);
        }
        int vol = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct btrfs_ioctl_vol_args args {};
        snprintf(args.name, sizeof args.name, "sv");
        ASSERT_EQ(ioctl(vol, BTRFS_IOC_SUBVOL_CREATE, &args), 0) << strerror(errno);
        close(vol);
        ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
        zt::WriteFile(sv + "/f", "in the subvolume");
        struct stat top, sub;
        ASSERT_EQ(stat(root.c_str(), &top), 0);
        ASSERT_EQ(stat(sv.c_str(), &sub), 0);
        ASSERT_NE(top.st_dev, sub.st_dev) << "a subvolume shows a device of its own";
        fuse = std::make_unique<zt::HungFuse>(m);
        ASSERT_TRUE(fuse->ok()) << fuse->why();
        bt::StartWalkChild(root);
        clock = std::make_unique<zt::FakeClock>();
      },
      [&] {
        Pass(TwBuildCatalog);
        bt::Reports().clear();
        bt::BackupPassToFile(out, [&] { Pass(TwBackupObj); });
        TwFreeCatalog();
        EXPECT_EQ(HungReports(), (Words{Hung(m)}));
        EXPECT_EQ(clock->SleptMs(), kOneBound);
        clock.reset();
        fuse.reset();
        IpcTerminate();
      });
  if (r.out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << r.out.substr(5);
  EXPECT_EQ(Names(Read()), (Words{"", "sv", "sv/f"}));
}

// ---- The abort poll -------------------------------------------------------------

// MSG_ABORT from the session manager is seen at the 500th object of the
// catalogue pass: the agent leaves with 1.
TEST_F(Walk, AnAbortAtThe500thObject) {
  for (int i = 0; i < 600; i++) File("f" + std::to_string(i));
  zt::ChildResult r = zt::RunInChild([&] {
    if (IpcInit(0) != 0) return 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
    *DaConIpcHandlePtr() = IpcAttachConnection(sv[0], sv[0]);
    const char body[] = {'1', '\0', '\0'};
    unsigned char frame[4 + sizeof body] = {0, 0, 0, sizeof body};
    memcpy(frame + 4, body, sizeof body);
    if (write(sv[1], frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) return 2;
    BdaSwitchInit();
    PosixCheckVol(const_cast<char*>(root.c_str()));
    BdaExit = [](int code) {
      printf("objects %d\n", prof.objCount);
      fflush(stdout);
      _exit(code);
    };
    Pass(TwBuildCatalog);
    return 3;
  });
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "objects 500\n");
}

// ---- Resume points ----------------------------------------------------------------

// Adds the resume point {time; mark} to the option record.
void ResumeAt(int64_t time, const std::string& mark) {
  OptResumePoint p{time, StrDup(mark.c_str())};
  IVecAdd(&opt.resumePoints, &p, static_cast<int32_t>(sizeof p));
}

void Age(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// Point b/x at time T over the tree a, b/{w,x,y}, c (all older than T): what
// sorts before the point is skipped, the point and what follows is written,
// directories are written again; a file modified after T comes back; a
// point with a final "/" names the object before it; of several points any
// that skips decides; with resume disabled the points are dropped (61/1300).
TEST_F(Walk, AResumePointSkipsWhatSortsBeforeIt) {
  const int64_t T = 2000;
  File("a");
  Dir("b");
  for (const char* name : {"b/w", "b/x", "b/y", "c"}) File(name);
  for (const char* name : {"a", "b/w", "b/x", "b/y", "c"}) Age(Path(name), 1000);
  struct Case {
    const char* name;
    std::vector<std::string> marks;  // at time T, in list order
    int disabled;
    Words written;
  } cases[] = {
      {"the point b/x", {"b/x"}, 0, {"", "b", "b/x", "b/y", "c"}},
      {"a final slash", {"b/x/"}, 0, {"", "b", "b/x", "b/y", "c"}},
      {"the point c", {"c"}, 0, {"", "b", "c"}},
      {"the point b/w", {"b/w"}, 0, {"", "b", "b/w", "b/x", "b/y", "c"}},
      {"two points, the later decides", {"c", "b/w"}, 0, {"", "b", "c"}},
      {"two points, the earlier decides", {"b/w", "c"}, 0, {"", "b", "c"}},
      {"resume disabled", {"c"}, 1, {"", "a", "b", "b/w", "b/x", "b/y", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backup(
        [&] {
          for (const std::string& mark : c.marks) ResumeAt(T, Path(mark));
          opt.resume_disabled = c.disabled;
        },
        nullptr,
        [&] {
          EXPECT_EQ(bt::ReportsOf(1300).size(), c.disabled ? 1u : 0u);
          EXPECT_EQ(opt.resumePoints.count, c.disabled ? 0 : static_cast<int>(c.marks.size()));
        });
    Words names = Names(Read());
    // Directory order without resume: compared as sets.
    if (c.disabled) std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.written);
  }
  Age(Path("a"), T + 1);
  Backup([&] { ResumeAt(T, Path("b/x")); }, nullptr, nullptr);
  EXPECT_EQ(Names(Read()), (Words{"", "a", "b", "b/x", "b/y", "c"}));
}

// A resumed run is the rest of the full run: over a tree with nested
// directories, names that differ in one byte, bytes above 0x7f and below
// '/', recorded under a faked volume, the k-th non-directory of the full
// run as the point leaves every directory and exactly the non-directories
// from position k on; touching an earlier file brings it back.
TEST_F(Walk, AResumedRunIsTheRestOfTheFullRun) {
  const int64_t T = 5000;
  const char* dirs[] = {"d", "d-", "d/e", "d/e/f", "d.x", "\xc3\xa9"};
  const char* files[] = {"a", "a!", "a-", "a.", "a0", "ab", "b", "d/a", "d/e/a", "d/e/f/z", "d/e/g",
                         "d/z", "d-/q", "d.x/q", "zz", "\xc3\xa9/x", "\x7f", "\xff"};
  for (const char* d : dirs) Dir(d);
  for (const char* f : files) File(f, f);
  for (const char* f : files) Age(Path(f), 1000);
  std::string real = root;
  auto fake = [&] {
    opt.hlink = 0;
    opt.volume = strdup(real.c_str());
    opt.fakeVolume = strdup("/vol");
  };
  Backup(fake, nullptr, nullptr);
  zt::Manifest full = Read();
  ASSERT_EQ(full.objects.size(), 1 + std::size(dirs) + std::size(files));
  std::vector<size_t> plain;  // positions of the non-directories
  for (size_t i = 0; i < full.objects.size(); i++)
    if (full.objects[i].type != OBJ_DIR) plain.push_back(i);
  for (size_t k : {size_t{0}, size_t{1}, size_t{5}, size_t{9}, plain.size() - 1}) {
    const std::string mark = full.objects[plain[k]].name;
    SCOPED_TRACE(mark);
    Backup(
        [&] {
          fake();
          ResumeAt(T, mark);
        },
        nullptr, nullptr);
    zt::Manifest resumed = Read();
    Words expected, got;
    for (size_t i = 0; i < full.objects.size(); i++)
      if (full.objects[i].type == OBJ_DIR || i >= plain[k]) expected.push_back(full.objects[i].name);
    for (const zt::ManifestObject& o : resumed.objects) got.push_back(o.name);
    EXPECT_EQ(got, expected);
    for (const zt::ManifestObject& o : resumed.objects) {
      const zt::ManifestObject* f = full.Find(o.name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(o.Data(), f->Data()) << o.name;
      EXPECT_EQ(o.listing, f->listing) << o.name;
    }
  }
  // d/e/a lies before d/z: modified after T it is written again.
  Age(Path("d/e/a"), T + 10);
  Backup(
      [&] {
        fake();
        ResumeAt(T, "/vol/d/z");
      },
      nullptr, nullptr);
  zt::Manifest touched = Read();
  EXPECT_NE(touched.Find("/vol/d/e/a"), nullptr);
  EXPECT_EQ(touched.Find("/vol/d/a"), nullptr);
  EXPECT_NE(touched.Find("/vol/d/z"), nullptr);
}

// Hard links on both sides of the point: the catalogue pass skips what the
// backup pass skips, so a group whose last occurrence follows the point
// carries its data exactly once; a group wholly before it is not written.
TEST_F(Walk, HardLinksOnBothSidesOfAResumePoint) {
  const int64_t T = 2000;
  File("a1", "across\n");
  ASSERT_EQ(link(Path("a1").c_str(), Path("z1").c_str()), 0);
  File("b1", "before\n");
  ASSERT_EQ(link(Path("b1").c_str(), Path("b2").c_str()), 0);
  File("m");
  File("n1", "after\n");
  ASSERT_EQ(link(Path("n1").c_str(), Path("n2").c_str()), 0);
  for (const char* name : {"a1", "b1", "m", "n1"}) Age(Path(name), 1000);
  Backup([&] { ResumeAt(T, Path("m")); }, nullptr, nullptr);
  zt::Manifest m = Read();
  EXPECT_EQ(Names(m), (Words{"", "m", "n1", "n2", "z1"}));
  EXPECT_EQ(Links(m, "z1"), "1 data end");
  EXPECT_EQ(m.Find(Path("z1"))->Data(), "across\n");
  EXPECT_EQ(Links(m, "n1"), "2");
  EXPECT_EQ(Links(m, "n2"), "1 data end");
  EXPECT_TRUE(bt::ReportsOf(53).empty());
}

}  // namespace
