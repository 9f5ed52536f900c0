// The tree walk of the backup agents: the traversal main calls for every
// tree root, the selection of objects, the per-object procedures of the two
// passes, the data and listing records of objects, and the hard-link
// catalogue.
//
// Main walks every tree twice with the same walk: the catalogue pass
// (TwProcSwitch = TwBuildCatalog: counts, hard-link catalogue, -log listing)
// and the backup pass (TwProcSwitch = TwBackupObj: the records).  Both passes
// visit a directory's entries in one order: sorted by byte value (scandir
// over the directory the walk opened, "C" collation), or in directory order
// with ZR4_FSBK_RESUME_DISABLED; so the backup pass knows the last occurrence
// of a hard-linked file from the catalogue pass.  The walk reaches the file
// system only through `bdaSwitch`; SysPathName holds the path of the
// directory on top of the switch's stack while its entries are walked, and
// every entry is reached from that directory's descriptor, so a directory
// swapped for a link after its open leads nowhere outside the tree (one
// replaced before its open is reported, 81/75, and not entered).  In the
// backup pass a directory is opened once: its listing and the walk of its
// entries read the one stream (TwKeepListingOpen).  Unless -touch, the
// walk has the switch set an object's access time back once it is done with
// it (a file after its data, a directory after its entries; SysResetDtx,
// which has nothing to do for objects read with O_NOATIME).
//
// Mount points below a tree (another device, or a directory that is the
// root of a mount of the volume's own file system, a bind mount, as statx
// tells it) are written without contents (TwBackupMntPoint), unless
// ZR4_ALLOW_REMOTE_MOUNT_POINT, backup type 3 or the configuration object
// lets the walk enter mounts; btrfs subvolumes are walked, snapshots left
// out (btrfsSubvolumeFilter).  FIFOs, sockets and devices are never opened.
//
// The module is split by concern: tw_unix.cpp (the walk, filters, selection,
// the remote and btrfs checks), tw_catalog.cpp (the catalogue pass and the
// hard-link catalogue), tw_backup.cpp (the backup pass and the records).
#pragma once

#include <dirent.h>

#include <cstdint>

#include "bda/posix.h"
#include "dacmn/avec.h"
#include "dacmn/sysobj.h"

// The per-object procedure of a pass: 1 when the object was handled, 0 when
// it was not (nothing written).  Fatal failures leave through BdaExit.
typedef int (*TwProcFn)(SysObj* obj);

// The traversal of one tree root: the root's object record (filled by the
// stat slot) and the new-tree flag (2 at a root).
typedef void (*TwTraverseFn)(SysObj* obj, int newTree);

// The procedure of the pass that runs: TwBuildCatalog or TwBackupObj.
extern TwProcFn TwProcSwitch;

// One group of the hard-link catalogue: the 32-bit inode number and the
// paths met with it in walk order; our own key fields follow.
struct TwCatEntry {
  uint32_t inode;
  Avec paths;        // a path's flag is set once the backup pass wrote it with its attributes only
  uint64_t fullDev;  // st_dev and st_ino, all bits: the key of the group
  uint64_t fullIno;
  int32_t carried;   // 1 once an occurrence of the backup pass carries the group's data
};

// The hard-link catalogue: NULL while empty; catNext entries in use of
// catSize allocated.
extern TwCatEntry* catArray;
extern int32_t catNext;
extern int32_t catSize;

// The resume state of a walk (resume.h): NULL while no resume point is
// given.
struct TwResumeLevels;
struct TwFragmentTable;

// The traversal for `volume` and the since time: TwTraverse, or with
// -enhincr 8 the change-log provider's (ClpLoad).  NULL when no traversal
// can be used (main then ends with 3).
TwTraverseFn TwInitTraverseFunction(const char* volume, int64_t sinceTime);

// ---- Change-log provider (tw_clp.cpp) ---------------------------------------------

// -enhincr 8 walks the paths that the change-log provider named by
// ZR4_CLP_LIBRARY_PATH gives (da/clp) instead of the volume, each as a tree
// root reached below the volume without following any link (SYS_LINKS_NONE).

