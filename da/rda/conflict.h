// Conflict resolution: what happens at an output path where something
// already exists, by the conflict mode of the option record
// (RDA_CONFLICT_*, rda/rdaopt.h), for every level of an output path before
// it is created.
//
// A decision is a result (1: create the object at the path; 0: do not) and
// the caller's entry fields `status` (SYS_ACT_*) and `applyAtr`.  What is
// "at the path" is asked with the switch's SysCheckExist (a final symbolic
// link not followed); whether a link leads to a directory with stat, so the
// working directory never moves.  The decision by mode:
//   nothing at the path            -> 42, restore
//   a file a killed run left       -> replaced (42) in every mode, without
//     unfinished (below)              a report
//   a folder with the mark of one  -> entered (43) in every mode, and given
//     being filled (rda/fillmark.h)   its attributes when the restore
//     for this place and owner,       leaves it
//     dir in
//   a folder marked for another    -> not restored (48) in every mode,
//     place or owner, dir in          named (major), never given away
//   a folder this run made, dir in -> under no-overwrite entered (43), no
//                                     attributes of its own
//   a folder a stopped run finished -> under no-overwrite entered (43), no
//     owing hard-link names, marked   attributes of its own; the names are
//     so for this place (fillmark.h)  made in it
//   a directory, incoming dir      -> the existing one is used (43); under
//                                     no-overwrite only above the output
//                                     root; it gets its record's attributes
//                                     only in overwrite and merge
//   a link to a directory, dir in  -> kept (43, no attributes of its own:
//                                     the link keeps its own, the directory
//                                     it leads to its own) at or above the
//                                     output root, or below it with -slink
//                                     in overwrite mode; else as anything
//                                     else
//   anything else                  -> by mode: old merge refuses (84/116;
//                                     84/117 where a directory comes),
//                                     overwrite removes it (under -slink a
//                                     link where a file comes may stay, the
//                                     file written through it, 84/69),
//                                     no-overwrite refuses (84/116 once per
//                                     subtree), merge removes it when the
//                                     incoming object is newer (or as old,
//                                     with -merge) and keeps it otherwise
//                                     (84/68 when it is newer); what cannot
//                                     be removed (in merge, a directory)
//                                     stays (84/122)
// A directory that was a mount point in the backup is not restored where a
// directory stands.
//
// A file a killed run left unfinished is a regular file with the
// unfinished mode (RdaIsUnfinishedFile, rda/posix.h) in a folder that
// still has the mark of one being filled for its place: it is the
// restore's own and no user's.  Where the file system keeps no marks, a
// folder of the filling form that the decision refuses or leaves without
// its attributes is named with what to do (rda/fillmark.h).  A file of that mode elsewhere (a user's key file of mode 01600,
// one a finished restore made so) and a folder of the filling form without
// the mark (a user's folder of mode 0700) go through the mode like any
// other object.
//
// Symbolic links: a link is kept as a directory on the way, or written
// through with -slink where a file comes, only when it leads to something
// below the target (anywhere in place) and this restore did not make it
// (rda/madelink.h); kept, it is followed only as the link judged here
// (rda/rdaat.h, RdaAtAllowLink).  At or above the output root only a link
// of root's or the restoring user's is kept; another user's there is
// refused and named.  Below the root another user's link serves only an
// object of hers (under -slink: as a folder, only a link to a folder of
// hers; written through, only into her own file); for anyone else's object
// it is replaced as without -slink.  A link that leads to no directory is
// replaced where a directory comes.  A path that passes through a link
// that is not followed (one the restore made, one leading out) is refused
// with a major report naming that link, and anything but a directory at a
// name ending in "/" (the folder a tree is restored into) is refused with
// a major report, the folder staying as it is.  Every decision is handed
// to the checkpoints (rda/ckprestore.h), which a resumed restore replays.
#pragma once

#include <cstdint>

// The last name refused in no-overwrite mode (heap), or NULL: names below
// it are refused without a further report.
extern char* NoOverName;

// Decides for `path` (see the top); `type`, `mtime` and `objFlags` are the
// incoming object's, `flag` is not used (0).  The active entry
// (SysActArray[SysActNext], when there is one) gives the size counted as
// replaced and the recorded owner.  Reports warnings (84: 68, 69, 116, 117,
// 122) under "ResolveConflict".
int ResolveConflict(int type, const char* path, uint32_t* status, uint32_t* applyAtr, int flag, int64_t mtime,
                    uint32_t objFlags);

// 1 when the last decision kept a symbolic link as the directory's way (43
// with no attributes: the link keeps its own, the directory it leads to its
// own); else 0.
int RdaConflictKeptLink(void);

// 1 when `path` is shorter than the output root of the current tree (a
// directory on the way to it); else 0, and in no-overwrite mode the path is
// refused: reported (84, 116) once for it and everything below it.
int CheckNoOverwrite(const char* path);

// Frees NoOverName.
void NoOverNameFree(void);
