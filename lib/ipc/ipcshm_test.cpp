// Shared-memory segments of handles: keys from the process-wide counter (a
// key in use moves on), the mode the segments are made with, a forked child
// attaching by key, an attach that waits for a late creator or gives up,
// detach and free on both sides, the release with the entry and with the
// orderly close, and the failure of every system call on the way.
//
// Every segment made in the test process is recorded through the
// system-call table and removed by the fixture, also when a test fails.
#include "ipc/ipcshm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cmn/testing/fakeclock.h"
#include "cmn/testing/sysfault.h"
#include "ipc/ipctest.h"

namespace {

// The keys shmget was asked for and the segments it made.
struct ShmLog {
  std::vector<int> keys;
  std::vector<int> made;
  std::vector<int> modes;  // the permission bits each creating call asked for
};
ShmLog* shmLog = nullptr;
int (*realShmget)(key_t, size_t, int) = nullptr;

int RecordingShmget(key_t key, size_t size, int flags) {
  int id = realShmget(key, size, flags);
  int err = errno;
  if (shmLog != nullptr) {
    shmLog->keys.push_back((int)key);
    if (id >= 0 && (flags & IPC_CREAT) != 0) shmLog->made.push_back(id);
    if ((flags & IPC_CREAT) != 0) shmLog->modes.push_back(flags & 0777);
  }
  errno = err;
  return id;
}

// A key no segment of this host uses at the moment: made and removed again.
int FreeKey() {
  for (int key = 0x5A230000 + (getpid() & 0xFFF) * 16;; key++) {
    int id = shmget((key_t)key, 64, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
      shmctl(id, IPC_RMID, nullptr);
      return key;
    }
  }
}

class Shm : public ipt::IpcFixture {
 protected:
  void SetUp() override {
    unsetenv("ZR4IPCSHMPERM");
    IpcShmemKeyReset();
    shmLog = &log_;
    realShmget = cmnSys.shmget;
    cmnSys.shmget = RecordingShmget;
    ipt::IpcFixture::SetUp();
  }
  void TearDown() override {
    ipt::IpcFixture::TearDown();
    shmLog = nullptr;
    unsetenv("ZR4IPCSHMPERM");
    for (int id : log_.made) shmctl(id, IPC_RMID, nullptr);
    for (int id : extra_) shmctl(id, IPC_RMID, nullptr);
  }
  // A new handle of no kind.
  int NewHandle() {
    IpcEntry* e = IpcEntryCreate(inst_);
    return e != nullptr ? e->handle : -1;
  }
  IpcEntry* Entry(int handle) { return IpcGetEntry(handle, 1, "test"); }
  // Whether a segment with this id still exists.
  static bool Exists(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
  }
  ShmLog log_;
  std::vector<int> extra_;  // segments a test made itself
  zt::SysTableGuard guard_;
};

TEST_F(Shm, ConsecutiveKeysFromTheProcessCounter) {
  int h = NewHandle();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &a, 4096), 0);
  size_t first = log_.keys.size();
  ASSERT_EQ(IpcAllocShmem(NewHandle(), &b, 4096), 0);
  // One try per key, counting up from one above the base; a key another
  // process holds at the moment is passed over.
  ASSERT_GE(log_.keys.size(), 2u);
  for (size_t i = 0; i < log_.keys.size(); i++) EXPECT_EQ((uint32_t)log_.keys[i], IPC_SHM_KEY_BASE + 1 + i);
  EXPECT_EQ((uint32_t)IpcGetShmemKey(h), IPC_SHM_KEY_BASE + first);
  EXPECT_EQ((uint32_t)IpcGetShmemKey(h + 1), IPC_SHM_KEY_BASE + log_.keys.size());
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(ErhGetError(), 0);
  // The counter is the process's, not the context's.
  EXPECT_EQ(IpcTerminate(), 0);
  ASSERT_EQ(IpcInit(0), 0);
  inst_ = IpcPeekInstance();
  ASSERT_EQ(IpcAllocShmem(NewHandle(), nullptr, 4096), 0);
  EXPECT_EQ((uint32_t)log_.keys[log_.keys.size() - 1], IPC_SHM_KEY_BASE + log_.keys.size());
  EXPECT_GT(log_.keys.size(), 2u);
}

