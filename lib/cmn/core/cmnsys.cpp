// The system-call table: one adapter per call of cmnsyslist.h that forwards
// to the C library (the adapters give variadic calls such as open and fcntl
// the fixed parameters of the table), the table itself and the names.
#include "cmn/core/cmnsys.h"

#include <sys/syscall.h>

#include <cstring>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // one number on every architecture
#endif

int fchmodat2(int dirfd, const char* path, mode_t mode, int flags) {
  return static_cast<int>(syscall(SYS_fchmodat2, dirfd, path, mode, flags));
}

#ifndef SYS_openat2
#define SYS_openat2 437  // one number on every architecture
#endif

int openat2(int dirfd, const char* path, const struct open_how* how, size_t size) {
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, how, size));
}

namespace {

#define CMN_SYSCALL(name, R, params, args, fail) \
  R Real_##name params { return ::name args; }
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL

constexpr CmnSysTable kDefaults = {
#define CMN_SYSCALL(name, R, params, args, fail) Real_##name,
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
};

const char* const kNames[] = {
#define CMN_SYSCALL(name, R, params, args, fail) #name,
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
};

static_assert(sizeof kNames / sizeof kNames[0] == (size_t)CmnSysId::count, "one name per call");
static_assert(sizeof(CmnSysTable) == (size_t)CmnSysId::count * sizeof(void (*)()), "one pointer per call");

}  // namespace

// Constant-initialized, so a call from a static constructor finds it set.
constinit CmnSysTable cmnSys = kDefaults;

const CmnSysTable& CmnSysDefaults(void) { return kDefaults; }

void CmnSysReset(void) { cmnSys = kDefaults; }

const char* CmnSysName(CmnSysId id) {
  int i = (int)id;
  return i >= 0 && i < (int)CmnSysId::count ? kNames[i] : "?";
}

CmnSysId CmnSysFind(const char* name) {
  if (name == nullptr) return CmnSysId::count;
  for (int i = 0; i < (int)CmnSysId::count; i++)
    if (strcmp(kNames[i], name) == 0) return (CmnSysId)i;
  return CmnSysId::count;
}
