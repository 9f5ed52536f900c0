// Portable directory wrappers: create, change, remove and search directories.
//
// Same rules as the file wrappers: descriptors are close-on-exec, unexpected
// failures are traced at level -2 with errno kept, ENOENT (and EEXIST for
// creation) are quiet.
#pragma once

#include <dirent.h>

// Flags of ZR4_DeleteDirectory.
#define ZR4_DELDIR_RECURSIVE 1  // empty the directory first, recursively
#define ZR4_DELDIR_KEEP 2       // keep the directory itself

// The state of one directory search; all NULL when no search is open.  The
// caller owns the record and releases it with ZR4_FindClose (a search that
// reaches its end or an error closes itself).
struct ZR4_FINDDATA {
  struct dirent* entry;  // current entry, borrowed from the stream
  DIR* dir;              // open directory stream
  char* copy;            // heap copy of the search text, cut at its last "/"
  char* pattern;         // the name pattern inside `copy`
};

// mkdir with `mode` exactly (0 means 0755; the umask is cleared for the
// call).  An existing directory is success; an existing non-directory fails
// with errno ENOTDIR.  Returns 0 or -1.
int ZR4_CreateDirectory(const char* path, int mode);

// chdir; returns 0 or -1 (ENOENT untraced).
int ZR4_ChangeDirectory(const char* path);

// Removes the directory `path` (or checks a symbolic link to one).  Flags:
// ZR4_DELDIR_RECURSIVE empties it first without ever following a symbolic
// link inside it; ZR4_DELDIR_KEEP keeps the directory itself.  Returns 0, or
// -1 on failure and when the path does not exist (only a level-10 line then).
int ZR4_DeleteDirectory(const char* path, int flags);

// Starts a search: `text` is a directory and a name pattern joined by "/".
// Returns 0 with the first matching name in `name` (1024 bytes; "." and ".."
// never), -1 when the directory does not exist or nothing matches, -2 for bad
// arguments or another failure.
int ZR4_FindFirstFile(ZR4_FINDDATA* search, const char* text, char* name);

// The next matching name into `name`: 0, -1 at the end (search closed), -2
// for bad arguments or a read error (search closed).
int ZR4_FindNextFile(ZR4_FINDDATA* search, char* name);

// Closes the stream and frees the copy; every field NULL afterwards.
// Accepts NULL.  Returns 0.
int ZR4_FindClose(ZR4_FINDDATA* search);