TEST_F(Shm, AKeyInUseMovesOnToTheNextValue) {
  int held = realShmget((key_t)(IPC_SHM_KEY_BASE + 1), 64, IPC_CREAT | IPC_EXCL | 0600);
  if (held >= 0) extra_.push_back(held);  // else another process holds it: in use all the same
  int h = NewHandle();
  ASSERT_EQ(IpcAllocShmem(h, nullptr, 64), 0);
  ASSERT_GE(log_.keys.size(), 2u);
  EXPECT_EQ((uint32_t)log_.keys[0], IPC_SHM_KEY_BASE + 1);
  EXPECT_EQ(IpcGetShmemKey(h), log_.keys.back());
  EXPECT_GT((uint32_t)IpcGetShmemKey(h), IPC_SHM_KEY_BASE + 1);
}

TEST_F(Shm, SegmentsAreMadeReadableAndWritableByTheOwnerOnly) {
  struct Case {
    const char* setting;  // ZR4IPCSHMPERM, NULL unset
    int mode;
  } cases[] = {{nullptr, 0600}, {"0060", 0660}, {"066", 0666}, {"9", 0600}, {"01000", 0600}, {"-1", 0600}, {"", 0600}};
  for (const Case& c : cases) {
    if (c.setting != nullptr) {
      setenv("ZR4IPCSHMPERM", c.setting, 1);
    } else {
      unsetenv("ZR4IPCSHMPERM");
    }
    EXPECT_EQ(IpcShmemMode(), c.mode) << (c.setting ? c.setting : "unset");
    int h = NewHandle();
    ASSERT_EQ(IpcAllocShmem(h, nullptr, 128), 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(Entry(h)->shmId, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, (unsigned)c.mode) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(ds.shm_segsz, 128u);
    EXPECT_EQ(IpcCloseConnection(h), 0);
  }
}

// A caller that asks for a mode gets a segment made with it: the wider
// mode of ZR4IPCSHMPERM is never there, not even for a moment before a
// narrowing (another user could attach in between).
TEST_F(Shm, ASegmentIsMadeWithTheModeTheCallerAsksFor) {
  setenv("ZR4IPCSHMPERM", "0066", 1);
  int h = NewHandle();
  ASSERT_EQ(IpcAllocShmemEx(h, nullptr, 128, 0600), 0);
  ASSERT_FALSE(log_.modes.empty());
  for (int mode : log_.modes) EXPECT_EQ(mode, 0600);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(Entry(h)->shmId, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(IpcCloseConnection(h), 0);
  // Without a mode of its own: the configured one.
  log_.modes.clear();
  h = NewHandle();
  ASSERT_EQ(IpcAllocShmemEx(h, nullptr, 128, -1), 0);
  ASSERT_FALSE(log_.modes.empty());
  EXPECT_EQ(log_.modes.back(), 0666);
  EXPECT_EQ(IpcCloseConnection(h), 0);
}

TEST_F(Shm, TheEntryRecordsItsSegmentAndAKindOnlyWhenItHadNone) {
  int h = NewHandle();
  void* addr = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &addr, 256), 0);
  IpcEntry* e = Entry(h);
  EXPECT_EQ(e->type, IPC_TYPE_SHM);
  EXPECT_EQ(e->shmAttached, 1);
  EXPECT_EQ(e->shmCreated, 1);
  EXPECT_EQ(e->shmSize, 256);
  EXPECT_EQ(e->shmAddr, addr);
  EXPECT_EQ(e->shmId, log_.made.back());
  EXPECT_EQ(IpcGetShmBuffer(h), addr);
  memset(addr, 0x5A, 256);  // the memory is there and writable

  int peer = -1;
  IpcEntry* tcp = ipt::TcpPairEntry(&peer);
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(IpcAttachShmem(tcp->handle, e->shmKey, &addr, 256), 0);
  EXPECT_EQ(tcp->type, IPC_TYPE_TCP);
  EXPECT_EQ(tcp->shmCreated, 0);
  EXPECT_EQ(static_cast<unsigned char*>(addr)[255], 0x5A);
  close(peer);
}

