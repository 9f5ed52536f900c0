// The poll set: descriptor variables registered with an interest, one poll
// call, then the result bits of each variable.
//
// A set is {holder, count}.  The holder owns a pollfd array grown by doubling
// from 4 entries; a set that brings no holder (NULL) uses the calling
// context's `pollHolder`, so every wait of a context reuses one array (freed
// by IpcExit).  Registering a variable {fd, slot} appends one pollfd and
// writes its 1-based slot into the variable; a variable holding -1 is not
// registered.
#pragma once

#include "ipc/ipcrec.h"

struct IpcPollSet {
  IpcPollHolder* holder;  // NULL: the context's pollHolder
  int32_t count;          // registered entries
};

// Registers `var` for `interest` (IPW_POLL_READ: POLLIN|POLLPRI|POLLRDNORM|
// POLLRDBAND; IPW_POLL_WRITE: POLLOUT|POLLWRNORM|POLLWRBAND; IPW_POLL_ERROR:
// the read set again).  A descriptor of -1 is ignored; a NULL set or variable
// or an empty interest is a caller error traced at level -2 (nothing added).
// A set without holder and without IPC instance registers nothing.
void ipw_poll_add(IpcPollSet* set, IpcPollVar* var, int interest);

// The result bits of a registered variable after IpcSelect: IPW_POLL_READ
// for POLLIN, POLLPRI, POLLRDNORM, POLLRDBAND, POLLERR, POLLHUP or POLLNVAL;
// IPW_POLL_WRITE for POLLOUT, POLLWRNORM, POLLWRBAND, POLLERR, POLLHUP or
// POLLNVAL; IPW_POLL_ERROR for POLLERR or POLLNVAL.  -1 when the variable is
// not registered in this set (slot out of range, or another descriptor there).
int ipw_poll_revents(IpcPollSet* set, IpcPollVar* var);

// 1 when any of `bits` is among the variable's result bits; 0 otherwise,
// also for a variable not registered in the set.
int ipw_poll_isset(IpcPollSet* set, IpcPollVar* var, int bits);

// poll over the registered entries with a time-out in milliseconds
// (negative: without limit).  A call interrupted by a signal is repeated only
// when cmnDefine_ORACLE_SIGNALS is set.  Returns poll's result (-1 with errno
// on failure).
int IpcSelect(IpcPollSet* set, int timeoutMs);

// Waits on one descriptor with a private one-slot set.  Returns IpcSelect's
// result when it is 0 (time-out) or negative, else the descriptor's result
// bits.
int ipw_poll_fd(int fd, int interest, int timeoutMs);
