// Security configuration documents and the client configuration.
//
// A ConfigDoc remembers the stat record of the file as it was read; a later
// update compares size and modification time and reads the file again only
// when either changed.  A missing file empties the document (so TLS counts as
// off).  Setters read the file again first, change the document in memory and
// save it whole; the certificate-file getters store their default in memory
// only.
#include "ipc/sconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipcsslapi.h"

static const char rcsid[] = "$Id: /src/lib/ipc/sconfig.cpp#1 $";

const Sconfig sconfigUndef = {};

// The file name of the certificates' default, below cmnPanClientCertificates.
static const char kDefaultCertFile[] = "qzxjcert.pem";

// The six PKCS#12 keys (written by other programs of the product).
static const char* const kPkcs12Keys[] = {"pkcs12_keystore_filename",       "pkcs12_keystore_password",
                                          "pkcs12_ca_certificate_filename", "pkcs12_ca_certificate_password",
                                          "pkcs12_private_key_filename",    "pkcs12_private_key_password"};

// The certificate and TLS keys that Sconfig_clearCertConfig removes besides.
static const char* const kCertKeys[] = {
    "enabled",         "trusted_certificates_file", "certificate_chain_file", "private_key_file", "csr_generated",
    "tls_version_min", "tls_version_max",           "cert_generated",         "cert_trustedca"};

static int Kind(const Variant* v) { return v != nullptr && v->cls != nullptr ? v->cls->type : var_type_null; }

static bool IsText(const Variant* v) { return Kind(v) == var_type_string || Kind(v) == var_type_strbuf; }

// Sets the document's path to dir/name; false (path left) when it does not
// fit into 1023 characters.
static bool SetPath(ConfigDoc* doc, const char* dir, const char* name) {
  char path[sizeof doc->path];
  int n = snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || n >= (int)sizeof path) {
    DbgPlain(230, "[%s] path too long: %s/%s (%s:%d)", "Config_updateEx", dir, name, rcsid, __LINE__);
    return false;
  }
  memcpy(doc->path, path, (size_t)n + 1);
  return true;
}

// Stores a copy of `value` as member `key` of `list`; the member, or NULL
// (copy released) when `list` is neither a list nor undefined.
static Variant* SetCopy(Variant* list, const char* key, const Variant* value) {
  Variant copy;
  CmnVarCopy(&copy, value);
  Variant* slot = CmnVarListSet(list, key, copy);
  if (slot == nullptr) CmnVarFree(&copy);
  return slot;
}

// Removes the member `key` (the first whose key matches, as the lookup
// matches) keeping the order of the others, so a saved file keeps its order.
// The list is rebuilt: slots of it lent before are no longer valid.
static void RemoveMember(Variant* list, const char* key) {
  const Variant* gone = CmnVarListGet(list, key);
  if (gone == nullptr) return;
  Variant kept;
  CmnVarListNew(&kept, static_cast<const char*>(nullptr));
  VarIter it = CmnVarIterBegin(list);
  while (CmnVarIterNext(&it)) {
    const Variant* value = CmnVarIterValue(&it);
    if (value == gone) continue;
    Variant copy;
    CmnVarListAppend(&kept, CmnVarIterKey(&it), *CmnVarCopy(&copy, value));
  }
  CmnVarFree(list);
  *list = kept;
}

// ---- documents ----

int Config_updateEx(ConfigDoc* doc, const char* dir, const char* name) {
  if (doc == nullptr) {
    DbgPlain(260, "[%s] no document (%s:%d)", "Config_updateEx", rcsid, __LINE__);
    return CONFIG_NOPATH;
  }
  if (dir != nullptr && name != nullptr && !SetPath(doc, dir, name)) return CONFIG_NOPATH;
  if (doc->path[0] == '\0') {
    DbgPlain(230, "[%s] no path (%s:%d)", "Config_updateEx", rcsid, __LINE__);
    return CONFIG_NOPATH;
  }
  ZR4_STAT st;
  if (ZR4_StatFile(doc->path, &st) != 0) {
    Config_free(doc);
    return CONFIG_MISSING;
  }
  if (st.size64 == doc->stat.size64 && st.mtime == doc->stat.mtime) return CONFIG_UNCHANGED;
  Config_free(doc);
  CmnVarLoadFile(&doc->doc, doc->path);
  if (DbgIsLevelOn(230)) {
    DbgPlain(230, "[%s] content of %s:", "Config_updateEx", doc->path);
    VarDbgDump(230, &doc->doc);
  }
  doc->stat = st;
  return CONFIG_READ;
}

