// The symbolic links this restore created.
//
// A link that came out of the stream points wherever the backup said; were
// the restore to follow it (keep it as a directory on the way, write a file
// through it), later names of the same stream could reach outside the
// output tree.  The object layer records each link it makes; the conflict
// resolution never keeps such a link as a directory and refuses a path that
// passes through one.  The record is the process's, until RdaMadeLinkFree.
#pragma once

#include <cstddef>

// Records the link made at `path` (a copy is kept).
void RdaMadeLinkAdd(const char* path);

// 1 when `path` is a recorded link and is still a symbolic link on disk.
int RdaMadeLinkIs(const char* path);

// The longest proper leading part of `path` (ending before a "/") that
// RdaMadeLinkIs, as its length; 0 when none.
size_t RdaMadeLinkOnPath(const char* path);

// Forgets every recorded link.
void RdaMadeLinkFree(void);
