// Mounts whose stat can hang, and their probes (see mountwatch.h).
//
// Data: the mounts of the kernel's list whose type can hang, by mount id,
// with the mount each lies on (its base: the parent, past mounts stacked on
// the same mount point), and the set of those bases; the descriptor polled
// for changes of the list; the probes running (a child, the end of its
// answer pipe, the mount it is for, the batch it was started with); the
// batches (when they started, how long was waited for them); the results
// by mount id (a stat of this pass, or "did not answer" for the mount's
// life); the roots whose stat was served in this pass; the pass; the last
// directory the gate was asked about with its mount id and whether that
// mount can hang, and the same of the last entry's mount; the probe
// children killed but not yet collected.  An entry costs its one statx (two
// inside a mount that can hang, where the attributes are asked of the
// server); the list is looked at only where a mount root is met or the
// walk moves to another mount.
#include "bda/mountwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bda/bdaopt.h"
#include "bda/linux.h"
#include "bda/posix.h"
#include "bda/tw_unix.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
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
  int id;
  int base;          // the mount its mount point lies on
  std::string dir;   // its mount point
  std::string type;  // its file-system type
};

// What a probe child writes on its pipe, in one write.
struct ProbeAnswer {
  uint64_t mountId;  // the mount of the object it reached; 0 when not told
  int32_t err;       // 0, or the errno of its open or stat
  int32_t unused;
  struct stat st;
};

// A probe child still running.
struct Probe {
  pid_t pid;
  int fd;           // the end of its answer pipe
  int mountId;      // the mount it is for; 0 for MountWatchProbe's
  bool met;         // started for the entry the gate was asked about
  int batch;        // the probes started together share a bound
  bool waited;      // it had its first wait
};

struct Batch {
  int boundMs;
  int64_t startMs;    // the monotonic clock when it started
  int64_t waitedMs;   // waited for it so far
};

// What a pass knows of a mount.
struct Result {
  std::string dir;  // the mount point it is of (mount ids are used again)
  int pass;         // the pass it was learnt in; -1: for the mount's life
  bool answered;
  int err;          // of the probe's stat, when it answered
  struct stat st;
  int reportedPass = -1;
};