const Variant* Config_readEx(ConfigDoc* doc, const char* dir, const char* name) {
  if (doc == nullptr) {
    DbgPlain(260, "[%s] no document (%s:%d)", "Config_readEx", rcsid, __LINE__);
    return &VarUndef;
  }
  memset(&doc->stat, 0, sizeof doc->stat);
  Config_updateEx(doc, dir, name);
  return &doc->doc;
}

int Config_saveEx(ConfigDoc* doc, const char* dir, const char* name) {
  if (doc == nullptr) {
    DbgPlain(260, "[%s] no document (%s:%d)", "Config_saveEx", rcsid, __LINE__);
    return -1;
  }
  if (dir != nullptr && name != nullptr && !SetPath(doc, dir, name)) return -1;
  if (doc->path[0] == '\0') {
    DbgPlain(230, "[%s] no path (%s:%d)", "Config_saveEx", rcsid, __LINE__);
    return -1;
  }
  // The writer gives a new file 0644 less the umask; the client file may hold
  // passwords, so a file made here is readable by its owner only.  An
  // existing file keeps its mode.
  bool created = false;
  int fd = cmnSys.open(doc->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    cmnSys.close(fd);
    created = true;
  }
  int rc = CmnVarSaveFile(&doc->doc, doc->path);
  if (rc != 0 && created) cmnSys.unlink(doc->path);
  return rc;
}

void Config_free(ConfigDoc* doc) {
  if (doc == nullptr) return;
  CmnVarFree(&doc->doc);
  memset(&doc->stat, 0, sizeof doc->stat);
}

Variant* Config_get(const Variant* list, const char* key) {
  if (list == nullptr || key == nullptr) return nullptr;
  return CmnVarListGet(list, key);
}

Variant* Config_get2(const Variant* list, const char* key, const char* key2) {
  Variant* member = Config_get(list, key);
  if (member == nullptr || member->cls == nullptr) return nullptr;
  return Config_get(member, key2);
}

Variant* Config_set(Variant* list, int flags, const char* key, const Variant* value) {
  if (list == nullptr || key == nullptr) {
    DbgPlain(260, "[%s] no list or key (%s:%d)", "Config_set", rcsid, __LINE__);
    return nullptr;
  }
  if (value == nullptr) {
    RemoveMember(list, key);
    return nullptr;
  }
  if (value->cls != nullptr && Kind(value) != var_type_list) return nullptr;
  Variant* member = CmnVarListGet(list, key);
  if (member != nullptr && member->cls != nullptr) {
    if ((flags & CONFIG_SET_MERGE) != 0) {
      VarIter it = CmnVarIterBegin(value);
      while (CmnVarIterNext(&it)) {
        Config_set2(list, flags & CONFIG_SET_REPLACE, key, CmnVarIterKey(&it), CmnVarIterValue(&it));
      }
    } else if ((flags & CONFIG_SET_REPLACE) != 0) {
      return SetCopy(list, key, value);
    }
    return CmnVarListGet(list, key);
  }
  return SetCopy(list, key, value);
}

Variant* Config_set2(Variant* list, int flags, const char* key, const char* key2, const Variant* value) {
  if (list == nullptr || key == nullptr || key2 == nullptr) {
    DbgPlain(260, "[%s] no list or key (%s:%d)", "Config_set2", rcsid, __LINE__);
    return nullptr;
  }
  if (value == nullptr) {
    Variant* member = CmnVarListGet(list, key);
    if (member != nullptr) RemoveMember(member, key2);
    return nullptr;
  }
  Variant* member = Config_set(list, 0, key, &VarUndef);
  if (member == nullptr) return nullptr;
  Variant* old = CmnVarListGet(member, key2);
  if (old != nullptr && old->cls != nullptr && (flags & CONFIG_SET_REPLACE) == 0) return old;
  return SetCopy(member, key2, value);
}

// ---- client configuration ----

const char* SconfigClientFileName(void) {
  static char name[1024];
  static bool known = false;
  if (!known) {
    const char* env = GetEnv("ZR4_ECC_CLIENTCONFIG");
    snprintf(name, sizeof name, "%s", env != nullptr ? env : "config");
    known = true;
  }
  return name;
}

