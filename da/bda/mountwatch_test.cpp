// The probes of mounts whose stat can hang, in child processes of the test
// with a mount namespace of their own: a sound directory answers at once, a
// FUSE file system whose server answers INIT and then nothing
// (tests/support/hungfuse.h) is given up at the bound, which the simulated
// clock lets pass without waiting; the switch's stat leaves such a mount
// out, whether it was mounted before the mount list was read or after.
// Probes by hand: a folder whose device differs from the one its mount
// shows, a probe child the server keeps beyond the kill (which must hold
// nothing of the agent's), a probe that answers with an error, a sound
// mount probed beside a dead one (whose first wait the test holds until the
// sound probe answered).
#include "bda/mountwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "bda/probetest.h"
#include "cmn/testing/sysfault.h"
#include "hungfuse.h"
#include "testsupport.h"

namespace {

using bt::ErrText;
using bt::ReportsOf;

class MountWatch : public bt::Fixture {
 protected:
  // Whether this machine lets a child make a private mount namespace and a
  // FUSE mount in it; the reason when not.
  bool FuseHere(std::string* why) {
    std::string mp = dir.file("probe-mp");
    mkdir(mp.c_str(), 0755);
    *why = bt::NoFuseHere(mp);
    return why->empty();
  }
  // The folder `d` stat-ed into `obj` and opened on top of the switch's
  // stack, whose entries are then stat-ed from its descriptor.
  static SysDirEntry* Enter(const std::string& d, SysObj* obj) {
    EXPECT_EQ(bdaSwitch.SysStatObj(d.c_str(), obj), 1);
    SysDirEntry* open = bdaSwitch.SysOpenDir(obj);
    EXPECT_NE(open, nullptr);
    return open;
  }
};

// A sound directory answers its probe at once.
TEST_F(MountWatch, ASoundRootAnswersItsProbe) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MountWatchProbe(-1, dir.path().c_str(), MOUNT_PROBE_BOUND_MS), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The root of a FUSE mount whose server stopped answering is waited for up to
// the bound (60 s of the simulated clock: the first quarter second for real,
// the rest in steps of the time seam) and then given up; its probe child is
// killed and nothing waits for it.
TEST_F(MountWatch, AHungRootIsGivenUpAtTheBound) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string mp = dir.file("mp");
  mkdir(mp.c_str(), 0755);
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
                 zt::HungFuse fuse(mp);
                 ASSERT_TRUE(fuse.ok()) << fuse.why();
                 zt::FakeClock clock;
                 EXPECT_EQ(MountWatchProbe(-1, mp.c_str(), MOUNT_PROBE_BOUND_MS), 0);
                 EXPECT_EQ(clock.SleptMs(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS);
               });
}

// The switch's stat of a directory's entries: the entry where a hung FUSE
// file system is mounted is left out (the stat fails with ETIMEDOUT) and
// reported once per pass (81/99: the mount point, its type, the seconds
// waited), whether it was mounted after the mount list was read (the
// kernel marks the change, and the list is read again when the walk moves
// to the directory) or before; the other entries are stat-ed as ever.
TEST_F(MountWatch, TheStatLeavesOutAHungMountMadeBeforeOrAfterTheListWasRead) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string d = dir.file("d"), m = dir.file("d/m"), f = dir.file("d/f");
  mkdir(d.c_str(), 0755);
  mkdir(m.c_str(), 0755);
  zt::WriteFile(f, "x");
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
                 BdaSwitchInit();  // reads the mount list: nothing of FUSE in it yet
                 zt::HungFuse fuse(m);
                 ASSERT_TRUE(fuse.ok()) << fuse.why();
                 zt::FakeClock clock;
                 SysObj dirObj{};
                 SysDirEntry* open = Enter(d, &dirObj);
                 ASSERT_NE(open, nullptr);
                 for (int pass : {1, 0}) {
                   SCOPED_TRACE(pass ? "catalogue pass" : "backup pass");
                   opt.catalogPass = pass;
                   SysObj obj{};
                   EXPECT_EQ(bdaSwitch.SysStatObj(f.c_str(), &obj), 1);
                   EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &obj), 0);
                   EXPECT_EQ(errno, ETIMEDOUT);
                   EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &obj), 0);
                 }
                 // One probe for both passes; one report in each.
                 EXPECT_EQ(clock.SleptMs(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS);
                 auto hung = ReportsOf(99);
                 ASSERT_EQ(hung.size(), 2u);
                 EXPECT_EQ(hung[0].text, "99:" + m + "|fuse.zelthung|60");
                 EXPECT_EQ(hung[0].severity, ERH_SEV_MINOR);
                 EXPECT_TRUE(ReportsOf(76).empty());
                 // Mounted before the list is read: the same.
                 MountWatchReset();
                 MountWatchStart();
                 SysObj obj{};
                 EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &obj), 0);
                 EXPECT_EQ(ReportsOf(99).size(), 3u);
                 EXPECT_EQ(clock.SleptMs(), 2 * (MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS));
                 bdaSwitch.SysCloseDir(open);
               });
}

