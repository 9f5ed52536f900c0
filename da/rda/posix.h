// The restore switch `bdaSwitch` (type RdaSwitch): the record of function
// slots through which both restore programs (fsrs, dvrs) reach the file
// system, and its POSIX layer.
//
// RdaSwitchInit fills the switch once per process: PosixInit stores the
// Posix* functions into slots 0-3 and 6-24, the Linux layer (rda/linux.h)
// then replaces some of them; slots 4, 5 and 25 stay empty until a layer
// fills them.  The switch's state is global and belongs to the one thread of
// the agent:
//   - `SysFile`, the one object being written (states SYS_FILE_*); its fd is
//     -1 whenever no descriptor is open for it, so a descriptor is closed
//     once; `pendingSeek` belongs to the open file and is 0 after every open;
//   - `SysVolume`, the current volume; its path is a heap copy owned here
//     (the exit frees it);
//   - `SysDirArray`/`SysDirNext`: the restore only ever uses the first entry;
//   - `SysPathName`, the path buffer cut back by the directory slots;
//   - `lastBytePrevRec`, the last byte of the previous data record.
// No slot starts a shell: removal, moving aside and btrfs subvolumes are done
// in-process or through the child-program runner with an argument vector.
// Failures are reported as catalogue messages of set 84 (rda/rdamsg.h).
// The slots make their system calls through cmnSys, so tests fail or
// shorten them; a full disk ends the process, so such tests run in a child.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "rda/sysact.h"
#include "shared/posixobj.h"  // SysObj, OBJ_*, FLAG_*, PosixObjType

// States of SysFile.
#define SYS_FILE_OPEN 1         // open
#define SYS_FILE_FAILED 2       // the open or the creation failed
#define SYS_FILE_CLOSED 3
#define SYS_FILE_REFUSED 45     // a device the raw-volume agent refused
#define SYS_FILE_DEVICE_END 49  // the end of a raw device was reached

// PosixWrite's result for the end of a raw device (the raw-volume agent).
#define SYS_WRITE_DEVICE_END 49
// Bytes a raw device may end short of the object's size and still count as
// complete.
#define SYS_RAW_END_SLACK 8192

#define SYS_DIR_MAX 50       // entries of SysDirArray
#define SYS_PATH_SIZE 1024   // bytes of SysPathName
#define SYS_FSTYPE_NFS 2     // SysVolume.fsType of an NFS volume

// The object being written.
struct SysFileRec {
  SysObj* obj;           // the object record (first part of the active entry)
  uint32_t flags;        // cleared by the Linux lock slot when the object is gone
  uint32_t state;        // SYS_FILE_*
  int64_t size;          // the object's size at the open, the measured capacity, or bytes written raw
  uint32_t blockSize;    // set by the raw-volume agent
  uint32_t locked;       // 1 while the advisory lock is held
  int32_t fd;            // -1 when none
  int64_t pendingSeek;   // zero bytes of a sparse file not yet materialised
};

// The current volume.
struct SysVolumeRec {
  char* path;       // heap copy, or NULL when no volume is known
  uint32_t dev;     // st_dev, low 32 bits
  uint32_t fsType;  // file-system type code of the Linux layer; SYS_FSTYPE_NFS, 0 unknown
};

// One open directory.
struct SysDirEntry {
  SysObj* obj;
  int32_t pathLen;       // length of the directory's path
  DIR* dir;              // NULL when the open failed or after a close
  struct dirent* entry;  // the entry read last
};

