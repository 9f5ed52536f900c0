// dirlst's query service (see fslistdir.h).
//
// Data: the flag defaultMountPoint.  A reply is built in maIpcBuffer through
// a string-message record of its own, so that reports made while the
// directory is read (they pack catalogue messages in the context's record)
// never disturb the reply under construction.  The query's path is copied
// out of maIpcBuffer before the reply overwrites the received message.
//
// The query's directory is opened once, from the mount point's descriptor,
// one component at a time without following links, and everything after
// that goes through that descriptor: the test that it still lies below the
// mount point, the remote test, the listing and the stat of each entry.  A
// component swapped for a link while the query is answered leads nowhere
// outside.
#include "bda/fslistdir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/mountwatch.h"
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
static bool IsNfs(const char* at) {
  struct statfs fs{};
  return cmnSys.statfs(at, &fs) == 0 && fs.f_type == NFS_SUPER_MAGIC;
}

static bool IsRemote(const char* at, SysObj* obj) {
  if (bdaSwitch.SysIsRemote(obj) == 0) return false;
  return defaultMountPoint == 0 || IsNfs(at);
}

static void Close(int fd) {
  if (fd >= 0) cmnSys.close(fd);
}

static bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// 1 when the directory open at `fd` lies at or below the mount point (stat
// `mount`): going up by ".." from it meets the mount point before the root.
static bool BelowMount(int fd, const struct stat& mount) {
  static const int kMaxDepth = 4096;
  int cur = cmnSys.openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  for (int depth = 0; cur >= 0 && depth < kMaxDepth; depth++) {
    struct stat here, up;
    int parent = cmnSys.openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    bool ok = cmnSys.fstat(cur, &here) == 0 && parent >= 0 && cmnSys.fstat(parent, &up) == 0;
    Close(cur);
    cur = parent;
    if (ok && SameObject(here, mount)) break;
    if (!ok || SameObject(here, up)) {
      Close(cur);
      return false;
    }
  }
  bool below = cur >= 0;
  Close(cur);
  return below;
}

// The stat of the component `name` of the directory open at `dirFd`, which
// passes the gate of mounts that can hang (bda/mountwatch.h): the root of
// such a mount is refused as a remote directory (1304) without a call on it
// unless remote directories are allowed (`allowRemote`) or the mount point
// is the default "/", where its probe's stat stands for it (a mount that did
// not answer: invalid, ETIMEDOUT).  The entry's own stat otherwise.  True
// with *st; false with the query's mark made.
static bool StatComponent(int dirFd, const char* name, int allowRemote, struct stat* st) {
  int root = 0, err = 0;
  int probe = allowRemote != 0 || defaultMountPoint != 0 ? 1 : 0;
  switch (MountWatchStat(dirFd, name, st, &root, &err, probe)) {
    case MOUNT_GATE_UNASKED:
      ErhMark(DIRLST_ERR_NFS, 0, "FsListDir: NFS", ERH_SEV_MINOR, rcsid, __LINE__);
      return false;
    case MOUNT_GATE_SHUT:
      err = ETIMEDOUT;
      break;
    default:
      break;
  }
  if (err != 0) {
    ErhMark(DIRLST_ERR_DIR, err, "FsListDir: invalid directory", ERH_SEV_MINOR, rcsid, __LINE__);
    return false;
  }
  if (S_ISLNK(st->st_mode)) {
    // A link is not followed, so what it leads to is not on the mount point.
    ErhMark(DIRLST_ERR_DIR, 0, "FsListDir: dir not on mpoint", ERH_SEV_MINOR, rcsid, __LINE__);
    return false;
  }
  return true;
}