// The traversal for a ClpLoad result: ClpTraverse (1), TwTraverse (0), NULL
// (-1, or any other value: 80/1557 reported as critical).
TwTraverseFn TwClpChoose(int loadResult);

// Walks every path the loaded provider gives as a tree root (TwTraverse with
// `newTree`); `obj` is not used.  In the catalogue pass, unless the provider
// was loaded for a preview, nothing is walked and 81/1551 is reported.
void ClpTraverse(SysObj* obj, int newTree);

// Walks the tree rooted at `obj` with the collation "C" (set back from the
// environment afterwards), with the resume state of opt.resumePoints
// (resume.cpp); with ZR4_FSBK_RESUME_DISABLED the points are dropped with the
// warning 61/1300.  The root's path is copied first: the walk may reuse the
// buffer it points into.
void TwTraverse(SysObj* obj, int newTree);

// Walks one object and, for a directory, its subtree (see tw_unix.cpp).
// `levels` and `fragments` are NULL without resume points.
void TwTraverseWithResume(SysObj* obj, int newTree, TwResumeLevels* levels, TwFragmentTable* fragments);

// Opens the directory `dir` through the switch after putting its path into
// SysPathName (where its entries' paths are built).  The stack entry, or
// NULL (reported by the switch while previewOrBackup is 1).
SysDirEntry* TwOpenDir(SysObj* dir);

// Closes and pops the directory on top of the stack, also when its close
// fails (reported by the switch).
void TwCloseDir(SysDirEntry* dir);

// ---- Catalogue pass (tw_catalog.cpp) ----------------------------------------------

// Counts the object, enters a file with several links into the hard-link
// catalogue, adds its size to the expected total, lists it (preview with
// -log), polls the session manager for MSG_ABORT every 500 objects (exit 1).
// Returns 1.
int TwBuildCatalog(SysObj* obj);

// The hard-link flag of an occurrence: 1 (it carries the data), 2 (another
// occurrence carries it: attributes only, given only while a later name of
// the group still names the object, as the switch's stat finds it now) or 0
// (not in the catalogue, warned as 81/53, or its group shares its 32-bit
// inode number with another group: written without link flags, every
// occurrence with its data).  1 without -hlink.
int TwSearchCatalog(SysObj* obj);

// Notes how the backup pass wrote the occurrence `obj` of its group:
// FLAG_HLINK_ATTR (attributes only) or FLAG_HLINK_DATA (it carries the
// data).  Nothing for other flags or an object not in the catalogue.
void TwNoteHardLink(const SysObj* obj, uint32_t how);

// Frees the catalogue (paths, array, index); catNext and catSize become 0.
void TwFreeCatalog(void);

// ---- Backup pass (tw_backup.cpp) --------------------------------------------------

// Writes the records of `obj` by its type: its attribute record, for a
// file or device with encryption on its encryption record, its ACL and
// attribute records, then a file's data, a link's target (in clear), a
// directory's listing, and an end record, or an error record when the
// object could not be read whole (an attributes-only occurrence of a
// hard-link group gets its attribute and encryption records alone).
// Returns 1; 0 when nothing was written (a file that could not be opened,
// an unknown type).
int TwBackupObj(SysObj* obj);

// After the backup pass (with -hlink): a group that the pass announced by
// an attributes-only occurrence but whose data no occurrence carried (the
// carrier was replaced, removed, or could not be opened) gets its data with
// the first of its names that still leads to its object, written as the
// carrying occurrence; when none does, each attributes-only name is reported
// (81/53, minor).  Never leaves a group without data and without a report.
void TwFinishHardLinks(void);

// 1 when `dir` is the directory whose listing the backup pass wrote last:
// its entries are walked next, so a failure to open it again is reported.
int TwWasListed(const SysObj* dir);

