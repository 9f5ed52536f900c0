// How the restore reaches what it makes: through descriptors, beneath its
// targets.
//
// A target is the folder a tree is restored into: its -into or -as folder,
// or, for a restore in place, the tree's own parent.  The path up to and
// including a target is the operator's and is reached by its name (a target
// that lies below another one is reached from that one's descriptor, and
// never through a link this restore made).  Everything below a target is
// reached from the target's descriptor, one directory at a time, each
// opened with O_NOFOLLOW|O_DIRECTORY (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, for several components in
// one call), and the object itself is made, changed or removed relative to
// its parent's descriptor.  A path reaches a target when it begins with the
// target's text at a "/"; the text only cuts the path into the target and
// the components below it, which are then reached by descriptors.  The
// path cut last is taken again without a walk while no target, level or
// parent kept here changed since, so one object's conflict decision,
// lookup and creation cut its path once.
//
// A symbolic link below a target is followed only where the conflict
// resolution keeps it (RdaAtAllowLink for a directory on the way,
// RdaAtFollow for a file written through it) and only when this restore did
// not make it (rda/madelink.h).  A link judged is held by an O_PATH
// descriptor while it is trusted: a device and inode number alone is no
// identity, since a user who removes a link can get its number back at
// once on a new one.  It is resolved component by component from
// the target, each link on the way checked the same way, never above the
// target, never through an absolute link text; in place, where following
// the host's links is the point, from the root of the file system.
//
// The operator's path (up to and including a target, and the paths above
// every target) is walked the same way from the root: the host's links
// lead where they lead, but only a link that root or the restoring user
// owns (dacmn/linkrule.h), as in place every link met on the way beside
// the ones the conflict resolution kept.  A link of another user there is
// refused (ELOOP) and named by RdaAtFailedAt.
//
// The descriptors of the directories walked last are kept (the chain of the
// object being restored), so an object in a directory already open costs no
// walk.  A target's descriptor is opened when a tree below it comes and held
// while it is among the 16 used last (the one the chain hangs from always),
// so a restore of more trees than the process may open files holds only
// those in use.  An -into or -as folder of another user than root or the
// restoring user, who may move or remove what is restored there, is named
// once (a warning).  A kept descriptor stays on the directory it was opened
// on: one that a local user swaps for a link meanwhile is never followed,
// and the swap shows when the directory is finished (RdaAtDir with its
// check).
//
// The module is on only in the file-system restore (RdaAtEnable); off, every
// path is taken as it is, relative to the working directory (the raw-volume
// restore writes devices the operator names).  One thread; the descriptors
// belong to this module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// An owner that any owner matches.
inline constexpr uid_t RDA_ANY_OWNER = static_cast<uid_t>(-1);

// Turns the module on (1) or off (0); turning it off closes what is kept.
void RdaAtEnable(int on);
int RdaAtEnabled(void);

// A path cut for a call on its last component.
struct RdaAtName {
  int dirfd;         // the parent's descriptor (kept here), or AT_FDCWD
  const char* leaf;  // the last component (inside the caller's text), or the whole path with AT_FDCWD
  int beneath;       // 1 when the path lies below a target
};

// Cuts `path` for a call on its last component, opening the directories on
// the way.  1 with *name filled (the descriptor valid until the next call of
// this module that walks), or 0 with errno: ENOENT or ENOTDIR for a
// directory on the way that is missing or is none, ELOOP for a symbolic link
// on the way that may not be followed, EXDEV for one that leads outside the
// target, EINVAL for an empty, "." or ".." component.  The path where it
// stopped is RdaAtFailedAt().
int RdaAtResolve(const char* path, RdaAtName* name);

// The path (a leading part of the last path resolved) at which the last
// failed resolution stopped; "" when none.
const char* RdaAtFailedAt(void);

// 1 when `path` lies below a target (or the module is off); 0 for the
// operator's folders up to and including the targets.
int RdaAtBeneath(const char* path);

// lstat of `path` through the walk: 0, or -1 with errno.
int RdaAtLstat(const char* path, struct stat* st);

// lstat of `path` where the restore is about to make an object: as
// RdaAtLstat, except that in a directory this restore made and has held
// open since (RdaAtMadeDir), a name not asked about there before is known
// to be missing (-1 with ENOENT) without a system call.  Whatever else put
// a name there meanwhile makes the creation fail: every object is made with
// O_EXCL, mkdirat, symlinkat, linkat or mknodat, none of which replaces or
// follows what stands there.
int RdaAtLstatToMake(const char* path, struct stat* st);
// The object RdaAtLstatToMake was asked about at `path` is not made yet (a
// symbolic link waits for its target): a name known to be missing stays
// known when it is asked about again before it is made.
void RdaAtNotMadeYet(const char* path);
// Tells the walk that this restore has just made the directory at `path`
// (empty), which it opens and keeps as a level of the chain; with
// `inherited` (its folder has a default ACL) the ACLs it inherited are
// removed through its descriptor; it is given the mark of a folder being
// filled (rda/fillmark.h) for its place and for the owner `madeFor` it is
// to get, where it can carry one (one that cannot is noted,
// RdaFillMarkNoteMissing), and the run knows it as its own
// (RdaFillMarkOwn).  1 when the directory opened at its name is a directory
// of `owner` (the restoring user, who made it; any owner for
// RDA_ANY_OWNER); 0 with errno EEXIST when another object took its name
// meanwhile (nothing is kept of it, and it stays), or with the errno of the
// open or the removal when it cannot be used (the empty directory made is
// removed again).
int RdaAtMadeDir(const char* path, uid_t owner, int inherited = 0, uid_t madeFor = RDA_ANY_OWNER);
// Opens the object at `path` with `flags` (O_NOFOLLOW and O_CLOEXEC added:
// a final link is never followed).  A new descriptor the caller closes, or
// -1 with errno.
int RdaAtOpen(const char* path, int flags, mode_t mode);

