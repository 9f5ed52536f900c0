// The session manager's connection checked before any word is sent on it
// (shared/needmanager.h).
#include "shared/needmanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "ipc/ipcexit.h"
#include "shared/bdamsg.h"

static const char rcsid[] = "$Id: /src/da/shared/needmanager.cpp#1 $";

// What the descriptor `fd` is, in a word or two.
static const char* DescriptorKind(int fd) {
  struct stat st;
  if (cmnSys.fstat(fd, &st) != 0) return "closed";
  switch (st.st_mode & S_IFMT) {
    case S_IFSOCK:
      return "a socket";
    case S_IFIFO:
      return "a pipe";
    case S_IFREG:
      return "a file";
    case S_IFCHR:
      return isatty(fd) ? "a terminal" : "a device";
    case S_IFDIR:
      return "a folder";
    default:
      return "a device";
  }
}

// The frame of a report on standard error, as the console shows it.
static int64_t StderrReportHook(const char* packed) {
  std::vector<char> text;
  if (packed != nullptr) text.assign(packed, packed + strlen(packed));
  text.push_back('\0');
  text.push_back('\0');
  PrintPackedMessage(stderr, text.data());
  fflush(stderr);
  return 1;
}

void DaRequireManager(int ipcMode, int code) {
  if (!ipcMode) return;
  // A session manager's connection is a socket (TCP, or a socket pair it
  // made); a pipe or a file on 0 and 1 is a script or cron that started the
  // agent without a terminal, and would get the session manager's frames.
  struct stat in, out;
  if (cmnSys.fstat(0, &in) == 0 && cmnSys.fstat(1, &out) == 0 && S_ISSOCK(in.st_mode) && S_ISSOCK(out.st_mode))
    return;
  ErhSetHooks(StderrReportHook, nullptr);
  BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_NO_MANAGER, DescriptorKind(0), DescriptorKind(1));
  IpcTerminate();
  CmnExit();
  CmnExitProcess(code);
}