// The restore switch: 26 slots in this order.  Every int slot returns 1 for
// success and 0 for failure unless said otherwise.
struct RdaSwitch {
  int (*SysCheckVol)(char* path);                                                    // 0
  SysDirEntry* (*SysOpenDir)(SysObj* dir);                                           // 1: the stack entry or NULL
  char* (*SysReadDir)(SysDirEntry* dir);                                             // 2: next name, NULL at the end
  int (*SysCloseDir)(SysDirEntry* dir);                                              // 3
  void (*reserved4)(void);                                                           // 4
  void (*reserved5)(void);                                                           // 5
  SysFileRec* (*SysOpenFile)(SysObj* obj);                                           // 6: &SysFile
  int (*SysLockFile)(SysFileRec* file);                                              // 7
  int (*SysUnlockFile)(SysFileRec* file);                                            // 8
  int (*SysCloseFile)(SysFileRec* file);                                             // 9
  int (*SysResetDtx)(SysObj* obj);                                                   // 10
  int (*SysStatObj)(const char* path, SysObj* obj);                                  // 11
  int (*SysCapacity)(SysFileRec* file);                                              // 12
  int (*SysCheckDev)(SysFileRec* file);                                              // 13
  int (*SysIsMounted)(SysFileRec* file);                                             // 14
  int (*SysRestoreRaw)(SysFileRec* file, const char* data, uint32_t length);         // 15
  int (*SysRestoreSFR)(SysActEntry* entry, uint64_t offset, const char* data, uint32_t length);  // 16
  int (*SysFullDeleteTree)(const char* path);                                        // 17
  int (*SysCreateObject)(SysActEntry* entry);                                        // 18
  int (*SysApplyAttributes)(SysActEntry* entry, int postpone);                       // 19
  int (*SysAclRec)(char* record, SysActEntry* entry);                                // 20
  int (*SysCreateHlink)(SysActEntry* entry, const char* newPath);                    // 21
  int (*SysRestoreData)(SysActEntry* entry, const char* data, uint32_t length);      // 22
  int (*SysCheckExist)(const char* path, int* type);                                 // 23
  int (*SysCheckForNFS)(const char* path);                                           // 24
  int (*SysCheckMPoint)(const char* path);                                           // 25: 1 for a mount point
};

extern RdaSwitch bdaSwitch;
extern SysFileRec SysFile;
extern SysVolumeRec SysVolume;
extern SysDirEntry SysDirArray[SYS_DIR_MAX];
extern uint32_t SysDirNext;
extern char SysPathName[SYS_PATH_SIZE];
// The last byte of the data record written last: the byte that the end of a
// sparse file writes once more at its final size.
extern char lastBytePrevRec;

// Resets SysFile (fd -1, closed), then PosixInit and LinuxInit.  Returns 1.
int RdaSwitchInit(void);

// Stores the POSIX functions into slots 0-3 and 6-24; 4, 5 and 25 stay as
// they are (empty).  Returns 1.
int PosixInit(void);

// A filler that nothing calls.  Returns 0.
int RdaNoop(void);

// Writes all `length` bytes of `data` to `fd` (`path` only names it in
// reports).  0 when all are written; -1 after a reported failure (84, 120);
// in "DVRS", SYS_WRITE_DEVICE_END for EINVAL, or for ENOSPC at a block or
// character device (as a block device reports its end), with the bytes of
// this call taken back so that a retry lands at its place.  A full disk
// (ENOSPC on a file, (84, 125)), and any other failure in "DVRS", ends the
// process through RdaExit(4).  Short writes are completed; a write
// interrupted before it wrote is repeated.
int PosixWrite(int fd, const char* path, const char* data, size_t length);

// ---- The POSIX slots (1 success, 0 failure, unless said otherwise) ----------

