// The probes of mounts whose stat can hang, in child processes of the test
// with a mount namespace of their own: a sound directory answers at once, a
// FUSE file system whose server answers INIT and then nothing
// (tests/support/hungfuse.h) is given up at the bound, which the simulated
// clock lets pass without waiting; the switch's stat leaves such a mount
// out, whether it was mounted before the mount list was read or after.
#include "bda/mountwatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bda/bdatest.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "hungfuse.h"
#include "testsupport.h"

namespace {

using bt::ReportsOf;

class MountWatch : public bt::Fixture {
 protected:
  // Whether this machine lets a child make a private mount namespace and a
  // FUSE mount in it; the reason when not.
  bool FuseHere(std::string* why) {
    std::string mp = dir.file("probe-mp");
    mkdir(mp.c_str(), 0755);
    zt::ChildResult r = zt::RunInChild([&] {
      if (!zt::PrivateMounts()) return 77;
      zt::HungFuse fuse(mp);
      if (!fuse.ok()) {
        fprintf(stdout, "%s", fuse.why().c_str());
        return 78;
      }
      return 0;
    });
    if (r.exitCode == 77) *why = "no mount namespace of its own can be made here";
    if (r.exitCode == 78) *why = r.out;
    return r.exitCode == 0;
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
  zt::ChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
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
  zt::ChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
                 BdaSwitchInit();  // reads the mount list: nothing of FUSE in it yet
                 zt::HungFuse fuse(m);
                 ASSERT_TRUE(fuse.ok()) << fuse.why();
                 zt::FakeClock clock;
                 SysObj dirObj{};
                 ASSERT_EQ(bdaSwitch.SysStatObj(d.c_str(), &dirObj), 1);
                 SysDirEntry* open = bdaSwitch.SysOpenDir(&dirObj);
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
// during the backup arms it too, once the walk reads the changed mount list.
TEST_F(MountWatch, AHangingMountMadeBelowTheVolumeLaterArmsTheWatchdog) {
  std::string why;
  if (!FuseHere(&why)) GTEST_SKIP() << why;
  std::string vol = dir.file("vol"), m = dir.file("vol/m"), f = dir.file("vol/f");
  mkdir(vol.c_str(), 0755);
  mkdir(m.c_str(), 0755);
  zt::WriteFile(f, "x");
  std::string table = dir.file("mtab");
  zt::WriteFile(table, "/dev/test " + vol + " ext4 rw 0 0\n");
  zt::ChildRun([] { ASSERT_TRUE(zt::PrivateMounts()); },
               [&] {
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

// Automounts, overlays and the shared folders of virtual machines can hang
// as network and FUSE file systems do.
TEST(MountWatchTypes, TheKindsThatCanHang) {
  for (const char* t : {"autofs", "overlay", "virtiofs", "vboxsf", "fuse.zelthung"})
    EXPECT_EQ(LinuxFsCanHang(t), 1) << t;
}

}  // namespace
