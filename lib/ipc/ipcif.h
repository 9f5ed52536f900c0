// The host's network interfaces and the address family that connections
// prefer.
//
// The instance's interface list is an array of owned IpcInterface blocks,
// one per interface address that is up and IPv4 or IPv6.  It is built by
// IpcInit and rebuilt only by IpcGetInterfaceList(1); the preferred family
// follows it: 0 for both families, AF_INET for IPv4 only, AF_INET6 for IPv6
// only or no interface at all.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "cmn/container/array.h"
#include "ipc/ipcrec.h"

// One interface address.
struct IpcInterface {
  char name[256];                // interface name, at most 255 characters
  char addrText[65];             // numeric address text
  struct sockaddr_storage addr;  // family and address, port 0
  uint32_t addrLen;              // 16 for IPv4, 28 for IPv6
  uint32_t flags;                // the kernel's interface flags (IFF_UP set)
};

// Rebuilds the instance's interface list from getifaddrs and sets the
// preferred family to 0.  When getifaddrs fails or lists nothing, the
// SIOCGIFCONF pass fills the list instead.  Returns 0 when getifaddrs listed
// an interface, else -1 (whatever the fallback found).
int Ipc_listifs_getifaddrs(IpcInstance* inst);

// Appends the interfaces that SIOCGIFCONF reports (IPv4 or IPv6, up as
// SIOCGIFFLAGS says) to the instance's list, growing the request buffer by
// 8192 bytes while the answer fills it.  Returns the number appended, or -1
// when the socket or the request failed (traced).
int Ipc_listifs_SIOCGIFCONF(IpcInstance* inst);

// Appends one record (its address text made with IpcSockAddrToStr).  Returns
// the record, owned by the list, or NULL when the list cannot grow.
IpcInterface* IpcInterfaceListAdd(IpcInstance* inst, const char* name, const struct sockaddr* address,
                                  socklen_t length, uint32_t flags);

// Traces the list at level 112 and sets the instance's preferred family
// from it (see the top).
void IpcChooseAddressFamily(IpcInstance* inst);

// The context's interface list (owned by the instance), NULL without an
// instance (error 3004).  A non-zero `refresh` clears it, rebuilds it and
// chooses the preferred family again first.
array_t* IpcGetInterfaceList(int refresh);

// The record's address text.
const char* IpcInterfaceGetIP(const IpcInterface* record);

// 1 when the record's address is IPv6 and IPv4-mapped (::ffff:a.b.c.d) or
// IPv4-compatible (::a.b.c.d other than :: and ::1), else 0.
int IpcIPIsMapped(const IpcInterface* record);