// Stats `path` and makes it the volume (a heap copy; the device noted).
int PosixCheckVol(char* path);
// Opens `dir` as the first (only) entry of SysDirArray.  The entry, or NULL
// when the directory cannot be opened (SysDirNext still counts it).
SysDirEntry* PosixOpenDir(SysObj* dir);
// The next entry name without "." and ".." (in the stream's buffer, valid
// until the next read), NULL at the end; SysPathName is first cut back.
char* PosixReadDir(SysDirEntry* dir);
// Closes the directory and pops it; 0 with (84, 15) as a warning when
// closedir fails (the stream is gone all the same, the entry stays).
int PosixCloseDir(SysDirEntry* dir);
// Opens an existing object read-write into SysFile (returned), state
// SYS_FILE_OPEN with the object's size, or SYS_FILE_FAILED with (84, 13)
// reported as major.
SysFileRec* PosixOpenFile(SysObj* obj);
// Takes / releases the advisory write lock over the whole file; failures are
// (84, 11) / (84, 16) warnings.  Unlocking a file not locked returns 1.
int PosixLockFile(SysFileRec* file);
int PosixUnlockFile(SysFileRec* file);
// Closes an open file (state SYS_FILE_CLOSED); 1 at once for a file that
// failed or is closed; 0 with (84, 15) as minor when close fails.  The file
// SysCreateObject made gets its name first (PosixFileLinkIn, not whole),
// unless PosixFileDrop closed it.
int PosixCloseFile(SysFileRec* file);
// Sets the access and modification times of the path (never through a final
// symbolic link); 0 with (84, 20) as a warning.
int PosixResetDtx(SysObj* obj);
// stat (following links) of `path` into `obj` (path not copied); 0 with
// (84, 17) as minor.
int PosixStatObj(const char* path, SysObj* obj);
// Measures the readable size of the open device into file->size
// (shared/capacity.h), the file position left where it was.  0 on a
// failure, errno kept.
int PosixCapacity(SysFileRec* file);
// Not supported by the POSIX layer: 0.
int PosixCheckDev(SysFileRec* file);
int PosixIsMounted(SysFileRec* file);
// Writes `data` at the current position of the open device; 1 when written
// (file->size grows), 0 on a failure or at the device end (state
// SYS_FILE_DEVICE_END when at most SYS_RAW_END_SLACK bytes were missing).
int PosixRestoreRaw(SysFileRec* file, const char* data, uint32_t length);
// Writes `data` at `offset` of the entry's file (opened and closed here) and
// counts it in entry->restored; 0 with (84, 13) / (81, 90) on failure.
int PosixRestoreSFR(SysActEntry* entry, uint64_t offset, const char* data, uint32_t length);
// Removes the object at `path` (a directory with its tree, in-process) or,
// with -move_busy, moves a file that cannot be removed aside to "#name".
// 1 when it is gone or moved, or in a preview; 0 when it stays.  The walk
// (posixremove.cpp) is iterative: a stack of its own, one directory open,
// each step relative to that directory's descriptor, up again by its ".."
// checked to be the level above (a level moved meanwhile ends it).  A
// symbolic link is removed, never entered; a directory on another file
// system is never entered and stays.  A tree more than 4096 levels deep
// below the object is reported and the object stays.
int PosixFullDeleteTree(const char* path);
// Removes the object at `path` the same way (in-process, no link followed,
// no other file system entered) without reports, whatever the options say.
// 1 when it is gone, else 0.
int PosixRemoveQuietly(const char* path);
// Creates the object of the entry by its type (a file opened into SysFile,
// without its name until PosixFileLinkIn; see below).  Files and device
// nodes are made open to their owner alone and without set-id bits (under
// -no_protect, where no mode follows, with the entry's mode); a directory
// in the form it keeps while it is filled (RdaFillingDirMode; NFS 0777), a
// btrfs subvolume by the btrfs program through the child-program runner.
// 0 with a minor report of (84, 13), (84, 22), (84, 71) or (84, 83); out
// of descriptors, the restore stops (RdaStopIfOutOfFiles).
int PosixCreateObject(SysActEntry* entry);
// Ownership, mode and times of a restored object (not of links and special
// files); the failures are reported.  Always 1.
int PosixApplyAttributes(SysActEntry* entry, int postpone);
// ACL records are not understood by the POSIX layer: traced, 0.
int PosixAclRec(char* record, SysActEntry* entry);
// The mode a directory has while the restore fills it: `mode` without its
// group and other bits, with its owner's rwx.
mode_t RdaFillingDirMode(mode_t mode);
struct RdaAttrPlace;
// The mode the postponed attribute step gives the directory at `place` of
// recorded mode `mode`: the filling form while it is owner-only (made by the
// restore, or taken over from another owner when the restore entered it);
// an existing folder of its recorded owner that is open to others keeps
// `mode` with its owner's bits.
mode_t RdaPostponedDirMode(const RdaAttrPlace* place, mode_t mode);
// mknodat of the entry's FIFO, device node or socket (`typeBits`) with
// `permissions`, below its parent's descriptor, held right after it is made
// (rda/attrat.h).  1; 0 with (84, 71) minor reported under `function` when
// mknodat fails, or a major report when the name no longer holds what was
// made.
int RdaMakeNode(const SysActEntry* entry, mode_t typeBits, mode_t permissions, const char* function);
// May the restore write the object of recorded owner `owner` through the
// symbolic link of status `link` (an lstat of it; a st_mode of another
// type: no link stood there) to the file of status `to` (null: no file, one
// would be made)?  Only a file with one link; through a link of root's or
// the restoring user's (dacmn/linkrule.h) any such file, or a missing one;
// through another user's link only her own file, for an object of hers;
// without a link, only a file of root's or the restoring user's.  1; 0
// with a major report naming `path` under `function`.
int RdaMayWriteThrough(const char* path, const struct stat* link, const struct stat* to, uid_t owner,
                       const char* function);
