// The file-system switch of the backup-side agents and its POSIX layer.
//
// Everything above the switch reaches the file system only through the slots
// of `bdaSwitch`: PosixInit fills 17 of its 20 slots with the Posix*
// functions below, the Linux layer (bda/linux.h) then replaces ten of them,
// and slots 4, 5 and 12 stay NULL.  The switch's state is global and belongs
// to the one thread of the agent:
//   - `SysFile`, the one file being read (states SYS_FILE_*);
//   - `SysDirArray`/`SysDirNext`, the stack of open directories, strictly
//     last-in first-out, at most SYS_DIR_MAX deep;
//   - `SysPathName`, the full path of the object being visited; the path of
//     the directory on top of the stack ends at that entry's pathLen;
//   - `SysVolume`, the volume being backed up.
// Objects are reached through descriptors: a path that names an entry of the
// directory on top of the stack (the directory's path, '/', one name) is
// stat-ed, opened, read as a link and has its times set from that directory's
// descriptor, never by the path again, so a directory swapped for a link after
// the walk opened it leads nowhere else; a path given whole (a tree root, a
// change-log provider's path) is reached one component at a time from the
// volume's descriptor, following only the links the rule of sysWholePathLinks
// allows, and only the volume itself by its path.  The object record remembers
// the stack level it was reached from (SysObj::dirLevel).  Objects are opened
// only when the descriptor shows the device, inode and type the stat recorded:
// an object swapped between the stat and the open (for a link, a FIFO or
// another file) is refused; an open never blocks on a FIFO nor takes a
// terminal.  Files and directories are read with O_NOATIME where the process
// may (its own objects, or as root), so their access times do not move;
// elsewhere the times are set back afterwards (PosixResetDtx).
// Failures are reported as catalogue messages of set 81 and traced; a NULL
// record argument is a fatal internal error (ErhAssert).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/posixobj.h"  // SysObj, its type codes and flags; PosixObjType, PosixFillObj

// States of SysFile.
#define SYS_FILE_END 0     // end of data reached
#define SYS_FILE_OPEN 1    // open with data left
#define SYS_FILE_FAILED 2  // the open or a read failed
#define SYS_FILE_CLOSED 3

#define SYS_DIR_MAX 100         // open directories at most
#define SYS_PATH_SIZE 2048      // bytes of SysPathName
#define SYS_FSTYPE_OFFSET 4     // where the file-system type code sits in that area
#define SYS_MAPPED_MAX 1023     // characters of a name made by SysMapFakeName


// The file being read.
struct SysFileRec {
  SysObj* obj;
  int32_t state;      // SYS_FILE_*
  int32_t locked;     // 1 while the read lock is held
  int32_t fd;
  int64_t remaining;  // bytes still expected
  int64_t done;       // bytes read so far: the expected file position
};

// The stream of an open directory: its entries read with getdents64 on the
// descriptor whose device, inode and type the open checked, so no further
// stat or flag call is made for it.  The records read are kept (`data`
// grows), so that the stream can be read again from its first entry without
// a second open (SysRewindDir).  One per stack level, reused; the switch
// owns it.
struct SysDirStream {
  int fd;
  unsigned char* data;  // the records read so far, back to back
  size_t capacity;      // bytes allocated at data
  size_t filled;        // bytes of records in data
  size_t next;          // offset in data of the next record to hand out
  int atEnd;            // 1 once the kernel reported the end of the directory
  int error;            // errno of the first failed read since the open (reported), 0 when none
};

// One open directory of the stack.
struct SysDirEntry {
  SysObj* obj;
  void* walkContext;  // kept by the walk (the enhanced-incremental context); not used by the switch
  uint32_t pathLen;   // length of the directory's path: where entry names go in SysPathName
  SysDirStream* handle;       // the open stream; NULL once closed
  struct dirent* last;        // the entry read last (a record in the stream's data)
  struct dirent** nameList;   // the sorted entries (kept by the walk)
  int32_t nameCount;
};

