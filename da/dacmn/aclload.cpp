// Loading and unloading of the ACL and extended-attribute functions, the
// distribution check and the volume probe.
//
// Data: nine function pointers and three handles, all NULL or all set (a
// load that misses one function unloads everything again); the paths the
// module reads, which start at the host's fixed places.  The pointers stay
// valid until LinuxDynUnlinkAclLib; the agents are single-threaded.
#include "dacmn/aclload.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"

// Trace level of the loading and of the distribution check.
static const int kLevel = 2;
// Trace level of the volume probe's outcome.
static const int kProbeLevel = 30;
// Bytes of the version file that the distribution check reads.
static const size_t kVersionBytes = 1024;

LinuxGetxAttrFn LinuxAttrGetxAttr = nullptr;
LinuxSetxAttrFn LinuxAttrSetxAttr = nullptr;
LinuxListxAttrFn LinuxAttrListxAttr = nullptr;
LinuxAclGetFileFn LinuxAclGetFile = nullptr;
LinuxAclSizeFn LinuxAclSize = nullptr;
LinuxAclCopyExtFn LinuxAclCopyExt = nullptr;
LinuxAclCopyIntFn LinuxAclCopyInt = nullptr;
LinuxAclSetFileFn LinuxAclSetFile = nullptr;
LinuxAclFreeFn LinuxAclFree = nullptr;

void* libcHandle = nullptr;
void* libattrHandle = nullptr;
void* libaclHandle = nullptr;

const char* linuxVersionFile = "/proc/version";
const char* linuxSelfLibrary = nullptr;
const char* linuxAttrLibraries[LINUX_LIB_CANDIDATES] = {"/lib64/libattr.so.1", "/lib/x86_64-linux-gnu/libattr.so.1"};
const char* linuxAclLibraries[LINUX_LIB_CANDIDATES] = {"/lib64/libacl.so.1", "/lib/x86_64-linux-gnu/libacl.so.1"};
const uint32_t* linuxVolumeType = nullptr;

// The distributions whose hosts have the libraries, in the order searched.
static const char* const kDistributions[] = {"redhat", "suse", "debian", "gentoo", "ubuntu"};

// ---- The distribution check -------------------------------------------------------

int LinuxCheckDistribution(void) {
  int fd = cmnSys.open(linuxVersionFile, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    DbgPlain(kLevel, " Opening file /proc/version failed  \n");
    return 0;
  }
  char buffer[kVersionBytes];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = cmnSys.read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  cmnSys.close(fd);
  std::string text;
  for (size_t i = 0; i < got; i++) {
    unsigned char c = static_cast<unsigned char>(buffer[i]);
    if (c == ' ' || c == '\t') continue;
    text.push_back(static_cast<char>(tolower(c)));
  }
  for (const char* name : kDistributions) {
    if (text.find(name) != std::string::npos) {
      DbgPlain(kLevel, " OS name exists in /proc/version \n");
      return 1;
    }
  }
  DbgPlain(kLevel, "[%s] %s names no distribution with the ACL libraries: none is loaded", "LinuxCheckDistribution",
           linuxVersionFile);
  return 0;
}

// ---- Loading ---------------------------------------------------------------------

// Clears every pointer (the handles are left to the caller).
static void ClearPointers(void) {
  LinuxAttrGetxAttr = nullptr;
  LinuxAttrSetxAttr = nullptr;
  LinuxAttrListxAttr = nullptr;
  LinuxAclGetFile = nullptr;
  LinuxAclSize = nullptr;
  LinuxAclCopyExt = nullptr;
  LinuxAclCopyInt = nullptr;
  LinuxAclSetFile = nullptr;
  LinuxAclFree = nullptr;
}

// Takes the three attribute functions from `handle`; true when all were found.
static bool TakeAttrFunctions(void* handle) {
  LinuxAttrGetxAttr = reinterpret_cast<LinuxGetxAttrFn>(dlsym(handle, "lgetxattr"));
  LinuxAttrSetxAttr = reinterpret_cast<LinuxSetxAttrFn>(dlsym(handle, "lsetxattr"));
  LinuxAttrListxAttr = reinterpret_cast<LinuxListxAttrFn>(dlsym(handle, "llistxattr"));
  return LinuxAttrGetxAttr != nullptr && LinuxAttrSetxAttr != nullptr && LinuxAttrListxAttr != nullptr;
}

// The first candidate that opens with `flags`, or NULL.
static void* OpenFirst(const char* const* candidates, int flags) {
  for (int i = 0; i < LINUX_LIB_CANDIDATES; i++) {
    if (candidates[i] == nullptr) continue;
    void* handle = dlopen(candidates[i], flags);
    if (handle != nullptr) {
      DbgPlain(kLevel, "[%s] %s opened", "LinuxDynLinkAclLib", candidates[i]);
      return handle;
    }
  }
  return nullptr;
}