// After RdaAtFollow(path) failed: when it refused the symbolic link at
// `path` as no longer the one judged (swapped meanwhile), a major report
// naming `path` under `function`, and 1; else 0.  errno is kept.
int RdaRefusedSwappedLink(const char* path, const char* function);
// 1 when the file open in SysFile for `obj` was opened over in place (its
// entry had status 43: written through a kept link), else 0.
int RdaFileInPlace(const SysObj* obj);
// The owner of the symbolic link the file open in SysFile for `obj` was
// written through when that link is neither root's nor the restoring
// user's; else RDA_ANY_OWNER.  Such a file is its owner's: it gets no other
// owner and no further names (its hard-link group's other names are named
// and not made).
uid_t RdaFileThroughUsersLink(const SysObj* obj);
// ---- How the file being written comes to its name (posixcreate.cpp) ------------
//
// A file the restore makes (SysCreateObject, status other than 43) is
// written without its name and gets it only when it is finished, after its
// attributes and before its other names, so that a restore a signal, a
// kill or a crash ends in its middle leaves nothing at its name that a
// later run's merge could keep as a user's newer file:
//   - made with O_TMPFILE in its folder; where the file system has none
//     (NFS, some FUSE, old kernels), under a hidden name of its own there
//     (RdaHiddenPrefix and 16 hex digits of the kernel's random bytes, made
//     with O_EXCL; where something stands at it, another random part, at
//     most 16 tries: a file that finds none free is not restored and is
//     named, major).  A killed run's leftovers there (regular files of one
//     link of the restore's maker under such names, an older restore's
//     too) are found by listing the folder once per run and removed when
//     the same file is written there again; on NFS, where the maker cannot
//     be told, none are;
//   - in a folder this run made and holds as its own (RdaAtMakesOwnFiles:
//     owner-only, the process's ids, the mark of a folder being filled),
//     which nobody else can enter, a file without set-id bits is made at
//     its name instead (with O_EXCL: whatever stands there by then is
//     never written into; made without a name and linked in, the restore
//     of /usr/share on tmpfs took about a tenth more CPU), with the
//     unfinished mode S_ISVTX|0600 (RdaIsUnfinishedFile) until its
//     attributes: a signal removes it (PosixFileDrop), and what a kill or
//     a crash leaves the next run replaces in every conflict mode, silently
//     (rda/conflict.h).  There a file gets the process's ids at its making
//     (one made without a name there also its mode less the umask), so its
//     attribute step leaves out the owner it has (PosixFileMadeAs), and its
//     mode clears the mark (PosixFileModeSet);
//   - a file written over in place (status 43, through a kept link) stays
//     at its place; while it is filled its modification time marks it
//     unfinished (the epoch, or a second before its recorded time when
//     that is not later), set again after each write (PosixFileWritten),
//     until its attributes give it its own; it keeps the mark when it is
//     not whole.
// Whatever a user put at the name after the conflict decision stays
// (linkat, or a move without replacing, never replaces): the file written
// is dropped and named (84, 13).  A stream that ends or is damaged inside
// the file (an abort, a full disk) still gives it its name as it came,
// named (84/113, 84/124), with a modification time that marks it
// unfinished (1970), so that the next run's merge replaces it.
// Its extended attributes and ACL come with its attributes, through its
// descriptor (rda/linux.h).  Whatever is made in a folder with a default ACL
// loses the ACL entries it inherited at once, through its descriptor.