// The volume being backed up.
struct SysVolumeRec {
  char* path;        // the caller's string
  uint32_t dev;      // st_dev, low 32 bits
  uint32_t fsType;   // file-system type code (bda/linux.h)
  uint64_t fullDev;  // st_dev, all 64 bits (our own)
};

// The switch: 20 slots in this order; 4, 5 and 12 are never set.
struct BdaSwitch {
  int (*SysCheckVol)(char* volume);                                  // 0: 1 usable, 0 not
  SysDirEntry* (*SysOpenDir)(SysObj* dir);                           // 1: the stack entry, or NULL
  char* (*SysReadDir)(SysDirEntry* dir);                             // 2: next name, NULL at the end
  int (*SysCloseDir)(SysDirEntry* dir);                              // 3: 1/0
  void (*unused4)(void);                                             // 4
  void (*unused5)(void);                                             // 5
  SysFileRec* (*SysOpenFile)(SysObj* obj);                           // 6: &SysFile, its state tells
  int (*SysLockFile)(SysFileRec* file);                              // 7: 1/0
  int (*SysReadFile)(SysFileRec* file, char* buffer, uint32_t len);  // 8: bytes read, 0 at the end or on failure
  char* (*SysReadLink)(SysObj* obj);                                 // 9: link target, or NULL
  int (*SysUnlockFile)(SysFileRec* file);                            // 10: 1/0
  int (*SysCloseFile)(SysFileRec* file);                             // 11: 1/0
  void (*unused12)(void);                                            // 12
  int (*SysDumpAttr)(SysObj* obj);                                   // 13: 1/0
  int (*SysResetDtx)(SysObj* obj);                                   // 14: 1/0
  int (*SysIsRemote)(SysObj* obj);                                   // 15: 1 on another device
  int (*SysStatObj)(const char* path, SysObj* obj);                  // 16: 1/0
  int (*SysCapacity)(SysFileRec* file);                              // 17: 1/0
  int (*SysCheckDev)(SysFileRec* file);                              // 18: 1/0
  int (*SysIsMounted)(SysFileRec* file);                             // 19: 1 when mounted
};

extern BdaSwitch bdaSwitch;
extern SysFileRec SysFile;
extern SysDirEntry SysDirArray[SYS_DIR_MAX];
extern uint32_t SysDirNext;
extern char SysPathName[SYS_PATH_SIZE];
extern SysVolumeRec SysVolume;
// 0 while the walk opens a directory that the backup pass has reported on
// already: PosixOpenDir then reports nothing.  Starts as 1.
extern int32_t previewOrBackup;
// Set by the raw-volume agent: PosixCapacity reports the measured size.
extern int32_t showRawCapacity;

// PosixInit, then LinuxInit.
void BdaSwitchInit(void);

// Stores the 17 Posix* functions into their slots and asks the effective
// user once (whether O_NOATIME may be used on an object).  Returns 1.
int PosixInit(void);

// A filler that nothing installs.  Returns 0.
int PosixNoop(void);

// The full path of `name` in SysPathName (returned): with no open directory
// `name` itself, a final '/' dropped when it is longer than one character;
// else `name` after the path of the directory on top of the stack, joined by
// one '/'.  The result is cut to fit the 2048-byte buffer.
char* SysFullPath(const char* name);

// strcmp of the two paths after one final '/' is dropped from each that is
// not exactly "/" (in place, in the caller's strings; NULL reads as "").
int SysPathCmp(char* a, char* b);

// `newPrefix` followed by what `path` holds after strlen(oldPrefix)
// characters (nothing when the path is shorter), into `buffer` (at least
// SYS_MAPPED_MAX + 1 bytes).  Returns `buffer`; NULL, with (81, 95) reported
// as minor naming `path`, when the result would exceed SYS_MAPPED_MAX
// characters (the buffer then holds "").
char* SysMapFakeName(const char* path, char* buffer, const char* oldPrefix, const char* newPrefix);

// ---- The POSIX layer ----------------------------------------------------------

// Stats `volume` and records it (path, device) in SysVolume.  1, or 0 when
// the stat fails (reported by PosixStatObj).
int PosixCheckVol(char* volume);