// Asks the backup pass to leave the directory `dir` open, on top of the
// stack, once it has written its listing: the walk of its entries, which
// follows at once, reads the same stream again instead of opening the
// directory a second time.  NULL withdraws the request.
void TwKeepListingOpen(const SysObj* dir);

// The stack entry of `dir` when the backup pass left it open as asked,
// started again at its first entry (SysRewindDir); the request is withdrawn.
// NULL when it was not left open (not a backup pass, or its open failed).
SysDirEntry* TwTakeListingOpen(const SysObj* dir);

// Writes `obj` as a mount point: flag 0x10, attribute record, ACL dump, end
// record; no contents.  Returns 1.
int TwBackupMntPoint(SysObj* obj);

// Writes the data records of the open file: pieces of at most 1 MiB (header
// included) at their offsets (the holes of a sparse file as zeros), encoded
// and encrypted in place when those are on (bda/bdadc.h); the file is read
// up to the size of its stat, then 81/93 when fewer bytes were sent than
// that size, 81/92 when more were.  A file that changed while it was read
// or between its stat and its open (the open's stat of the descriptor
// against the walk's: size, modification and change time to the
// nanosecond) is reported by TwBackupObj: 81/92 when it grew, else 81/91.
void TwDumpFile(SysFileRec* file);

// Writes the listing records (subtype 10) of the open directory: the names
// of SysReadDir in the order read, each with its NUL.  With enhanced
// incremental each entry is compared with its catalogue record while it is
// listed, and a record carries a bitmap of the names that are not part of
// the backup (at most 65,535 names a record).
void TwDumpDir(SysDirEntry* dir);

// While enhanced incremental lists a directory at a level above 0 it stats
// every entry; the walk of that directory, which follows in the same pass,
// takes those results instead of stat-ing each entry a second time.  Kept
// per directory (device and inode) until the walk drops them.
void TwKeepListingStat(const SysObj* dir, const char* name, const SysObj* obj);
// 1 with `out` filled (its path, name and fakePath cleared) when the listing
// of `dir` stat-ed `name`; each result is taken once.  0 otherwise.  The
// walk takes none for a directory: it stats a directory again as it enters
// it, so a mount made on it since the listing is met by that stat.
int TwTakeListingStat(const SysObj* dir, const char* name, SysObj* out);
// Drops what is left of the listing's results for `dir`.
void TwDropListingStats(const SysObj* dir);

// Reports the listing line of `obj` (81/51, a list line): type letter, link
// count, path (fakePath when set).
void TwListObj(SysObj* obj);

// The letter of an object type in a listing line.
char TwTypeLetter(int type);

// ---- Filters (tw_unix.cpp) --------------------------------------------------------

// 1 for "." and "..".
int TwIsDotEntry(const char* name);
// 1 when `path` matches an -exclude entry (PanMatch, no sets).
int TwIsExcluded(const char* path);
// 1 when the -only list is empty or the name matches one of its patterns.
int TwIsOnly(const SysObj* obj);
// 1 when the name matches a -skip pattern, or it is a symbolic link and
// ZR4SKIPSOFTLINKS is set, or its size lies outside the -size bounds.
int TwIsSkip(const SysObj* obj);
// 1 when the name matches an -old_skip pattern.
int TwIsOldSkip(const SysObj* obj);
// 1 when the path matches an -old_exclude entry.
int TwIsOldExcluded(const SysObj* obj);
// scandir's selection: drops "." and "..", entries that cannot be stat-ed,
// and non-directories that -only or -skip leave out.
int ScandirFilter(const struct dirent* entry);

// 1 when a non-directory object is selected by the since time and the
// -old_* lists (rules in tw_unix.cpp); `newTree` is the walk's flag.
int TwSelected(const SysObj* obj, int newTree);

// Runs "btrfs subvolume list <first component of path>" (an argument vector,
// the program found in PATH) and searches its output for the rest of the
// path: 0 snapshot ("/.snapshots" in the path), 1 subvolume, 2 ordinary
// directory, -1 the command could not be run.
int btrfsSubvolumeFilter(const char* path);
