// dirlst's query service (see fslistdir.h).
//
// Data: the flag defaultMountPoint.  A reply is built in maIpcBuffer through
// a string-message record of its own, so that reports made while the
// directory is read (they pack catalogue messages in the context's record)
// never disturb the reply under construction.  The query's path is copied
// out of maIpcBuffer before the reply overwrites the received message.
#include "bda/fslistdir.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "bda/bdaopt.h"
#include "bda/posix.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmnsys.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dacmn.h"
#include "dacmn/ux_dacmn.h"
#include "ipc/ipc.h"

static const char rcsid[] = "$Id: /src/da/bda/fslistdir.cpp#1 $";

int32_t defaultMountPoint = 0;

// The configuration object, its fake directory and the pseudo-entry's name.
static const char kConfObject[] = "/CONFIGURATION";
static const char kConfRecoveryDir[] = "/CONFIGURATION/SystemRecoveryData";

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

[[noreturn]] void FsBrExit(int code) {
  DbgPlain(10, "FsBrExit err %d", code);
  OptFree();
  int* handle = DaConIpcHandlePtr();
  if (*handle >= 0) {
    IpcShutdownAndCloseConnection(*handle);
    *handle = -1;
  }
  IpcTerminate();
  CmnExit();
  CmnExitProcess(code);
}

int64_t reportHook(const char* text) {
  (void)text;
  return 0;
}

// Sends the message of `msg`; a failure ends the program.  A successful send
// may still clear the error state (on a local socket the transport's flush
// is refused and cleared), and the query's first mark must reach its result:
// a mark cleared by the send is put back.
static void SendReply(StrMsg* msg) {
  ErhPtd* e = ErhGetErrorPtr();
  ErhPtd kept{};
  if (e != nullptr) kept = *e;
  if (IpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(msg)) <= 0) FsBrExit(2);
  if (e != nullptr && kept.code != 0 && e->code == 0) *e = kept;
}

// ---- The query path --------------------------------------------------------

int DirlstPathOnMount(const char* path, const char* mount) {
  if (path == nullptr || mount == nullptr || path[0] != '/') return 0;
  size_t n = strlen(mount);
  if (strcmp(mount, "/") != 0) {
    if (strncmp(path, mount, n) != 0) return 0;
    if (path[n] != '\0' && path[n] != '/') return 0;
  }
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') p++;
    const char* end = strchrnul(p, '/');
    size_t len = static_cast<size_t>(end - p);
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return 0;
    p = end;
  }
  return 1;
}

// Where `path` leads once its links are resolved must still lie at or below
// where the mount point leads.  1 inside; 0 outside; -1 when the path cannot
// be resolved (errno kept).
static int ResolvesOnMount(const char* path, const char* mount) {
  char real[PATH_MAX];
  if (cmnSys.realpath(path, real) == nullptr) return -1;
  char realMount[PATH_MAX];
  const char* base = cmnSys.realpath(mount, realMount) != nullptr ? realMount : mount;
  return DirlstPathOnMount(real, base);
}

int DirlstParseQuery(char* message, int length, char* path) {
  path[0] = '\0';
  if (message == nullptr || length <= 0) return -1;
  // A text sent as UTF-16 is converted into a buffer the record owns.
  StrMsg msg{};
  int id = StrParseInitL(&msg, message, length);
  const char* field = id == FUN_FSLISTDIR ? StrParseNextL(&msg) : nullptr;
  if (field != nullptr) {
    std::string normal = field;
    StrPathNormalize(normal.data(), 0, normal.data());
    size_t n = strlen(normal.c_str());
    if (n < DIRLST_PATH_SIZE) memcpy(path, normal.c_str(), n + 1);
  }
  StrMsgFreeBuffersL(&msg);
  return id;
}

// ---- One query -----------------------------------------------------------------