TEST_F(Shm, AForkedChildAttachesByKeyAndSeesTheBytes) {
  int h = NewHandle();
  void* addr = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &addr, 8192), 0);
  int key = IpcGetShmemKey(h);
  strcpy(static_cast<char*>(addr), "block from the parent");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int ch = IpcEntryCreate(IpcPeekInstance())->handle;
    void* mine = nullptr;
    if (IpcAttachShmem(ch, key, &mine, 8192) != 0) _exit(2);
    if (strcmp(static_cast<char*>(mine), "block from the parent") != 0) _exit(3);
    strcpy(static_cast<char*>(mine) + 4096, "answer");
    // Not the creator: the segment stays for the parent.
    if (IpcFreeShmem(ch) != -1 || ErhGetError() != IPC_ERR_SHMFREE) _exit(4);
    if (IpcDetachShmem(ch) != 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(static_cast<char*>(addr) + 4096, "answer");
}

TEST_F(Shm, AnAttachWaitsForACreatorThatComesLate) {
  int key = FreeKey();
  int late = -1;
  zt::FakeClock clock;
  clock.At(300, [&] { late = realShmget((key_t)key, 512, IPC_CREAT | IPC_EXCL | 0600); });
  int h = NewHandle();
  void* addr = nullptr;
  int rc = IpcAttachShmem(h, key, &addr, 512);
  if (late >= 0) extra_.push_back(late);
  ASSERT_GE(late, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(clock.SleptMs(), 300);
  EXPECT_EQ(log_.keys.size(), 4u);  // at 0, 100, 200 and 300 ms
  EXPECT_EQ(Entry(h)->shmId, late);
  EXPECT_EQ(Entry(h)->shmCreated, 0);
  EXPECT_EQ(IpcGetShmemKey(h), key);
  EXPECT_NE(addr, nullptr);
}

TEST_F(Shm, AnAttachGivesUpAfterAHundredPausesWith3022) {
  int key = FreeKey();
  zt::FakeClock clock;
  int h = NewHandle();
  void* addr = reinterpret_cast<void*>(1);
  EXPECT_EQ(IpcAttachShmem(h, key, &addr, 512), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMATTACH);
  EXPECT_EQ(ErhGetSysErrno(), ENOENT);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_EQ(clock.SleptMs(), 100 * 100);
  EXPECT_EQ(log_.keys.size(), 101u);
  EXPECT_EQ(addr, reinterpret_cast<void*>(1));
  EXPECT_EQ(Entry(h)->shmAttached, 0);
  EXPECT_EQ(Entry(h)->type, IPC_TYPE_NONE);
  // Another failure than "no such segment" is not waited for.
  ErhClear(ipt::kTestSource, __LINE__);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::shmget, EACCES);
  EXPECT_EQ(IpcAttachShmem(h, key, &addr, 512), -1);
  EXPECT_EQ(ErhGetSysErrno(), EACCES);
  EXPECT_EQ(clock.SleptMs(), 100 * 100);
}

