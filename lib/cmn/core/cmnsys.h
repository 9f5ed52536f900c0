// The system-call seam.
//
// The library makes its system calls (files, directories, processes, pipes,
// sockets, shared memory, the clocks and sleeping) through `cmnSys`, one
// global table of plain function pointers, as `cmnSys.read(fd, buf, n)`.
// Each entry starts as the C library's call of the same name; a test may
// point an entry elsewhere (a fault, a fake clock) and puts it back with
// CmnSysReset or a guard of lib/cmn/testing.  A call through the table costs
// one indirect call more than a direct one; there is no lookup by name on
// the way.
//
// The calls are listed once, in cmnsyslist.h; the table's members, the
// CmnSysId numbers and the names are made from that list.  The table belongs
// to the process: a forked child inherits it as it stands, an override
// included.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <netdb.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The kernel's fchmodat2 (Linux 6.6 and later), which this C library does
// not wrap: unlike the C library's fchmodat it takes AT_SYMLINK_NOFOLLOW in
// one call (EOPNOTSUPP for a symbolic link).  0, or -1 with errno set
// (ENOSYS on an older kernel).
int fchmodat2(int dirfd, const char* path, mode_t mode, int flags);

// The kernel's openat2 (Linux 5.6 and later), which this C library does not
// wrap: `how` says the flags and the resolution rules (RESOLVE_BENEATH ...).
// The descriptor, or -1 with errno set (ENOSYS on an older kernel).
int openat2(int dirfd, const char* path, const struct open_how* how, size_t size);

// One pointer per call, named after the call.
struct CmnSysTable {
#define CMN_SYSCALL(name, R, params, args, fail) R(*name) params;
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
};

// The number of each call in the list, CmnSysId::read and so on.
enum class CmnSysId : int {
#define CMN_SYSCALL(name, R, params, args, fail) name,
#include "cmn/core/cmnsyslist.h"
#undef CMN_SYSCALL
  count
};

// The table the library calls through.  Starts as CmnSysDefaults().
extern CmnSysTable cmnSys;

// The C library's calls, the table's starting state.  Never changes.
const CmnSysTable& CmnSysDefaults(void);

// Puts every entry of `cmnSys` back to the C library's call.
void CmnSysReset(void);

// The call's name ("read"); "?" for a number outside the list.  Static text.
const char* CmnSysName(CmnSysId id);

// The number of the call named `name`; CmnSysId::count when none is.
CmnSysId CmnSysFind(const char* name);
