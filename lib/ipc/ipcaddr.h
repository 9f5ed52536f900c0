// Address texts: what kind of text an address string is, its groups, the
// numeric text of a socket address, the address lists of a host as texts and
// ranges of addresses.
//
// Arrays of address texts are kind-7 arrays (owned strings) returned by
// value; the caller frees them with array_free.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "cmn/container/array.h"
#include "ipc/ipcrec.h"

// Kinds of address text (IpcGetAddrType).
#define IPC_ADDR_INVALID (-1)
#define IPC_ADDR_NAME 0
#define IPC_ADDR_IPV4 1
#define IPC_ADDR_IPV6 2

// Classes of IpcResolveIPAddressList's flags.
#define IPC_IPLIST_LOCAL 0x1   // keep loopback and IPv6 link-local addresses
#define IPC_IPLIST_OTHER 0x2   // keep every other address
#define IPC_IPLIST_GROUPS 0x4  // write IPv6 as eight "%x" groups, no zero compression

// What `text` is: IPC_ADDR_NAME (a letter, '-' or '_' in a text without ':'),
// IPC_ADDR_IPV4 (exactly four numbers "%3d.%3d.%3d.%3d", not range-checked),
// IPC_ADDR_IPV6 (':' and only hexadecimal digits, ':' and '.'), or
// IPC_ADDR_INVALID (anything else, also NULL).
int IpcGetAddrType(const char* text);

// Parses an address literal into groups stored one per element of
// `groups[8]`: eight 16-bit groups (most significant first) for a text with
// ':', else four bytes.  Returns 0, or -1 (traced) when inet_pton refuses it.
int IpcIPToGroups(const char* text, uint32_t groups[8]);

// The numeric text of `address` in the instance's scratch text, valid until
// the next call; "" for a NULL instance or an address without numeric form.
const char* IpcSockAddrToStr(IpcInstance* inst, const struct sockaddr* address, socklen_t length);

// Wall-clock seconds with millisecond resolution (time seam), for timing
// lookups.
double IpcTimeNow(void);

// The addresses of `host` as numeric texts, filtered and written by the
// IPC_IPLIST_* flags; an empty array when the host does not resolve.
array_t IpcResolveIPAddressList(const char* host, int flags);

// IpcResolveIPAddressList with its items and length traced at level 60.
array_t IpcGetIPAddressList(const char* host, int flags);

// The first address text of IpcResolveIPAddressList (at most 64 characters)
// in `destination` (65 bytes), empty when there is none.  Returns destination.
char* IpcGetIPAddress(const char* host, char* destination, int flags);

// The addresses from `first` up to `last` (NULL or empty: 255 addresses
// upwards), counted in the last group with a carry, ending at the first
// address whose every group reaches `last`'s, at most 255 texts.  Both ends
// must be literals of one family; otherwise error 3011 (severity 2) and an
// empty array.
array_t IpcGetIPRangeList(const char* first, const char* last);
