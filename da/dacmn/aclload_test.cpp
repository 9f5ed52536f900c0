// The distribution check on version files of the test, the loader with the
// host's libraries and with candidate paths of the test, and the volume
// probe on a directory of the test.
#include "dacmn/aclload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "cmn/testing/sysfault.h"
#include "testsupport.h"

namespace {

// A library that is loaded already and has no dependencies: looked up by its
// handle, it offers none of the functions (the program itself offers all).
const char kNoFunctions[] = "/lib64/ld-linux-x86-64.so.2";
const char kAttrLib[] = "/lib/x86_64-linux-gnu/libattr.so.1";
const char kAclLib[] = "/lib/x86_64-linux-gnu/libacl.so.1";

class AclLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    savedVersion = linuxVersionFile;
    savedSelf = linuxSelfLibrary;
    for (int i = 0; i < LINUX_LIB_CANDIDATES; i++) {
      savedAttr[i] = linuxAttrLibraries[i];
      savedAcl[i] = linuxAclLibraries[i];
    }
  }
  void TearDown() override {
    LinuxDynUnlinkAclLib();
    linuxVersionFile = savedVersion;
    linuxSelfLibrary = savedSelf;
    for (int i = 0; i < LINUX_LIB_CANDIDATES; i++) {
      linuxAttrLibraries[i] = savedAttr[i];
      linuxAclLibraries[i] = savedAcl[i];
    }
  }
  // The distribution check over a version file holding `text`.
  int Check(const std::string& text) {
    zt::WriteFile(dir.file("version"), text);
    versionPath = dir.file("version");
    linuxVersionFile = versionPath.c_str();
    return LinuxCheckDistribution();
  }
  static int PointersSet() {
    return (LinuxAttrGetxAttr != nullptr) + (LinuxAttrSetxAttr != nullptr) + (LinuxAttrListxAttr != nullptr) +
           (LinuxAclGetFile != nullptr) + (LinuxAclSize != nullptr) + (LinuxAclCopyExt != nullptr) +
           (LinuxAclCopyInt != nullptr) + (LinuxAclSetFile != nullptr) + (LinuxAclFree != nullptr);
  }
  zt::TempDir dir;
  std::string versionPath;
  const char* savedVersion = nullptr;
  const char* savedSelf = nullptr;
  const char* savedAttr[LINUX_LIB_CANDIDATES] = {};
  const char* savedAcl[LINUX_LIB_CANDIDATES] = {};
};

// ---- The distribution check ---------------------------------------------------------

TEST_F(AclLibraries, TheHostsPathsAreTheFixedOnes) {
  EXPECT_STREQ(savedVersion, "/proc/version");
  EXPECT_EQ(savedSelf, nullptr);
  EXPECT_STREQ(savedAttr[0], "/lib64/libattr.so.1");
  EXPECT_STREQ(savedAttr[1], "/lib/x86_64-linux-gnu/libattr.so.1");
  EXPECT_STREQ(savedAcl[0], "/lib64/libacl.so.1");
  EXPECT_STREQ(savedAcl[1], "/lib/x86_64-linux-gnu/libacl.so.1");
}

TEST_F(AclLibraries, DistributionCheckByTheVersionText) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"Linux version 4.18.0-348.el8.x86_64 (mockbuild@x86-vm-07.build.eng.bos.redhat.com) (gcc version 8.5.0 "
       "20210514 (Red Hat 8.5.0-4) (GCC)) #1 SMP Mon Oct 4 12:17:22 EDT 2021\n",
       1},
      // "Red Hat" only with the blank dropped.
      {"Linux version 3.10.0 (gcc version 4.8.5 (Red Hat 4.8.5-44))\n", 1},
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0) #1 SMP "
       "PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n",
       1},
      {"Linux version 5.15.0-91-generic (buildd@lcy02-amd64-045) (gcc (Ubuntu 11.4.0-1ubuntu1~22.04) 11.4.0) #101-"
       "Ubuntu SMP\n",
       1},
      {"Linux version 5.14.21-150500.55.39-default (geeko@buildhost) (gcc (SUSE Linux) 7.5.0)\n", 1},
      {"Linux version 6.6.13-gentoo (root@box) (gcc (Gentoo 13.2.1_p20240113-r1 p12) 13.2.1)\n", 1},
      // This machine's kind of kernel string names none.
      {"Linux version 6.18.44-fc-v1607 (builder@sandboxing) (gcc (GCC) 16.2.0, GNU ld (GNU Binutils) 2.46) #1 SMP "
       "PREEMPT_DYNAMIC @0\n",
       0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.text), c.expected) << c.text;
}

TEST_F(AclLibraries, OnlyTheFirst1024BytesAreRead) {
  // A name ending exactly at byte 1024 counts; one byte later it is not read.
  EXPECT_EQ(Check(std::string(1018, 'x') + "debian"), 1);
  EXPECT_EQ(Check(std::string(1019, 'x') + "debian"), 0);
  // Blanks dropped inside the 1024 bytes bring a later name closer, but the
  // bytes read stay 1024.
  EXPECT_EQ(Check(std::string(1018, ' ') + "debian"), 1);
  EXPECT_EQ(Check(std::string(1019, ' ') + "debian"), 0);
}

TEST_F(AclLibraries, AMissingOrUnreadableVersionFileIsNoDistribution) {
  versionPath = dir.file("none");
  linuxVersionFile = versionPath.c_str();
  EXPECT_EQ(LinuxCheckDistribution(), 0);
  zt::WriteFile(dir.file("version"), "debian");
  versionPath = dir.file("version");
  linuxVersionFile = versionPath.c_str();
  zt::SysFaults faults;
  faults.Fail(CmnSysId::read, EIO);
  EXPECT_EQ(LinuxCheckDistribution(), 0);
  EXPECT_EQ(faults.Injected(CmnSysId::read), 1);
}

