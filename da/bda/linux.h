// The Linux layer of the backup-side switch and the volume check.
//
// LinuxInit replaces ten slots of the POSIX switch (bda/posix.h): the stat
// does not follow links (unless the backup type is 3) and runs under a
// watchdog alarm, marks sparse files and objects with ACLs or extended
// attributes; link targets are read; devices and mounts are checked against
// the mount table.  The volume check accepts only a mount directory of the
// mount table, looks its file-system type up in `fsTab` and applies the
// rules of NFS, read-only and /proc volumes.  The mount table's path lives
// in `linuxMountTable` ("/etc/mtab"); a build with test seams takes it from
// ZELT_TEST_MTAB when LinuxInit runs (shared/daseam.h), and the version
// file of the distribution check (`linuxVersionFile`, "/proc/version",
// dacmn/aclload.h) from ZELT_TEST_PROC_VERSION; a product build always
// reads the fixed files, and tests in the process may set the globals.
// (The kernel's mount list, bda/mountwatch.h, has no such seam: tests
// mount in a namespace of their own.)
//
// ACLs and extended attributes: the libraries are loaded only on a host
// whose version file names a distribution that has them, and each volume
// is probed for them; elsewhere no ACL or attribute record is written and
// the first usable volume of the session says so (81/98, a warning).
#pragma once

#include <cstdint>

#include "bda/posix.h"

// One row of the file-system type table.
struct FsTabEntry {
  const char* name;
  uint32_t fsType;
};

// File-system type codes that the agents test by value.
#define FS_TYPE_NONE 0
#define FS_TYPE_BTRFS 88

// 15 rows and an end row with an empty name.
#define FS_TAB_ROWS 15
extern const FsTabEntry fsTab[FS_TAB_ROWS + 1];

// Result of loading the ACL and extended-attribute libraries (1 loaded).
extern int32_t linuxDLLoadFlag;
// Set by the volume check for the volume being backed up: the stat slot then
// marks every object for the ACL and attribute dump.
extern int32_t aclFlag;
extern int32_t attrFlag;

// The mount table read by the volume check and LinuxIsMounted.
extern const char* linuxMountTable;

// 1 while the stat slot arms its watchdog alarm: a stat can hang only where a
// server has to answer it.  The volume check sets it from the volume's type
// and the types of the mounts on it, and of those below it where the walk
// enters mounts (ZR4_ALLOW_REMOTE_MOUNT_POINT, backup type 3, the
// configuration object): the stat of a mount root the walk only meets asks
// no server (bda/mountwatch.h).  It is 1 until a volume was checked.
extern int32_t linuxStatWatchdog;

// 1 when a stat on a file system of type `name` (as the mount table names it)
// can hang on a peer that no longer answers: network and cluster file
// systems, FUSE, automounts (their daemon), overlays (their layers) and a
// virtual machine's shared folders (its host).  0 for local ones.
int LinuxFsCanHang(const char* name);

// Installs the Linux slots over the POSIX ones and loads the ACL libraries
// when the distribution is one that has them (a failed load is reported as
// warning (81, 97)).  Returns 1.
int LinuxInit(void);

// Stat slot: lstat (stat with backup type 3) of `path` into `obj`, under a
// 60-second alarm while linuxStatWatchdog is set (its SIGALRM handler, which
// does not restart the call, is installed once and kept), an entry of the directory on top of the stack from its
// descriptor (SysStatPath).  1; 0 with (81, 76) reported as minor under "lstat" (an
// interrupted stat as EAGAIN), or with (81, 95) for a path of 1024 or more.
int LinuxStatObj(const char* path, SysObj* obj);

// Volume check: 1 when `volume` is a usable mount directory of the mount
// table (a final '/' is removed from `volume` in place); 0 when it is not a
// mount directory, cannot be stat-ed, is a "proc" volume, or the table cannot
// be opened in 15 tries 10 s apart ((81, 71) reported as major).  The first
// usable volume of a run on a host whose distribution check kept the ACL
// libraries from being loaded is followed by warning (81, 98): the backup
// carries no ACLs and no extended attributes.
int LinuxCheckVol(char* volume);

// The volume check after the configuration object's turn: PosixCheckVol, the
// mount table, the type's code in SysVolume, the ACL and attribute flags as
// SetLinuxEAandACLFlags decides with `loadFlag` (0 keeps both 0), the stat
// watchdog (linuxStatWatchdog), and the rules of proc (refused), NFS (the
// POSIX layer's lock slots) and read-only or iso9660 volumes (no time
// reset; -lock dropped with the warning (81, 86)).  1/0 as LinuxCheckVol.
int LinuxCheckMountVol(char* volume, int32_t loadFlag);

// 0 while the configuration object is backed up or the backup type is 3;
// else 1 when the object lies on another device than the volume.
int LinuxIsRemote(SysObj* obj);

// Sets the option record's block size to 1024.  Returns 1.
int LinuxCheckDev(SysFileRec* file);

// 1 when the path of the file's object is the device of a mount-table entry;
// 0 when it is not or the table cannot be opened.
int LinuxIsMounted(SysFileRec* file);

// PosixResetDtx.
int LinuxResetDtx(SysObj* obj);

// PosixLockFile / PosixUnlockFile with failures reported under "fcntl" and
// not traced.  1/0.
int LinuxLockFile(SysFileRec* file);
int LinuxUnlockFile(SysFileRec* file);

// The target of the symbolic link `obj` (read from the directory it was
// reached from, by its entry name) in a static buffer of PATH_MAX + 1
// bytes (valid until the next call); NULL with (81, 85) reported as minor
// under "readlink" when it cannot be read or fills the buffer.
char* LinuxReadLink(SysObj* obj);

// The code of the file-system type `name` in fsTab; FS_TYPE_NONE for a type
// not in the table.
uint32_t LinuxFsType(const char* name);
