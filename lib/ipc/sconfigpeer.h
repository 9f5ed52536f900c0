// The server security configuration and the peer types.
//
// The server file (`cmnPanConfig`/"config", /etc/opt/zelt/server/config in
// an install) holds one keyed list per peer
// host, named by the host's name or address as written, each with a member
// "encryption": "exception" (1: the host may talk plain although TLS is on
// here), "enabled", "cert_trustedca", "cert_generated".  A peer type is 1
// when the peer must use TLS, 0 when it may talk plain.  The answers are
// cached per host in the record's peerCache; the cache is emptied when the
// server file is read again and at the latest 300 seconds after it was last
// emptied (the time seam's CmnNow).  Nothing is refreshed or cached while TLS
// is off in the client configuration.
#pragma once

#include "cmn/core/varrec.h"
#include "ipc/sconfig.h"

// How long a cached peer type lives at most, in seconds.
#define SCONFIG_CACHE_SECONDS 300

// Kinds of Sconfig_setPeersTypeEx.
#define SCONFIG_PEERS_ADD 1          // give each resolvable host an exception
#define SCONFIG_PEERS_REMOVE 2       // take each host's exception away (its entry replaced by the value first)
#define SCONFIG_PEERS_REPLACE_ALL 3  // every exception of the file removed, then as SCONFIG_PEERS_ADD
#define SCONFIG_PEERS_DELETE 4       // remove each host's entry
#define SCONFIG_PEERS_RESET 5        // SCONFIG_PEERS_DELETE, then SCONFIG_PEERS_ADD

// The document operations on the server file (cmnPanConfig/"config").  Read
// and update return Config_updateEx's result, save Config_saveEx's; -1 for a
// NULL record.
int Sconfig_readServerConfig(Sconfig* s);
int Sconfig_updateServerConfig(Sconfig* s);
int Sconfig_saveServerConfig(Sconfig* s);

// Removes every host's "encryption" member that is empty, then every host
// entry that is empty, and saves the server file.  The save's result, -1 for
// a NULL record.
int Sconfig_pruneServerConfig(Sconfig* s);

// Reads the server file again when it changed; when it was read, or the
// cache was never made, or more than SCONFIG_CACHE_SECONDS passed since it
// was, the cache is emptied (keys freed) and stamped now.  Returns
// Config_updateEx's result, -1 for a NULL record.
int Sconfig_refresh(Sconfig* s);

// The server file's entry for `host` (borrowed), or NULL: the member named
// exactly so; else, among the members of the host's kind (name, IPv4, IPv6)
// in file order, the first that compares equal (CmnHostNameCmp) or, for two
// host names with equal first labels, denotes the same host; else the first
// member that denotes the same host (IpcIsSameHost).  Errors of the look-ups
// are cleared.
Variant* Sconfig_getClientConfig(Sconfig* s, const char* host);

// The peer type of `host`: 0 while TLS is off in the client configuration; 1
// for this host (unless ZR4SEC_READ_LOCAL_EXCEPTIONS is 1) and for a host
// without an exception; 0 for a host whose entry has "encryption/exception"
// 1.  -1 for a NULL record or host.  Cached as described above.
int Sconfig_peerType(Sconfig* s, const char* host);

// For the host names in `hosts` (separated by blanks): -1 when none has an
// "encryption" entry, 0 when none of those has "enabled" set, 1 when all of
// them have, 2 when some have and some have not.  -1 for NULL arguments.
int Sconfig_getPeersTypeEx(Sconfig* s, const char* hosts);

// Changes the exceptions of the hosts in `hosts` (blank-separated, empty
// names skipped) by `type` (SCONFIG_PEERS_*; `value` is the replacement entry
// of SCONFIG_PEERS_REMOVE), then prunes and saves the server file.  Names
// that could not be resolved (add) or had no exception (remove) are appended
// as strings to the array `refused` when it is not NULL.  The save's result;
// -1 for NULL arguments or an unknown type (nothing changed).
int Sconfig_setPeersTypeEx(Sconfig* s, int type, const char* hosts, const Variant* value, Variant* refused);

// Sconfig_setPeersTypeEx without the list of refused names.
int Sconfig_setPeersType(Sconfig* s, int type, const char* hosts, const Variant* value);

// The host's "cert_trustedca" text (borrowed), or NULL.
const char* Sconfig_getCertTrustedCA(Sconfig* s, const char* host);

// Sets the host's "cert_trustedca" and saves: the save's result; 0 without
// doing anything for an empty text; -1 for NULL arguments.
int Sconfig_setCertTrustedCA(Sconfig* s, const char* host, const char* text);

// The host's "cert_generated"; when absent, 2 when its "enabled" is absent or
// 0 and 0 when it is set.  -1 for NULL arguments.
int Sconfig_getCertGenerated(Sconfig* s, const char* host);

// Sets the host's "cert_generated" and saves: the save's result; 0 without
// doing anything for a negative value; -1 for NULL arguments.
int Sconfig_setCertGenerated(Sconfig* s, const char* host, int value);

// The host's "cert_generated" as the document in memory holds it (the file
// is not read again); -2 when absent, -1 for NULL arguments.
int Sconfig_getCertGeneratedEx(Sconfig* s, const char* host);