int Sconfig_readClientConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  memset(&s->client.stat, 0, sizeof s->client.stat);
  return Config_updateEx(&s->client, cmnPanConfigClient, SconfigClientFileName());
}

int Sconfig_updateClientConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  return Config_updateEx(&s->client, cmnPanConfigClient, SconfigClientFileName());
}

int Sconfig_saveClientConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  return Config_saveEx(&s->client, cmnPanConfigClient, SconfigClientFileName());
}

// "encryption".key of the client configuration, read again first when the
// file changed; NULL when absent.
static Variant* ClientKey(Sconfig* s, const char* key) {
  Sconfig_updateClientConfig(s);
  return Config_get2(&s->client.doc, "encryption", key);
}

// A switch of the client configuration: a non-zero integer, a text holding
// a non-zero number or a true boolean is 1, another value of those kinds 0,
// anything else (absent) `absent`.
static int Switch(const Variant* v, int absent) {
  switch (Kind(v)) {
    case var_type_int:
    case var_type_string:
    case var_type_strbuf:
      return CmnVarGetInt(v) != 0 ? 1 : 0;
    case var_type_bool:
      return CmnVarIsTrue(v) ? 1 : 0;
    default:
      return absent;
  }
}

int Sconfig_isSecureEnabled(Sconfig* s) {
  if (s == nullptr) {
    DbgPlain(260, "[%s] no configuration (%s:%d)", "Sconfig_isSecureEnabled", rcsid, __LINE__);
    return 0;
  }
  return Switch(ClientKey(s, "enabled"), 0);
}

int Sconfig_isHostCheckEnabled(Sconfig* s) { return s != nullptr ? Switch(ClientKey(s, SCONFIG_CHECK_HOST), 1) : 1; }

int Sconfig_getTlsVersion(Sconfig* s, const char* key) {
  if (s == nullptr || key == nullptr) {
    DbgPlain(260, "[%s] no configuration or key (%s:%d)", "Sconfig_getTlsVersion", rcsid, __LINE__);
    return 0;
  }
  Variant* v = ClientKey(s, key);
  if (!IsText(v)) return 0;
  static const struct {
    const char* text;
    int version;
  } kVersions[] = {{"TLSv1", SCONFIG_TLS1}, {"TLSv1.1", SCONFIG_TLS1_1}, {"TLSv1.2", SCONFIG_TLS1_2}};
  const char* text = CmnVarGetString(v);
  for (const auto& entry : kVersions) {
    if (text != nullptr && strcmp(text, entry.text) == 0) return entry.version;
  }
  return 0;
}

const char* Sconfig_getAllowCmd(Sconfig* s) {
  if (s == nullptr) {
    DbgPlain(260, "[%s] no configuration (%s:%d)", "Sconfig_getAllowCmd", rcsid, __LINE__);
    return nullptr;
  }
  Variant* v = ClientKey(s, "allow_cmd");
  return IsText(v) ? CmnVarGetString(v) : nullptr;
}

// The configured file under "encryption".key, or the default stored there.
static const char* CertFile(Sconfig* s, const char* key, const char* caller) {
  if (s == nullptr) {
    DbgPlain(260, "[%s] no configuration (%s:%d)", caller, rcsid, __LINE__);
    return nullptr;
  }
  Variant* v = Config_get2(&s->client.doc, "encryption", key);
  if (v == nullptr || v->cls == nullptr) {
    Variant path;
    CmnVarStrPrintF(&path, nullptr, "%s/%s", cmnPanClientCertificates, kDefaultCertFile);
    v = Config_set2(&s->client.doc, 0, "encryption", key, &path);
    CmnVarFree(&path);
  }
  return v != nullptr ? CmnVarGetString(v) : nullptr;
}

const char* Sconfig_getCertificateChainFile(Sconfig* s) {
  return CertFile(s, "certificate_chain_file", "Sconfig_getCertificateChainFile");
}

const char* Sconfig_getPrivateKeyFile(Sconfig* s) {
  return CertFile(s, "private_key_file", "Sconfig_getPrivateKeyFile");
}

const char* Sconfig_getTrustedCertificatesFile(Sconfig* s) {
  return CertFile(s, "trusted_certificates_file", "Sconfig_getTrustedCertificatesFile");
}

