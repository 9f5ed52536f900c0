// Name resolution.  The state lives in the context's instance: the
// host-information cache (host name -> getaddrinfo list, NULL for a name that
// failed; keys are tracked copies) with the time it was last emptied, and the
// override table (host name -> one hand-built record whose address storage
// and canonical name are tracked allocations of its own, never passed to
// freeaddrinfo).  The cache is emptied only as a whole, so a list handed out
// stays valid until the next emptying.
#include "ipc/ipchost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcaddr.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcif.h"
#include "ipc/ipcinst.h"
#include "ipc/ipwrap.h"

// Turns host names into address lists and addresses back into names, with retries, tracing and
// slow-lookup warnings. A host-information lookup empties the cache if that is due, then tries the
// cache, then the ZELT_HOSTS records and last the resolver, whose answer it stores even when it is
// NULL. The reverse direction uses neither table and frees the lists it obtains itself. The
// getaddrinfo calls of both directions go through IpcGetAddrInfo, so the instance's family
// preference applies to both. The tables must be initialised before the first lookup and are
// released together.
static const char rcsid[] = "$Id: /src/lib/ipc/ipchost.cpp#1 $";

// Lookups slower than this write a warning line to debug.log.
static const double kSlowLookupSec = 0.5;

#define IPC_LOG(...) DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, nullptr, __VA_ARGS__)

// ---- getaddrinfo under the preferred family ------------------------------------

int IpcGetAddrInfo(const char* host, const char* service, int family, int socketType, int protocol, int flags,
                   struct addrinfo** result) {
  IpcInstance* inst = IpcPeekInstance();
  if (inst != nullptr) {
    // A preference of 0 matches neither pair, so nothing is refused then. A requested family of 0
    // passes too, so the lookups in this file, which all ask for 0, never end here.
    if ((inst->preferredFamily == AF_INET && family == AF_INET6) ||
        (inst->preferredFamily == AF_INET6 && family == AF_INET)) {
      *result = nullptr;
      // The code says success although there is no list, so a caller has to test the list as well
      // as the code.
      return 0;
    }
    if (host != nullptr && host[0] != '\0' && family == 0) {
      // A literal's own family wins over the preference: with AF_INET preferred, "::1" is still
      // asked for as AF_INET6, because the refusal above saw only the 0 the caller passed.
      switch (IpcGetAddrType(host)) {
        case IPC_ADDR_IPV4: family = AF_INET; break;
        case IPC_ADDR_IPV6: family = AF_INET6; break;
        case IPC_ADDR_NAME: family = inst->preferredFamily; break;
        default: family = 0; break;
      }
    }
  }
  return ipw_getaddrinfo(host, service, family, socketType, protocol, flags, result);
}

// ---- the cache ------------------------------------------------------------------

static void FreeKey(void* key) { safe_free(key, rcsid, __LINE__); }

static void FreeList(void* list) { freeaddrinfo(static_cast<struct addrinfo*>(list)); }

void IpcHostInfoCacheFree(hash_t* cache) {
  if (cache != nullptr) hash_destroy(cache, FreeKey, FreeList);
}

// The result at level 112, one line per element.
static void TraceHostInfo(const struct addrinfo* list) {
  // Leaves before the loop so that no address is converted to text when the level is off.
  if (!DbgIsLevelOn(112)) return;
  DbgPlain(112, "=== Host info ===");
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[64];
    ipw_getnumerichost(ai->ai_addr, ai->ai_addrlen, text);
    DbgPlain(112,
             "ai_flags=%-3d ai_family=%-3d ai_socktype=%-3d ai_protocol=%-3d ai_addrlen=%-3d ai_canonname='%.64s' "
             "ai_addr=%s",
             ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol, (int)ai->ai_addrlen,
             ai->ai_canonname != nullptr ? ai->ai_canonname : "", text);
  }
}