TEST_F(Shm, FreeDetachAndKeyOnTheAttachingAndTheCreatingSide) {
  int owner = NewHandle();
  ASSERT_EQ(IpcAllocShmem(owner, nullptr, 1024), 0);
  int id = Entry(owner)->shmId;
  int user = NewHandle();
  ASSERT_EQ(IpcAttachShmem(user, IpcGetShmemKey(owner), nullptr, 1024), 0);

  EXPECT_EQ(IpcFreeShmem(user), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMFREE);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  EXPECT_EQ(Entry(user)->shmAttached, 1);
  ErhClear(ipt::kTestSource, __LINE__);
  EXPECT_EQ(IpcDetachShmem(user), 0);
  EXPECT_EQ(Entry(user)->shmAttached, 0);
  EXPECT_TRUE(Exists(id));
  struct Case {
    const char* name;
    int (*call)(int);
  } none[] = {{"IpcGetShmemKey", IpcGetShmemKey}, {"IpcDetachShmem", IpcDetachShmem}, {"IpcFreeShmem", IpcFreeShmem}};
  for (const Case& c : none) ipt::ExpectRefused(c.call, user, IPC_ERR_SHMNONE, c.name);
  EXPECT_EQ(IpcFreeShmem(owner), 0);
  EXPECT_FALSE(Exists(id));
  EXPECT_EQ(Entry(owner)->shmAttached, 0);
  EXPECT_EQ(IpcGetShmemKey(owner), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMNONE);
}

TEST_F(Shm, ClosingAnEntryRemovesTheSegmentItMadeAndDetachesAnAttachedOne) {
  int owner = NewHandle();
  ASSERT_EQ(IpcAllocShmem(owner, nullptr, 1024), 0);
  int id = Entry(owner)->shmId;
  int user = NewHandle();
  ASSERT_EQ(IpcAttachShmem(user, IpcGetShmemKey(owner), nullptr, 1024), 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 2u);
  EXPECT_EQ(IpcCloseConnection(user), 0);
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 1u);
  EXPECT_EQ(IpcCloseConnection(owner), 0);
  EXPECT_FALSE(Exists(id));
  EXPECT_EQ(ErhGetError(), 0);

  // The orderly close of a TCP entry removes its segment too, and the
  // teardown the segment of an entry still open.
  int peer = -1;
  IpcEntry* tcp = ipt::TcpPairEntry(&peer);
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(IpcAllocShmem(tcp->handle, nullptr, 1024), 0);
  id = tcp->shmId;
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(tcp->handle, 0, 0), 0);
  EXPECT_FALSE(Exists(id));
  close(peer);
  int last = NewHandle();
  ASSERT_EQ(IpcAllocShmem(last, nullptr, 1024), 0);
  id = Entry(last)->shmId;
  EXPECT_EQ(IpcTerminate(), 0);
  EXPECT_FALSE(Exists(id));
  ASSERT_EQ(IpcInit(0), 0);
}

TEST_F(Shm, ASegmentThatCannotBeAttachedIsRemovedAgain) {
  int h = NewHandle();
  zt::SysFaults faults;
  faults.Fail(CmnSysId::shmat, ENOMEM);
  EXPECT_EQ(IpcAllocShmem(h, nullptr, 1024), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMATTACH);
  EXPECT_EQ(ErhGetSysErrno(), ENOMEM);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
  ASSERT_EQ(log_.made.size(), 1u);
  EXPECT_FALSE(Exists(log_.made[0]));
  EXPECT_EQ(faults.Calls(CmnSysId::shmctl), 1);
  EXPECT_EQ(Entry(h)->shmAttached, 0);
  EXPECT_EQ(Entry(h)->type, IPC_TYPE_NONE);
  // The same on the attaching side, where nothing is removed.
  ErhClear(ipt::kTestSource, __LINE__);
  int owner = NewHandle();
  ASSERT_EQ(IpcAllocShmem(owner, nullptr, 1024), 0);
  faults.Fail(CmnSysId::shmat, EACCES);
  EXPECT_EQ(IpcAttachShmem(h, IpcGetShmemKey(owner), nullptr, 1024), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMATTACH);
  EXPECT_EQ(ErhGetSysErrno(), EACCES);
  EXPECT_TRUE(Exists(Entry(owner)->shmId));
}