// Appends one entry record to `msg`: 0, or -1 when it does not fit.
static int AppendEntry(StrMsg* msg, const char* name, const SysObj& obj) {
  uint64_t size = static_cast<uint64_t>(obj.size);
  return StrMsgFAppendL(msg, "%s%d%d%d%d%d%u%u%d%d", name, static_cast<int>(obj.objID), obj.type,
                        static_cast<int>(obj.uid), static_cast<int>(obj.gid), static_cast<int>(obj.mode),
                        static_cast<unsigned>(size & 0xffffffffu), static_cast<unsigned>(size >> 32),
                        static_cast<int>(obj.mtime), static_cast<int>(obj.objFlags));
}

static int StartReply(StrMsg* msg) {
  return StrMsgStartExL(msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, RES_FSLISTDIR, 1);
}

// With the default mount point only NFS directories count as remote: the
// stat slot leaves the file-system type of objects unknown, so statfs tells.
static bool IsNfs(const char* path) {
  struct statfs fs{};
  return cmnSys.statfs(path, &fs) == 0 && fs.f_type == NFS_SUPER_MAGIC;
}

static bool IsRemote(const char* path, SysObj* obj) {
  if (bdaSwitch.SysIsRemote(obj) == 0) return false;
  return defaultMountPoint == 0 || IsNfs(path);
}

// Lists the directory `path` (steps of the stat, the remote test, the
// entries) into `msg`; sets *answered when a reply left.
static void ListEntries(const char* path, StrMsg* msg, bool* answered, int allowRemote) {
  SysObj dir{};
  if (bdaSwitch.SysStatObj(path, &dir) == 0) {
    ErhMark(DIRLST_ERR_DIR, errno, "FsListDir: invalid directory", ERH_SEV_MINOR, rcsid, __LINE__);
    return;
  }
  if (dir.type != OBJ_DIR && dir.type != OBJ_CDF && dir.type != OBJ_DFSMNTPOINT) {
    ErhMark(DIRLST_ERR_NOTDIR, 0, "FsListDir: not directory", ERH_SEV_MINOR, rcsid, __LINE__);
    return;
  }
  if (IsRemote(path, &dir) && allowRemote == 0 && DaIsBtrfs(path) == 0) {
    ErhMark(DIRLST_ERR_NFS, 0, "FsListDir: NFS", ERH_SEV_MINOR, rcsid, __LINE__);
    return;
  }
  SysDirEntry* handle = bdaSwitch.SysOpenDir(&dir);
  if (handle == nullptr) {
    ErhMark(DIRLST_ERR_READ, errno, "FsListDir: cannot read dir", ERH_SEV_MINOR, rcsid, __LINE__);
    return;
  }
  int inReply = 0;
  for (char* name = bdaSwitch.SysReadDir(handle); name != nullptr; name = bdaSwitch.SysReadDir(handle)) {
    std::string full = std::string(path) + "/" + name;
    StrPathNormalize(full.data(), 0, full.data());
    full.resize(strlen(full.c_str()));
    std::string entryName = name;  // the stream's buffer may move on
    SysObj obj{};
    if (full.size() >= DIRLST_PATH_SIZE || bdaSwitch.SysStatObj(full.c_str(), &obj) == 0) {
      DbgPlain(10, "Cannot stat file: %s\nError: %s", full.c_str(), ErhStrError(errno));
      continue;
    }
    if (AppendEntry(msg, entryName.c_str(), obj) == 0) {
      inReply++;
      continue;
    }
    if (inReply > 0) {
      SendReply(msg);
      *answered = true;
    }
    inReply = 0;
    if (StartReply(msg) != 0 || AppendEntry(msg, entryName.c_str(), obj) != 0) {
      ErhMark(ERH_INTERNAL, 0, "FsListDir: buffer", ERH_SEV_MAJOR, rcsid, __LINE__);
      bdaSwitch.SysCloseDir(handle);
      return;
    }
    inReply = 1;
  }
  bdaSwitch.SysCloseDir(handle);
  if (inReply > 0) {
    SendReply(msg);
    *answered = true;
  }
}

