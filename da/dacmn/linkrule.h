// Which symbolic links an agent running as root follows on a path that
// users may own: the rule of the kernel's protected_symlinks, narrowed to
// the link's owner.  A link owned by root or by the agent's own effective
// user leads where it leads (a host's /home -> /export/home); a link that
// any other user owns is a user's choice of where root should go and is
// not followed, wherever it stands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// 1 when the symbolic link stat-ed in `link` (an lstat, fstatat with
// AT_SYMLINK_NOFOLLOW or fstat of an O_PATH|O_NOFOLLOW descriptor) may be
// followed: its owner is root or the process's effective user; else 0.
int DaMayFollowLink(const struct stat* link);

// Opens a file the operator names by its path (the backup's output, the
// restore's input): absolute, or relative to the working folder; "." and
// ".." as they stand.  Each component is reached from its parent's
// descriptor without following a symbolic link, except one that
// DaMayFollowLink lets pass (at most 40 on the way); such a link is followed
// by its text, one component at a time, except on the proc file system,
// where the kernel follows it to the open file it names (/dev/stdout, a pipe
// named as /proc/self/fd/N).  `flags` and `mode`
// are open's for the last component (O_CLOEXEC and O_NOCTTY added); with
// O_TRUNC the file is cut only after the open checked what it holds.  Opened
// for writing, a regular file with another name (more than one link) is
// refused: writing it would change that other name's file too.  With
// O_CREAT a file the open makes is made with O_EXCL, and an existing regular
// file or FIFO in a sticky folder that others may write is refused unless
// root, the effective user or the folder's owner owns it (as the kernel's
// protected_regular and protected_fifos do).  Returns the descriptor, or -1
// with errno set: ELOOP for a link the rule refuses, with `*why` (when not
// null) naming it; EMLINK for a file with other names; EACCES for another
// user's file or FIFO in such a folder.
int DaOpenOperatorPath(const char* path, int flags, mode_t mode, std::string* why);

// A look at the object that `path` names, reached as DaOpenOperatorPath
// reaches it (a final link too, by the same rule) but opened only as a
// place (O_PATH): nothing is made, opened to read or write, or cut.  For an
// `output` (1) the object is refused as DaOpenOperatorPath(path, O_WRONLY |
// O_CREAT | O_TRUNC, ...) would refuse it: a file with other names,
// another user's file or FIFO in a sticky folder.  An O_PATH descriptor of
// the object (the caller closes it), or -1 with errno set: ENOENT when
// nothing is there (an output's open would make it) or a folder on the way
// is missing; ELOOP (a link the rule refuses), EMLINK or EACCES with
// `*why`.
int DaLookOperatorPath(const char* path, int output, std::string* why);

// Makes the folder `path` with every folder above it that is missing, each
// owner-only (the backup's enhanced-incremental catalogue, the restore's
// checkpoints): those above 0700, `path` itself `lastMode`.  The existing part
// of the path is opened as DaOpenOperatorPath opens it (a link on it
// followed only where the rule lets it pass); from the deepest folder that
// exists on, each folder is made and opened from its parent's descriptor,
// never through a link.  No folder on the way need be readable: as for
// mkdir, searching it is enough.  1, or 0 with errno and `*why` (when not
// null: a system error text, or what was refused) when a folder cannot be
// made or reached.
int DaMakeOwnFolders(const char* path, mode_t lastMode, std::string* why);
