// Mounts whose stat can hang, and their probes (see mountwatch.h).
//
// Data: the mounts of the kernel's list whose type can hang (their mount
// points and the devices of the file systems their mount points lie on),
// the descriptor polled for changes of the list, the probes' results by
// mount point, the last directory the gate was asked about with its path as
// the kernel names it, and the probe children killed but not yet collected.
// The gate costs nothing beyond a comparison of devices while no such mount
// lies on the device of the directory being walked; a poll of the list's
// descriptor when the walk moves to another directory.
#include "bda/mountwatch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dabatch.h"
#include "shared/bdamsg.h"
#include "shared/mounttab.h"

static const char rcsid[] = "$Id: /src/da/bda/mountwatch.cpp#1 $";

static const int kLevel = 20;

const char* linuxKernelMounts = "/proc/self/mountinfo";

namespace {

// A mount of a kind that can hang.
struct HangMount {
  std::string dir;      // its mount point
  std::string type;     // its file-system type
  uint64_t parentDev;   // the device its mount point lies on; 0 when not known
};

// A probe's result: 1 answered, 0 not; the pass that reported it last.
struct Probed {
  int answered = 1;
  int reportedPass = -1;
};

struct Watch {
  bool started = false;
  int notifyFd = -1;  // open on the list, polled for its changes
  std::vector<HangMount> hangs;
  std::vector<uint64_t> parentDevs;  // of `hangs`, each once
  std::map<std::string, Probed> probed;
  // The directory asked about last (its descriptor, device and inode) and
  // its path as the kernel names it ("" until asked for).
  int lastFd = -1;
  uint64_t lastDev = 0, lastIno = 0;
  std::string lastPath;
  std::vector<pid_t> unreaped;  // probes killed, not yet collected
  int leftOut = 0;
};

Watch watch;

// `path` without its final '/' (but "/" stays).
std::string Trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Reads the kernel's list again: the mounts that can hang, and whether one
// lies below the volume (the stat slot then arms its watchdog).
void ReadList(void) {
  std::vector<DaMountInfo> all;
  if (!DaMountInfoRead(linuxKernelMounts, &all)) {
    DbgPlain(kLevel, "[%s] %s cannot be read (errno %d): no mount is probed", "MountWatch", linuxKernelMounts, errno);
    return;
  }
  std::map<int, uint64_t> devs;
  for (const DaMountInfo& m : all) devs[m.id] = makedev(m.major, m.minor);
  watch.hangs.clear();
  watch.parentDevs.clear();
  std::string volume = SysCheckedVolume();
  bool below = false;
  for (const DaMountInfo& m : all) {
    if (!LinuxFsCanHang(m.type.c_str())) continue;
    auto parent = devs.find(m.parent);
    uint64_t dev = parent != devs.end() && m.parent != m.id ? parent->second : 0;
    watch.hangs.push_back(HangMount{Trimmed(m.dir), m.type, dev});
    if (dev != 0 && std::find(watch.parentDevs.begin(), watch.parentDevs.end(), dev) == watch.parentDevs.end())
      watch.parentDevs.push_back(dev);
    const std::string& dir = watch.hangs.back().dir;
    if (!volume.empty() && (volume == "/" || dir == volume || dir.compare(0, volume.size() + 1, volume + "/") == 0))
      below = true;
    DbgPlain(kLevel, "[%s] %s (%s) can hang: probed before it is entered", "MountWatch", dir.c_str(), m.type.c_str());
  }
  // A probe's result lasts as long as its mount.
  for (auto it = watch.probed.begin(); it != watch.probed.end();) {
    bool listed = false;
    for (const HangMount& h : watch.hangs) listed = listed || h.dir == it->first;
    it = listed ? std::next(it) : watch.probed.erase(it);
  }
  if (below) linuxStatWatchdog = 1;
}

void Start(void) {
  if (watch.started) return;
  watch.started = true;
  // Opened before the list is read, so a change while it is read is marked.
  watch.notifyFd = cmnSys.open(linuxKernelMounts, O_RDONLY | O_CLOEXEC, 0);
  ReadList();
}

// Reads the list again when the kernel marked a change since the last look.
void CheckChange(void) {
  if (watch.notifyFd < 0) return;
  struct pollfd p = {watch.notifyFd, POLLPRI, 0};
  if (cmnSys.poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) {
    DbgPlain(kLevel, "[%s] the mount list changed: read again", "MountWatch");
    ReadList();
  }
}

// The device and inode of the directory open at `dirFd` when it is the
// directory on top of the switch's stack (whose stat the walk keeps);
// false otherwise.
bool TopDir(int dirFd, uint64_t* dev, uint64_t* ino) {
  if (dirFd < 0 || SysDirNext == 0 || SysDirFd(SysDirNext) != dirFd) return false;
  const SysObj* top = SysDirArray[SysDirNext - 1].obj;
  if (top == nullptr) return false;
  *dev = top->fullDev;
  *ino = top->fullIno;
  return true;
}

// The path of the directory open at `dirFd` as the kernel names it (kept
// for the last directory asked about); "" when it cannot be told.
std::string KernelPath(int dirFd, bool top, uint64_t dev, uint64_t ino) {
  if (top && dirFd == watch.lastFd && dev == watch.lastDev && ino == watch.lastIno && !watch.lastPath.empty())
    return watch.lastPath;
  char link[SYS_FD_PATH_SIZE];
  char target[PATH_MAX + 1];
  ssize_t n = cmnSys.readlink(SysFdPath(dirFd, link), target, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return "";
  std::string path(target, static_cast<size_t>(n));
  if (top) watch.lastPath = path;
  return path;
}

const HangMount* HangAt(const std::string& path) {
  for (const HangMount& h : watch.hangs)
    if (h.dir == path) return &h;
  return nullptr;
}

// Collects the probe children killed earlier that have ended since.
void Reap(void) {
  for (auto it = watch.unreaped.begin(); it != watch.unreaped.end();) {
    pid_t r = cmnSys.waitpid(*it, nullptr, WNOHANG);
    it = r == 0 ? std::next(it) : watch.unreaped.erase(it);
  }
}

// The child: the calls the walk makes on the mount's root, then the answer.
// The C library directly, never the table: nothing of the agent's state
// runs here.
[[noreturn]] void ProbeChild(int dirFd, const char* name, int answer) {
  int fd = dirFd >= 0 ? openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    struct statfs fs;
    fstatfs(fd, &fs);
    if (S_ISDIR(st.st_mode)) {
      int d = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      if (d >= 0) {
        char buffer[4096];
        syscall(SYS_getdents64, d, buffer, sizeof buffer);
        close(d);
      }
    }
  }
  char c = 1;
  ssize_t w = write(answer, &c, 1);
  (void)w;
  _exit(0);
}

}  // namespace

