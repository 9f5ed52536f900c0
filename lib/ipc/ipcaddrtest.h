// Test helpers for name resolution: a resolver that answers from a table
// (through the resolver seam of ipwrap.h) and counts what it was asked, and
// a host name and peer address answered through the system-call table.
// Nothing here resolves a name over the network: names outside the table
// answer EAI_NONAME, address literals are converted numerically.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipc.h"

namespace ipt {

// A socket address from an IPv4 or IPv6 literal (port 0).
inline struct sockaddr_storage SockAddr(const char* text) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  if (strchr(text, ':') != nullptr) {
    auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a6->sin6_addr);
  } else {
    auto* a4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a4->sin_addr);
  }
  return ss;
}

// The numeric text of an address list's elements, in order.
inline std::vector<std::string> Texts(const struct addrinfo* list) {
  std::vector<std::string> out;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[64] = "";
    getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    out.push_back(text);
  }
  return out;
}

// The strings of a kind-7 array, in order.
inline std::vector<std::string> Items(const array_t& arr) {
  std::vector<std::string> out;
  for (int i = 0; i < arr.count; i++) out.push_back(static_cast<const char*>(array_get(&arr, i)));
  return out;
}

// What the table resolver answers for one host.
struct StubAnswer {
  int rc = 0;                      // 0: the addresses below; else this EAI_* code
  std::vector<std::string> addrs;  // address literals, in order
  std::string canon;               // canonical name given with AI_CANONNAME
  std::function<void()> during;    // run inside the call (advance a fake clock, ...)
};

// Installs itself in the resolver seam for its lifetime (one at a time).
// getaddrinfo: a host of the table gets its answer (AI_NUMERICHOST requests
// for a table name answer EAI_NONAME, as a real resolver does); any other
// text is converted numerically or answers EAI_NONAME; `failAll`, when not 0,
// answers every call.  getnameinfo: NI_NUMERICHOST requests are real; a name
// request answers `names[text]`, `nameRc` when not 0, else the numeric text.
class StubResolver {
 public:
  StubResolver() {
    current = this;
    ipwResolver.getAddrInfo = AddrInfo;
    ipwResolver.getNameInfo = NameInfo;
  }
  ~StubResolver() {
    ipwResolver = ipwResolverDefault;
    current = nullptr;
  }
  StubResolver(const StubResolver&) = delete;
  StubResolver& operator=(const StubResolver&) = delete;

  void Answer(const std::string& host, std::vector<std::string> addrs, const std::string& canon = "") {
    StubAnswer a;
    a.addrs = std::move(addrs);
    a.canon = canon;
    answers[host] = a;
  }
  void Fail(const std::string& host, int rc) {
    StubAnswer a;
    a.rc = rc;
    answers[host] = a;
  }
  int CallsFor(const std::string& host) const {
    auto it = callsByHost.find(host);
    return it == callsByHost.end() ? 0 : it->second;
  }

  std::map<std::string, StubAnswer> answers;
  std::map<std::string, std::string> names;  // getnameinfo: address text -> name
  int failAll = 0;
  int nameRc = 0;
  std::function<void()> onCall;  // run inside every getaddrinfo call
  std::function<void()> onName;  // run inside every getnameinfo call for a name
  int calls = 0;  // getaddrinfo calls
  int nameCalls = 0;  // getnameinfo calls without NI_NUMERICHOST
  std::map<std::string, int> callsByHost;
  std::vector<struct addrinfo> hints;  // of every getaddrinfo call

  static inline StubResolver* current = nullptr;

 private:
  // A list of the literals, in the family the hints allow (others left out).
  static struct addrinfo* Build(const std::vector<std::string>& addrs, const struct addrinfo* hints,
                                const std::string& canon) {
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const std::string& text : addrs) {
      struct addrinfo h;
      memset(&h, 0, sizeof h);
      h.ai_family = hints != nullptr ? hints->ai_family : 0;
      h.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
      h.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
      h.ai_flags = AI_NUMERICHOST | (hints != nullptr ? (hints->ai_flags & AI_CANONNAME) : 0);
      struct addrinfo* one = nullptr;
      if (::getaddrinfo(text.c_str(), nullptr, &h, &one) != 0) continue;
      *tail = one;
      while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    if (head != nullptr && !canon.empty() && head->ai_canonname != nullptr) {
      free(head->ai_canonname);  // glibc's freeaddrinfo frees the name with free()
      head->ai_canonname = strdup(canon.c_str());
    }
    return head;
  }