// The stat's watchdog is decided at the volume check from the mounts below
// the volume then; a mount of a kind that can hang made below the volume
// during a backup that enters mounts (ZR4_ALLOW_REMOTE_MOUNT_POINT) arms it
// too, once the walk reads the changed mount list.  (A walk that enters no
// mount meets only the mount point, whose stat asks no server.)
TEST_F(MountWatch, AHangingMountMadeBelowTheVolumeLaterArmsTheWatchdog) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string vol = dir.file("vol"), m = dir.file("vol/m"), f = dir.file("vol/f");
  mkdir(vol.c_str(), 0755);
  mkdir(m.c_str(), 0755);
  zt::WriteFile(f, "x");
  std::string table = dir.file("mtab");
  zt::WriteFile(table, "/dev/test " + vol + " ext4 rw 0 0\n");
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
                 setenv("ZR4_ALLOW_REMOTE_MOUNT_POINT", "1", 1);
                 BdaSwitchInit();
                 linuxMountTable = table.c_str();
                 std::vector<char> v(vol.begin(), vol.end());
                 v.push_back('\0');
                 ASSERT_EQ(LinuxCheckVol(v.data()), 1);
                 EXPECT_EQ(linuxStatWatchdog, 0) << "a local volume with nothing below that can hang";
                 zt::HungFuse fuse(m);
                 ASSERT_TRUE(fuse.ok()) << fuse.why();
                 SysObj obj{};
                 EXPECT_EQ(bdaSwitch.SysStatObj(f.c_str(), &obj), 1);
                 EXPECT_EQ(linuxStatWatchdog, 1);
               });
}

// A probe that answers with an error (its server answers the root's
// attributes with EACCES, ESTALE or ENOENT): the stat of the root fails
// with that error and is reported (81/76, with the path), so the entry is
// left out; it is never taken as a stat of mode 0 and size 0.  The root as
// an entry of its folder and as a path given whole.
TEST_F(MountWatch, AProbeThatAnswersWithAnErrorLeavesTheMountOut) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string d = dir.file("d"), m = dir.file("d/m");
  mkdir(d.c_str(), 0755);
  mkdir(m.c_str(), 0755);
  for (int err : {EACCES, ESTALE, ENOENT}) {
    SCOPED_TRACE(ErrText(err));
    bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                        [&] {
                          BdaSwitchInit();
                          zt::HungFuse fuse(m, zt::HungFuse::kAll, false, err);
                          ASSERT_TRUE(fuse.ok()) << fuse.why();
                          SysObj dirObj{};
                          SysDirEntry* open = Enter(d, &dirObj);
                          ASSERT_NE(open, nullptr);
                          SysObj entry{};
                          EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &entry), 0);
                          EXPECT_EQ(errno, err);
                          bdaSwitch.SysCloseDir(open);
                          SysObj whole{};
                          EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &whole), 0);
                          EXPECT_EQ(errno, err);
                          auto failed = ReportsOf(76);
                          ASSERT_EQ(failed.size(), 2u);
                          for (const bt::Report& r : failed) EXPECT_EQ(r.text, "76:" + m + "|" + ErrText(err));
                          EXPECT_TRUE(ReportsOf(99).empty());
                        });
  }
}

