// Host and process identity.  The distribution code is process-wide; user,
// group and node names go into the context record.
#include "cmn/cell/cmnhost.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/ctx.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

// Asks the operating system who and where the process is. The node name goes to the caller's
// buffer, the effective user and group names go into the context record, and the distribution code
// stays in a function static. Failed name look-ups are traced and do not stop the caller.
static const char rcsid[] = "$Id: /src/lib/cmn/cmnhost.cpp#1 $";

void GetNodename(char* buffer) {
  if (buffer == nullptr) return;
  // gethostname gets only 64 of the 65 bytes, so the last one stays a terminator even when a long
  // name fills the rest.
  char name[65] = {};
  if (gethostname(name, 64) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s()", "GetNodename", "gethostname");
    buffer[0] = '\0';
    return;
  }
  name[64] = '\0';
  StrToLower(name);
  memcpy(buffer, name, strlen(name) + 1);
}

// The buffer size sysconf suggests for the passwd and group look-ups.
static size_t LookupBufferSize(int name) {
  long n = sysconf(name);
  return n > 0 ? (size_t)n : 16384;
}

int CmnGetUserInfo(void) {
  if (cmnGlobal == nullptr) return 0;
  uid_t uid = geteuid();
  std::vector<char> buf(LookupBufferSize(_SC_GETPW_R_SIZE_MAX));
  struct passwd pw;
  struct passwd* pwResult = nullptr;
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwResult);
  if (pwResult != nullptr) {
    StrCopy(cmnGlobal->userName, pw.pw_name, 60);
  } else {
    // getpwuid_r returns its error number instead of setting errno, so it is copied there for the
    // trace.
    errno = rc;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(euid:%lld)", "CmnGetUserInfo", "getpwuid", (long long)uid);
  }
  gid_t gid = getegid();
  // Reusing the buffer overwrites the strings pw points to; the user name has been copied out by
  // now.
  buf.assign(LookupBufferSize(_SC_GETGR_R_SIZE_MAX), '\0');
  struct group gr;
  struct group* grResult = nullptr;
  rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &grResult);
  if (grResult != nullptr) {
    StrCopy(cmnGlobal->groupName, gr.gr_name, 60);
  } else {
    errno = rc;
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(egid:%lld)", "CmnGetUserInfo", "getgrgid", (long long)gid);
  }
  return 0;
}

static bool Exists(const char* path) {
  struct stat sb;
  return cmnSys.stat(path, &sb) == 0;
}

int CmnGetLinuxDistro(void) {
  static int distro;
  // 0 is none of the three codes, so it can mean "not probed yet".
  if (distro == 0) {
    if (Exists("/etc/redhat-release")) {
      distro = CMN_DISTRO_REDHAT;
    } else if (Exists("/etc/SuSE-release")) {
      distro = CMN_DISTRO_SUSE;
    } else {
      distro = CMN_DISTRO_OTHER;
    }
  }
  return distro;
}
