// The mark of a folder the restore is filling, and the folders this run made.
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
// else).  Its value names what the folder was made for: the folder's own
// device and inode (so a copy of the attribute on another folder is none),
// the device and inode of the folder it was made in and its name there (so
// a marked folder moved or renamed is no longer the one made for its new
// place), and the owner it is to get.  An attribute of that name in a
// stream is not restored.  A folder is the restore's own unfinished one
// only in that form (its maker as owner, no group or other bits), with a
// mark whose every part is its own; the form alone says nothing.
//
// What the same restore run again meets in a marked folder made for that
// place and owner is its own: the run enters it in every conflict mode (as
// -resume enters the folders of the session it resumes), does not take it
// over for another owner while it is filled, and gives it the attributes it
// never got when it leaves it (a directory of the stream its record's; a
// directory on the way to an object, above an -into target's tree, the way
// mode and the owner and times of the object that made it); a file there
// with the mode that marks a file unfinished (rda/posix.h) is what a killed
// run was writing, and is replaced.  A folder whose mark is the restore's
// but names another place or owner (a stopped restore's folder that someone
// moved, or one filled for another owner) holds what was restored for that
// place: it is neither entered nor taken over nor given to the owner the
// stream has for its new place, in any mode; it is named with what to do
// (RdaFillMarkReportMoved) and the run does not end with 0.  A folder
// without the mark goes through the conflict resolution of its mode,
// whatever it looks like (-no_overwrite refuses it, old merge leaves its
// attributes): entering a user's look-alike folder would let files be made
// in it and is not done.
//
// A mark of an earlier build holds the folder's own device and inode only.
// Such a folder is taken as the restore's own where nobody but root and
// the restoring user can have moved it there: in a folder of theirs open
// to nobody else for writing (no group or other write bit, which with an
// ACL is its mask); anywhere else it is named as one moved.
//
// The run also knows the folders it made itself (and those it entered as
// its own by their mark), by their identity, as long as they are still its
// maker's or the owner they were made for: -no_overwrite enters them as
// its own (a hard-link name in a folder the run made earlier, a later
// object below it) rather than refusing them as existing objects.
//
// Under -no_overwrite a folder that the restore finishes while it still
// owes names of hard-link groups (a name of a group announced in it or
// below it, whose data comes later in the stream with the group's last
// name) keeps the mark with the other form of its value ("owes names"):
// a stop before the data leaves a finished folder that the same command
// would otherwise refuse as an existing one, losing the name.  A folder
// with such a mark made for its place (its identity, its folder and name,
// and the owner it was made for or the maker) is entered as this run's
// own where -no_overwrite would refuse it, without attributes of its own;
// under the user name only on a folder of the maker's that nobody else may
// write (no group or other write bit, which with an ACL is its mask).  A
// mark of that form goes once the names the folder owes are made (or
// refused), and at the run's end, when it reached the end of the stream,
// from every folder this run set it on or entered by it; a run stopped or
// killed before keeps those it still has.
//
// The extended-attribute calls are the C library's (the system-call table
// has none that set or remove one).  Where a folder can carry no mark (NFS,
// where the maker cannot be told; a file system without extended
// attributes; -no_protect, where folders are made with their modes) the
// run notes it (RdaFillMarkNoteMissing), and the report of a stop names
// what to remove before the same command completes the restore
// (RdaRunAgainAdvice).  After a kill there is no such report: where the
// file system keeps no marks, a folder below a target in the restore's
// filling form that the run again refuses (-no_overwrite) or leaves in
// that form (a folder on the way, old merge) is named with what to do
// (RdaFillMarkReportUnknown) and the run does not end with 0.  A build with test seams takes the marks away with
// ZELT_TEST_NO_MARK set (as a file system without extended attributes).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

// What a folder's mark says of it (RdaFillMarkIs, RdaFillMarkAt).
enum RdaFillMarkState {
  RDA_FILL_NONE = 0,       // no mark of the restore's (or not the filling form)
  RDA_FILL_OWN = 1,        // the restore's unfinished folder, made for this place and owner
  RDA_FILL_MOVED = -1,     // a folder the restore made for another place or owner
  RDA_FILL_NO_MARKS = -2,  // in the filling form, on a file system that keeps no marks
  RDA_FILL_OWES = 2,       // a finished folder that owes hard-link names, made for this place (RdaFillMarkOwesAt)
};

// Sets the mark on the folder just made, open at `fd` (O_PATH too), whose
// status is `st`, in the folder of status `parent` under `name`, for the
// owner `owner` (RDA_ANY_OWNER when none is known): only a folder of the
// restore's maker open to its owner alone takes it.  1 when it carries the
// mark; 0 when not (the caller notes it, RdaFillMarkNoteMissing).
int RdaFillMarkSet(int fd, const struct stat* st, const struct stat* parent, const char* name, uid_t owner);

