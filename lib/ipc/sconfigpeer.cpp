// The server security configuration and the peer-type decision.
//
// The peer cache maps a host text (a heap copy the cache owns) to its peer
// type, stored in the value pointer.  It is made on the first refresh and
// emptied when the server file was read again or SCONFIG_CACHE_SECONDS have
// passed since it was last emptied, so an answer lives at most that long.
// The name look-ups of the decision (locality, same host) may mark errors;
// those are cleared, since an unresolvable entry only means "no match".
#include "ipc/sconfigpeer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/cell/cmnresolve.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipchost.h"
#include "ipc/ipclocal.h"

static const char rcsid[] = "$Id: /src/lib/ipc/sconfigpeer.cpp#1 $";

// The server file's name below cmnPanConfig.
static const char kServerFile[] = "config";

static int Kind(const Variant* v) { return v != nullptr && v->cls != nullptr ? v->cls->type : var_type_null; }

// The host names of a blank-separated list, empty names skipped.
static std::vector<std::string> SplitHosts(const char* hosts) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = hosts; *p != '\0'; p++) {
    if (*p == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Clears the error record when it was clean before a look-up marked it.
static void ClearLookupError(int markedBefore) {
  if (markedBefore == 0 && ErhGetError() != 0) ErhClear(rcsid, __LINE__);
}

// ---- documents ----

int Sconfig_readServerConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  memset(&s->server.stat, 0, sizeof s->server.stat);
  return Config_updateEx(&s->server, cmnPanConfig, kServerFile);
}

int Sconfig_updateServerConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  return Config_updateEx(&s->server, cmnPanConfig, kServerFile);
}

int Sconfig_saveServerConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  return Config_saveEx(&s->server, cmnPanConfig, kServerFile);
}

// True for an undefined value and a keyed list without members.
static bool IsEmptyEntry(const Variant* v) {
  return v->cls == nullptr || (Kind(v) == var_type_list && CmnVarCount(v) == 0);
}

// The keys of the server document's members for which `drop` holds.
template <typename Pred>
static std::vector<std::string> KeysWhere(const Variant* doc, Pred drop) {
  std::vector<std::string> keys;
  VarIter it = CmnVarIterBegin(doc);
  while (CmnVarIterNext(&it)) {
    const char* key = CmnVarIterKey(&it);
    if (key != nullptr && drop(CmnVarIterValue(&it))) keys.push_back(key);
  }
  return keys;
}

int Sconfig_pruneServerConfig(Sconfig* s) {
  if (s == nullptr) return -1;
  Variant* doc = &s->server.doc;
  VarIter it = CmnVarIterBegin(doc);
  while (CmnVarIterNext(&it)) {
    Variant* entry = CmnVarIterValue(&it);
    Variant* encryption = Config_get(entry, "encryption");
    if (encryption != nullptr && IsEmptyEntry(encryption)) Config_set(entry, 0, "encryption", nullptr);
  }
  for (const std::string& key : KeysWhere(doc, IsEmptyEntry)) Config_set(doc, 0, key.c_str(), nullptr);
  return Sconfig_saveServerConfig(s);
}

// ---- the peer cache ----

static void FreeKey(void* key) { safe_free(key, rcsid, __LINE__); }

int Sconfig_refresh(Sconfig* s) {
  if (s == nullptr) return -1;
  int rc = Config_updateEx(&s->server, cmnPanConfig, kServerFile);
  int64_t now = (int64_t)CmnNow();
  if (rc == CONFIG_READ || s->cacheTime == 0 || now - s->cacheTime > SCONFIG_CACHE_SECONDS) {
    hash_destroy(&s->peerCache, FreeKey, nullptr);
    hash_init(&s->peerCache, hashfn_string, hashcmp_string, 0);
    s->cacheTime = now;
  }
  return rc;
}

// ---- matching a host to its entry ----

// The text before the first point, at most 64 characters.
static std::string FirstLabel(const char* name) {
  std::string label(name, strcspn(name, "."));
  return label.size() > 64 ? label.substr(0, 64) : label;
}