// The probes of a pass run side by side: one mount of the batch does not
// answer, the sound mount probed beside it does.  When the bound of the
// batch passes, the sound mount keeps its answer (its root's stat is the
// probe's); only the dead one is killed and left out (81/99).  The test
// lets the dead probe's first wait begin only once the sound probe has
// answered (the second answer pipe made), so the order does not depend on
// how busy the machine is.
std::vector<int> gProbePipes;
CmnSysTable gBeforeProbes;
int RecordingPipe2(int fds[2], int flags) {
  int rc = gBeforeProbes.pipe2(fds, flags);
  if (rc == 0) gProbePipes.push_back(fds[0]);
  return rc;
}
int PollOnceTheSoundOneAnswered(struct pollfd* fds, nfds_t n, int timeout) {
  if (timeout == MOUNT_PROBE_FIRST_MS && gProbePipes.size() >= 2) {
    struct pollfd sound = {gProbePipes[1], POLLIN, 0};
    gBeforeProbes.poll(&sound, 1, -1);
  }
  return gBeforeProbes.poll(fds, n, timeout);
}

TEST_F(MountWatch, ASoundMountProbedBesideADeadOneKeepsItsAnswer) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string d = dir.file("d"), dead = dir.file("d/a"), sound = dir.file("d/b");
  for (const std::string& p : {d, dead, sound}) mkdir(p.c_str(), 0755);
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                      [&] {
                        BdaSwitchInit();
                        std::vector<char> vol(d.begin(), d.end());
                        vol.push_back('\0');
                        ASSERT_EQ(PosixCheckVol(vol.data()), 1);
                        opt.catalogPass = 1;  // a pass of the backup of that volume
                        zt::HungFuse deadFuse(dead);
                        zt::HungFuse soundFuse(sound, zt::HungFuse::kAll);
                        ASSERT_TRUE(deadFuse.ok() && soundFuse.ok()) << deadFuse.why() << soundFuse.why();
                        zt::FakeClock clock;
                        zt::SysTableGuard guard;
                        gBeforeProbes = cmnSys;
                        cmnSys.pipe2 = RecordingPipe2;
                        cmnSys.poll = PollOnceTheSoundOneAnswered;
                        SysObj dirObj{};
                        SysDirEntry* open = Enter(d, &dirObj);
                        ASSERT_NE(open, nullptr);
                        SysObj obj{};
                        EXPECT_EQ(bdaSwitch.SysStatObj(dead.c_str(), &obj), 0);
                        EXPECT_EQ(errno, ETIMEDOUT);
                        EXPECT_EQ(gProbePipes.size(), 2u) << "the two probes were not started together";
                        EXPECT_EQ(bdaSwitch.SysStatObj(sound.c_str(), &obj), 1);
                        EXPECT_EQ(obj.type, OBJ_DIR);
                        EXPECT_EQ(obj.mtime, 1700000000);
                        auto hung = ReportsOf(99);
                        ASSERT_EQ(hung.size(), 1u);
                        EXPECT_EQ(hung[0].text, "99:" + dead + "|fuse.zelthung|60");
                        EXPECT_EQ(clock.SleptMs(), MOUNT_PROBE_BOUND_MS - MOUNT_PROBE_FIRST_MS);
                        bdaSwitch.SysCloseDir(open);
                      });
}

// The gate tells mounts apart by mount id, not by device: a folder that
// shows another device than the mount it lies on (as a btrfs subvolume
// does; here its stat says so through the system-call table) still holds
// the root of a FUSE mount whose server answers nothing, which is left out
// (the stat fails with ETIMEDOUT, reported once) and never stat-ed; the
// folder's other entries are stat-ed as ever.  The child ends within its
// own bound: a stat of that root would wait for ever.
struct stat gFolder;
dev_t gShown;
CmnSysTable gRealTable;
void Shown(struct stat* st) {
  if (st->st_dev == gFolder.st_dev && st->st_ino == gFolder.st_ino) st->st_dev = gShown;
}
int ShownLstat(const char* p, struct stat* st) {
  int rc = gRealTable.lstat(p, st);
  if (rc == 0) Shown(st);
  return rc;
}
int ShownFstatat(int d, const char* p, struct stat* st, int f) {
  int rc = gRealTable.fstatat(d, p, st, f);
  if (rc == 0) Shown(st);
  return rc;
}
int ShownStatx(int d, const char* p, int f, unsigned m, struct statx* sx) {
  return bt::StatxAs(gRealTable.statx, d, p, f, m, sx, Shown);
}
int ShownFstat(int fd, struct stat* st) {
  int rc = gRealTable.fstat(fd, st);
  if (rc == 0) Shown(st);
  return rc;
}