// What the mark of the folder open at `fd` (O_PATH too), whose status is
// `st`, says when it stands in the folder of status `parent` under `name`
// and is to get the owner `owner` (RDA_ANY_OWNER: any owner the mark
// names): RDA_FILL_OWN, RDA_FILL_MOVED, RDA_FILL_NO_MARKS, or RDA_FILL_NONE
// (also, without a system call, for a folder of another form).
int RdaFillMarkIs(int fd, const struct stat* st, const struct stat* parent, const char* name, uid_t owner);

// RdaFillMarkIs for the folder at `path`, reached through the restore's
// walk (rda/rdaat.h): looked at below its folder's descriptor, opened
// without following, and taken only while what was opened is what was
// looked at.  Its status goes to `seen` when given (any result but NONE).
int RdaFillMarkAt(const char* path, uid_t owner, struct stat* seen = nullptr);

// RdaFillMarkIs for the folder at `path` that the caller holds open at `fd`
// (O_PATH too) with status `st`: its folder and name are those of `path`.
int RdaFillMarkHeldAt(int fd, const struct stat* st, const char* path, uid_t owner);

// The folder open at `fd` (O_PATH too), whose status is `st`, gets its own
// attributes: its mark goes.  Nothing is asked of a folder that cannot
// carry one (another owner's than the restore's maker).
void RdaFillMarkDrop(int fd, const struct stat* st);

// The folder open at `fd` (O_PATH too), whose status is `st`, at `path`, is
// finished while it owes hard-link names (RdaFillMarkOwesNames): its mark
// takes the form of one that owes names (the same value otherwise), and
// the run notes it to remove (RdaFillMarkNamesMade, RdaFillMarkClearOwed).  1 when it carries that mark;
// 0 when it had no mark of the restore's to keep (it is then dropped as by
// RdaFillMarkDrop).
int RdaFillMarkOwe(int fd, const struct stat* st, const char* path);
// RDA_FILL_OWES when the folder at `path`, reached through the restore's
// walk, carries the mark of a finished folder that owes hard-link names,
// made for that place (see the top): the run notes it to remove at its
// end, and its status goes to `seen` when given; else RDA_FILL_NONE.
int RdaFillMarkOwesAt(const char* path, struct stat* seen);
// At the run's end, when it reached the end of the stream: the marks of
// folders owing names that this run set or entered and still owe go, each
// from the folder noted, reached again through the walk and taken only
// while it is the one noted.
void RdaFillMarkClearOwed(void);
// The hard-link name at the output path `out`, of the group `objID`, waits
// for its group's data: every folder on its way below the output root
// (`rootLength` bytes) owes it.
void RdaFillMarkOweName(uint32_t objID, const char* out, size_t rootLength);
// 1 when the folder at the output path `path` owes hard-link names; else 0.
int RdaFillMarkOwesNames(const char* path);
// The names of the group `objID` are made (or refused): the folders on
// their way owe them no longer, and one that owes nothing else any more
// loses its mark of a folder owing names at once, taken as at the end.
void RdaFillMarkNamesMade(uint32_t objID);

// This run made the folder of status `st` for the owner `owner`, or entered
// it as its own by its mark.
void RdaFillMarkOwn(const struct stat* st, uid_t owner);
// 1 when `st` is the status of a folder this run made or entered as its own
// (RdaFillMarkOwn), still of the restore's maker or of the owner it was made
// for; else 0.
int RdaFillMarkRunOwns(const struct stat* st);

// The folder at `path` holds what a stopped restore restored for another
// place or owner (RDA_FILL_MOVED): named (major) with what to do, counted
// (RdaFillMarkExitCode) and refused (RdaFillMarkRefuse).
void RdaFillMarkReportMoved(const char* path);
// This run refuses the existing folder at the output path `path` (one a
// stopped restore made for another place or owner, a third user's,
// another swapped in when it was opened): nothing of the stream goes into
// it or below it, the names of hard-link groups included, whichever way
// they come (rda/rdahlink.h).
void RdaFillMarkRefuse(const char* path);
// The folder this run refused that is `path` or holds it (its path, valid
// until the next RdaFillMarkRefuse or RdaFillMarkReset), or NULL.
const char* RdaFillMarkRefusedAt(const char* path);
// The folder at `path` is in the restore's filling form on a file system
// that keeps no marks (RDA_FILL_NO_MARKS), and the decision refuses it
// (-no_overwrite) or leaves it in that form (a folder on the way, which
// gets no attributes in any mode; old merge): named (major) with what to
// do, and counted.  What to do: remove it and run the same command again;
// for a directory of the stream (`ofTheStream`), which a merge gives its
// record's attributes, also run the restore again in merge mode.
void RdaFillMarkReportUnknown(const char* path, bool ofTheStream);
// At the exit: when folders were named by the two above, says that the
// restore is not complete (major, under `function`) and turns a code of 0
// into 1.  Returns the code to end with.
int RdaFillMarkExitCode(const char* function, int code);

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
// Forgets what the run noted (tests).
void RdaFillMarkReset(void);