Variant* Sconfig_getClientConfig(Sconfig* s, const char* host) {
  DbgFcnIn(rcsid, __LINE__, "Sconfig_getClientConfig", 260, "host:%s", host != nullptr ? host : "");
  Variant* found = nullptr;
  const Variant* doc = s != nullptr ? &s->server.doc : nullptr;
  if (doc != nullptr && host != nullptr) {
    // 1. the member named exactly so
    VarIter it = CmnVarIterBegin(doc);
    while (found == nullptr && CmnVarIterNext(&it)) {
      const char* key = CmnVarIterKey(&it);
      if (key != nullptr && strcmp(key, host) == 0) found = CmnVarIterValue(&it);
    }
    // 2. a member of the same kind that compares equal, or for two host
    //    names one with the same first label that is the same host
    int kind = IpcGetAddrType(host);
    it = CmnVarIterBegin(doc);
    while (found == nullptr && CmnVarIterNext(&it)) {
      const char* key = CmnVarIterKey(&it);
      if (key == nullptr || IpcGetAddrType(key) != kind) continue;
      int marked = ErhGetError();
      if (CmnHostNameCmp(key, host) == 0 ||
          (kind == 0 && CmnHostNameCmp(FirstLabel(key).c_str(), FirstLabel(host).c_str()) == 0 &&
           IpcIsSameHost(key, host) == 1)) {
        found = CmnVarIterValue(&it);
      }
      ClearLookupError(marked);
    }
    // 3. any member that is the same host
    it = CmnVarIterBegin(doc);
    while (found == nullptr && CmnVarIterNext(&it)) {
      const char* key = CmnVarIterKey(&it);
      if (key == nullptr) continue;
      int marked = ErhGetError();
      if (IpcIsSameHost(key, host) == 1) found = CmnVarIterValue(&it);
      ClearLookupError(marked);
    }
  }
  DbgFcnOut(rcsid, __LINE__, "Sconfig_getClientConfig", 260, "(ptr) %p", (void*)found);
  return found;
}

// ---- the peer type ----

int Sconfig_peerType(Sconfig* s, const char* host) {
  if (s == nullptr || host == nullptr) {
    DbgPlain(260, "[%s] no configuration or host (%s:%d)", "Sconfig_peerType", rcsid, __LINE__);
    return -1;
  }
  if (Sconfig_isSecureEnabled(s) == 0) return 0;
  Sconfig_refresh(s);
  HashPos pos;
  if (hash_find(&pos, &s->peerCache, host) == 1) return (int)(intptr_t)(*pos.link)->value;

  int type = 1;
  int readLocal = 0;
  EnvReadInt("ZR4SEC_READ_LOCAL_EXCEPTIONS", &readLocal);
  int marked = ErhGetError();
  bool local = readLocal != 1 && IpcIPIsLocal(host) == 1;
  ClearLookupError(marked);
  if (!local) {
    Variant* entry = Sconfig_getClientConfig(s, host);
    if (entry == nullptr) {
      DbgPlain(260, "[%s] Config file not found", "Sconfig_peerType");
    } else if (CmnVarGetInt(CmnVarListFindPath(entry, "encryption/exception")) == 1) {
      type = 0;
    }
  }
  if (s->peerCache.hashfn != nullptr && hash_find(&pos, &s->peerCache, host) == 0) {
    size_t n = strlen(host) + 1;
    char* key = static_cast<char*>(safe_malloc(n, rcsid, __LINE__));
    memcpy(key, host, n);
    hash_insert(&pos, key, (void*)(intptr_t)type);
  }
  return type;
}

// ---- host lists ----

int Sconfig_getPeersTypeEx(Sconfig* s, const char* hosts) {
  if (s == nullptr || hosts == nullptr) return -1;
  Sconfig_refresh(s);
  int withEntry = 0, enabled = 0;
  for (const std::string& host : SplitHosts(hosts)) {
    Variant* encryption = Config_get2(&s->server.doc, host.c_str(), "encryption");
    if (encryption == nullptr) continue;
    withEntry++;
    if (CmnVarGetInt(Config_get(encryption, "enabled")) != 0) enabled++;
  }
  if (withEntry == 0) return -1;
  if (enabled == 0) return 0;
  return enabled == withEntry ? 1 : 2;
}

// Adds the name to the refused list when there is one.
static void Refuse(Variant* refused, const std::string& host) {
  if (refused == nullptr) return;
  Variant name;
  CmnVarArrayAppend(refused, *CmnVarNewString(&name, host.c_str()));
}

// Gives the host an exception when its name resolves.
static void AddException(Sconfig* s, const std::string& host, Variant* refused) {
  int marked = ErhGetError();
  bool resolves = IpcGetHostInfo(host.c_str()) != nullptr;
  ClearLookupError(marked);
  if (!resolves) {
    DbgPlain(60, "[%s] invalid hostname: %s", "Sconfig_setPeersTypeEx", host.c_str());
    Refuse(refused, host);
    return;
  }
  Variant one;
  CmnVarNewInt(&one, 1);
  Variant* entry = Config_set(&s->server.doc, 0, host.c_str(), &VarUndef);
  Config_set2(entry, CONFIG_SET_REPLACE, "encryption", "exception", &one);
}

// Takes the host's exception away, after replacing its entry by `value`.
static void RemoveException(Sconfig* s, const std::string& host, const Variant* value, Variant* refused) {
  if (value != nullptr) Config_set(&s->server.doc, CONFIG_SET_REPLACE, host.c_str(), value);
  Variant* entry = Config_get(&s->server.doc, host.c_str());
  if (Config_get2(entry, "encryption", "exception") == nullptr) {
    DbgPlain(60, "[%s] not in ex.list: %s", "Sconfig_setPeersTypeEx", host.c_str());
    Refuse(refused, host);
    return;
  }
  Config_set2(entry, 0, "encryption", "exception", nullptr);
}