// ---- Loading --------------------------------------------------------------------------

TEST_F(AclLibraries, TheHostsLibrariesGiveAllNineFunctions) {
  ASSERT_EQ(LinuxDynLinkAclLib(), 1);
  EXPECT_EQ(PointersSet(), 9);
  // The attribute functions come from the program's own C library, whose
  // handle is not kept; the ACL library stays open.
  EXPECT_EQ(libcHandle, nullptr);
  EXPECT_EQ(libattrHandle, nullptr);
  EXPECT_NE(libaclHandle, nullptr);
  EXPECT_EQ(LinuxAttrListxAttr(dir.path().c_str(), nullptr, 0) >= 0, true);
  LinuxDynUnlinkAclLib();
  EXPECT_EQ(PointersSet(), 0);
  EXPECT_EQ(libaclHandle, nullptr);
  LinuxDynUnlinkAclLib();  // nothing loaded: harmless
  EXPECT_EQ(PointersSet(), 0);
}

TEST_F(AclLibraries, AttributeLibraryFromItsSecondPathAndAclLibraryFromItsFirst) {
  linuxSelfLibrary = kNoFunctions;
  linuxAttrLibraries[0] = "/nonexistent/libattr.so.1";
  linuxAttrLibraries[1] = kAttrLib;
  linuxAclLibraries[0] = kAclLib;
  linuxAclLibraries[1] = "/nonexistent/libacl.so.1";
  ASSERT_EQ(LinuxDynLinkAclLib(), 1);
  EXPECT_EQ(PointersSet(), 9);
  EXPECT_NE(libattrHandle, nullptr);
  EXPECT_NE(libaclHandle, nullptr);
  EXPECT_EQ(libcHandle, nullptr);
}

TEST_F(AclLibraries, WithoutTheAclLibraryNothingStaysLoaded) {
  linuxAclLibraries[0] = "/nonexistent/libacl.so.1";
  linuxAclLibraries[1] = "/nonexistent/too/libacl.so.1";
  EXPECT_EQ(LinuxDynLinkAclLib(), 0);
  EXPECT_EQ(PointersSet(), 0) << "the attribute functions are cleared as well";
  EXPECT_EQ(libcHandle, nullptr);
  EXPECT_EQ(libattrHandle, nullptr);
  EXPECT_EQ(libaclHandle, nullptr);
}

TEST_F(AclLibraries, WithoutAnyAttributeFunctionsNothingStaysLoaded) {
  linuxSelfLibrary = kNoFunctions;
  linuxAttrLibraries[0] = "/nonexistent/libattr.so.1";
  linuxAttrLibraries[1] = kNoFunctions;  // opens, but has none
  EXPECT_EQ(LinuxDynLinkAclLib(), 0);
  EXPECT_EQ(PointersSet(), 0) << "the ACL functions found after are not kept either";
  EXPECT_EQ(libaclHandle, nullptr);
  EXPECT_EQ(libattrHandle, nullptr);
  // The program itself cannot even be opened.
  linuxSelfLibrary = "/nonexistent/program";
  EXPECT_EQ(LinuxDynLinkAclLib(), 0);
  EXPECT_EQ(PointersSet(), 0);
}

TEST_F(AclLibraries, AnAclLibraryMissingAFunctionIsNotUsed) {
  linuxAclLibraries[0] = kAttrLib;  // opens, but holds no ACL function
  linuxAclLibraries[1] = kAclLib;   // never tried: the first that opens is taken
  EXPECT_EQ(LinuxDynLinkAclLib(), 0);
  EXPECT_EQ(PointersSet(), 0);
  EXPECT_EQ(libaclHandle, nullptr);
}

// ---- The volume probe -------------------------------------------------------------------

TEST_F(AclLibraries, ProbeOfAVolume) {
  std::string mountDir = dir.path();
  struct mntent entry {};
  entry.mnt_fsname = const_cast<char*>("/dev/test");
  entry.mnt_dir = mountDir.data();
  entry.mnt_type = const_cast<char*>("ext4");
  entry.mnt_opts = const_cast<char*>("rw");
  int32_t attr = 7, acl = 7;
  // Nothing loaded, or no entry: both 0.
  SetLinuxEAandACLFlags(&entry, 0, &attr, &acl);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(acl, 0);
  ASSERT_EQ(LinuxDynLinkAclLib(), 1);
  attr = acl = 7;
  SetLinuxEAandACLFlags(nullptr, 1, &attr, &acl);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(acl, 0);
  // Loaded but the load flag says no: nothing is probed.
  attr = acl = 7;
  SetLinuxEAandACLFlags(&entry, 0, &attr, &acl);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(acl, 0);
  // A directory that is gone takes neither.
  std::string gone = dir.file("gone");
  entry.mnt_dir = gone.data();
  SetLinuxEAandACLFlags(&entry, 1, &attr, &acl);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(acl, 0);
  // The test's own directory: its file system lists attributes; ACLs where
  // it takes them.
  entry.mnt_dir = mountDir.data();
  SetLinuxEAandACLFlags(&entry, 1, &attr, &acl);
  EXPECT_EQ(attr, 1);
  acl_t probe = LinuxAclGetFile(mountDir.c_str(), LINUX_ACL_ACCESS);
  EXPECT_EQ(acl, probe != nullptr ? 1 : 0);
  if (probe != nullptr) LinuxAclFree(probe);
  SetLinuxEAandACLFlags(&entry, 1, nullptr, nullptr);  // no out pointers: nothing written
}

}  // namespace
