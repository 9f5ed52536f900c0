// The browse agent dirlst: the directory-list service, one query at a time.
//
// dirlst checks its mount point (opt.browsePath, "/" by default) and then
// answers FUN_FSLISTDIR queries of the session manager: every entry of the
// asked directory as a record of RES_FSLISTDIR replies built in maIpcBuffer
// (at most BDA_IPC_BUFFER_SIZE bytes each), then exactly one MSG_RESULT with
// the query's error state (the first mark wins; code 0 when all went well).
// Problems of one query never end the program; only the connection does.
// A query path is listed only when it is the mount point or lies below it as
// written (no "." or ".." component); its directory is opened once from the
// mount point's descriptor, one component at a time without following
// links, must still lie below the mount point, and is listed from that
// descriptor.  An entry whose path would reach DIRLST_PATH_SIZE bytes is
// left out, and the result then says that the directory could not be listed
// whole (1305 with ENAMETOOLONG).
//
// An entry's record: name, inode, type, owner, group, mode, both halves of
// the size, modification time, flags.  Entries that vanish before their
// stat are left out.  The result's codes: 1302 not on the mount point or
// invalid, 1303 no entries, 1304 remote, 1305 unreadable (also a read of
// the directory that fails part-way: the names before it are sent), 1306
// not a directory.  Each component of the query is stat-ed by the stat that
// asks no server of a mount root (bda/mountwatch.h): the root of a mount
// that can hang is answered as remote (1304) without a call on it; where
// remote directories are allowed (ZR4_ALLOW_REMOTE_MOUNT_POINT), or below
// the default mount point "/", its probe's stat stands for it.
//
// The configuration object, when the system-recovery module is installed
// and asked for (dirlst::confCheckVol): without a real mount at
// "/CONFIGURATION" its listing holds only the pseudo-entry
// "SystemRecoveryData" (type DIRLST_SRD_TYPE, owner and group -2); on a
// real mount the pseudo-entry comes before the mount's entries, or, when
// the mount already holds "SystemRecoveryData", listing that directory is
// marked critical (1302, "fake directory exists").
#pragma once

#include <cstdint>

// The codes of the marks a query or the start can carry are DIRLST_ERR_* of
// set 12 (cmn/core/msg12.def).
#include "cmn/core/catsets.h"

// Size of the path buffer of a query (1023 characters and the NUL).
#define DIRLST_PATH_SIZE 1024

// The type code of the configuration object's pseudo-entry.
#define DIRLST_SRD_TYPE 26

// 1 when no -browse was given and the mount point is "/".
extern int32_t defaultMountPoint;

// Ends the program: OptFree, the session-manager connection shut down and
// closed (when there is one), IPC and the common library ended, exit `code`.
[[noreturn]] void FsBrExit(int code);

// The report and console hook: discards the text (it is traced all the same).
// Returns 0.
int64_t reportHook(const char* text);

// Answers one query for `path` (a normalised path): the replies and the
// result go to the session-manager connection.  A failed send ends the
// program with FsBrExit(2).
void FsListDir(const char* path);

// The query loop: waits for messages of the session manager and answers
// FUN_FSLISTDIR queries; a message on any other handle closes that handle,
// other ids are ignored.  Never returns: FsBrExit(2) when the wait fails or
// the peer closes, FsBrExit(3) when a receive or the id's parse fails.
[[noreturn]] void DirlstServe(void);

// Reads a received message of `length` bytes in `message` (not necessarily
// terminated): the id, and for FUN_FSLISTDIR the path field normalised into
// `path` (DIRLST_PATH_SIZE bytes).  Returns the id; -1 when the id cannot be
// parsed.  A FUN_FSLISTDIR without its field, or whose path does not fit,
// gives `path` "" (refused by FsListDir as invalid).
int DirlstParseQuery(char* message, int length, char* path);

// 1 when `path` may be listed under the mount point `mount` as written: it
// begins with '/', is `mount` or continues it after a '/' (any such path when
// `mount` is "/"), and holds no "." or ".." component.  0 otherwise.
int DirlstPathOnMount(const char* path, const char* mount);