TEST_F(MountWatch, AFolderOfAnotherDeviceIsGatedByTheMountItLiesOn) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string d = dir.file("d"), m = dir.file("d/m"), f = dir.file("d/f");
  mkdir(d.c_str(), 0755);
  mkdir(m.c_str(), 0755);
  zt::WriteFile(f, "x");
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                      [&] {
                        BdaSwitchInit();
                        zt::HungFuse fuse(m);
                        ASSERT_TRUE(fuse.ok()) << fuse.why();
                        ASSERT_EQ(lstat(d.c_str(), &gFolder), 0);
                        gShown = gFolder.st_dev + 7;
                        zt::SysTableGuard guard;
                        gRealTable = cmnSys;
                        cmnSys.lstat = ShownLstat;
                        cmnSys.fstatat = ShownFstatat;
                        cmnSys.statx = ShownStatx;
                        cmnSys.fstat = ShownFstat;
                        zt::FakeClock clock;
                        SysObj dirObj{};
                        SysDirEntry* open = Enter(d, &dirObj);
                        ASSERT_NE(open, nullptr);
                        ASSERT_EQ(dirObj.fullDev, static_cast<uint64_t>(gShown));
                        SysObj obj{};
                        EXPECT_EQ(bdaSwitch.SysStatObj(m.c_str(), &obj), 0);
                        EXPECT_EQ(errno, ETIMEDOUT);
                        EXPECT_EQ(bdaSwitch.SysStatObj(f.c_str(), &obj), 1);
                        auto hung = ReportsOf(99);
                        ASSERT_EQ(hung.size(), 1u);
                        EXPECT_EQ(hung[0].text, "99:" + m + "|fuse.zelthung|60");
                        EXPECT_TRUE(ReportsOf(76).empty());
                        bdaSwitch.SysCloseDir(open);
                      });
}

// Looks, for real, up to 10 s, until `done` holds: how soon another
// process of the test's gets to a wait of the kernel's is no time the
// agent's clock measures.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); i++) usleep(10000);
  return done();
}

// A probe child whose request the server has read (and never answers) is
// not ended by the kill at the bound: it stays, in a session of its own,
// holding nothing of the agent's, only the pipe it answers on and the root
// it probes (here a file the agent holds open without close-on-exec stands
// for its terminal, its connection to the session manager and a relay's
// pipe), so nothing that waits for those to close waits for the server.
TEST_F(MountWatch, AProbeTheServerKeepsHoldsNothingOfTheAgents) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string mp = dir.file("mp"), held = dir.file("held");
  mkdir(mp.c_str(), 0755);
  bt::BoundedChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
                      [&] {
                        zt::HungFuse fuse(mp, 0, true);
                        ASSERT_TRUE(fuse.ok()) << fuse.why();
                        int agents = open(held.c_str(), O_RDWR | O_CREAT, 0600);
                        ASSERT_GE(agents, 0);
                        auto Probes = [&] {
                          std::vector<pid_t> found;
                          for (pid_t pid : bt::ChildrenOf(getpid()))
                            if (pid != fuse.server()) found.push_back(pid);
                          return found;
                        };
                        {
                          zt::FakeClock clock;
                          // The bound passes only once the child waits for
                          // the server, however late a busy machine runs it.
                          clock.At(1, [&] {
                            EXPECT_TRUE(Eventually([&] {
                              std::vector<pid_t> p = Probes();
                              return p.size() == 1 &&
                                     zt::ReadFile("/proc/" + std::to_string(p[0]) + "/wchan") == "request_wait_answer";
                            })) << "the probe child never asked the server";
                          });
                          EXPECT_EQ(MountWatchProbe(-1, mp.c_str(), MOUNT_PROBE_BOUND_MS), 0);
                        }
                        std::vector<pid_t> probes = Probes();
                        ASSERT_EQ(probes.size(), 1u) << "the killed probe child stays while the server keeps it";
                        pid_t probe = probes[0];
                        // (The kill takes it from the wait a signal ends to
                        // the one that none does.)
                        Eventually([&] { return bt::ProcStatField(probe, 3) == "D"; });
                        EXPECT_EQ(bt::ProcStatField(probe, 3), "D") << "it waits for the server";
                        EXPECT_EQ(bt::ProcStatField(probe, 6), std::to_string(probe)) << "a session of its own";
                        // Its answer pipe, and the root it probes; nothing else.
                        std::vector<std::string> files = bt::OpenFiles(probe);
                        EXPECT_FALSE(files.empty());
                        for (const std::string& f : files) {
                          bool pipe = f.rfind("0 -> pipe:", 0) == 0;
                          bool root = f.size() > mp.size() + 4 && f.compare(f.size() - mp.size() - 4, std::string::npos,
                                                                            " -> " + mp) == 0;
                          EXPECT_TRUE(pipe || root) << f;
                        }
                        close(agents);
                      });
}