// Removes the host's entry.
static void DeleteEntry(Sconfig* s, const std::string& host) {
  if (Config_get(&s->server.doc, host.c_str()) == nullptr) {
    DbgPlain(60, "[%s] Host not found in config file : %s", "Sconfig_setPeersTypeEx", host.c_str());
    return;
  }
  Config_set(&s->server.doc, 0, host.c_str(), nullptr);
}

int Sconfig_setPeersTypeEx(Sconfig* s, int type, const char* hosts, const Variant* value, Variant* refused) {
  if (s == nullptr || hosts == nullptr || type < SCONFIG_PEERS_ADD || type > SCONFIG_PEERS_RESET) {
    DbgPlain(260, "[%s] bad arguments (%s:%d)", "Sconfig_setPeersTypeEx", rcsid, __LINE__);
    return -1;
  }
  Sconfig_refresh(s);
  if (type == SCONFIG_PEERS_REPLACE_ALL) {
    VarIter it = CmnVarIterBegin(&s->server.doc);
    while (CmnVarIterNext(&it)) Config_set2(CmnVarIterValue(&it), 0, "encryption", "exception", nullptr);
  }
  for (const std::string& host : SplitHosts(hosts)) {
    switch (type) {
      case SCONFIG_PEERS_ADD:
      case SCONFIG_PEERS_REPLACE_ALL:
        AddException(s, host, refused);
        break;
      case SCONFIG_PEERS_REMOVE:
        RemoveException(s, host, value, refused);
        break;
      case SCONFIG_PEERS_DELETE:
        DeleteEntry(s, host);
        break;
      case SCONFIG_PEERS_RESET:
        DeleteEntry(s, host);
        AddException(s, host, refused);
        break;
    }
  }
  return Sconfig_pruneServerConfig(s);
}

int Sconfig_setPeersType(Sconfig* s, int type, const char* hosts, const Variant* value) {
  return Sconfig_setPeersTypeEx(s, type, hosts, value, nullptr);
}

// ---- per-host values ----

// Member key of the host's "encryption", after a refresh; NULL when absent.
static Variant* HostKey(Sconfig* s, const char* host, const char* key) {
  Sconfig_refresh(s);
  return Config_get(Config_get2(&s->server.doc, host, "encryption"), key);
}

// Sets member key of the host's "encryption" (made when missing) and saves.
static int SetHostKey(Sconfig* s, const char* host, const char* key, const Variant* value) {
  Sconfig_refresh(s);
  Variant* entry = Config_set(&s->server.doc, 0, host, &VarUndef);
  Config_set2(entry, CONFIG_SET_REPLACE, "encryption", key, value);
  return Sconfig_saveServerConfig(s);
}

const char* Sconfig_getCertTrustedCA(Sconfig* s, const char* host) {
  if (s == nullptr || host == nullptr) return nullptr;
  Variant* v = HostKey(s, host, "cert_trustedca");
  return Kind(v) == var_type_string || Kind(v) == var_type_strbuf ? CmnVarGetString(v) : nullptr;
}

int Sconfig_setCertTrustedCA(Sconfig* s, const char* host, const char* text) {
  if (s == nullptr || host == nullptr || text == nullptr) return -1;
  if (*text == '\0') return 0;
  Variant v;
  CmnVarNewString(&v, text);
  int rc = SetHostKey(s, host, "cert_trustedca", &v);
  CmnVarFree(&v);
  return rc;
}

int Sconfig_getCertGenerated(Sconfig* s, const char* host) {
  if (s == nullptr || host == nullptr) return -1;
  Variant* v = HostKey(s, host, "cert_generated");
  if (v != nullptr && v->cls != nullptr) return (int)CmnVarGetInt(v);
  Variant* enabled = Config_get(Config_get2(&s->server.doc, host, "encryption"), "enabled");
  return enabled == nullptr || CmnVarGetInt(enabled) == 0 ? 2 : 0;
}

int Sconfig_setCertGenerated(Sconfig* s, const char* host, int value) {
  if (s == nullptr || host == nullptr) return -1;
  if (value < 0) return 0;
  Variant v;
  CmnVarNewInt(&v, value);
  return SetHostKey(s, host, "cert_generated", &v);
}

int Sconfig_getCertGeneratedEx(Sconfig* s, const char* host) {
  if (s == nullptr || host == nullptr) return -1;
  Variant* v = Config_get(Config_get2(&s->server.doc, host, "encryption"), "cert_generated");
  if (v == nullptr || v->cls == nullptr) return -2;
  return (int)CmnVarGetInt(v);
}