int Sconfig_setEncryption(Sconfig* s, const Variant* value, int flags) {
  if (s == nullptr) return -1;
  Sconfig_updateClientConfig(s);
  int form = (flags & CONFIG_SET_MERGE) != 0 ? (CONFIG_SET_MERGE | CONFIG_SET_REPLACE) : CONFIG_SET_REPLACE;
  Config_set(&s->client.doc, form, "encryption", value);
  return Sconfig_saveClientConfig(s);
}

int Sconfig_setEncryptionKey(Sconfig* s, const char* key, const Variant* value) {
  if (s == nullptr) {
    DbgPlain(260, "[%s] no configuration (%s:%d)", "Sconfig_setEncryptionKey", rcsid, __LINE__);
    return 0;
  }
  if (key == nullptr) return -1;
  Sconfig_updateClientConfig(s);
  Config_set2(&s->client.doc, CONFIG_SET_MERGE | CONFIG_SET_REPLACE, "encryption", key, value);
  return Sconfig_saveClientConfig(s);
}

// Sets "encryption".key to a text (NULL removes it) and saves.
static int SetText(Sconfig* s, const char* key, const char* text) {
  if (s == nullptr) return -1;
  if (text == nullptr) return Sconfig_setEncryptionKey(s, key, nullptr);
  Variant v;
  CmnVarNewString(&v, text);
  int rc = Sconfig_setEncryptionKey(s, key, &v);
  CmnVarFree(&v);
  return rc;
}

int Sconfig_setAllowCmd(Sconfig* s, const char* value) { return SetText(s, "allow_cmd", value); }

int Sconfig_setTlsVersionMax(Sconfig* s, const char* text) { return SetText(s, "tls_version_max", text); }

int Sconfig_setTlsVersionMin(Sconfig* s, const char* text) { return SetText(s, "tls_version_min", text); }

// Removes the keys from "encryption" of the client document.
static void RemoveKeys(Sconfig* s, const char* const* keys, size_t count) {
  for (size_t i = 0; i < count; i++) Config_set2(&s->client.doc, 0, "encryption", keys[i], nullptr);
}

int Sconfig_clearPkcs12(Sconfig* s) {
  if (s == nullptr) return -1;
  Sconfig_updateClientConfig(s);
  RemoveKeys(s, kPkcs12Keys, sizeof kPkcs12Keys / sizeof kPkcs12Keys[0]);
  return Sconfig_saveClientConfig(s);
}

int Sconfig_clearCertConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  Sconfig_updateClientConfig(s);
  RemoveKeys(s, kPkcs12Keys, sizeof kPkcs12Keys / sizeof kPkcs12Keys[0]);
  RemoveKeys(s, kCertKeys, sizeof kCertKeys / sizeof kCertKeys[0]);
  return Sconfig_saveClientConfig(s);
}

// Frees the cache's keys and its buckets; the table can be filled again.
static void FreeCacheKey(void* key) { safe_free(key, rcsid, __LINE__); }

void Sconfig_free(Sconfig* s) {
  if (s == nullptr) return;
  Config_free(&s->client);
  Config_free(&s->server);
  hash_destroy(&s->peerCache, FreeCacheKey, nullptr);
  s->cacheTime = 0;
}

// ---- constants ----

int SconfigCertVerifyDepth(void) { return 9; }

int SconfigTestRsaKeyGen(void) {
  IpcGlobal* global = IpcPeekGlobal();
  const IpcSslApi* api = global != nullptr ? &global->tls.api : nullptr;
  if (api == nullptr || api->RSA_generate_key == nullptr || api->RSA_free == nullptr) {
    DbgPlain(260, "RSA_generate_key: err: %s\n", "TLS library not loaded");
    return 0;
  }
  rsa_st* rsa = api->RSA_generate_key(512, 65537, nullptr, nullptr);
  if (rsa == nullptr) {
    const char* reason = nullptr;
    if (api->ERR_get_error != nullptr && api->ERR_reason_error_string != nullptr) {
      reason = api->ERR_reason_error_string(api->ERR_get_error());
    }
    DbgPlain(260, "RSA_generate_key: err: %s\n", reason != nullptr ? reason : "");
    return 0;
  }
  api->RSA_free(rsa);
  return 1;
}