struct Watch {
  bool started = false;
  int notifyFd = -1;  // open on the list, polled for its changes
  std::vector<HangMount> hangs;
  std::map<int, size_t> hangById;
  std::set<int> bases;
  std::set<int> listed;  // every mount id of the list as last read
  std::map<int, Result> results;
  std::vector<Probe> probes;
  std::map<int, Batch> batches;
  int nextBatch = 0;
  std::set<std::pair<uint64_t, uint64_t>> served;
  int pass = 0;
  int passCatalog = -2;       // opt.catalogPass of fsbk's pass
  bool browsing = false;      // dirlst's passes: MountWatchNewPass
  std::string passRoot;       // dirlst's listed directory
  int allowRemote = 0;        // ZR4_ALLOW_REMOTE_MOUNT_POINT of the pass
  int volumeMount = -1;       // the mount the volume lies on, -1 unknown
  // The directory asked about last (its descriptor, device and inode) and
  // its mount id.
  int lastFd = -1;
  uint64_t lastDev = 0, lastIno = 0;
  int lastMount = -1;
  bool lastHangs = false;  // its mount is of a kind that can hang
  int lastEntryMount = -1;  // the mount of the last entry that was no mount root
  bool lastEntryHangs = false;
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

// The mount id of `name` below `dirFd` (statx with `flags`), asked so that
// no server is reached; *root (when not null) whether it is the root of
// its mount, as far as the kernel tells.  -1 when it cannot be told.
int MountOf(int dirFd, const char* name, int flags, bool* root) {
  struct statx sx {};
  // The system-call table has no statx: the kernel is asked directly.
  if (statx(dirFd, name, flags | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0)
    return -1;
  if (root != nullptr)
    *root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return static_cast<int>(sx.stx_mnt_id);
}

// Reads the kernel's list again: the mounts that can hang, their bases, and
// whether one lies below the volume (the stat slot then arms its watchdog).
void ReadList(void) {
  std::vector<DaMountInfo> all;
  if (!DaMountInfoRead(linuxKernelMounts, &all)) {
    DbgPlain(kLevel, "[%s] %s cannot be read (errno %d): no mount is probed", "MountWatch", linuxKernelMounts, errno);
    return;
  }
  std::map<int, const DaMountInfo*> byId;
  for (const DaMountInfo& m : all) byId[m.id] = &m;
  watch.hangs.clear();
  watch.hangById.clear();
  watch.bases.clear();
  watch.listed.clear();
  // The directory and the mount asked about last are looked at again.
  watch.lastFd = -1;
  watch.lastEntryMount = -1;
  std::string volume = SysCheckedVolume();
  bool at = false, below = false;
  for (const DaMountInfo& m : all) {
    watch.listed.insert(m.id);
    if (!LinuxFsCanHang(m.type.c_str())) continue;
    std::string dir = Trimmed(m.dir);
    // Past the mounts stacked on the same mount point: the mount whose
    // directory holds it.
    int base = m.parent;
    for (int depth = 0; depth < 64; depth++) {
      auto it = byId.find(base);
      if (it == byId.end() || it->second->id == it->second->parent || Trimmed(it->second->dir) != dir) break;
      base = it->second->parent;
    }
    watch.hangById[m.id] = watch.hangs.size();
    watch.hangs.push_back(HangMount{m.id, base, dir, m.type});
    watch.bases.insert(base);
    if (!volume.empty() && dir == volume) at = true;
    if (!volume.empty() && (volume == "/" || dir.compare(0, volume.size() + 1, volume + "/") == 0)) below = true;
    DbgPlain(kLevel, "[%s] %s (%s, mount %d on %d) can hang: its stat is taken by a probe", "MountWatch", dir.c_str(),
             m.type.c_str(), m.id, base);
  }
  // What is known of a mount lasts as long as the mount.
  for (auto it = watch.results.begin(); it != watch.results.end();) {
    auto h = watch.hangById.find(it->first);
    bool listed = h != watch.hangById.end() && watch.hangs[h->second].dir == it->second.dir;
    it = listed ? std::next(it) : watch.results.erase(it);
  }
  // An entry's stat asks no server of a mount root (MountWatchStat): the
  // alarm is needed below the volume only where the walk enters mounts.
  if (at || (below && (EnvGetInt("ZR4_ALLOW_REMOTE_MOUNT_POINT") != 0 || opt.boType == 3 || opt.configuration != 0)))
    linuxStatWatchdog = 1;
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

// Collects the probe children killed earlier that have ended since.
void Reap(void) {
  for (auto it = watch.unreaped.begin(); it != watch.unreaped.end();) {
    pid_t r = cmnSys.waitpid(*it, nullptr, WNOHANG);
    it = r == 0 ? std::next(it) : watch.unreaped.erase(it);
  }
}

// Collects the child `pid`, which has ended or is ending, without waiting.
void Collect(pid_t pid) {
  if (cmnSys.waitpid(pid, nullptr, WNOHANG) == 0) watch.unreaped.push_back(pid);
}

// The child: nothing of the agent's stays with it, then the calls the walk
// would make on the mount's root, then the answer.  The C library
// directly, never the table: nothing of the agent's state runs here.
[[noreturn]] void ProbeChild(pid_t parent, int dirFd, const char* name, int answer) {
  // Ends with the agent; a child that the server keeps ends once it can.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // The answer pipe becomes descriptor 0 and the folder probed 1; every
  // other descriptor (the terminal, the mount list, the session manager's
  // connection, a relay's pipe) is closed.
  int a = fcntl(answer, F_DUPFD, 3);
  int d = dirFd >= 0 ? fcntl(dirFd, F_DUPFD, 3) : -1;
  if (a < 0 || dup2(a, 0) != 0 || (dirFd >= 0 && (d < 0 || dup2(d, 1) != 1))) _exit(1);
  unsigned first = dirFd >= 0 ? 2 : 1;
  if (syscall(SYS_close_range, first, ~0U, 0) != 0) {
    long most = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 ? most : 1024); fd++) close(static_cast<int>(fd));
  }
  setsid();
  ProbeAnswer out{};
  int fd = openat(dirFd >= 0 ? 1 : AT_FDCWD, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
  } else {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
      out.mountId = sx.stx_mnt_id;
    if (fstat(fd, &out.st) != 0) {
      out.err = errno;
    } else {
      struct statfs fs;
      fstatfs(fd, &fs);
      if (S_ISDIR(out.st.st_mode)) {
        int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (dir >= 0) {
          char buffer[4096];
          syscall(SYS_getdents64, dir, buffer, sizeof buffer);
          close(dir);
        }
      }
    }
  }
  ssize_t w = write(0, &out, sizeof out);
  (void)w;
  _exit(0);
}

// Starts a probe of `name` (below `dirFd`, or the whole path with -1) for
// the mount `mountId` in the batch `batch`: false when it cannot be started.
bool Launch(int batch, int mountId, bool met, int dirFd, const char* name) {
  int fds[2];
  if (cmnSys.pipe2(fds, O_CLOEXEC) != 0) {
    DbgPlain(-2, "[%s] %s: no probe (pipe errno %d)", "MountWatchProbe", name, errno);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = cmnSys.fork();
  if (pid == 0) ProbeChild(parent, dirFd, name, fds[1]);
  cmnSys.close(fds[1]);
  if (pid < 0) {
    DbgPlain(-2, "[%s] %s: no probe (fork errno %d)", "MountWatchProbe", name, errno);
    cmnSys.close(fds[0]);
    return false;
  }
  watch.probes.push_back(Probe{pid, fds[0], mountId, met, batch, false});
  return true;
}

int NewBatch(int boundMs) {
  int b = ++watch.nextBatch;
  watch.batches[b] = Batch{boundMs, CmnMonoMs(), 0};
  return b;
}

Probe* Running(int mountId) {
  for (Probe& p : watch.probes)
    if (p.mountId == mountId) return &p;
  return nullptr;
}

bool Ready(const Probe& p) {
  struct pollfd x = {p.fd, POLLIN, 0};
  return cmnSys.poll(&x, 1, 0) > 0;
}

void Forget(const Probe& p) {
  for (auto it = watch.probes.begin(); it != watch.probes.end(); ++it) {
    if (it->pid == p.pid) {
      watch.probes.erase(it);
      return;
    }
  }
}

void Store(int mountId, bool answered, int err, const struct stat* st, bool forLife) {
  auto h = watch.hangById.find(mountId);
  if (mountId == 0 || h == watch.hangById.end()) return;
  Result r{};
  r.dir = watch.hangs[h->second].dir;
  r.pass = forLife ? -1 : watch.pass;
  r.answered = answered;
  r.err = err;
  if (st != nullptr) r.st = *st;
  auto old = watch.results.find(mountId);
  if (old != watch.results.end() && old->second.dir == r.dir) r.reportedPass = old->second.reportedPass;
  watch.results[mountId] = r;
}

// Takes the answer of the probe `p`, which is ready: 1 when it answered.
int TakeAnswer(Probe p) {
  Forget(p);
  ProbeAnswer in{};
  ssize_t n;
  do {
    n = cmnSys.read(p.fd, &in, sizeof in);
  } while (n < 0 && errno == EINTR);
  cmnSys.close(p.fd);
  Collect(p.pid);
  bool whole = n == static_cast<ssize_t>(sizeof in);
  // The child ended without its answer, or reached another mount than the
  // one it was started for (its mount point changed since): for the entry
  // the gate was asked about a failing stat, for another nothing is learnt.
  bool other = whole && in.err == 0 && in.mountId != 0 && p.mountId != 0 && static_cast<int>(in.mountId) != p.mountId;
  if (!whole || other) {
    DbgPlain(-2, "[%s] the probe of mount %d %s", "MountWatchProbe", p.mountId,
             whole ? "reached another mount" : "ended without its answer");
    if (p.met) Store(p.mountId, true, whole ? ESTALE : EIO, nullptr, false);
    return 1;
  }
  Store(p.mountId, true, in.err, &in.st, false);
  return 1;
}

// Kills the probe `p`; `late`: it did not answer within its bound, and its
// mount is left out for its life.
void Kill(Probe p, bool late) {
  Forget(p);
  cmnSys.kill(p.pid, SIGKILL);
  cmnSys.close(p.fd);
  // A child that waits for its server beyond a kill stays; it is collected
  // later, never waited for.
  Collect(p.pid);
  if (late) Store(p.mountId, false, 0, nullptr, true);
}

// The bound of the batch `b` has passed: its probes that have not answered
// are killed.
void Expire(int b) {
  std::vector<Probe> of;
  for (const Probe& p : watch.probes)
    if (p.batch == b) of.push_back(p);
  for (const Probe& p : of) {
    if (Ready(p)) {
      TakeAnswer(p);
      continue;
    }
    DbgPlain(-2, "[%s] mount %d did not answer within %d ms: its probe %d is killed", "MountWatchProbe", p.mountId,
             watch.batches[b].boundMs, static_cast<int>(p.pid));
    Kill(p, true);
  }
}

// Waits for the probe child `pid` within what is left of its batch's
// bound: 1 when it answered, 0 when not.
int Await(pid_t pid) {
  Probe* found = nullptr;
  for (Probe& p : watch.probes)
    if (p.pid == pid) found = &p;
  if (found == nullptr) return 0;
  Probe p = *found;
  Batch& b = watch.batches[p.batch];
  auto spent = [&b] { return std::max<int64_t>(CmnMonoMs() - b.startMs, b.waitedMs); };
  if (Ready(p)) return TakeAnswer(p);
  // Nothing the agent holds back waits while the probe is waited for.
  DaSendHeld();
  if (!found->waited) {
    // A sound mount answers within the first wait, which each probe has
    // (within the bound).
    found->waited = true;
    int64_t first = std::min<int64_t>(MOUNT_PROBE_FIRST_MS, b.boundMs - spent());
    if (first > 0) {
      struct pollfd x = {p.fd, POLLIN, 0};
      if (cmnSys.poll(&x, 1, static_cast<int>(first)) > 0) return TakeAnswer(p);
      b.waitedMs += first;
    }
  }
  while (spent() < b.boundMs) {
    int step = static_cast<int>(std::min<int64_t>(MOUNT_PROBE_STEP_MS, b.boundMs - spent()));
    CmnSleepMs(step);
    b.waitedMs += step;
    if (Ready(p)) return TakeAnswer(p);
  }
  Expire(p.batch);
  return 0;
}

// Kills every probe still running: their answers are of no use any more.
void DropProbes(void) {
  std::vector<Probe> all = watch.probes;
  for (const Probe& p : all) Kill(p, false);
  watch.batches.clear();
}

// True when `path` is `root` or lies below it.
bool Below(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// True when the walk of this pass can meet the root of `h`: an entry of the
// browse agent's directory; for fsbk one on the volume's own mount (any with
// ZR4_ALLOW_REMOTE_MOUNT_POINT), below a tree (the volume without trees),
// not excluded.
bool Member(const HangMount& h) {
  if (watch.browsing) {
    size_t slash = h.dir.rfind('/');
    std::string parent = slash == 0 ? "/" : h.dir.substr(0, slash);
    return slash != std::string::npos && parent == watch.passRoot;
  }
  if (watch.allowRemote == 0 && (watch.volumeMount < 0 || h.base != watch.volumeMount)) return false;
  std::vector<std::string> roots;
  char mapped[SYS_MAPPED_MAX + 1];
  for (int i = 0; i < opt.fsTrees.count; i++) {
    const char* tree = opt.fsTrees.items[i];
    // (A relative tree, or one too long to walk, is refused by the walk.)
    if (tree == nullptr || tree[0] != '/' || strlen(tree) > SYS_MAPPED_MAX) continue;
    if (opt.fakeVolume != nullptr && opt.volume != nullptr) {
      std::string fake = tree;
      if (strncmp(tree, opt.fakeVolume, strlen(opt.fakeVolume)) != 0) continue;
      const char* real = SysMapFakeName(fake.c_str(), mapped, opt.fakeVolume, opt.volume);
      if (real != nullptr) roots.push_back(Trimmed(real));
    } else {
      roots.push_back(Trimmed(tree));
    }
  }
  if (opt.fsTrees.count == 0 && SysCheckedVolume()[0] != '\0') roots.push_back(SysCheckedVolume());
  bool below = false;
  for (const std::string& r : roots) below = below || Below(h.dir, r);
  if (!below) return false;
  if (opt.fakeVolume != nullptr && opt.volume != nullptr) {
    std::string shown = opt.fakeVolume + h.dir.substr(std::min(h.dir.size(), strlen(opt.volume)));
    return TwIsExcluded(shown.c_str()) == 0;
  }
  return TwIsExcluded(h.dir.c_str()) == 0;
}

void BeginPass(const char* root) {
  DropProbes();
  watch.pass++;
  watch.served.clear();
  watch.passRoot = root != nullptr ? Trimmed(root) : "";
  for (auto it = watch.results.begin(); it != watch.results.end();)
    it = it->second.pass >= 0 ? watch.results.erase(it) : std::next(it);
  watch.allowRemote = EnvGetInt("ZR4_ALLOW_REMOTE_MOUNT_POINT");
  const char* volume = SysCheckedVolume();
  watch.volumeMount = volume[0] != '\0' ? MountOf(AT_FDCWD, volume, 0, nullptr) : -1;
  DbgPlain(kLevel, "[%s] pass %d (%s)", "MountWatch", watch.pass, root != nullptr ? root : "the backup's trees");
}

// A fsbk pass begins where opt.catalogPass changes.
void CheckPass(void) {
  if (watch.browsing || opt.catalogPass == watch.passCatalog) return;
  watch.passCatalog = opt.catalogPass;
  BeginPass(nullptr);
}

// What this pass knows of the mount `id`: NULL when nothing.
Result* Known(int id) {
  auto r = watch.results.find(id);
  if (r == watch.results.end()) return nullptr;
  if (r->second.pass == -1 || r->second.pass == watch.pass) return &r->second;
  return nullptr;
}

// Probes the mount `id` met at `name` below `dirFd` (a probe of the pass
// already running is waited for; else it starts with every other mount the
// pass can meet): its result, NULL when its probe could not be started.
Result* Learn(int id, int dirFd, const char* name) {
  Reap();
  Probe* running = Running(id);
  if (running == nullptr) {
    int b = NewBatch(MOUNT_PROBE_BOUND_MS);
    if (!Launch(b, id, true, dirFd, name)) {
      Store(id, false, 0, nullptr, false);
      return Known(id);
    }
    for (const HangMount& h : watch.hangs) {
      if (h.id == id || Known(h.id) != nullptr || Running(h.id) != nullptr || !Member(h)) continue;
      if (!Launch(b, h.id, false, -1, h.dir.c_str())) break;
    }
    running = Running(id);
  }
  Await(running->pid);
  return Known(id);
}

}  // namespace

int MountWatchProbe(int dirFd, const char* name, int boundMs) {
  Reap();
  int b = NewBatch(boundMs);
  if (!Launch(b, 0, true, dirFd, name)) return 0;
  return Await(watch.probes.back().pid);
}

namespace {

// What the gate says of the root of the mount `id` (of a kind that can
// hang) met at `name` below `dirFd`: its probe's stat of this pass, or left
// out.
int Decide(int id, int dirFd, const char* name, struct stat* st, int* err) {
  const HangMount mount = watch.hangs[watch.hangById[id]];
  Result* r = Known(id);
  if (r == nullptr) {
    r = Learn(id, dirFd, name);
    DbgPlain(kLevel, "[%s] %s (%s) %s", "MountWatchGate", mount.dir.c_str(), mount.type.c_str(),
             r != nullptr && r->answered ? "answered" : "did not answer");
  }
  if (r != nullptr && r->answered) {
    *st = r->st;
    *err = r->err;
    if (r->err == 0) watch.served.insert({static_cast<uint64_t>(r->st.st_dev), static_cast<uint64_t>(r->st.st_ino)});
    return MOUNT_GATE_SERVED;
  }
  // Said once per pass: a catalogue pass may run with the reports of a
  // backup held back.
  if (r != nullptr && r->reportedPass != watch.pass) {
    r->reportedPass = watch.pass;
    BDA_REPORT("MountWatchGate", ERH_SEV_MINOR, BDA_MSG_MOUNT_HUNG, mount.dir.c_str(), mount.type.c_str(),
               MOUNT_PROBE_BOUND_MS / 1000);
  }
  watch.leftOut = 1;
  return MOUNT_GATE_SHUT;
}

// The mount of the directory open at `dirFd` and whether it is of a kind
// that can hang: kept for the directory on top of the switch's stack, which
// the walk asks about entry after entry.  Mount -1 when it cannot be told.
int DirMount(int dirFd, bool* hangs) {
  uint64_t dev = 0, ino = 0;
  bool top = TopDir(dirFd, &dev, &ino);
  if (top && dirFd == watch.lastFd && dev == watch.lastDev && ino == watch.lastIno) {
    *hangs = watch.lastHangs;
    return watch.lastMount;
  }
  int mount = MountOf(dirFd, "", AT_EMPTY_PATH, nullptr);
  *hangs = false;
  if (mount >= 0) {
    CheckChange();
    if (watch.listed.count(mount) == 0) ReadList();
    *hangs = watch.hangById.count(mount) != 0;
  }
  if (top) {
    watch.lastFd = dirFd;
    watch.lastDev = dev;
    watch.lastIno = ino;
    watch.lastMount = mount;
    watch.lastHangs = *hangs;
  }
  return mount;
}

// True when the mount `id`, met as the root of an entry, is of a kind that
// can hang.  The kernel's list is looked at only here, when a mount root is
// met: read again when it changed, or when it does not name the mount.  A
// mount it never names is taken as one that can hang.
bool RootCanHang(int id) {
  CheckChange();
  if (watch.listed.count(id) == 0) ReadList();
  if (watch.listed.count(id) == 0) {
    DbgPlain(-2, "[%s] mount %d is not in %s: taken as one that can hang", "MountWatchStat", id, linuxKernelMounts);
    return true;
  }
  return watch.hangById.count(id) != 0;
}

// True when the mount `id` (an entry's that is no mount root: its
// directory's) is of a kind that can hang; the answer for the last mount
// asked about is kept, so an entry costs one comparison.
bool MountHangs(int id) {
  if (id == watch.lastEntryMount) return watch.lastEntryHangs;
  CheckChange();
  if (watch.listed.count(id) == 0) ReadList();
  watch.lastEntryMount = id;
  watch.lastEntryHangs = watch.hangById.count(id) != 0;
  return watch.lastEntryHangs;
}

}  // namespace

int MountWatchStat(int dirFd, const char* name, struct stat* st, int* root, int* err, int probe) {
  watch.leftOut = 0;
  *err = 0;
  *root = 0;
  if (!watch.started) Start();
  CheckPass();
  // The entry's own stat, as it is cached: for the root of a mount of a kind
  // that can hang the kernel answers without its server, since the name is
  // looked up in the directory's file system and the root's attributes are
  // not refreshed.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  struct statx sx;  // (the kernel fills all of it)
  if (cmnSys.statx(dirFd, name, flags | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    *err = errno;
    return MOUNT_GATE_OPEN;
  }
  bool told = (sx.stx_mask & STATX_MNT_ID) != 0;
  int id = told ? static_cast<int>(sx.stx_mnt_id) : -1;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    // The kernel tells a mount's root itself (a bind mount of the same file
    // system too): another mount id than the directory's.
    *root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  } else if (told && dirFd >= 0) {
    bool dirHangs = false;
    int dirMount = DirMount(dirFd, &dirHangs);
    *root = dirMount >= 0 && id != dirMount ? 1 : 0;
  }
  if (*root && told && RootCanHang(id)) {
    // A mount the kernel's list does not name is not probed by its path.
    if (watch.hangById.count(id) == 0) {
      DbgPlain(-2, "[%s] %s: the root of a mount the kernel does not name: left out", "MountWatchStat", name);
      watch.leftOut = 1;
      return MOUNT_GATE_SHUT;
    }
    if (!probe) {
      SysStatFromStatx(&sx, st);
      return MOUNT_GATE_UNASKED;
    }
    return Decide(id, dirFd, name, st, err);
  }
  if (!*root && told && MountHangs(id)) {
    // A walk inside a mount of such a kind: its attributes as the server has
    // them now (this call waits for the server, as any call there does).
    if (cmnSys.statx(dirFd, name, flags, STATX_BASIC_STATS, &sx) != 0) {
      *err = errno;
      return MOUNT_GATE_OPEN;
    }
  }
  SysStatFromStatx(&sx, st);
  return MOUNT_GATE_OPEN;
}

int MountWatchGate(int dirFd, const char* name, struct stat* st, int* err) {
  watch.leftOut = 0;
  *err = 0;
  if (!watch.started) {
    Start();
  } else {
    CheckChange();
  }
  CheckPass();
  if (watch.hangs.empty()) return MOUNT_GATE_OPEN;
  int dirMount = -1;
  if (dirFd >= 0) {
    bool hangs = false;
    dirMount = DirMount(dirFd, &hangs);
    // No such mount lies on the directory's mount: none of its entries is
    // the root of one.
    if (dirMount >= 0 && watch.bases.count(dirMount) == 0) return MOUNT_GATE_OPEN;
  }
  bool root = false;
  int id = MountOf(dirFd >= 0 ? dirFd : AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, &root);
  auto h = watch.hangById.find(id);
  if (id < 0 || h == watch.hangById.end()) return MOUNT_GATE_OPEN;
  if (!root && !(dirMount >= 0 && id != dirMount)) return MOUNT_GATE_OPEN;
  return Decide(id, dirFd, name, st, err);
}

int MountWatchLeftOut(void) { return watch.leftOut; }

int MountWatchServed(uint64_t dev, uint64_t ino) { return watch.served.count({dev, ino}) != 0 ? 1 : 0; }

void MountWatchNewPass(const char* root) {
  if (!watch.started) Start();
  watch.browsing = true;
  BeginPass(root);
}

void MountWatchStart(void) { Start(); }

void MountWatchReset(void) {
  DropProbes();
  if (watch.notifyFd >= 0) cmnSys.close(watch.notifyFd);
  std::vector<pid_t> unreaped = watch.unreaped;
  watch = Watch{};
  watch.unreaped = unreaped;
}