// The resolution loop: the list, or NULL with error 3011 marked.
static struct addrinfo* Resolve(const char* host, int tries, int pauseSec) {
  // The loop has no end condition of its own: each path returns except the retry, which continues
  // after its pause.
  for (int left = tries;;) {
    struct addrinfo* list = nullptr;
    double start = IpcTimeNow();
    int rc = IpcGetAddrInfo(host, nullptr, 0, SOCK_STREAM, IPPROTO_TCP, AI_CANONNAME, &list);
    // Saved at once, because the clock, log and trace calls that follow may change errno before
    // ErhMark reports it.
    int err = errno;
    double took = IpcTimeNow() - start;
    if (rc == 0) {
      if (took > kSlowLookupSec) IPC_LOG("ipw_getaddrinfo(%s) Network performance warning: took %f sec", host, took);
      // An answer without addresses counts as a failure and marks the error, but it is not
      // retried.
      if (list == nullptr) ErhMark(IPC_ERR_RESOLVE, err, "IpcGetHostInfoEx", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return list;
    }
    // These two codes are definite answers about the name, so another try would only cost time.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      DbgPlain(60, "[%s] getaddrinfo() returned %s -> don't retry", "IpcGetHostInfoEx",
               rc == EAI_NONAME ? "EAI_NONAME" : "EAI_NODATA");
      ErhMark(IPC_ERR_RESOLVE, err, "IpcGetHostInfoEx", ERH_SEV_CRITICAL, rcsid, __LINE__);
      return nullptr;
    }
    // Counts down before the test: with 6 tries, left runs 5, 4, 3, 2, 1 with a pause each time,
    // and the sixth failure makes it 0 and ends the loop. With 0 tries it becomes -1, so one
    // lookup is still made.
    if (--left > 0) {
      DbgPlain(60, "[%s] error=%d, %i retries left", "IpcGetHostInfoEx", rc, left);
      CmnSleepMs(pauseSec > 0 ? pauseSec * 1000 : 0);
      continue;
    }
    IPC_LOG("[%s] getaddrinfo(%s) returned %i", "IpcGetHostInfoEx", host, rc);
    ErhMark(IPC_ERR_RESOLVE, err, "IpcGetHostInfoEx", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return nullptr;
  }
}

struct addrinfo* IpcGetHostInfoEx(const char* host, int tries, int pauseSec, int keepCache) {
  DbgFcnIn(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "hostname='%s', retry=%i, delay_sec=%i",
           host != nullptr ? host : "", tries, pauseSec);
  IpcInstance* inst = IpcGetInstance("IpcGetHostInfoEx");
  if (inst == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "(ptr) %p", nullptr);
    return nullptr;
  }
  int64_t now = (int64_t)CmnNow();
  bool emptied = false;
  // The comparison is strict: with a stamp of 1000 the cache survives a lookup at 1060 and is
  // emptied at 1061. This runs before the host name is checked, so a call with an empty name can
  // empty the cache too.
  if (keepCache == 0 && now - inst->hostCacheTime > IPC_HOSTCACHE_SECONDS) {
    // A stamp of 0 means that no lookup has stamped the cache yet, so the first emptying is not
    // traced as an expiry.
    if (inst->hostCacheTime != 0) DbgPlain(60, "Hostinfo cache expired.");
    IpcHostInfoCacheFree(&inst->hostCache);
    inst->hostCacheTime = now;
    emptied = true;
  }
  if (host == nullptr || host[0] == '\0') {
    IPC_LOG("[%s] empty_hostname", "IpcGetHostInfoEx");
    ErhMark(IPC_ERR_RESOLVE, errno, "IpcGetHostInfoEx", ERH_SEV_CRITICAL, rcsid, __LINE__);
    DbgFcnOut(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "(ptr) %p", nullptr);
    return nullptr;
  }
  HashPos pos;
  // After an emptying the search is skipped, since nothing can be found; pos is then still unset.
  if (!emptied && hash_find(&pos, &inst->hostCache, host) == 1) {
    // May be NULL for a name that failed before. The failure is then repeated without a new lookup
    // and without marking an error again.
    struct addrinfo* cached = static_cast<struct addrinfo*>((*pos.link)->value);
    DbgFcnOut(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "(ptr) %p", static_cast<void*>(cached));
    return cached;
  }
  // Read only after a cache miss and after the entry trace, which therefore shows the caller's
  // number of tries and not the replacement.
  EnvReadInt("ZR4_DNSTIMEOUT", &tries);
  struct addrinfo* result = IpcGetHostFromEnv(inst, host);
  // Returning here keeps the record out of the cache, whose emptying would pass it to
  // freeaddrinfo.
  if (result != nullptr) {
    DbgFcnOut(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "(ptr) %p", static_cast<void*>(result));
    return result;
  }
  result = Resolve(host, tries, pauseSec);
  TraceHostInfo(result);
  // This search is needed even after a miss above: it sets pos to the place where hash_insert puts
  // the new entry, and after an emptying no search has run at all.
  if (hash_find(&pos, &inst->hostCache, host) == 1) {
    // Not reached: a cached name is answered above and the cache only grows
    // in between.  Keep the older list, which a caller may hold.
    if (result != nullptr) freeaddrinfo(result);
    result = static_cast<struct addrinfo*>((*pos.link)->value);
  } else {
    // The key is a copy because the caller's string may not outlive the entry; FreeKey releases
    // it. A NULL result is stored as well, so a failed name is not asked again until the next
    // emptying.
    hash_insert(&pos, StrDup(host), result);
  }
  // A slow lookup must not use up the lifetime of its own result, so the stamp moves to the end of
  // the lookup. It moves only after an emptying; moving it on each miss would keep postponing the
  // expiry.
  if (emptied) inst->hostCacheTime = (int64_t)CmnNow();
  DbgFcnOut(rcsid, __LINE__, "IpcGetHostInfoEx", 60, "(ptr) %p", static_cast<void*>(result));
  return result;
}

