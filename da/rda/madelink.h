// The symbolic links this restore created, known by their identity.
//
// A link that came out of the stream points wherever the backup said; were
// the restore to follow it (keep it as a directory on the way, write a file
// through it), later names of the same stream could reach outside the
// output tree.  The object layer records each link it makes by its device
// and inode number, so the link is known whatever name reaches it (another
// spelling, a hard link of it, another tree's target); the conflict
// resolution never keeps such a link as a directory nor writes through it,
// and the walk below a target (rda/rdaat.h) never follows it.  The record is
// the process's, until RdaMadeLinkFree.
#pragma once

#include <sys/types.h>

// Records the link now at `path` (nothing when none stands there); the one
// RdaMadeLinkMade named last for `path` without asking the disk.
void RdaMadeLinkAdd(const char* path);

// The link just made at `path` is the one of device `dev` and inode `ino`
// (its creator saw it through a descriptor of its own): the next
// RdaMadeLinkAdd of `path` records that identity.  A null `path` forgets
// what was named.
void RdaMadeLinkMade(const char* path, dev_t dev, ino_t ino);

// 1 when a symbolic link stands at `path` and this restore made it.
int RdaMadeLinkIs(const char* path);

// 1 when the object of device `dev` and inode `ino` is a link this restore
// made.
int RdaMadeLinkIsId(dev_t dev, ino_t ino);

// Forgets every recorded link.
void RdaMadeLinkFree(void);
