// Name resolution of the IPC library: getaddrinfo under the context's
// preferred address family, host information with the per-context cache and
// the ZELT_HOSTS overrides, and the host name of an address.
//
// Address lists returned by the host-information calls belong to the cache or
// to the override table: the caller never frees them, and a list stays valid
// until a later lookup without the keep-cache flag empties the cache (at most
// once a minute) or IPC is torn down.  A caller that holds one list while it
// looks up a second name passes the keep-cache flag for the second lookup
// (as IpcIPIsLocal and IpcIsSameHost do).  A lookup that takes more than half
// a second is logged as a network performance warning.
#pragma once

#include <netdb.h>

#include "ipc/ipcrec.h"

// Seconds after which the host-information cache is emptied as a whole by
// the next lookup without the keep-cache flag (a difference above 60).
#define IPC_HOSTCACHE_SECONDS 60

// ipw_getaddrinfo under the preferred address family of the context's
// instance: when the preference excludes the family asked for, 0 with a NULL
// list and no lookup; a family of 0 for a non-empty host becomes AF_INET for
// an IPv4 literal, AF_INET6 for an IPv6 literal, the preference for a name
// and stays 0 for an invalid text.  Without an instance the arguments pass
// unchanged.  Returns 0 or the EAI_* code; the caller frees the list.
int IpcGetAddrInfo(const char* host, const char* service, int family, int socketType, int protocol, int flags,
                   struct addrinfo** result);

// The address list of `host` (owned by the cache or the override table; see
// the top), or NULL when it cannot be resolved (error 3011, severity 3).
// `tries` in all (ZR4_DNSTIMEOUT replaces it; 0 and 1 mean one), `pauseSec`
// seconds apart, retried only while the resolver answers neither EAI_NONAME
// nor EAI_NODATA.  Results, failures (NULL) included, are cached; overrides
// from ZELT_HOSTS are answered first and never cached.  With `keepCache` the
// cache is not emptied by this call.  Needs the context's IPC instance (3004).
struct addrinfo* IpcGetHostInfoEx(const char* host, int tries, int pauseSec, int keepCache);

// IpcGetHostInfoEx without the keep-cache flag.
struct addrinfo* IpcGetHostInfoRetry(const char* host, int tries, int pauseSec);

// IpcGetHostInfoRetry with 6 tries, 1 second apart: the library's lookup.
// Each try is one ipw_getaddrinfo, which repeats "try again" answers itself
// (ZR4_IPC_DNSRETRYCOUNT, ZR4_IPC_DNSRETRYTIME), so a resolver that keeps
// answering "try again" holds it about 35 seconds with the defaults: six
// tries of 5 seconds each (six calls 1 second apart) and five pauses of 1
// second between them.
struct addrinfo* IpcGetHostInfo(const char* host);

// Frees every key and every non-NULL address list of a host-information
// cache and empties it; the table stays usable.  Nothing for NULL.
void IpcHostInfoCacheFree(hash_t* cache);

// The override record of `host` from the instance's ZELT_HOSTS table (traced
// at level 80), NULL when it has none.  The record belongs to the table.
struct addrinfo* IpcGetHostFromEnv(IpcInstance* inst, const char* host);

// Fills the instance's override table from ZELT_HOSTS: comma-separated
// "name:address" tokens, the address an IPv4 or IPv6 literal (optionally in
// brackets); other tokens are traced and skipped, a later token for a name
// replaces an earlier one.  Returns the number of records stored.
int IpcLoadHostsFromEnv(IpcInstance* inst);

// Frees every name and record of the instance's override table; the table
// stays usable.
void IpcHostOverridesFree(IpcInstance* inst);

// IpcInit's host tables, in this order: an empty host-information cache with
// stamp 0, the override table from ZELT_HOSTS, the interface list and the
// preferred address family.
void IpcHostTablesInit(IpcInstance* inst);

// Releases the cache, the override table and the interface list of the
// instance (IpcExit and the instance's release); may run more than once.
void IpcHostTablesFree(IpcInstance* inst);

// The host name of an address text (or the canonical name of a host name),
// at most 64 characters, in `destination` (65 bytes); the numeric text for an
// address without a name; empty (error 3011, severity 2) when nothing
// answers.  Returns destination.
char* IpcGetHostname(const char* address, char* destination);