// Gives the file open in `file` (SysFile) its name, from its descriptor
// (its data written first), never over anything that stands there: in the
// folder descriptor and under the name its making was given while the walk
// closed no folder descriptor since (else its path cut again); from a
// hidden name, moved where the file system makes no second name.  1 (also
// when nothing is pending: no file, or one given its name already); 0 with
// (84, 13) reported when the name was taken meanwhile or cannot be made
// (the file written is dropped when it is closed).  Without `whole` (the
// file is not whole) it is made owner-only and marked unfinished by its
// modification time first.  A file made at its name already keeps it: whole
// and still with the unfinished mode (no mode came), it gets its mode less
// the umask; not whole, it is made owner-only and marked by its time.  A
// file written in place is finished: with `whole`, one whose attributes
// gave it no time of its own gets the time of this restore; without, it
// keeps its mark.  Call after its attributes and before its hard links and
// its close.
int PosixFileLinkIn(SysFileRec* file, int whole);
// Closes the file open in `file` (SysFile) when the restore ends before it
// is finished (a stop by a signal, no descriptors left): it gets no name (a
// hidden name is removed, and a file made at its name is removed while its
// name still holds it); a file written in place keeps what it has, marked
// unfinished.
void PosixFileDrop(SysFileRec* file);
// The descriptor of the file of `obj` while it is open and has no name yet
// (nothing else reaches it), else -1.
int PosixFileUnnamedFd(const SysObj* obj);
// After data was written to the file open in SysFile: a file written in
// place is marked unfinished again.
void PosixFileWritten(void);
// 1 with `st` (owner, group and mode; nothing else) when the file open in
// SysFile for `obj` was made without a name with the owner, group and mode
// given there, known from its making (rdaat.h, RdaAtMakesOwnFiles); else 0.
int PosixFileMadeAs(const SysObj* obj, struct stat* st);
// The attribute step gave the file open in SysFile with descriptor `fd` its
// mode: a file made at its name has the unfinished mode no longer.
void PosixFileModeSet(int fd);
// 1 when `st` (an lstat) is a file as the restore makes one at its name in
// a folder of its own while it is unfinished: a regular file of one link,
// of the restore's maker, with the sticky bit and no other bits than its
// owner's.  Never on NFS, where the maker cannot be told.  A user's file
// may have that mode too: only in a folder with the mark of a folder the
// restore fills (rda/fillmark.h) is such a file what a killed run left,
// which the next run replaces whatever its conflict mode.
int RdaIsUnfinishedFile(const struct stat* st);
// How the hidden name under which a file named `base` is written where the
// file system has no O_TMPFILE begins: ".zelt-restore-", 16 hex digits of
// a hash of `base` and "-"; 16 random hex digits follow, so nobody can take
// the name beforehand.  What a killed run left under such a name (a regular
// file of one link of the restore's maker; an older restore's name has one
// digit, or nothing, after the hash) is found by this beginning and
// removed when the same name is written again in that folder.
std::string RdaHiddenPrefix(const char* base);

// When `err` is EMFILE or ENFILE the restore cannot go on object by object:
// it is reported (major, naming `path`, and the file being written, which
// is cut and gets no name, as at a stop by a signal) with what completes
// the restore, and the restore ends as aborted (RdaExit(1)); with any
// other error this returns.
void RdaStopIfOutOfFiles(int err, const char* path);

// Makes `newPath` a hard link of the entry's path; 0 with (84, 70) major.
int PosixCreateHlink(SysActEntry* entry, const char* newPath);
// The hard link of both layers, made from the descriptor of the object as
// the restore made it (the file open for it, the object held since its
// creation), never from its name, and checked to stand at `newPath`: 1, or
// 0 with (84, 70) reported at `severity` under "Creation of hard links".
int RdaMakeHardLink(SysActEntry* entry, const char* newPath, int severity);
// Appends one data record to the file open in SysFile, sparsely under
// -sparse for a sparse entry.  0, with the entry's status set to
// SYS_ACT_DATA_FAILED, when a write or seek fails; 0 with nothing written
// when the file open is another object's.
// Plain data of a file is joined and written 64 KiB at a time; see
// PosixFlushData.
int PosixRestoreFSRS(SysActEntry* entry, const char* data, uint32_t length);
// Writes the data PosixRestoreFSRS joined and has not written yet.  1 when
// nothing is left; 0 after a reported failure (84, 120), with the entry's
// status set to SYS_ACT_DATA_FAILED.  Called before anything else touches
// the open file (its end, its attributes through the descriptor, its close,
// the next file), before the entries move or are freed (SysActPush,
// SysActFree) and when the restore ends (RdaExit).  Should the file it
// belongs to no longer be the one open in SysFile, nothing is written
// (its descriptor may be another file's by now): 0, traced at -2.
int PosixFlushData(void);
// 1 with *type set when `path` exists (not following a final link; links and
// sockets are OBJ_UNKNOWN here), 0 when it does not.
int PosixCheckExist(const char* path, int* type);
// Makes an existing `path` the volume (heap copy, type 0).  1, or 0 when the
// path does not exist.
int PosixCheckForNFS(const char* path);
// Makes `path` the volume (heap copy, type 0) without the existence check:
// for a volume whose existence is known.
void PosixSetVolume(const char* path);