struct addrinfo* IpcGetHostInfoRetry(const char* host, int tries, int pauseSec) {
  return IpcGetHostInfoEx(host, tries, pauseSec, 0);
}

struct addrinfo* IpcGetHostInfo(const char* host) { return IpcGetHostInfoRetry(host, 6, 1); }

// ---- ZELT_HOSTS overrides -------------------------------------------------------

static void FreeOverride(void* item) {
  // The address and name are released through the record, so the record itself has to go last.
  struct addrinfo* record = static_cast<struct addrinfo*>(item);
  safe_free(record->ai_addr, rcsid, __LINE__);
  safe_free(record->ai_canonname, rcsid, __LINE__);
  safe_free(record, rcsid, __LINE__);
}

// One record of the address list layout for `name` at `bytes` (4 or 16
// address bytes of `family`), port 0.
static struct addrinfo* NewOverride(const char* name, int family, const void* bytes) {
  auto* record = static_cast<struct addrinfo*>(safe_calloc(1, sizeof(struct addrinfo), rcsid, __LINE__));
  // The storage is large enough for either family, while ai_addrlen below gives the exact size of
  // the one used. Zeroed memory supplies port 0 and, for IPv6, scope 0.
  auto* storage = static_cast<struct sockaddr_storage*>(safe_calloc(1, sizeof(struct sockaddr_storage), rcsid,
                                                                    __LINE__));
  if (family == AF_INET) {
    auto* a4 = reinterpret_cast<struct sockaddr_in*>(storage);
    a4->sin_family = AF_INET;
    // The bytes come from inet_pton in network order and are copied without any swapping.
    memcpy(&a4->sin_addr, bytes, 4);
    record->ai_addrlen = sizeof(struct sockaddr_in);
  } else {
    auto* a6 = reinterpret_cast<struct sockaddr_in6*>(storage);
    a6->sin6_family = AF_INET6;
    memcpy(&a6->sin6_addr, bytes, 16);
    record->ai_addrlen = sizeof(struct sockaddr_in6);
  }
  record->ai_flags = AI_PASSIVE;
  record->ai_family = family;
  record->ai_socktype = SOCK_STREAM;
  record->ai_protocol = IPPROTO_TCP;
  record->ai_addr = reinterpret_cast<struct sockaddr*>(storage);
  record->ai_canonname = StrDup(name);
  record->ai_next = nullptr;
  return record;
}