// The descriptor of the directory at `path` itself, opened without following
// a final link and kept here (valid until the next walk); -1 with errno
// (ELOOP or ENOTDIR when something else stands there).  With `check`, a kept
// descriptor whose directory no longer stands at `path` (swapped for
// another object) gives -1 with errno EXDEV; `kept`, when given, then
// receives the directory's status as the check found it.  The check keeps
// the descriptor's identity, so a later one looks up only the name; a
// directory RdaAtMadeDir has just made and opened from its name, with no
// walk since, is asked through its descriptor alone.
int RdaAtDir(const char* path, int check, struct stat* kept = nullptr);

// Follows the symbolic link at `path`, which this restore did not make,
// beneath its target (anywhere in place) and opens what it leads to with
// `flags` (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added, so no FIFO or terminal
// blocks; with O_CREAT a missing last component is made, in the directory
// the link's text leads to).  The link at `path` itself is the caller's to
// judge: `link`, when given, receives its status (st_mode 0 when no link
// stood there and the object itself was opened), taken from a descriptor of
// the link that stays held until the next call that shows a link, and the
// walk follows only that link (by identity; its text read through the
// descriptor whose identity was checked); the links it leads through follow
// the rules above.  With `approved` (the status the call before showed),
// only the link shown then and held since is followed: anything else at
// `path` is refused.  A new
// descriptor, or -1 with errno: ELOOP for a link this restore made (or more
// than 40 links, or one that may not be followed, or a link at `path` that
// is not the one judged or approved: then RdaAtFailedAt() is `path`), EXDEV
// for one that leads outside the target.  Off, the path is opened following
// its links.
int RdaAtFollow(const char* path, int flags, mode_t mode, struct stat* link = nullptr,
                const struct stat* approved = nullptr);

// Lets the symbolic link at `path` be followed as a directory on the way:
// the conflict resolution kept it.  With `judged`, only the link of that
// status that RdaAtFollow showed last (held since its look); without, the
// link now at `path`.  The link stays held while it is kept (at most 64;
// beyond, the oldest not on its way is let go and judged again when a path
// leads through it), and the walk follows only that link; what it leads to
// must be a directory of `owner` (RDA_ANY_OWNER: any).  A link this restore
// made is never let.
void RdaAtAllowLink(const char* path, const struct stat* judged = nullptr, uid_t owner = RDA_ANY_OWNER);

// A number that changes whenever a directory descriptor kept here (a
// target, a level of the chain) is closed: a descriptor RdaAtResolve gave
// for a directory is that directory's as long as the number is the same.
unsigned long RdaAtHeldGeneration(void);

// 1 when a file made now in the directory open at `dirfd` is known to get
// the process's effective user and group ids and the permission bits asked
// for less the umask: the directory is one this restore made and holds,
// with no default ACL, still with the owner and group it was made with
// (the effective ids) and open to its owner alone (so nobody else reaches
// what is made in it), with the mark of a folder being filled
// (rda/fillmark.h), on a local file system that gives new files their
// maker's ids (ext2/3/4, xfs, btrfs, tmpfs, f2fs; asked once per device).
// 0 when that is not known (then the attribute step sets them).
int RdaAtMakesOwnFiles(int dirfd);
// The owner, group or mode of the directory open at `fd` was changed
// through that descriptor: RdaAtMakesOwnFiles and RdaAtOwnerOnlyFolder no
// longer answer 1 for it.
void RdaAtFolderChanged(int fd);
// 1 when the directory open at `dirfd` is one this restore made and holds,
// still of the process's effective user and open to its owner alone: nobody
// else can put an object at a name in it.  0 otherwise.
int RdaAtOwnerOnlyFolder(int dirfd);

// Forgets what is kept for `path` and below it (removed or renamed).
void RdaAtForget(const char* path);

// Closes every kept descriptor and forgets the allowed links.
void RdaAtFree(void);

// What the restore makes in a folder with a default ACL inherits ACL
// entries it was never given: it carries its recorded ACL, or none.
//
// 1 when the directory open at `dirfd` has a default ACL (or cannot be
// asked; 1 for AT_FDCWD); the answer for a directory of the chain or a
// target is kept until RdaAtInheritsNow changes it.
int RdaAtInherits(int dirfd);
// The directory open at `dirfd` now has (1) or lacks (0) a default ACL
// (-1: ask again).
void RdaAtInheritsNow(int dirfd, int has);
// Removes, through the descriptor `fd` (O_PATH too), the access ACL of the
// object and, with `isDir`, its default ACL.  0 (also when it had none, or
// the volume has no ACLs), or -1 with errno.
int RdaAtDropInherited(int fd, int isDir);

// The name "/proc/self/fd/<fd>[/<leaf>]" in `buf` (at least 64 + the
// leaf's bytes): a name of the object at `leaf` of the directory `fd` (or of
// `fd` itself) for the calls that take only names (ACLs, attributes).
// Returns buf.  With `fd` AT_FDCWD, `leaf` itself.
const char* RdaAtProcName(int fd, const char* leaf, char* buf, size_t size);