void FsListDir(const char* path) {
  bool answered = false;
  int allowRemote = 0;
  EnvReadInt("ZR4_ALLOW_REMOTE_MOUNT_POINT", &allowRemote);
  DbgPlain(10, "ListDir: %s", path);
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  const char* mount = opt.browsePath != nullptr ? opt.browsePath : "/";
  if (StartReply(&msg) != 0) {
    ErhMark(ERH_INTERNAL, 0, "FsListDir: buffer", ERH_SEV_MAJOR, rcsid, __LINE__);
  } else if (DirlstPathOnMount(path, mount) == 0) {
    ErhMark(DIRLST_ERR_DIR, 0, "FsListDir: dir not on mpoint", ERH_SEV_MINOR, rcsid, __LINE__);
  } else {
    // State 1 lists nothing real: the configuration object is only shown.
    int resolved = opt.configuration == 1 ? 1 : ResolvesOnMount(path, mount);
    if (resolved < 0) {
      ErhMark(DIRLST_ERR_DIR, errno, "FsListDir: invalid directory", ERH_SEV_MINOR, rcsid, __LINE__);
    } else if (resolved == 0) {
      ErhMark(DIRLST_ERR_DIR, 0, "FsListDir: dir not on mpoint", ERH_SEV_MINOR, rcsid, __LINE__);
    } else {
      if (opt.configuration == 3 && strcmp(path, kConfRecoveryDir) == 0) {
        DbgPlain(-2, "[%s] Directory %s found on the system.", "FsListDir", kConfRecoveryDir);
        ErhMark(DIRLST_ERR_DIR, 0, "FsListDir: fake directory exists", ERH_SEV_CRITICAL, rcsid, __LINE__);
      }
      if ((opt.configuration == 1 || opt.configuration == 2) && strcmp(path, kConfObject) == 0) {
        const char* srdDir = strrchr(kConfRecoveryDir, '/') + 1;
        DbgPlain(10, "srdDir=%s", srdDir);
        SysObj pseudo{};
        pseudo.type = DIRLST_SRD_TYPE;
        pseudo.uid = static_cast<uint32_t>(-2);
        pseudo.gid = static_cast<uint32_t>(-2);
        if (AppendEntry(&msg, srdDir, pseudo) == 0) {
          SendReply(&msg);
          answered = true;
        }
        if (StartReply(&msg) != 0)
          ErhMark(ERH_INTERNAL, 0, "FsListDir: buffer", ERH_SEV_MAJOR, rcsid, __LINE__);
      }
      if (opt.configuration != 1) ListEntries(path, &msg, &answered, allowRemote);
    }
  }
  if (ErhGetError() == 0 && !answered)
    ErhMark(DIRLST_ERR_NOFILES, 0, "FsListDir: no files", ERH_SEV_NORMAL, rcsid, __LINE__);
  if (StrMsgStartExL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_RESULT, 1) != 0) FsBrExit(2);
  ErhPackToMsg(&msg);
  SendReply(&msg);
}

// ---- The loop --------------------------------------------------------------------

[[noreturn]] void DirlstServe(void) {
  char path[DIRLST_PATH_SIZE];
  for (;;) {
    DbgPlain(10, "Waiting for query...");
    int h = IpcWaitForIpcEvent(-1);
    if (h == -1) {
      DbgPlain(10, "IPC error....");
      FsBrExit(2);
    }
    if (IpcTestIpcHandle(h) < 0) continue;
    if (h != ManagerHandle()) {
      DbgPlain(10, "IPC error....(we allow messages just from DBSM)");
      IpcCloseConnection(h);
      ErhClear(rcsid, __LINE__);
      continue;
    }
    int n = IpcReceiveData(h, maIpcBuffer, BDA_IPC_BUFFER_SIZE);
    if (n < 0) {
      DbgPlain(10, "IpcReceiveData()== -1");
      FsBrExit(3);
    }
    if (n == 0) {
      DbgPlain(10, "IpcReceiveData()==0");
      FsBrExit(2);
    }
    int id = DirlstParseQuery(maIpcBuffer, n, path);
    if (id == -1) {
      DbgPlain(10, "StrParseStart()== -1");
      FsBrExit(3);
    }
    if (id != FUN_FSLISTDIR) continue;
    FsListDir(path);
  }
}
