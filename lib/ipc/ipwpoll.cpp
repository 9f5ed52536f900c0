// The poll set.  A holder's array only grows (doubling from 4); slots are
// 1-based positions in it, valid until the set's count is reset by the next
// wait that builds the set again.
#include "ipc/ipwpoll.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "cmn/core/cmndefine.h"
#include "cmn/core/safemem.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"
#include "cmn/core/cmnsys.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipwpoll.cpp#1 $";

#define IPW_EVENTS_READ (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)
#define IPW_EVENTS_WRITE (POLLOUT | POLLWRNORM | POLLWRBAND)

// The set's holder, or the context's when the set brings none (NULL without
// an IPC instance).
static IpcPollHolder* HolderOf(IpcPollSet* set) {
  if (set->holder != nullptr) return set->holder;
  IpcInstance* inst = IpcCurrentInstance();
  return inst != nullptr ? &inst->pollHolder : nullptr;
}

void ipw_poll_add(IpcPollSet* set, IpcPollVar* var, int interest) {
  if (set == nullptr || var == nullptr || interest == 0) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgDumpStack(-2);
    DbgPlain(-2, "invalid arguments: poll:%p, fd:%p, events:%x", (void*)set, (void*)var, (unsigned)interest);
    return;
  }
  if (var->fd == -1) return;
  IpcPollHolder* holder = HolderOf(set);
  if (holder == nullptr) return;
  if (set->count >= holder->capacity) {
    int capacity = holder->capacity > 0 ? holder->capacity * 2 : 4;
    holder->fds = static_cast<struct pollfd*>(
        safe_realloc(holder->fds, (size_t)capacity * sizeof(struct pollfd), rcsid, __LINE__));
    holder->capacity = capacity;
  }
  short events = 0;
  if ((interest & (IPW_POLL_READ | IPW_POLL_ERROR)) != 0) events |= IPW_EVENTS_READ;
  if ((interest & IPW_POLL_WRITE) != 0) events |= IPW_EVENTS_WRITE;
  struct pollfd* p = &holder->fds[set->count];
  p->fd = var->fd;
  p->events = events;
  p->revents = 0;
  set->count++;
  var->slot = set->count;
}

int ipw_poll_revents(IpcPollSet* set, IpcPollVar* var) {
  // A variable this set did not register is answered before the holder is
  // looked for.
  if (set == nullptr || var == nullptr || var->slot < 1 || var->slot > set->count) return -1;
  IpcPollHolder* holder = HolderOf(set);
  if (holder == nullptr) return -1;
  const struct pollfd* p = &holder->fds[var->slot - 1];
  if (p->fd != var->fd) return -1;
  int bits = 0;
  if ((p->revents & (IPW_EVENTS_READ | POLLERR | POLLHUP | POLLNVAL)) != 0) bits |= IPW_POLL_READ;
  if ((p->revents & (IPW_EVENTS_WRITE | POLLERR | POLLHUP | POLLNVAL)) != 0) bits |= IPW_POLL_WRITE;
  if ((p->revents & (POLLERR | POLLNVAL)) != 0) bits |= IPW_POLL_ERROR;
  return bits;
}

int ipw_poll_isset(IpcPollSet* set, IpcPollVar* var, int bits) {
  int r = ipw_poll_revents(set, var);
  return r > 0 && (r & bits) != 0 ? 1 : 0;
}

// Lists the entries ("s:%d e:%hx |" each, about 127 characters at most):
// all of them with their interest, or the signalled ones with their results.
static void Dump(const IpcPollHolder* holder, int count, bool signalled) {
  const char* name = signalled ? "ipc_poll_dump_signalled" : "ipc_poll_dump";
  char text[128] = "";
  size_t used = 0;
  for (int i = 0; i < count && holder != nullptr; i++) {
    const struct pollfd* p = &holder->fds[i];
    if (signalled && p->revents == 0) continue;
    char item[32];
    int n = snprintf(item, sizeof item, "s:%d e:%hx |", p->fd, (unsigned short)(signalled ? p->revents : p->events));
    if (n < 0 || used + (size_t)n >= sizeof text) break;
    snprintf(text + used, sizeof text - used, "%s", item);
    used += (size_t)n;
  }
  if (!signalled) DbgPlain(260, "[%s] method:poll, count:%d", name, count);
  DbgPlain(260, "[%s] fds: %s", name, text);
}

int IpcSelect(IpcPollSet* set, int timeoutMs) {
  DbgFcnIn(rcsid, __LINE__, "IpcSelect", 260, "timeoutMsec:%d", timeoutMs);
  IpcPollHolder* holder = set != nullptr ? HolderOf(set) : nullptr;
  int count = set != nullptr && holder != nullptr ? set->count : 0;
  struct pollfd* fds = count > 0 ? holder->fds : nullptr;
  bool dump = DbgIsLevelOn(260) != 0;
  if (dump) Dump(holder, count, false);
  int rc;
  do {
    rc = cmnSys.poll(fds, (nfds_t)count, timeoutMs < 0 ? -1 : timeoutMs);
  } while (rc < 0 && errno == EINTR && cmnDefine_ORACLE_SIGNALS != 0);
  if (dump && rc > 0) Dump(holder, count, true);
  int saved = errno;
  DbgFcnOut(rcsid, __LINE__, "IpcSelect", 260, "(int) %d", rc);
  errno = saved;
  return rc;
}

int ipw_poll_fd(int fd, int interest, int timeoutMs) {
  struct pollfd one;
  IpcPollHolder holder = {1, &one};
  IpcPollSet set = {&holder, 0};
  IpcPollVar var = {fd, 0};
  ipw_poll_add(&set, &var, interest);
  int rc = IpcSelect(&set, timeoutMs);
  if (rc <= 0) return rc;
  return ipw_poll_revents(&set, &var);
}
