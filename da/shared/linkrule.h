// Which symbolic links an agent running as root follows on a path that
// users may own: the rule of the kernel's protected_symlinks, narrowed to
// the link's owner.  A link owned by root or by the agent's own effective
// user leads where it leads (a host's /home -> /export/home); a link that
// any other user owns is a user's choice of where root should go and is
// not followed, wherever it stands.
#pragma once

#include <sys/stat.h>

// 1 when the symbolic link stat-ed in `link` (an lstat, fstatat with
// AT_SYMLINK_NOFOLLOW or fstat of an O_PATH|O_NOFOLLOW descriptor) may be
// followed: its owner is root or the process's effective user; else 0.
int DaMayFollowLink(const struct stat* link);