// Stores one "name:address" token; 1 when stored.
static int AddOverride(IpcInstance* inst, const std::string& token) {
  // Only the first colon separates, so "b2:fe80::1" gives the name "b2" and the address "fe80::1".
  // Blanks around the parts are kept, and the name may be empty.
  size_t colon = token.find(':');
  if (colon == std::string::npos) {
    DbgPlain(80, "[%s] skipping '%s': no ':'", "IpcLoadHostsFromEnv", token.c_str());
    return 0;
  }
  std::string name = token.substr(0, colon);
  std::string address = token.substr(colon + 1);
  // The closing bracket is optional: both "[::2]" and "[::2" become "::2". Brackets around an IPv4
  // literal are removed in the same way.
  if (!address.empty() && address[0] == '[') {
    address.erase(0, 1);
    if (!address.empty() && address.back() == ']') address.pop_back();
  }
  int type = IpcGetAddrType(address.c_str());
  if (type != IPC_ADDR_IPV4 && type != IPC_ADDR_IPV6) {
    DbgPlain(80, "[%s] skipping '%s': not an address literal (type %d)", "IpcLoadHostsFromEnv", token.c_str(), type);
    return 0;
  }
  int family = type == IPC_ADDR_IPV4 ? AF_INET : AF_INET6;
  unsigned char bytes[16];
  // The type check alone does not yield the bytes; a text that inet_pton refuses is skipped here
  // before any record is allocated.
  if (inet_pton(family, address.c_str(), bytes) != 1) {
    DbgPlain(80, "[%s] skipping '%s': inet_pton failed", "IpcLoadHostsFromEnv", token.c_str());
    return 0;
  }
  struct addrinfo* record = NewOverride(name.c_str(), family, bytes);
  HashPos pos;
  if (hash_find(&pos, &inst->hostOverrides, name.c_str()) == 1) {
    // The existing key stays in the table, so only the old record is freed. A pointer to it handed
    // out earlier is invalid from here on.
    FreeOverride(hash_replace(record, &pos));
  } else {
    hash_insert(&pos, StrDup(name.c_str()), record);
  }
  DbgPlain(80, "[%s] %s -> %s", "IpcLoadHostsFromEnv", name.c_str(), address.c_str());
  return 1;
}