// Pushes `dir` on the directory stack and opens it (no link followed that its
// stat did not follow; the descriptor must be the stat-ed directory).  The
// stack entry, or NULL: too deep ((81, 74) major, (81, 96) warning), or the
// open failed ((81, 75) minor; no descriptors left also (81, 74)); nothing is
// reported while previewOrBackup is 0.
SysDirEntry* PosixOpenDir(SysObj* dir);

// The next entry name of `dir` without "." and "..", pointing into the
// stream's buffer (valid until the next read of it); NULL at the end or on a
// failure (traced, errno set).  The first failure of an open directory is
// reported as (81, 75) with its path and the error, minor: the names after it
// are missing from what the caller makes of the directory.  SysPathName is
// first cut back to the directory's path.
char* PosixReadDir(SysDirEntry* dir);

// The errno of the first read of `dir` that failed since its open (the names
// read before it are whole, those after it missing); 0 when none failed or
// `dir` has no open stream.  The backup pass then ends the directory with an
// error record; dirlst answers the query with 1305.
int SysDirReadError(const SysDirEntry* dir);

// Starts `dir` again at its first entry: the entries read already come again
// from the stream's memory (the directory is not read twice), then the rest
// from the kernel.  1; 0 when `dir` has no open stream.
int SysRewindDir(SysDirEntry* dir);

// Closes the top directory and pops it.  1; 0 with (81, 79) reported as a
// warning when closing its descriptor fails (the entry stays, without its
// stream; a later close pops it).
int PosixCloseDir(SysDirEntry* dir);

// Opens `obj` for reading into SysFile (returned): state SYS_FILE_OPEN with
// its size to read, or SYS_FILE_FAILED with (81, 77) reported as minor (also
// when the path no longer names the stat-ed object).
SysFileRec* PosixOpenFile(SysObj* obj);

// The stat of SysFile's descriptor taken when PosixOpenFile opened it: what
// the file was as its read began.
const struct stat* SysFileOpenStat(void);

// Takes a read lock over the whole file.  1; 0 with (81, 82) as a warning.
int PosixLockFile(SysFileRec* file);

// Reads up to `len` bytes (never beyond the size recorded at the open) into
// `buffer`: the bytes read; 0 at the end (state SYS_FILE_END) or on failure
// (state SYS_FILE_FAILED, reported).  Data not ready is waited for 10 times
// 1 s apart while the file position stays where it was.
int PosixReadFile(SysFileRec* file, char* buffer, uint32_t len);

// No links in the POSIX layer: NULL.
char* PosixReadLink(SysObj* obj);

// Releases the read lock when one is held.  1; 0 with (81, 81) as a warning.
int PosixUnlockFile(SysFileRec* file);

// Closes the file (state SYS_FILE_CLOSED).  1; 0 with (81, 79) reported as
// minor when closing an open file fails.  The descriptor is closed once.
int PosixCloseFile(SysFileRec* file);

// No ACL or attribute records in the POSIX layer: 0, nothing written.
int PosixDumpAttr(SysObj* obj);

// Sets the access time of `obj` back to its stat value, whole to the
// nanosecond, through a descriptor of the object: the one that reads it (the
// file being read, the directory on top of the stack) or one opened again
// and checked as SysOpenObj does, never by name; the modification time is
// left as it is now.  Nothing is done for an object read only through
// O_NOATIME descriptors or never opened (FIFOs, sockets, devices, links).
// 1; 0 with (81, 80) reported as a warning.  A process that does not own
// the objects it reads is refused the reset for every one of them (EPERM):
// only the first is reported so, the others are counted for
// PosixReportResetTotals.
int PosixResetDtx(SysObj* obj);

// At the end of a backup: one warning (81, 194) with the number of objects
// whose reset was refused after the first one; nothing when there were none.
// The count starts again.
void PosixReportResetTotals(void);

// 1 when `obj` lies on another device than SysVolume, else 0.
int PosixIsRemote(SysObj* obj);