// The attribute functions: 1 when found in the program or the library.
static int LoadAttrFunctions(void) {
  void* self = dlopen(linuxSelfLibrary, RTLD_NOW);
  if (self == nullptr) {
    DbgPlain(kLevel, "[%s] the program itself cannot be opened: %s", "LinuxDynLinkAclLib", dlerror());
    return 0;
  }
  libcHandle = self;
  int result = 1;
  if (!TakeAttrFunctions(self)) {
    DbgPlain(kLevel, "[%s] Libc does not contain lgetxattr, lsetxattr or llistxattr.\n", "LinuxDynLinkAclLib");
    libattrHandle = OpenFirst(linuxAttrLibraries, RTLD_NOW | RTLD_GLOBAL);
    if (libattrHandle == nullptr || !TakeAttrFunctions(libattrHandle)) {
      const char* why = dlerror();
      DbgPlain(kLevel, " xattr does not exists! error =[%s].\n", why != nullptr ? why : "");
      LinuxDynUnlinkAclLib();
      return 0;
    }
  }
  // The functions of the program's own libraries stay as long as the
  // program: its handle is not needed any more.
  dlclose(libcHandle);
  libcHandle = nullptr;
  return result;
}

// The six ACL functions: 1 when all were found.
static int LoadAclFunctions(void) {
  libaclHandle = OpenFirst(linuxAclLibraries, RTLD_NOW);
  if (libaclHandle == nullptr) {
    const char* why = dlerror();
    DbgPlain(kLevel, "[%s] Getting LibaclHandle Failed : error = %s .\n", "LinuxDynLinkAclLib",
             why != nullptr ? why : "");
    return 0;
  }
  LinuxAclGetFile = reinterpret_cast<LinuxAclGetFileFn>(dlsym(libaclHandle, "acl_get_file"));
  LinuxAclSize = reinterpret_cast<LinuxAclSizeFn>(dlsym(libaclHandle, "acl_size"));
  LinuxAclCopyExt = reinterpret_cast<LinuxAclCopyExtFn>(dlsym(libaclHandle, "acl_copy_ext"));
  LinuxAclCopyInt = reinterpret_cast<LinuxAclCopyIntFn>(dlsym(libaclHandle, "acl_copy_int"));
  LinuxAclSetFile = reinterpret_cast<LinuxAclSetFileFn>(dlsym(libaclHandle, "acl_set_file"));
  LinuxAclFree = reinterpret_cast<LinuxAclFreeFn>(dlsym(libaclHandle, "acl_free"));
  if (LinuxAclGetFile == nullptr || LinuxAclSize == nullptr || LinuxAclCopyExt == nullptr ||
      LinuxAclCopyInt == nullptr || LinuxAclSetFile == nullptr || LinuxAclFree == nullptr) {
    DbgPlain(kLevel, "[%s] Some of the ACL functions failed to load.", "LinuxDynLinkAclLib");
    return 0;
  }
  return 1;
}

int LinuxDynLinkAclLib(void) {
  LinuxDynUnlinkAclLib();
  int result = LoadAttrFunctions();
  if (!LoadAclFunctions()) result = 0;
  // All nine or none: a partial load is never left behind for a caller that
  // only looks at the pointers.
  if (result == 0) LinuxDynUnlinkAclLib();
  DbgPlain(kLevel, "Dynamic linking Initialization completed \n");
  return result;
}

void LinuxDynUnlinkAclLib(void) {
  for (void** handle : {&libcHandle, &libattrHandle, &libaclHandle}) {
    if (*handle != nullptr) dlclose(*handle);
    *handle = nullptr;
  }
  ClearPointers();
  DbgPlain(kLevel, "Dynamic linking cleanup completed\n");
}

// ---- The volume probe --------------------------------------------------------------

void SetLinuxEAandACLFlags(const struct mntent* mnt, int loadFlag, int32_t* attrFlag, int32_t* aclFlag) {
  int32_t acl = 0, attr = 0;
  if (mnt == nullptr || mnt->mnt_dir == nullptr) {
    DbgPlain(kProbeLevel, "[%s] mnt equals NULL!.", "SetLinuxEAandACLFlags");
  } else {
    if (loadFlag && LinuxAclGetFile != nullptr && LinuxAttrListxAttr != nullptr) {
      acl_t probe = LinuxAclGetFile(mnt->mnt_dir, LINUX_ACL_ACCESS);
      if (probe != nullptr) {
        acl = 1;
        LinuxAclFree(probe);
      } else {
        int err = errno;
        DbgPlain(kProbeLevel, "[%s] ACLs of %s cannot be read: errno %d (%s)", "SetLinuxEAandACLFlags", mnt->mnt_dir,
                 err, ErhStrError(err));
      }
      if (LinuxAttrListxAttr(mnt->mnt_dir, nullptr, 0) < 0) {
        int err = errno;
        DbgPlain(kProbeLevel, "[%s] extended attributes of %s cannot be listed: errno %d (%s)",
                 "SetLinuxEAandACLFlags", mnt->mnt_dir, err, ErhStrError(err));
      } else {
        attr = 1;
      }
    }
    DbgPlain(kProbeLevel, "[%s] Volume type=%d for volume=%s aclFlag=%d and attrFlag=%d\n", "SetLinuxEAandACLFlags",
             linuxVolumeType != nullptr ? static_cast<int>(*linuxVolumeType) : 0, mnt->mnt_dir, acl, attr);
  }
  if (attrFlag != nullptr) *attrFlag = attr;
  if (aclFlag != nullptr) *aclFlag = acl;
}
