// Kernel and process limits that bound the number of connections, and the
// settings a host program gives the library through IpcSetConfig.
#pragma once

#include "ipc/ipcrec.h"

// The first integer of a /proc/sys file (at most 1023 bytes read, decimal);
// -1 when nothing could be read.
int IpcReadProcInt(const char* path);

// Zeroes `config` (NULL: a local record, for the trace lines only) and fills
// it: net/ipv4/tcp_max_syn_backlog, fs/file-max and net/core/somaxconn from
// /proc (-1 each when unreadable), the soft and hard RLIMIT_NOFILE.  The
// values are traced at level 112.
void IpcGetConfig(IpcConfig* config);

// Applies `config` (nothing for NULL): a non-zero soft or hard descriptor
// limit replaces the current one (the hard limit only for root; -1 means
// unlimited; 0 keeps the current value); then, when the process has an IPC
// settings record, a non-zero negotiation time-out becomes both the
// negotiation time-out and the TLS grace period, and the port map and the
// pass-sockets value are copied.
void IpcSetConfig(const IpcConfig* config);