// stat (following a final link, SysStatPath) of `path` into `obj`.  1; 0
// with (81, 76) reported, as a warning for ESTALE, else as minor (81/75 for
// a link on the path that is not followed: SysReportStatFailure).
int PosixStatObj(const char* path, SysObj* obj);

// Measures how many bytes an open device (or file) gives, in blocks of
// opt.blkSize, into the object's size and the file's remaining count; the
// position is left where it was.  1; 0 on a failure (errno kept).
int PosixCapacity(SysFileRec* file);

// Not supported by the POSIX layer: 0.
int PosixCheckDev(SysFileRec* file);
int PosixIsMounted(SysFileRec* file);

// ---- Reaching objects through descriptors ---------------------------------------

// The descriptor of the open directory at stack level `level` (1 is
// SysDirArray[0]); -1 when that level holds no open directory.
int SysDirFd(uint32_t level);

// The stat of the stat slots: `path` as an entry of the directory on top of
// the stack from that directory's descriptor, any other path as a path given
// whole (SysWholePathParent; the volume itself and relative paths by their
// path), after the gate of mounts that can hang (bda/mountwatch.h): the
// root of such a mount is never stat-ed, its probe's stat is taken
// (nothing followed).  With
// `follow` a final symbolic link is followed; an entry's link only while it
// resolves beneath the tree's root directory (SysDirArray[0]), else the link
// itself is stat-ed; a whole path's by the link rule.  0 with *level
// (SysObj::dirLevel) and *followed set; -1 with errno set (ELOOP with
// SysRefusedLink set, ETIMEDOUT for a mount that did not answer).  *root
// (when given) is 1 when the object is the root of a mount.
int SysStatPath(const char* path, int follow, struct stat* st, uint32_t* level, int* followed,
                int* root = nullptr);

// The stat of a path given whole below the volume, its folder reached in
// one call from the volume's descriptor when no link, no mount and no "."
// or ".." lies on its way (the kernel refuses the call otherwise) and held
// (O_PATH, the last few such folders) for the next path in it, its last
// component stat-ed as the walk stats an entry: 0 with *st, the last
// component not followed; -1 with errno set, EAGAIN when the path is not
// for this way (the root of a mount at its end, too; SysStatPath then takes
// it one component at a time).  A folder held answers for the folder it
// was when it was reached: the caller must not rely on the path leading
// there still (the hard-link check, whose groups are carried after the pass
// where a name no longer leads to them).
int SysStatBelowVolume(const char* path, struct stat* st);

// Closes the folders SysStatBelowVolume holds (the volume check and the end
// of the hard-link catalogue do).
void SysForgetHeldFolders(void);

// Opens `obj` as what its stat recorded, with `flags` (O_RDONLY and the
// like, or O_PATH): from the directory it was reached from by its entry name
// (a followed link again beneath the tree's root), or as a path given whole
// (SysWholePathParent; the volume itself by its path).  No link
// is followed that the stat did not follow, and the descriptor must show the
// recorded device, inode and type.  The descriptor (the caller closes it), or
// -1 with errno set: ESTALE for another object, or when the directory it was
// reached from is no longer open.  `opened` (may be NULL) gets the stat of
// the descriptor.
int SysOpenObj(const SysObj* obj, int flags, struct stat* opened = nullptr);

// A descriptor of `obj` for reading its attributes: the file being read or
// the directory on top of the stack when `obj` is one of them (*owned 0),
// else one opened with O_PATH by SysOpenObj (*owned 1: the caller closes
// it).  -1 with errno set when the object cannot be reached.
int SysObjFd(const SysObj* obj, int* owned);

// "/proc/self/fd/<fd>" in `buffer` (at least SYS_FD_PATH_SIZE bytes): a name
// that leads to the object behind the descriptor itself, for the calls that
// take only names (a call that follows links ends at that object).
#define SYS_FD_PATH_SIZE 32
const char* SysFdPath(int fd, char* buffer);

// Pushes the directory `dir`, open at `fd` (taken over; closed when the push
// fails), onto the stack as PosixOpenDir does after its open, with a stream
// that reads from `fd` (no call is made here): the stack entry, or NULL (too
// deep; errno set, nothing reported).
SysDirEntry* SysPushDir(SysObj* dir, int fd);