// Inside a mount of a kind that can hang the kernel's cached attributes of
// an entry may be old (a file the server changed behind the cache): the
// switch's stat of the entry is the server's, not the cached one.  The
// kernel's list, as the agent reads it, names the test folder's own mount
// as an NFS mount; the stat that asks no server (AT_STATX_DONT_SYNC)
// answers an older size and time for the file, as a stale cache would.  The
// walk backs the file up with its own size and time.
std::string gStale;
CmnSysTable gSyncTable;
int StaleStatx(int d, const char* p, int f, unsigned m, struct statx* sx) {
  return bt::StatxAs(gSyncTable.statx, d, p, f, m, sx, [&](struct stat* st) {
    if ((f & AT_STATX_DONT_SYNC) == 0 || gStale.empty() || strcmp(p, gStale.c_str()) != 0) return;
    st->st_size = 1;
    st->st_mtim.tv_sec = 1000000000;
  });
}

TEST_F(MountWatch, InsideAMountThatCanHangAnEntrysStatIsTheServers) {
  std::string d = dir.file("d"), f = dir.file("d/f"), list = dir.file("mountinfo");
  mkdir(d.c_str(), 0755);
  const std::string now = "the file as the server has it now\n";
  zt::WriteFile(f, now);
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes(f.c_str(), tv), 0);
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, d.c_str(), 0, STATX_MNT_ID, &sx), 0);
  ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0u) << "the kernel tells no mount id";
  // /proc/self/mountinfo with the folder's mount turned into NFS: its type
  // is the field after " - ".
  std::string real = zt::ReadFile("/proc/self/mountinfo"), fake;
  size_t at = 0;
  bool turned = false;
  while (at < real.size()) {
    size_t end = real.find('\n', at);
    if (end == std::string::npos) end = real.size();
    std::string line = real.substr(at, end - at);
    at = end + 1;
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(0, line.find(' '), std::to_string(sx.stx_mnt_id)) == 0) {
      size_t type = dash + 3, typeEnd = line.find(' ', type);
      line = line.substr(0, type) + "nfs" + line.substr(typeEnd);
      turned = true;
    }
    fake += line + "\n";
  }
  ASSERT_TRUE(turned) << real;
  zt::WriteFile(list, fake);
  bt::BoundedChildRun([&] { linuxKernelMounts = list.c_str(); },
                      [&] {
                        BdaSwitchInit();
                        MountWatchReset();
                        zt::SysTableGuard guard;
                        gSyncTable = cmnSys;
                        gStale = "f";
                        cmnSys.statx = StaleStatx;
                        SysObj dirObj{};
                        SysDirEntry* open = Enter(d, &dirObj);
                        ASSERT_NE(open, nullptr);
                        SysObj obj{};
                        ASSERT_EQ(bdaSwitch.SysStatObj(f.c_str(), &obj), 1);
                        EXPECT_EQ(obj.size, static_cast<int64_t>(now.size()));
                        EXPECT_EQ(obj.mtime, 1700000000);
                        bdaSwitch.SysCloseDir(open);
                      });
}

// Automounts, overlays and the shared folders of virtual machines can hang
// as network and FUSE file systems do.
TEST(MountWatchTypes, TheKindsThatCanHang) {
  for (const char* t : {"autofs", "overlay", "virtiofs", "vboxsf", "fuse.zelthung"})
    EXPECT_EQ(LinuxFsCanHang(t), 1) << t;
}

}  // namespace
