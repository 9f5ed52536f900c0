// The security configuration of a context: the client and server
// configuration files in the Variant text notation, each with the file state
// it was last read with, and the cache of peer types; the document operations
// and the client configuration.
//
// Each IpcInstance holds one Sconfig (field `sconfig`), copied from the empty
// record `sconfigUndef` by IpcInit.  A document is loaded on first use and
// read again only when its file's size or modification time has changed; a
// missing file reads as an empty document (TLS off, no exceptions).  The
// content of a file read is traced at level 230 with password values
// masked.  Saving writes the whole document through a temporary file; a
// file that does not exist yet is made readable by its owner only (0600), an
// existing one keeps its mode.  The client configuration
// (`cmnPanConfigClient`, /etc/opt/zelt/client/ in an install, + the name in
// ZR4_ECC_CLIENTCONFIG, else "config") holds one keyed list "encryption":
// whether this host uses TLS, its certificate, key and trusted-certificates
// files, protocol versions, the command allowance and PKCS#12 keys kept for
// other programs.  The server configuration and the peer types are in
// sconfigpeer.h.
#pragma once

#include <cstdint>

#include "cmn/container/hash.h"
#include "cmn/core/varrec.h"
#include "cmn/os/zr4file.h"

// One configuration file.
struct ConfigDoc {
  Variant doc;      // the file's content, a keyed list; undefined when not loaded
  ZR4_STAT stat;    // the file's state when it was last read; zero when not read
  char path[1024];  // the full path once known
};

struct Sconfig {
  ConfigDoc client;   // the client configuration
  ConfigDoc server;   // the server configuration (per-host exceptions)
  hash_t peerCache;   // host name (heap copy, owned) -> peer type
  int64_t cacheTime;  // seconds of the last reset of peerCache, 0 = never
};

// The empty record every IpcInstance starts from (all undefined and zero).
extern const Sconfig sconfigUndef;

// Flags of Config_set and Config_set2.
#define CONFIG_SET_REPLACE 0x1  // a defined member is replaced
#define CONFIG_SET_MERGE 0x2    // Config_set: the value's members go into the member one by one

// Results of Config_updateEx.
#define CONFIG_READ 0       // the file was read (again)
#define CONFIG_MISSING 1    // the file is missing or cannot be examined; the document is empty
#define CONFIG_UNCHANGED 2  // size and modification time as remembered; nothing read
#define CONFIG_NOPATH (-1)  // no path known

// TLS protocol numbers of the version texts.
#define SCONFIG_TLS1 0x301    // "TLSv1"
#define SCONFIG_TLS1_1 0x302  // "TLSv1.1"
#define SCONFIG_TLS1_2 0x303  // "TLSv1.2"

// ---- documents ----

// With directory and name, the document's path becomes "dir/name" first.
// Reads the file again when its size or modification time differ from the
// remembered ones.  Returns a CONFIG_* result (see above).
int Config_updateEx(ConfigDoc* doc, const char* dir, const char* name);

// Forgets the remembered file state and runs Config_updateEx.  Returns the
// document (borrowed; VarUndef for a NULL document).
const Variant* Config_readEx(ConfigDoc* doc, const char* dir, const char* name);

// Writes the document's text to its path (set first from directory and name
// when both are given).  A file that does not exist yet is created with mode
// 0600; an existing file keeps its mode.  0, or -1 without a path or when the
// write fails (error 1012 marked).
int Config_saveEx(ConfigDoc* doc, const char* dir, const char* name);

// Empties the document and forgets the file state.  Nothing for NULL.
void Config_free(ConfigDoc* doc);

// The member `key` of `list` (borrowed), or NULL.
Variant* Config_get(const Variant* list, const char* key);

// Member key2 of member key when that is defined (borrowed), else NULL.
Variant* Config_get2(const Variant* list, const char* key, const char* key2);

// Sets, merges or removes member `key` of `list`: a NULL value removes it
// (NULL result; the other members keep their order, and slots of `list` lent
// before are no longer valid); a defined value that is not a keyed list is refused (NULL);
// an existing defined member is merged member by member (CONFIG_SET_MERGE,
// each replacing only with CONFIG_SET_REPLACE), replaced (CONFIG_SET_REPLACE
// alone) or left; otherwise the member becomes a copy of the value.  Returns
// the member (borrowed) or NULL; the value is only read.
Variant* Config_set(Variant* list, int flags, const char* key, const Variant* value);