// ---- Paths given whole -----------------------------------------------------------

// How a path given whole (a tree root, a change-log provider's path, a name
// of a hard-link group after the walk) is reached: component by component
// from a directory descriptor, the volume's own (opened by the volume check)
// for a path below the volume, else the root directory's; every component
// but the last is opened with O_PATH|O_NOFOLLOW and checked before the next
// one is looked up in it.  A symbolic link on the way is followed as the
// rule says: SYS_LINKS_OWNED follows a link owned by root or the agent's
// own user (dacmn/linkrule.h), SYS_LINKS_NONE follows none and also refuses
// ".." and any path not below the volume.  The volume itself (the mount
// point the operator named) is reached by its path.
#define SYS_LINKS_OWNED 0
#define SYS_LINKS_NONE 1
extern int32_t sysWholePathLinks;

// The volume the last volume check stat-ed (without a final '/'), while
// SysVolume still shows it; "" when none.
const char* SysCheckedVolume(void);

// The directory holding the last component of the whole path `path`,
// reached as above (with `followLast` a final link is followed by the same
// rule), and the name of that component in *name ("." for the start itself):
// the descriptor (the caller closes it), or -1 with errno set (ELOOP with
// SysRefusedLink() set for a link the rule does not follow, EXDEV for a path
// the rule keeps out, ETIMEDOUT for a mount on the way that did not answer
// its probe (bda/mountwatch.h)).  The last component, when no link is
// followed there, is left to the caller's call (through the gate, as
// SysStatPath does).  *followed (may be NULL) is 1 when a final link was
// followed.
int SysWholePathParent(const char* path, int followLast, std::string* name, int* followed);

// The path of the link the last SysWholePathParent refused ("" when the last
// refused none).
const char* SysRefusedLink(void);

// "/proc/self/fd/<dirFd>/<name>": a path that reaches `name` in the directory
// open at `dirFd` itself, for the calls that take only paths.
std::string SysAtPath(int dirFd, const std::string& name);

// 1 when `obj`, an entry of an open directory of the stack, is the root of a
// mount (whatever its device: a bind mount of the volume's own file system
// shows the volume's device), as its stat told it (its mount id is not its
// directory's); 0 otherwise, also for an object reached by its path.
int SysIsMountRoot(const SysObj* obj);

// The stat `st` that the statx `sx` (of STATX_BASIC_STATS) tells.
void SysStatFromStatx(const struct statx* sx, struct stat* st);

// ---- Times to the nanosecond ------------------------------------------------------

// The fractions of a second of the three times a stat slot saw, which the
// object record's seconds cannot hold; the stat slots keep them in the
// record's reserved bytes (they travel nowhere), so that an access time is
// set back whole and a file changed between its stat and its open is seen.
struct SysObjNsec {
  uint32_t atime, mtime, ctime;
};
void SysObjKeepNsec(SysObj* obj, const struct stat* st);
SysObjNsec SysObjGetNsec(const SysObj* obj);

// 1 when the stat `st` (of a descriptor) shows `obj` with the size, the
// modification time and the change time its stat recorded, to the
// nanosecond; 0 when the object changed in between.
int SysObjUnchanged(const SysObj* obj, const struct stat* st);

// ---- Shared with the Linux layer ----------------------------------------------

// Reports the failed stat of `path` with `err` under `function`: (81, 76)
// with `severity`; (81, 75), minor, when a link on the path was not
// followed (SysRefusedLink); nothing when a mount on the way did not answer
// its probe (reported by the probe).  Returns 0 with errno = err.
int SysReportStatFailure(const char* function, const char* path, int err, int severity);

// Sets or releases the read lock of `file` (F_SETLK over the whole file).
// Failures report (81, 82) / (81, 81) as warnings under `reportName`; with
// `trace` set they are traced too.  1/0.
int PosixSetLock(SysFileRec* file, int lock, const char* reportName, int trace);
