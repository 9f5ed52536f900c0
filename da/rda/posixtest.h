// Test helpers of the restore switch: a fixture that fills the switch and
// gives each test a directory of its own, active entries over paths the
// fixture keeps, and the reports by number.  Include once per test program
// (it includes rdatest.h, which defines RdaExit).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "rda/posix.h"
#include "rda/rdatest.h"
#include "testsupport.h"

namespace pt {

inline std::string ErrText(int err) { return ErhStrError(err); }

// The reports of set 84 (or another set's number) rendered "<number>:<args>".
inline std::vector<rt::Report> ReportsOf(int number) { return rt::ReportsOf(number); }

// Whether another process can take a write lock on `path` now.
inline bool OtherProcessCanLock(const std::string& path) {
  zt::ChildResult r = zt::RunInChild([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &range) == 0 ? 0 : 1;
  });
  return r.exitCode == 0;
}

class Switch : public rt::Fixture {
 protected:
  void SetUp() override {
    rt::Fixture::SetUp();
    CmnSetProgName("FSRS");
    SysFile = SysFileRec{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    PosixFlushData();  // drops what an earlier test left joined
    SysVolume = SysVolumeRec{};
    SysDirNext = 0;
    // The POSIX layer alone: the Linux layer's tests install it over this.
    bdaSwitch = RdaSwitch{};
    PosixInit();
    oldMask = umask(0);
  }
  void TearDown() override {
    umask(oldMask);
    if (SysFile.fd >= 0) close(SysFile.fd);
    SysFile = SysFileRec{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    if (SysVolume.path != nullptr) safe_free(SysVolume.path, "posixtest", __LINE__);
    SysVolume = SysVolumeRec{};
    rt::Fixture::TearDown();
  }
  // An entry of `type` for `path` (kept by the fixture) with `mode`.
  SysActEntry Entry(const std::string& path, int type, unsigned mode = 0644, uint32_t objID = 7) {
    paths.push_back(path);
    SysActEntry entry{};
    entry.obj.path = paths.back().c_str();
    entry.obj.type = type;
    entry.obj.mode = mode;
    entry.obj.objID = objID;
    entry.obj.uid = geteuid();
    entry.obj.gid = getegid();
    return entry;
  }
  // The mode bits of `path` (not following a final link), or -1.
  static int ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  zt::TempDir dir;
  std::deque<std::string> paths;
  mode_t oldMask = 0;
};

}  // namespace pt