// Sets member key2 of member key (made when missing) to a copy of the value;
// a defined member key2 is replaced only with CONFIG_SET_REPLACE.  A NULL
// value removes key2.  Returns member key2 (borrowed) or NULL.
Variant* Config_set2(Variant* list, int flags, const char* key, const char* key2, const Variant* value);

// ---- client configuration ----

// The client file's name: ZR4_ECC_CLIENTCONFIG, or "config" when unset;
// looked up once per process.
const char* SconfigClientFileName(void);

// The document operations on the client file (cmnPanConfigClient).  Read and
// update return Config_updateEx's result (read: after forgetting the file
// state); save returns Config_saveEx's.  -1 for a NULL record.
int Sconfig_readClientConfig(Sconfig* s);
int Sconfig_updateClientConfig(Sconfig* s);
int Sconfig_saveClientConfig(Sconfig* s);

// 1 when "encryption"."enabled" is a non-zero integer, a text holding a
// non-zero number or a true boolean; else 0 (also for a NULL record).  The
// client file is read again first when it changed.
int Sconfig_isSecureEnabled(Sconfig* s);

// The setting that turns the check of the server's host name off, for cells
// whose certificates name no hosts: "encryption"."check_host".
#define SCONFIG_CHECK_HOST "check_host"

// 0 when "encryption"."check_host" is 0 (an integer, a text holding 0 or a
// false boolean); else 1: the client checks that the server's certificate
// names the host it connected to (also for a NULL record).
int Sconfig_isHostCheckEnabled(Sconfig* s);

// The protocol number of "encryption".key ("tls_version_min" or
// "tls_version_max"): SCONFIG_TLS1* for the exact texts "TLSv1", "TLSv1.1",
// "TLSv1.2"; 0 for anything else, a missing member or a NULL record.
int Sconfig_getTlsVersion(Sconfig* s, const char* key);

// "encryption"."allow_cmd" when it is a text (borrowed), else NULL.
const char* Sconfig_getAllowCmd(Sconfig* s);

// The configured certificate chain, private key and trusted certificates
// files (borrowed texts of the document).  An absent key gets the default
// cmnPanClientCertificates/"qzxjcert.pem", stored in the document in memory
// only.  The file is not read again first.  NULL for a NULL record.
const char* Sconfig_getCertificateChainFile(Sconfig* s);
const char* Sconfig_getPrivateKeyFile(Sconfig* s);
const char* Sconfig_getTrustedCertificatesFile(Sconfig* s);

// Sets "encryption" from the keyed list `value` (CONFIG_SET_MERGE in flags:
// merged, each member replaced; otherwise replaced as a whole; NULL removes
// it) and saves the client file.  The save's result, -1 for a NULL record.
int Sconfig_setEncryption(Sconfig* s, const Variant* value, int flags);

// Sets "encryption"."allow_cmd" to the text (NULL removes it) and saves.  The
// save's result, -1 for a NULL record.
int Sconfig_setAllowCmd(Sconfig* s, const char* value);

// Sets "encryption".key to a copy of the value (NULL removes it) and saves.
// The save's result; 0 for a NULL record, -1 for a NULL key.
int Sconfig_setEncryptionKey(Sconfig* s, const char* key, const Variant* value);

// Set "tls_version_max" / "tls_version_min" to the text and save.  The
// save's result, -1 for a NULL record.
int Sconfig_setTlsVersionMax(Sconfig* s, const char* text);
int Sconfig_setTlsVersionMin(Sconfig* s, const char* text);

// Removes the six PKCS#12 keys from "encryption" and saves.  The save's
// result, -1 for a NULL record.
int Sconfig_clearPkcs12(Sconfig* s);

// Removes the PKCS#12 keys and every certificate and TLS key ("enabled", the
// three files, "csr_generated", "tls_version_min", "tls_version_max",
// "cert_generated", "cert_trustedca") and saves.  The save's result, -1 for a
// NULL record.
int Sconfig_clearCertConfig(Sconfig* s);

// Empties both documents and the peer cache (cacheTime 0).  Nothing for NULL.
void Sconfig_free(Sconfig* s);

// ---- constants ----

// The deepest certificate chain the TLS layer accepts: 9.
int SconfigCertVerifyDepth(void);

// Generates a 512-bit RSA key with exponent 65537 through the bound TLS
// library and frees it: 1, or 0 (traced with OpenSSL's reason at level 260;
// also when the library is not bound).
int SconfigTestRsaKeyGen(void);
