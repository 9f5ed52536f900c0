// The mark of a folder the restore is filling.
//
// The restore makes a folder in the form it keeps while its contents come:
// its maker's (the restoring process's effective user), open to its owner
// alone ((mode & ~077) | 0700), without its own attributes, which it gets
// when the restore leaves it.  A restore that a signal stops or a kill ends
// leaves folders in that form, and a user's own folder may have it too.  So
// each folder the restore makes also carries a mark from its making until
// it gets its attributes: an extended attribute set through its descriptor,
// "trusted.zelt.filling" for root (which no other user can set or read;
// root takes "user.zelt.filling" where the trusted name is refused, as in
// a user namespace) and "user.zelt.filling" for another restoring user
// (only she and root can set it on her folder that is open to nobody
// else), whose value is the folder's own device and inode, so a copy of
// the attribute on another folder is none, and an attribute of that name
// in a stream is not restored.  A folder is the restore's own unfinished
// one only with that mark, its maker as owner and no group or other bits;
// the form alone says nothing.
//
// What the same restore run again meets in a marked folder is its own: the
// run enters such a folder in every conflict mode (as -resume enters the
// folders of the session it resumes), does not take it over for another
// owner while it is filled, and gives it the attributes it never got when
// it leaves it (a directory of the stream its record's; a directory on the
// way to an object, above an -into target's tree, the way mode and the
// owner and times of the object that made it); a file there with the mode
// that marks a file unfinished (rda/posix.h) is what a killed run was
// writing, and is replaced.  A folder without the mark goes through the
// conflict resolution of its mode, whatever it looks like (-no_overwrite
// refuses it, old merge leaves its attributes): entering a user's
// look-alike folder would let files be made in it and is not done.
//
// The extended-attribute calls are the C library's (the system-call table
// has none that set or remove one).  Where a folder can carry no mark (NFS,
// where the maker cannot be told; a file system without extended
// attributes; -no_protect, where folders are made with their modes) the
// run notes it (RdaFillMarkNoteMissing), and the report of a stop names
// what to remove before the same command completes the restore
// (RdaRunAgainAdvice).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// Sets the mark on the folder just made, open at `fd` (O_PATH too), whose
// status is `st`: only a folder of the restore's maker open to its owner
// alone takes it.  1 when it carries the mark; 0 when not (the caller notes
// it, RdaFillMarkNoteMissing).
int RdaFillMarkSet(int fd, const struct stat* st);

// 1 when `st` is the status of a folder of the form the restore fills (of
// its maker, never on NFS; open to its owner alone): one that can carry the
// mark.
int RdaFillMarkForm(const struct stat* st);

// 1 when the folder open at `fd` (O_PATH too), whose status is `st`, is one
// the restore made and never gave its attributes: a folder of the
// restore's maker (never on NFS), open to its owner alone, with the mark of
// its own device and inode.  0 otherwise (no system call for a folder of
// another form).
int RdaFillMarkIs(int fd, const struct stat* st);

// The folder open at `fd` (O_PATH too), whose status is `st`, gets its own
// attributes: its mark goes.  Nothing is asked of a folder that cannot
// carry one (another owner's than the restore's maker).
void RdaFillMarkDrop(int fd, const struct stat* st);

// The folders this run made without the mark whose folder it did not make
// itself (the tops of what it made so: the first `kMax` names, and their
// number), and how many folders it made without the mark in all.  Empty
// when every folder it made carries the mark.
struct RdaFillMarkMissing {
  static const size_t kMax = 8;
  std::vector<std::string> tops;
  size_t topCount = 0;
  size_t count = 0;
};
const RdaFillMarkMissing& RdaFillMarkMissingFolders(void);
// 1 when `name` is the name of the mark: an attribute of that name in a
// stream is not restored (it is no attribute of the object backed up).
int RdaFillMarkNamed(const char* name);

// Notes that the folder made at `path` carries no mark; `top` when the
// folder holding it was not made by this run.
void RdaFillMarkNoteMissing(const char* path, bool top);

// What completes a restore that stopped before its end (a signal, a kill,
// no descriptors left), for its report: "the same command run again
// completes the restore", in every conflict mode; or, where the mode does
// not enter a folder it did not make (-no_overwrite, old merge) and this
// run made folders without the mark, the same once those folders are
// removed, naming them (the first RdaFillMarkMissing::kMax of those whose
// folder it did not make, and how many more) and saying why.
std::string RdaRunAgainAdvice(void);
// 1 when RdaRunAgainAdvice is the same command alone.
int RdaRunAgainCompletes(void);