int IpcLoadHostsFromEnv(IpcInstance* inst) {
  if (inst == nullptr) return 0;
  const char* value = EnvGetValue("ZELT_HOSTS");
  while (value != nullptr && isspace((unsigned char)*value)) value++;
  if (value == nullptr || *value == '\0') {
    DbgPlain(80, "[%s] ZELT_HOSTS is not set", "IpcLoadHostsFromEnv");
    return 0;
  }
  DbgPlain(80, "[%s] ZELT_HOSTS=%s", "IpcLoadHostsFromEnv", value);
  std::string text(value);
  int stored = 0;
  size_t start = 0;
  // Runs once more after the last comma, so a trailing comma yields an empty token, which
  // AddOverride skips for want of a colon. A name given twice adds 2 to the count but leaves one
  // record.
  for (;;) {
    size_t comma = text.find(',', start);
    stored += AddOverride(inst, text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return stored;
}

struct addrinfo* IpcGetHostFromEnv(IpcInstance* inst, const char* host) {
  if (inst == nullptr || host == nullptr) return nullptr;
  struct addrinfo* record = static_cast<struct addrinfo*>(hash_get(&inst->hostOverrides, host));
  if (record != nullptr) {
    DbgPlain(80, "[%s] overriding host %s with environment variable ZELT_HOSTS: %s", "IpcGetHostFromEnv", host,
             record->ai_canonname);
  }
  return record;
}

void IpcHostOverridesFree(IpcInstance* inst) {
  if (inst != nullptr) hash_destroy(&inst->hostOverrides, FreeKey, FreeOverride);
}

// ---- the instance's tables --------------------------------------------------------

void IpcHostTablesInit(IpcInstance* inst) {
  // Both tables must exist before IpcLoadHostsFromEnv inserts into the second one. The stamp of 0
  // makes the first lookup without the keep-cache flag set a real one.
  hash_init(&inst->hostCache, hashfn_tstring, hashcmp_tstring, 0);
  inst->hostCacheTime = 0;
  hash_init(&inst->hostOverrides, hashfn_tstring, hashcmp_tstring, 0);
  IpcLoadHostsFromEnv(inst);
  Ipc_listifs_getifaddrs(inst);
  IpcChooseAddressFamily(inst);
}

void IpcHostTablesFree(IpcInstance* inst) {
  if (inst == nullptr) return;
  IpcHostInfoCacheFree(&inst->hostCache);
  IpcHostOverridesFree(inst);
  IpcInterfaceListClear(inst);
}

// ---- the host name of an address ---------------------------------------------------

// The first name getnameinfo gives for an element of `list` (numeric when the
// address has none) into `destination`; returns 0 when one was copied, else
// the last getnameinfo code.
static int NameOfList(const char* address, const struct addrinfo* list, char* destination) {
  // Stands when the list is empty, so a lookup that succeeded without addresses still reports a
  // failure.
  int rc = EAI_NONAME;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char host[256] = "";
    double start = IpcTimeNow();
    // With flags 0 an address that has no name is returned as numeric text and counts as a
    // success.
    rc = ipw_getnameinfo(ai->ai_addr, ai->ai_addrlen, host, 255, nullptr, 0, 0);
    double took = IpcTimeNow() - start;
    if (took > kSlowLookupSec) IPC_LOG("ipw_getnameinfo(%s) .Network performance warning: took %f sec", address, took);
    if (rc == 0) {
      snprintf(destination, 65, "%.64s", host);
      return 0;
    }
  }
  return rc;
}

// The last resort for an IPv4 literal: gethostbyaddr of its four bytes.
static void NameByAddr(const char* address, char* destination) {
  struct in_addr a4;
  // Returns with destination still empty for anything but a valid IPv4 literal; the caller takes
  // that as no answer.
  if (IpcGetAddrType(address) != IPC_ADDR_IPV4 || inet_pton(AF_INET, address, &a4) != 1) return;
  DbgPlain(60, "[%s] Using gethostbyaddr", "IpcGetHostname");
  double start = IpcTimeNow();
  struct hostent* he = cmnSys.gethostbyaddr(&a4, 4, AF_INET);
  // Read directly after the call, before the clock or the log can change it.
  int herr = h_errno;
  double took = IpcTimeNow() - start;
  if (took > kSlowLookupSec) IPC_LOG("gethostbyaddr(%s) .Network performance warning: took %f sec", address, took);
  if (he != nullptr && he->h_name != nullptr && he->h_name[0] != '\0') {
    // The name is copied out at once, because gethostbyaddr returns storage that a later call may
    // overwrite.
    snprintf(destination, 65, "%.64s", he->h_name);
    DbgPlain(60, "[%s] hostname=%s", "IpcGetHostname", destination);
  } else {
    DbgPlain(60, "[%s] gethostbyaddr(ipaddr:%s, %d, AF_INET) failed (h_errno=%d)", "IpcGetHostname", address, 4,
             herr);
  }
}

// IpcGetAddrInfo timed, with the slow-lookup warning.
static int TimedAddrInfo(const char* address, int flags, struct addrinfo** list) {
  double start = IpcTimeNow();
  int rc = IpcGetAddrInfo(address, nullptr, 0, SOCK_STREAM, IPPROTO_TCP, flags, list);
  double took = IpcTimeNow() - start;
  if (took > kSlowLookupSec) IPC_LOG("ipw_getaddrinfo(%s) .Network performance warning: took %f sec", address, took);
  return rc;
}

char* IpcGetHostname(const char* address, char* destination) {
  if (address == nullptr) address = "";
  DbgFcnIn(rcsid, __LINE__, "IpcGetHostname", 60, "ipaddr=%s", address);
  // The steps below use an empty destination as the sign that no name has been found yet.
  destination[0] = '\0';
  struct addrinfo* list = nullptr;
  // AI_NUMERICHOST only parses the text, so a host name fails here without a query and takes the
  // second branch.
  int rc = TimedAddrInfo(address, AI_NUMERICHOST, &list);
  if (rc == 0) {
    rc = NameOfList(address, list, destination);
  } else if (rc == EAI_NONAME || rc == EAI_NODATA) {
    // The text is no literal, so it is resolved as a name and its canonical name is taken. Other
    // error codes skip this and go on to NameByAddr.
    rc = TimedAddrInfo(address, AI_CANONNAME, &list);
    if (rc == 0 && list != nullptr) {
      snprintf(destination, 65, "%.64s", list->ai_canonname != nullptr ? list->ai_canonname : "");
    }
  }
  if (destination[0] == '\0') NameByAddr(address, destination);
  // Reports the last resolver code, since NameByAddr does not change rc.
  if (destination[0] == '\0') ErhMark(IPC_ERR_RESOLVE, rc, "IpcGetHostname", ERH_SEV_MAJOR, rcsid, __LINE__);
  // This list came straight from IpcGetAddrInfo and not from the cache, so it is freed here.
  if (list != nullptr) freeaddrinfo(list);
  DbgFcnOut(rcsid, __LINE__, "IpcGetHostname", 60, "(str) %s", destination);
  return destination;
}
