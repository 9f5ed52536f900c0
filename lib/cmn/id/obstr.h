// Object names and user texts.
//
// An object name names one backup object in one line:
//   "%02d%s%s%s%s%s%s" = type, " ", host, ":", mount point, " // ", label
// A host that holds ':' (an IPv6 address) is written in square brackets; the
// label is cut at 80 characters and the whole text at 1184.  The reader takes
// the first blank, then the first ':' behind the host (behind the ']' of a
// bracketed host), then the first " // " behind that colon: so a host holds no
// ':' unless bracketed, and a mount point may hold ':' but not " // ".
#pragma once

// Longest texts (characters, without the NUL) of an object name and its parts.
#define OBJNAME_MAX 1184
#define OBJNAME_HOST_MAX 64       // as read back (255 as written)
#define OBJNAME_MOUNT_MAX 1023
#define OBJNAME_LABEL_MAX 80
#define USERHOST_MAX 255
#define USERHOST_USER_MAX 60      // user and domain
#define USERHOST_HOST_MAX 64

// Writes the object name of the pieces into `out` (OBJNAME_MAX + 1 bytes);
// NULL pieces count as empty.  Returns 0.
int StrToObjectNameEx(int type, const char* host, const char* mountpoint, const char* label, char* out);

// StrToObjectNameEx after turning the mount point's separators (slash or
// backslash, runs of them) into single slashes.  Returns 0.
int StrToObjectName(int type, const char* host, const char* mountpoint, const char* label, char* out);

// Splits object name `name` into the outputs that are given (each may be
// NULL): type, host (OBJNAME_HOST_MAX + 1 bytes, without brackets), mount
// point (OBJNAME_MOUNT_MAX + 1) and label (OBJNAME_LABEL_MAX + 1).  The given
// outputs are cleared first.  Returns 0; -1 with a trace line naming the
// fault when the name does not parse or a part is too long.
int StrFromObjectName(int* type, char* host, char* mountpoint, char* label, const char* name);

// Display form of an object name into `out` (OBJNAME_MAX + 1 bytes): host
// (bracketed when it holds ':'), ':', mount point, a blank and the label in
// double quotes.  Returns 0; -1 with `out` = "" when the name does not parse.
int StrObjectNameDisplay(char* out, const char* name);

// User text into `out` (USERHOST_MAX + 1 bytes): "domain\user@host" with
// `backslash`, else "user.domain@host"; user and domain cut at 60 characters,
// host at 64, NULL pieces empty.  Returns the length written.
int StrFormatUserHost(char* out, const char* user, const char* domain, const char* host, int backslash);

// Splits a user text of either form into user and domain (60 + 1 bytes each)
// and host (64 + 1 bytes); the outputs are cleared first and parts cut to
// their limits.  Returns the host's length; 0 when a delimiter is missing.
int StrParseUserDomainHost(const char* text, char* user, char* domain, char* host);