  static int AddrInfo(const char* host, const char*, const struct addrinfo* hints, struct addrinfo** result) {
    StubResolver* self = current;
    std::string name = host != nullptr ? host : "";
    self->calls++;
    self->callsByHost[name]++;
    self->hints.push_back(*hints);
    *result = nullptr;
    if (self->onCall) self->onCall();
    if (self->failAll != 0) return self->failAll;
    auto it = self->answers.find(name);
    if (it == self->answers.end() || (hints->ai_flags & AI_NUMERICHOST) != 0) {
      struct addrinfo h = *hints;
      h.ai_flags |= AI_NUMERICHOST;
      return ::getaddrinfo(host, nullptr, &h, result);
    }
    const StubAnswer& a = it->second;
    if (a.during) a.during();
    if (a.rc != 0) return a.rc;
    *result = Build(a.addrs, hints, a.canon);
    return *result == nullptr && !a.addrs.empty() ? EAI_NONAME : 0;
  }

  static int NameInfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostSize,
                      char* service, socklen_t serviceSize, int flags) {
    StubResolver* self = current;
    char text[64] = "";
    int rc = ::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if ((flags & NI_NUMERICHOST) != 0) {
      return ::getnameinfo(address, length, host, hostSize, service, serviceSize, flags);
    }
    self->nameCalls++;
    if (self->onName) self->onName();
    if (self->nameRc != 0) return self->nameRc;
    if (rc != 0) return rc;
    auto it = self->names.find(text);
    snprintf(host, hostSize, "%s", it != self->names.end() ? it->second.c_str() : text);
    return 0;
  }
};

// The host name and peer address answered through the system-call table for
// the lifetime of the object (the whole table is put back at the end).
class FakeHost {
 public:
  FakeHost() {
    current = this;
    cmnSys.gethostname = HostName;
    cmnSys.getpeername = PeerName;
    cmnSys.gethostbyaddr = ByAddr;
  }
  ~FakeHost() { current = nullptr; }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string hostName = "thishost";  // "" makes gethostname fail (EFAULT)
  std::string peer;                   // "" makes getpeername fail (ENOTCONN)
  std::string byAddrName;             // "" makes gethostbyaddr fail
  int hostNameCalls = 0, peerCalls = 0, byAddrCalls = 0;
  std::vector<uint8_t> byAddrBytes;   // the address of the last gethostbyaddr
  std::function<void()> onByAddr;     // run inside every gethostbyaddr call

  static inline FakeHost* current = nullptr;

 private:
  static int HostName(char* name, size_t size) {
    current->hostNameCalls++;
    if (current->hostName.empty()) {
      errno = EFAULT;
      return -1;
    }
    snprintf(name, size, "%s", current->hostName.c_str());
    return 0;
  }
  static int PeerName(int, struct sockaddr* address, socklen_t* length) {
    current->peerCalls++;
    if (current->peer.empty()) {
      errno = ENOTCONN;
      return -1;
    }
    struct sockaddr_storage ss = SockAddr(current->peer.c_str());
    socklen_t n = ss.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    memcpy(address, &ss, n < *length ? n : *length);
    *length = n;
    return 0;
  }
  static struct hostent* ByAddr(const void* address, socklen_t length, int type) {
    current->byAddrCalls++;
    if (current->onByAddr) current->onByAddr();
    current->byAddrBytes.assign(static_cast<const uint8_t*>(address), static_cast<const uint8_t*>(address) + length);
    static struct hostent he;
    static char name[128];
    if (current->byAddrName.empty() || type != AF_INET) {
      h_errno = HOST_NOT_FOUND;
      return nullptr;
    }
    snprintf(name, sizeof name, "%s", current->byAddrName.c_str());
    memset(&he, 0, sizeof he);
    he.h_name = name;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    return &he;
  }
  zt::SysTableGuard guard_;
};

}  // namespace ipt