int MountWatchProbe(int dirFd, const char* name, int boundMs) {
  Reap();
  int fds[2];
  if (cmnSys.pipe2(fds, O_CLOEXEC) != 0) return 1;
  // Nothing the agent holds back waits while the probe is waited for.
  DaSendHeld();
  pid_t pid = cmnSys.fork();
  if (pid == 0) {
    close(fds[0]);
    ProbeChild(dirFd, name, fds[1]);
  }
  cmnSys.close(fds[1]);
  if (pid < 0) {
    cmnSys.close(fds[0]);
    DbgPlain(-2, "[%s] %s: no probe (fork errno %d)", "MountWatchProbe", name, errno);
    return 1;
  }
  // The answer is a byte, or the end of the pipe when the child ended
  // otherwise: either way its calls returned.
  struct pollfd p = {fds[0], POLLIN, 0};
  int first = std::min(boundMs, MOUNT_PROBE_FIRST_MS);
  bool answered = cmnSys.poll(&p, 1, first) > 0;
  for (int waited = first; !answered && waited < boundMs;) {
    int step = std::min(MOUNT_PROBE_STEP_MS, boundMs - waited);
    CmnSleepMs(step);
    waited += step;
    p.revents = 0;
    answered = cmnSys.poll(&p, 1, 0) > 0;
  }
  cmnSys.close(fds[0]);
  if (answered) {
    cmnSys.waitpid(pid, nullptr, 0);
    return 1;
  }
  DbgPlain(-2, "[%s] %s did not answer within %d ms: its probe %d is killed", "MountWatchProbe", name, boundMs,
           static_cast<int>(pid));
  cmnSys.kill(pid, SIGKILL);
  // A child that waits for its server beyond a kill stays; it is collected
  // later, never waited for.
  if (cmnSys.waitpid(pid, nullptr, WNOHANG) == 0) watch.unreaped.push_back(pid);
  return 0;
}

int MountWatchGate(int dirFd, const char* name) {
  watch.leftOut = 0;
  uint64_t dev = 0, ino = 0;
  bool top = TopDir(dirFd, &dev, &ino);
  bool sameDir = top && dirFd == watch.lastFd && dev == watch.lastDev && ino == watch.lastIno;
  if (!watch.started) {
    Start();
  } else if (!sameDir) {
    CheckChange();
  }
  if (top && !sameDir) {
    watch.lastFd = dirFd;
    watch.lastDev = dev;
    watch.lastIno = ino;
    watch.lastPath.clear();
  }
  if (watch.hangs.empty()) return 1;
  // An entry of a directory can be such a mount only when one lies on the
  // directory's device.
  if (top && std::find(watch.parentDevs.begin(), watch.parentDevs.end(), dev) == watch.parentDevs.end()) return 1;
  std::string path;
  if (dirFd < 0) {
    path = Trimmed(name);
  } else {
    std::string dir = KernelPath(dirFd, top, dev, ino);
    if (dir.empty()) return 1;
    path = (dir == "/" ? "" : dir) + "/" + name;
  }
  const HangMount* mount = HangAt(path);
  if (mount == nullptr) return 1;
  auto found = watch.probed.find(path);
  if (found == watch.probed.end()) {
    Probed result;
    result.answered = MountWatchProbe(dirFd, name, MOUNT_PROBE_BOUND_MS);
    found = watch.probed.emplace(path, result).first;
    DbgPlain(kLevel, "[%s] %s (%s) %s", "MountWatchGate", path.c_str(), mount->type.c_str(),
             result.answered ? "answered" : "did not answer");
  }
  if (found->second.answered) return 1;
  // Said once per pass: a catalogue pass may run with the reports of a
  // backup held back.
  if (found->second.reportedPass != opt.catalogPass) {
    found->second.reportedPass = opt.catalogPass;
    BDA_REPORT("MountWatchGate", ERH_SEV_MINOR, BDA_MSG_MOUNT_HUNG, path.c_str(), mount->type.c_str(),
               MOUNT_PROBE_BOUND_MS / 1000);
  }
  watch.leftOut = 1;
  return 0;
}

int MountWatchLeftOut(void) { return watch.leftOut; }

void MountWatchStart(void) { Start(); }

void MountWatchReset(void) {
  if (watch.notifyFd >= 0) cmnSys.close(watch.notifyFd);
  std::vector<pid_t> unreaped = watch.unreaped;
  watch = Watch{};
  watch.unreaped = unreaped;
}
