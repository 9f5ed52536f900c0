// Limits and settings.  Reads /proc on demand, never per connection.
#include "ipc/ipcconfig.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcconfig.cpp#1 $";

// The listen backlog the library uses (SOMAXCONN of the system headers it
// was written for).
#define IPC_SOMAXCONN 128

int IpcReadProcInt(const char* path) {
  int fd = cmnSys.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  char text[1024];
  ssize_t n = cmnSys.read(fd, text, sizeof text - 1);
  cmnSys.close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  return end == text ? -1 : (int)value;
}

// An rlimit value as the record's int: -1 for unlimited.
static int32_t LimitValue(rlim_t value) { return value == RLIM_INFINITY ? -1 : (int32_t)value; }

// A record value as an rlimit value: -1 for unlimited.
static rlim_t RlimValue(int32_t value) { return value == -1 ? RLIM_INFINITY : (rlim_t)value; }

void IpcGetConfig(IpcConfig* config) {
  IpcConfig local;
  if (config == nullptr) config = &local;
  memset(config, 0, sizeof *config);
  config->tcpMaxSynBacklog = IpcReadProcInt("/proc/sys/net/ipv4/tcp_max_syn_backlog");
  config->fileMax = IpcReadProcInt("/proc/sys/fs/file-max");
  config->somaxconn = IpcReadProcInt("/proc/sys/net/core/somaxconn");
  DbgPlain(112, "[%s] net/ipv4/tcp_max_syn_backlog:%d, fs/file-max:%d, net/core/somaxconn:%d, SOMAXCONN:%d",
           "IpcGetConfig", config->tcpMaxSynBacklog, config->fileMax, config->somaxconn, IPC_SOMAXCONN);
  struct rlimit lim;
  os_getrlimit(RLIMIT_NOFILE, &lim, "RLIMIT_NOFILE");
  config->nofileCur = LimitValue(lim.rlim_cur);
  config->nofileMax = LimitValue(lim.rlim_max);
  DbgPlain(112, "[%s] nofile_cur:%d, nofile_max:%d", "IpcGetConfig", config->nofileCur, config->nofileMax);
}

// Sets the descriptor limits of the record; a limit of 0 keeps the current
// one.  false when the current limits could not be read.
static bool SetNofile(const IpcConfig* config) {
  struct rlimit want;
  bool rootHard = config->nofileMax != 0 && config->nofileMax != -1 && geteuid() == 0;
  if (!rootHard || config->nofileCur == 0) {
    struct rlimit current;
    if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
      CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s([%d] RLIMIT_NOFILE)", "IpcSetConfig", "getrlimit",
                         (int)RLIMIT_NOFILE);
      return false;
    }
    want = current;
  }
  if (rootHard) want.rlim_max = RlimValue(config->nofileMax);
  if (config->nofileCur != 0) want.rlim_cur = RlimValue(config->nofileCur);
  os_setrlimit(RLIMIT_NOFILE, &want, "RLIMIT_NOFILE");
  return true;
}

void IpcSetConfig(const IpcConfig* config) {
  if (config == nullptr) return;
  if (config->nofileCur != 0 || config->nofileMax != 0) {
    IpcGetConfig(nullptr);
    if (!SetNofile(config)) return;
  }
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr) return;
  if (config->protocolInfoTimeout != 0) {
    global->protocolInfoTimeout = config->protocolInfoTimeout;
    global->secGracePeriod = config->protocolInfoTimeout;
  }
  global->passPortMap = config->passPortMap;
  global->passSockets = config->passSockets;
}