TEST_F(Shm, DetachAndRemovalFailuresAreMarkedWithTheirCodes) {
  int h = NewHandle();
  ASSERT_EQ(IpcAllocShmem(h, nullptr, 1024), 0);
  zt::SysFaults faults;
  faults.Fail(CmnSysId::shmdt, EINVAL);
  EXPECT_EQ(IpcDetachShmem(h), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTHING);
  EXPECT_EQ(ErhGetSysErrno(), EINVAL);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  EXPECT_EQ(Entry(h)->shmAttached, 1);
  ErhClear(ipt::kTestSource, __LINE__);
  faults.Fail(CmnSysId::shmdt, EINVAL);
  EXPECT_EQ(IpcFreeShmem(h), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_NOTHING);
  EXPECT_STREQ(ErhGetFunction(), "IpcFreeShmem");
  EXPECT_EQ(faults.Calls(CmnSysId::shmctl), 0);
  ErhClear(ipt::kTestSource, __LINE__);
  faults.Fail(CmnSysId::shmctl, EPERM);
  EXPECT_EQ(IpcFreeShmem(h), -1);
  EXPECT_EQ(ErhGetError(), IPC_ERR_SHMFREE);
  EXPECT_EQ(ErhGetSysErrno(), EPERM);
  EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
  EXPECT_TRUE(Exists(Entry(h)->shmId));  // the fixture removes it
}

TEST(ShmLogged, NoSegmentAtAllIsLoggedAndMarked3021) {
  auto r = ipt::Traced([] {
    ASSERT_EQ(IpcInit(0), 0);
    IpcShmemKeyReset();
    int h = IpcEntryCreate(IpcPeekInstance())->handle;
    zt::SysFaults faults;
    faults.Fail(CmnSysId::shmget, ENOSPC);
    EXPECT_EQ(IpcAllocShmem(h, nullptr, 4096), -1);
    EXPECT_EQ(ErhGetError(), IPC_ERR_SHMCREATE);
    EXPECT_EQ(ErhGetSysErrno(), ENOSPC);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_CRITICAL);
    EXPECT_EQ(faults.Calls(CmnSysId::shmget), 1);  // only a key in use moves on
    EXPECT_EQ(faults.Calls(CmnSysId::shmat), 0);
    IpcTerminate();
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.debugLog.find("[IpcAllocShmem] shmget(" + std::to_string(IPC_SHM_KEY_BASE + 1) +
                            ", 4096, IPC_CREAT|IPC_EXCL|IPC_SHMEM_PERM) failed (err=" + std::to_string(ENOSPC) + ")"),
            std::string::npos)
      << r.debugLog;
}

TEST(ShmLogged, TheCreationIsTracedAtLevel10AndAFailedAttachAtLevel5) {
  auto r = ipt::Traced(
      [] {
        ASSERT_EQ(IpcInit(0), 0);
        IpcShmemKeyReset();
        int h = IpcEntryCreate(IpcPeekInstance())->handle;
        zt::SysFaults faults;
        faults.Fail(CmnSysId::shmat, ENOMEM);
        EXPECT_EQ(IpcAllocShmem(h, nullptr, 4096), -1);  // made, then removed again
        // The creation may have tried keys other processes hold, so the
        // attach's shmget is faulted only now.
        faults.Fail(CmnSysId::shmget, EACCES);
        EXPECT_EQ(IpcAttachShmem(h, 77, nullptr, 4096), -1);
        IpcTerminate();
      },
      "1-10");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The key is the counter's first one unless another process holds it (the
  // search then moves on), so any key from the counter is taken.
  char flags[32];
  snprintf(flags, sizeof flags, "%x", IPC_CREAT | IPC_EXCL | 0600);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.trace, m,
                                std::regex(std::string("ShmKey=([0-9a-f]+) BuffSize=4096 Flags:") + flags + "\\b")))
      << r.trace;
  EXPECT_GT(std::stoul(m[1].str(), nullptr, 16), (unsigned long)IPC_SHM_KEY_BASE) << r.trace;
  EXPECT_NE(r.trace.find("Created shared memory: ShmHandle="), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find("[IpcAttachShmem] shmget(77, 4096, IPC_SHMEM_PERM) failed (err=" + std::to_string(EACCES) +
                         ")"),
            std::string::npos)
      << r.trace;
}

}  // namespace