// Opens the query's directory `path` (on `mount` as written) from the mount
// point's descriptor: every component stat-ed first through the gate of
// mounts that can hang (StatComponent; a link is not on the mount point),
// then opened with O_DIRECTORY|O_NOFOLLOW as that stat (a component on the
// way as a place, O_PATH; the last one to read it).  The descriptor, with
// its stat in *st; -1 with the query's mark made.
static int OpenQuery(const std::string& path, const char* mount, int allowRemote, struct stat* st) {
  int cur = cmnSys.open(mount, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  struct stat mountSt;
  if (cur < 0 || cmnSys.fstat(cur, &mountSt) != 0) {
    ErhMark(DIRLST_ERR_DIR, errno, "FsListDir: invalid directory", ERH_SEV_MINOR, rcsid, __LINE__);
    Close(cur);
    return -1;
  }
  // The components after the mount point; DirlstPathOnMount refused "."
  // and "..".
  std::vector<std::string> names;
  size_t from = strcmp(mount, "/") == 0 ? 0 : strlen(mount);
  for (size_t at = from; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < names.size(); i++) {
    struct stat on;
    if (!StatComponent(cur, names[i].c_str(), allowRemote, &on)) {
      Close(cur);
      return -1;
    }
    int next = cmnSys.openat(cur, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat now;
    int err = errno;
    if (next >= 0 && (cmnSys.fstat(next, &now) != 0 || !SameObject(now, on))) {
      err = ESTALE;
      Close(next);
      next = -1;
    }
    if (next < 0) {
      ErhMark(DIRLST_ERR_DIR, err, "FsListDir: invalid directory", ERH_SEV_MINOR, rcsid, __LINE__);
      Close(cur);
      return -1;
    }
    Close(cur);
    cur = next;
  }
  const char* last = names.empty() ? "." : names.back().c_str();
  if (!StatComponent(cur, last, allowRemote, st)) {
    Close(cur);
    return -1;
  }
  if (!S_ISDIR(st->st_mode)) {
    ErhMark(DIRLST_ERR_NOTDIR, 0, "FsListDir: not directory", ERH_SEV_MINOR, rcsid, __LINE__);
    Close(cur);
    return -1;
  }
  int fd = cmnSys.openat(cur, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  Close(cur);
  struct stat now;
  int err = errno;
  if (fd >= 0 && (cmnSys.fstat(fd, &now) != 0 || !SameObject(now, *st))) {
    err = ESTALE;
    Close(fd);
    fd = -1;
  }
  if (fd < 0) {
    ErhMark(DIRLST_ERR_READ, err, "FsListDir: cannot read dir", ERH_SEV_MINOR, rcsid, __LINE__);
    return -1;
  }
  if (strcmp(mount, "/") != 0 && !BelowMount(fd, mountSt)) {
    ErhMark(DIRLST_ERR_DIR, 0, "FsListDir: dir not on mpoint", ERH_SEV_MINOR, rcsid, __LINE__);
    Close(fd);
    return -1;
  }
  return fd;
}

// Lists the directory `path` (steps of the open, the remote test, the
// entries) into `msg`; sets *answered when a reply left.
static void ListEntries(const char* query, StrMsg* msg, bool* answered, int allowRemote) {
  const char* mount = opt.browsePath != nullptr ? opt.browsePath : "/";
  std::string path = query;
  struct stat st;
  // Each listing is a pass of the gate of mounts that can hang: the stat of
  // an entry (and of a component of the query) that is the root of such a
  // mount is its probe's, taken now, the probes of the directory's mounts
  // side by side.
  MountWatchNewPass(path.c_str());
  int fd = OpenQuery(path, mount, allowRemote, &st);
  if (fd < 0) return;
  char at[SYS_FD_PATH_SIZE];
  SysFdPath(fd, at);
  SysObj dir{};
  PosixFillObj(path.c_str(), &st, 0, &dir);
  dir.type = LinuxObjType(st.st_mode);
  if (IsRemote(at, &dir) && allowRemote == 0 && DaIsBtrfs(at) == 0) {
    ErhMark(DIRLST_ERR_NFS, 0, "FsListDir: NFS", ERH_SEV_MINOR, rcsid, __LINE__);
    Close(fd);
    return;
  }
  // The directory goes onto the switch's stack: its entries are stat-ed
  // from its descriptor.
  SysDirEntry* handle = SysPushDir(&dir, fd);
  if (handle == nullptr) {
    ErhMark(DIRLST_ERR_READ, errno, "FsListDir: cannot read dir", ERH_SEV_MINOR, rcsid, __LINE__);
    return;
  }
  std::string prefix = path.back() == '/' ? path : path + "/";
  int inReply = 0;
  int tooLong = 0;  // entries whose path is too long to be stat-ed or browsed
  for (char* name = bdaSwitch.SysReadDir(handle); name != nullptr; name = bdaSwitch.SysReadDir(handle)) {
    std::string full = prefix + name;
    std::string entryName = name;  // the stream's buffer may move on
    SysObj obj{};
    if (full.size() >= DIRLST_PATH_SIZE) {
      DbgPlain(10, "Cannot stat file: %.200s...: its path is %d bytes long", full.c_str(), static_cast<int>(full.size()));
      tooLong++;
      continue;
    }
    if (bdaSwitch.SysStatObj(full.c_str(), &obj) == 0) {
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
  // A read that failed part-way: the names before it go out, the result
  // says the directory could not be read.
  int readErr = SysDirReadError(handle);
  bdaSwitch.SysCloseDir(handle);
  if (inReply > 0) {
    SendReply(msg);
    *answered = true;
  }
  if (readErr != 0) ErhMark(DIRLST_ERR_READ, readErr, "FsListDir: cannot read dir", ERH_SEV_MINOR, rcsid, __LINE__);
  // Entries left out for the length of their path: the directory was not
  // listed whole, which the result says (never "no files", never success).
  if (tooLong > 0) {
    DbgPlain(10, "[%s] %d entries of %s left out: their paths are %d bytes or longer", "FsListDir", tooLong,
             path.c_str(), DIRLST_PATH_SIZE);
    ErhMark(DIRLST_ERR_READ, ENAMETOOLONG, "FsListDir: cannot read dir", ERH_SEV_MINOR, rcsid, __LINE__);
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
