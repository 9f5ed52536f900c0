// The restoring process's effective user and group ids, read once and kept,
// and its file mode creation mask.
//
// The restore asks for its effective user id several times for every object
// (may it create the object, may it give it away, must a directory's
// attributes wait).  The id changes only where the process changes it: a
// root restore makes a symbolic link as its owner and switches back (the
// link creation calls RdaEffectiveUidChanged afterwards), and a forked child
// may give up root (a fork handler forgets the kept id in every child).
#pragma once

#include <sys/types.h>

// The process's effective user id: the kept one, read with geteuid on the
// first call, after RdaEffectiveUidChanged and in a forked child.
uid_t RdaEffectiveUid(void);

// The process's effective group id, kept with the user id.
gid_t RdaEffectiveGid(void);

// Forgets the kept ids: the next RdaEffectiveUid or RdaEffectiveGid reads
// them again.  Called by whatever changed the process's user or group ids.
void RdaEffectiveUidChanged(void);

// The process's file mode creation mask, read once (the restore never
// changes it).
mode_t RdaProcessUmask(void);
