// Host and process identity: node name, effective user and group, and the
// Linux distribution.  The database id the process was told is kept with the
// XJIDs whose number-only form refers to it (cmn/id/xjid.h).
#pragma once

#include <cstdint>

// Linux distribution codes of CmnGetLinuxDistro.
#define CMN_DISTRO_OTHER 14
#define CMN_DISTRO_SUSE 15
#define CMN_DISTRO_REDHAT 16

// The host name from gethostname, lower-cased, into `buffer` (at least 65
// bytes; at most 64 characters).  A failure is traced at level -2 and leaves
// the buffer empty.
void GetNodename(char* buffer);

// Puts the names of the effective user and group into the context record
// (at most 60 characters each).  Returns 0; a failed lookup is traced at
// level -2 and leaves its field as it was.
int CmnGetUserInfo(void);

// 16 when /etc/redhat-release exists, else 15 when /etc/SuSE-release exists,
// else 14.  Probed on the first call and cached for the process.
int CmnGetLinuxDistro(void);

