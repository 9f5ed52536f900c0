// Name service of the common library: getaddrinfo with retries while the
// resolver answers "try again", canonical host names, and the port of the
// host's inet service.
#pragma once

#include <netdb.h>

// getaddrinfo(host, service, hints, result), repeated while it returns
// EAI_AGAIN, at most CmnDnsRetryCount() more times with CmnDnsRetryTimeMs()
// milliseconds between tries.  Returns getaddrinfo's last result; on 0 the
// caller frees *result with freeaddrinfo.
int CmnGetAddrInfo(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result);

// ZR4_IPC_DNSRETRYCOUNT (default 5; negative values give 5), read once.
int CmnDnsRetryCount(void);

// ZR4_IPC_DNSRETRYTIME in milliseconds (default 1000; negative values give
// 1000), read once.
int CmnDnsRetryTimeMs(void);

// The canonical, lower-case form of `shortName` in the context's host-name
// buffer (valid until the next call), or NULL for a NULL or empty name and
// when it cannot be resolved.  A name with a domain part ('.' followed by at
// least one character) is not resolved, only copied and lower-cased; a name
// whose answer carries no canonical name stays as it is.
char* CmnExpandHostname(const char* shortName);

// Heap copy (caller frees with safe_free) of the expanded name in *result:
// returns 1 when expanded, 0 when not (then a copy of `name`), -1 for a NULL
// name (*result NULL).
int CmnExpandHostName(const char* name, char** result);

// The cached inet service port, 0 until CmnGetInetPort was asked.
extern int glInetPort;

// The port of the host's inet service: ZR4INETPORT when it is a number from
// 1 to 65535, else the services entry "zelt"/"tcp", else 5555.  Computed once
// per process.
int CmnGetInetPort(void);

// ---- Host-name comparison ----

// Compares two host names (NULL as "") by the mode read once per process from
// ZR4_HOSTCMPINSENSITIVE (default 2): 0 exact, 1 ignoring case, other values
// lower-case names shorter than 64 characters (A-Z only) and compare longer
// ones as they are.  Result like strcmp.
int CmnHostNameCmp(const char* a, const char* b);

// Expands both names to their canonical form (a name that cannot be expanded
// stays as it is), keeps at most 64 characters of each, then CmnHostNameCmp.
int CmnHostNameCmpExpanded(const char* a, const char* b);
