// Tests of the relay children: the rings; the process model (only the pipes
// survive, reports reach the agent, exit codes); the backup relay writing a
// file through the buffer manager and the restore relay reading it back;
// the file geometry; the mends of the file modes (a full file system, a
// failed close, buffer numbers out of range, a truncated or empty input);
// both relays against the test media agent (remote and local modes, a
// refused connection, a media agent that aborts first, a second stream;
// the restore relay's report of a media agent that aborts, breaks the
// protocol or closes as the stream opens, whatever the order of the
// agent's attach).
//
// Every case that starts a relay child runs in a child process of its own
// (zt::ChildRun): the creation ignores SIGCHLD and forks, which must not
// reach the test runner.  There the relay start goes through two seams: the
// fork records the relay child's process id (and may prepare the relay
// child, e.g. a file-size limit), and SIGCHLD stays at its default so that
// the relay's exit code can be collected.
#include "dacmn/danet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/msg/msgid.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/testing/fakeclock.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdatest.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacmntest.h"
#include "dacmn/danetint.h"
#include "dacmn/dastop.h"
#include "dacmn/rdabuf.h"
#include "faultproxy.h"
#include "loopdev.h"
#include "ipc/ipcexit.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcpipe.h"
#include "ipc/ipcprototest.h"
#include "ipc/ipcshm.h"
#include "streamcraft.h"
#include "testmaclient.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"

// The relay children of these tests load OpenSSL at run time (the
// connections to the media agent) and unload it at their exit; what OpenSSL
// keeps for itself is then no longer reachable.  Nothing else is ignored.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }

namespace {

using Fields = std::vector<std::string>;

const std::vector<zt::CatEntry> kMessages = {
    {12, 1007, "Internal error"},
    {80, 1001, "Cannot connect to %s:%d: %s"},
    {80, 1002, "No first message: %s"},
    {80, 1003, "Cannot use the segment: %s"},
    {80, 1004, "File: %s"},
    {80, 1006, "Input cut: its last %d bytes are not read"},
    {80, 1023, "Wait failed: %s"},
    {80, 1028, "Media agent connection failed: %s"},
    {80, 1029, "Media agent closed"},
    {80, 1030, "Media agent message format"},
    {80, 1031, "Media agent abort"},
    {80, 1032, "Media agent unknown message %d"},
    {80, 1060, "Input %s failed"},
    {80, 1061, "Input %s ended"},
    {80, 1062, "Output %s failed"},
    {80, 1063, "Output %s ended"},
    {80, 1400, "Media agent %s lost, reconnecting"},
    {80, 1401, "Media agent %s reconnected"},
};

// ---- Rings --------------------------------------------------------------------------

template <class R>
void RingChecks(R* ring, void (*init)(R*), int (*empty)(const R*), int (*put)(R*, int), int (*get)(R*), int size) {
  init(ring);
  EXPECT_EQ(empty(ring), 1);
  EXPECT_EQ(get(ring), -1);
  // Around the end of the slots twice: the order stays.
  int next = 0, expect = 0;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < size - 2; i++) ASSERT_EQ(put(ring, next++), 0);
    for (int i = 0; i < size - 2; i++) ASSERT_EQ(get(ring), expect++);
  }
  while (ring->idSize < size) ASSERT_EQ(put(ring, next++), 0);
  EXPECT_EQ(put(ring, 9999), -1);  // full: nothing changed
  EXPECT_EQ(ring->idSize, size);
  while (empty(ring) == 0) EXPECT_EQ(get(ring), expect++);
  EXPECT_EQ(expect, next);
  EXPECT_EQ(get(ring), -1);
}

// The relay's segment is made 0600 at once, also where ZR4IPCSHMPERM asks
// for a wider mode: no other user can attach between its creation and a
// later narrowing.
int (*netRealShmget)(key_t, size_t, int) = nullptr;
std::vector<int> netShmModes;
int ModeRecordingShmget(key_t key, size_t size, int flags) {
  if ((flags & IPC_CREAT) != 0) netShmModes.push_back(flags & 0777);
  return netRealShmget(key, size, flags);
}

TEST(RelaySegment, IsMadeWithMode0600) {
  ErhClear("test", __LINE__);
  ASSERT_EQ(IpcInit(0), 0);
  setenv("ZR4IPCSHMPERM", "0666", 1);
  netShmModes.clear();
  netRealShmget = cmnSys.shmget;
  cmnSys.shmget = ModeRecordingShmget;
  IpcEntry* e = IpcEntryCreate(IpcPeekInstance());
  ASSERT_NE(e, nullptr);
  unsigned char* base = DaNetMakeSegment(e->handle, 4096);
  cmnSys.shmget = netRealShmget;
  unsetenv("ZR4IPCSHMPERM");
  ASSERT_NE(base, nullptr);
  ASSERT_FALSE(netShmModes.empty());
  for (int mode : netShmModes) EXPECT_EQ(mode, 0600);
  IpcCloseConnection(e->handle);
  IpcTerminate();
}

TEST(RelayRings, PutGetWrapAndFull) {
  IdRing a;
  RingChecks<IdRing>(&a, IdRingInit, IdRingIsEmpty, IdRingPut, IdRingGet, 64);
  RIdRing b;
  RingChecks<RIdRing>(&b, RIdRingInit, RIdRingIsEmpty, RIdRingPut, RIdRingGet, 256);
}

// ---- Seams of the relay start in the test's child ---------------------------------------

pid_t gRelayPid = -1;
std::function<void()> gInRelay;  // run in the relay child right after the fork
CmnSysTable gReal;

pid_t RecordingFork() {
  pid_t pid = gReal.fork();
  if (pid == 0 && gInRelay) gInRelay();
  if (pid > 0) gRelayPid = pid;
  return pid;
}

int KeepSigchld(int sig, const struct sigaction* act, struct sigaction* old) {
  if (sig == SIGCHLD) return 0;
  return gReal.sigaction(sig, act, old);
}

// The relay child's exit code (128 + n for signal n), waiting up to `ms`;
// -1 when it did not end (it is killed then).
int RelayExit(int ms = zt::kWaitMs) {
  if (gRelayPid <= 0) return -2;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    if (waitpid(gRelayPid, &st, WNOHANG) == gRelayPid) {
      gRelayPid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(gRelayPid, SIGKILL);
      waitpid(gRelayPid, nullptr, 0);
      gRelayPid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The agent's end of the relay's pipes, driven with raw frames.
struct PipeEnds {
  int in = -1, out = -1;
  explicit PipeEnds(int handle) {
    IpcEntry* e = IpcGetEntry(handle, 1, "test");
    if (e != nullptr) {
      in = e->pipeReadFd;
      out = e->pipeWriteFd;
    }
  }
  Fields Next(int ms = zt::kWaitMs) {
    std::string body;
    if (!ipt::ReadFrame(in, &body, ms)) return {"<none>"};
    return ipt::Fields(body);
  }
  // The next message that is no report (MSG_MSGFMT / MSG_MSG); the reports
  // seen on the way are added to `reports` as their raw text.
  Fields NextNonReport(std::vector<std::string>* reports = nullptr, int ms = zt::kWaitMs) {
    for (;;) {
      std::string body;
      if (!ipt::ReadFrame(in, &body, ms)) return {"<none>"};
      Fields f = ipt::Fields(body);
      if (!f.empty() && (f[0].rfind("15", 0) == 0 || f[0] == "4")) {
        if (reports != nullptr) reports->push_back(body.substr(0, body.find('\0')));
        continue;
      }
      return f;
    }
  }
  bool Send(int id, std::initializer_list<std::string> fields) { return ipt::WriteFrame(out, ipt::MsgBody(id, fields)); }
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ZR4BDANET", "ZR4RDANET", "ZR4DABLOCKSIZE", "ZR4DABLOCKSPERDA", "ZR4IPCSHMPERM"}) unsetenv(v);
  }

  // Runs `body` in a child process with IPC started, the reports captured,
  // the relay start's seams in place; the child's checks count.
  void InChild(const std::function<void()>& body) {
    zt::ChildRun(
        [&] {
          gReal = cmnSys;
          cmnSys.fork = RecordingFork;
          cmnSys.sigaction = KeepSigchld;
          ASSERT_EQ(IpcInit(0), 0);
          dt::CaptureReports(dir_.file("nls"), kMessages);
          DacmnPtd* d = DacmnGetPtd();
          d->maIpcHandle = -1;
          d->smIpcHandle = -1;
          d->ipcMode = 0;
          d->agentId = 7;
        },
        [&] {
          body();
          if (gRelayPid > 0) {
            kill(gRelayPid, SIGKILL);
            RelayExit();
          }
          IpcTerminate();
        });
  }

  // The relay child of the given kind for a file (port -1, no host).
  int StartForFile(bool restore, const std::string& path) {
    DacmnPtd* d = DacmnGetPtd();
    d->maHost[0] = '\0';
    d->maPort = -1;
    snprintf(d->outputPath, sizeof d->outputPath, "%s", path.c_str());
    int rc = restore ? ZR4_CreateRDANetIO("app", "", "", "", 0) : ZR4_CreateBDANetIO("app", "", "", "", 0);
    return rc == 1 ? d->maIpcHandle : -1;
  }

  // The relay child of the given kind for a media agent at `port`.
  int StartForMediaAgent(bool restore, int port) {
    DacmnPtd* d = DacmnGetPtd();
    snprintf(d->maHost, sizeof d->maHost, "localhost");
    d->maPort = port;
    d->outputPath[0] = '\0';
    int rc = restore ? ZR4_CreateRDANetIO("app", "", "", "", 0) : ZR4_CreateBDANetIO("app", "", "", "", 0);
    return rc == 1 ? d->maIpcHandle : -1;
  }

  // BmInit for a file, or for a media agent on this host at `port`.
  int InitBackup(const std::string& out, int port = -1) {
    return BmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, port == -1 ? "" : "localhost", port, out.c_str(), "",
                  "", nullptr);
  }

  static bool Reported(const std::string& text) {
    for (const dt::Report& r : dt::Reports())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }

  // In the relay child made next: a file may grow to `bytes` and no more.
  static void LimitTheFileSize(rlim_t bytes) {
    gInRelay = [bytes] {
      struct rlimit lim = {bytes, bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
    };
  }

  // Blocks written until the relay's file is full: the relay reports why,
  // the abort reaches the writer, and the backup fails.
  static void WriteUntilTheFileIsFull() {
    int written = 0;
    while (written < 12 && dt::Commit(8192 - 64) == 1) written++;
    EXPECT_LT(written, 12);  // the abort reached the writer
    EXPECT_EQ(BmFlush(), 0);
    EXPECT_EQ(BmExit(4), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
    EXPECT_TRUE(Reported("File: writing the output file: File too large")) << testing::PrintToString(dt::Reports());
  }

  zt::TempDir dir_;
};

// The blocks of a file written by the backup relay: sequence numbers,
// header words and size.
void CheckBlocks(const std::string& file, int k, int blockSize) {
  std::string bytes = zt::ReadFile(file);
  ASSERT_EQ(bytes.size(), (size_t)k * (size_t)blockSize);
  for (int i = 0; i < k; i++) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data()) + (size_t)i * blockSize;
    SCOPED_TRACE(i);
    EXPECT_EQ(DaGetBe32(b), DA_BLK_MAGIC);
    EXPECT_EQ(DaGetBe32(b + 4), DA_BLK_MAGIC2);
    EXPECT_EQ(DaGetBe32(b + 8), 7u);  // agent id
    EXPECT_EQ(DaGetBe32(b + 20), (uint32_t)DA_BLK_VERSION);
    EXPECT_EQ(DaGetBe32(b + 24), (uint32_t)i);
    EXPECT_EQ(DaGetBe32(b + 28), (uint32_t)blockSize);
    EXPECT_EQ(DaGetBe32(b + 32), (uint32_t)blockSize);
  }
}

// `bytes` bytes of `fill` that begin with the header of a data block of
// `blockSize` bytes, as a backup's file does: the restore relay reads the
// file's blocks in the size its first header gives.
std::string Stream(size_t bytes, char fill, uint32_t blockSize = 8192) {
  std::string s(bytes, fill);
  if (bytes < DA_BLK_HDR_SIZE) return s;
  unsigned char head[DA_BLK_HDR_SIZE] = {};
  DaBlockHeader h;
  DaBlockHeaderInit(&h, 7, 0, blockSize, blockSize);
  DaBlockHeaderPut(head, &h);
  DaBlkHeaderToNet(head);
  s.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
  return s;
}

// Writes k full blocks through the buffer manager, flushes and exits.
void WriteBlocks(int k, int blockSize) {
  for (int i = 0; i < k; i++) ASSERT_EQ(dt::Commit(blockSize - 64), 1) << "block " << i;
  ASSERT_EQ(BmFlush(), 1);
}

// ---- File mode ---------------------------------------------------------------------------

TEST_F(Relay, BackupToAFileAndReadItBack) {
  const std::string out = dir_.file("stream");
  const int k = 21;  // more blocks than buffers, on both sides
  InChild([&] {
    ASSERT_EQ(InitBackup(out), 1) << testing::PrintToString(dt::Reports());
    EXPECT_EQ(DacmnGetPtd()->netIO, 1);
    EXPECT_EQ(BdaGetPtd()->bufNum, 8);
    EXPECT_EQ(BdaGetPtd()->bufSize, 8192);
    WriteBlocks(k, 8192);
    EXPECT_EQ(BmExit(0), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
    CheckBlocks(out, k, 8192);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The restore relay announces the blocks in order, 32 buffers deep.
    std::string bytes = zt::ReadFile(out);
    int h = StartForFile(true, out);
    ASSERT_GT(h, 0);
    PipeEnds p(h);
    Fields listen = p.Next();
    ASSERT_EQ(listen.size(), 7u);
    EXPECT_EQ(listen[0], "10");
    EXPECT_EQ(Fields(listen.begin() + 2, listen.end()), (Fields{std::to_string(32 * 8192), "0", "32", "8192", "0"}));
    void* base = nullptr;
    ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), &base, 32 * 8192), 0);
    for (int i = 0; i < k; i++) {
      Fields f = p.Next();
      ASSERT_EQ(f.size(), 2u);
      ASSERT_EQ(f[0], "24");
      int n = atoi(f[1].c_str());
      ASSERT_TRUE(n >= 0 && n < 32);
      EXPECT_EQ(memcmp(static_cast<unsigned char*>(base) + (size_t)n * 8192, bytes.data() + (size_t)i * 8192, 8192), 0)
          << "block " << i;
      ASSERT_TRUE(p.Send(MSG_DATA, {"7", f[1]}));
    }
    // Nothing is left and every buffer is back: the input has ended.
    EXPECT_EQ(p.Next(), (Fields{"6"}));
    ASSERT_TRUE(p.Send(MSG_STOP, {}));
    EXPECT_EQ(p.Next(), (Fields{"6"}));
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    IpcClosePipes(h);
  });
}

TEST_F(Relay, FileGeometryFromTheEnvironment) {
  struct {
    bool restore;
    const char* blockSize;  // nullptr: unset
    const char* blocks;
    int wantSize, wantBlocks;
  } cases[] = {
      {false, nullptr, nullptr, 8192, 8},   {false, "4096", nullptr, 8192, 8},    {false, "65536", "3", 65536, 3},
      {false, "2000000", "33", 8192, 8},    {false, "1048576", "32", 1048576, 32}, {true, nullptr, nullptr, 8192, 32},
      {true, "16384", "33", 16384, 32},     {true, "8191", "1", 8192, 1},
  };
  const std::string in = dir_.file("input");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.restore ? "restore " : "backup ") + (c.blockSize ? c.blockSize : "-") + " " +
                 (c.blocks ? c.blocks : "-"));
    zt::WriteFile(in, Stream(2 * 1048576, 'x', (uint32_t)c.wantSize));
    InChild([&] {
      if (c.blockSize != nullptr) setenv("ZR4DABLOCKSIZE", c.blockSize, 1);
      if (c.blocks != nullptr) setenv("ZR4DABLOCKSPERDA", c.blocks, 1);
      // A wider permission asked for segments: the child's own stays 0600.
      setenv("ZR4IPCSHMPERM", "0666", 1);
      int h = StartForFile(c.restore, c.restore ? in : dir_.file("out"));
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      Fields listen = p.Next();
      ASSERT_EQ(listen.size(), 7u);
      int size = c.wantSize * c.wantBlocks + (c.restore ? 0 : 16);
      EXPECT_EQ(Fields(listen.begin() + 2, listen.end()),
                (Fields{std::to_string(size), "0", std::to_string(c.wantBlocks), std::to_string(c.wantSize), "0"}));
      struct shmid_ds ds;
      int id = shmget(atoi(listen[1].c_str()), 0, 0);
      ASSERT_GE(id, 0);
      ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
      EXPECT_EQ(ds.shm_cpid, gRelayPid);
      ASSERT_TRUE(p.Send(MSG_ABORT, {}));
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
      EXPECT_NE(shmget(atoi(listen[1].c_str()), 0, 0), id);  // removed with the child
      IpcClosePipes(h);
    });
  }
}

// A file is read back in the block size it was written with, which its
// first block header gives: ZR4DABLOCKSIZE need not be repeated, and when it
// is set otherwise the report names both sizes and the variable.  A file
// that does not begin with a block header is named as no backup stream.
TEST_F(Relay, TheInputIsReadInTheBlockSizeOfItsFirstHeader) {
  std::string random(3 * 65536, '\0');
  std::mt19937 gen(92);
  for (char& c : random) c = static_cast<char>(gen());
  struct {
    const char* what;
    std::string content;
    const char* blockSize;  // ZR4DABLOCKSIZE, nullptr: unset
    int wantSize;           // 0: refused before MSG_LISTEN
    std::string report;     // what the refusal says after the file's name
  } cases[] = {
      {"64 KiB blocks, unset", Stream(3 * 65536, 'a', 65536), nullptr, 65536, ""},
      {"64 KiB blocks, the same set", Stream(3 * 65536, 'a', 65536), "65536", 65536, ""},
      {"64 KiB blocks, out of range", Stream(3 * 65536, 'a', 65536), "4096", 65536, ""},
      {"1 MiB blocks, unset", Stream(1048576, 'a', 1048576), nullptr, 1048576, ""},
      {"64 KiB blocks, another set", Stream(3 * 65536, 'a', 65536), "8192", 0,
       " holds blocks of 65536 bytes, but ZR4DABLOCKSIZE sets 8192 bytes: unset ZR4DABLOCKSIZE or set it to 65536"},
      {"random bytes", random, nullptr, 0, " is not a backup stream: it does not begin with the header of a data block"},
      {"a header of 4 KiB blocks", Stream(3 * 4096, 'a', 4096), nullptr, 0, " is not a backup stream"},
      {"a header of 2 MiB blocks", Stream(3 * 4096, 'a', 2097152), nullptr, 0, " is not a backup stream"},
  };
  const std::string in = dir_.file("input");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt::WriteFile(in, c.content);
    InChild([&] {
      if (c.blockSize != nullptr) setenv("ZR4DABLOCKSIZE", c.blockSize, 1);
      setenv("ZR4DABLOCKSPERDA", "2", 1);
      int h = StartForFile(true, in);
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      std::vector<std::string> reports;
      Fields f = p.NextNonReport(&reports);
      if (c.wantSize == 0) {
        EXPECT_EQ(f, (Fields{"<none>"}));  // no MSG_LISTEN: the relay ended
        if (f != Fields{"<none>"}) p.Send(MSG_ABORT, {});  // so that a relay that went on ends
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_SETUP);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(zt::RenderPacked(reports[0]).find("File: " + in + c.report), std::string::npos)
            << zt::RenderPacked(reports[0]);
        IpcClosePipes(h);
        return;
      }
      EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
      ASSERT_EQ(f.size(), 7u);
      EXPECT_EQ(Fields(f.begin() + 2, f.end()),
                (Fields{std::to_string(2 * c.wantSize), "0", "2", std::to_string(c.wantSize), "0"}));
      void* base = nullptr;
      ASSERT_EQ(IpcAttachShmem(h, atoi(f[1].c_str()), &base, 2 * c.wantSize), 0);
      // The first block is the file's first wantSize bytes, header and all.
      Fields first = p.Next();
      ASSERT_EQ(first.size(), 2u);
      ASSERT_EQ(first[0], "24");
      EXPECT_EQ(memcmp(static_cast<unsigned char*>(base) + (size_t)atoi(first[1].c_str()) * c.wantSize,
                       c.content.data(), (size_t)c.wantSize),
                0);
      ASSERT_TRUE(p.Send(MSG_ABORT, {}));
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
      IpcClosePipes(h);
    });
  }
}

// A FIFO or a pipe cannot be looked into before it is read: its blocks are
// read in the size ZR4DABLOCKSIZE (or the default) gives, and its first
// block, once read, must carry that size and be a block at all.  Blocks of
// another size are refused with both sizes and the variable that sets the
// one read; bytes that are no stream as such; nothing is handed on.
TEST_F(Relay, AFifoInputIsCheckedAtItsFirstBlock) {
  // The relay's first read: its two buffers of 8 KiB (ZR4DABLOCKSPERDA=2),
  // well within a pipe's buffer.
  const size_t kFirstRead = 2 * 8192;
  std::string random(kFirstRead, '\0');
  std::mt19937 gen(92);
  for (char& c : random) c = static_cast<char>(gen());
  struct {
    const char* what;
    std::string content;  // written before the relay reads
    bool ok;              // the first block is handed on
    std::string report;   // what the refusal says after the input's name
  } cases[] = {
      {"8 KiB blocks", Stream(kFirstRead, 'a', 8192), true, ""},
      {"64 KiB blocks", Stream(kFirstRead, 'a', 65536), false,
       " holds blocks of 65536 bytes, but a FIFO or pipe is read in blocks of 8192 bytes (ZR4DABLOCKSIZE or "
       "the default): set ZR4DABLOCKSIZE to 65536"},
      {"random bytes", random, false, " is not a backup stream: it does not begin with the header of a data block"},
  };
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InChild([&] {
      setenv("ZR4DABLOCKSPERDA", "2", 1);
      // Held open for writing, so that the relay's open and reads find a
      // writer.
      int w = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(w, 0);
      ASSERT_EQ(write(w, c.content.data(), c.content.size()), (ssize_t)c.content.size());
      int h = StartForFile(true, fifo);
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      Fields listen = p.Next();
      ASSERT_EQ(listen.size(), 7u);
      EXPECT_EQ(listen[5], "8192");
      std::vector<std::string> reports;
      Fields f = p.NextNonReport(&reports);
      if (c.ok) {
        EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
        EXPECT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "24") << testing::PrintToString(f);  // a block announced
        ASSERT_TRUE(p.Send(MSG_ABORT, {}));
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
      } else {
        EXPECT_EQ(f, (Fields{"1"}));  // no buffer announced: the agent is aborted
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(zt::RenderPacked(reports[0]).find("File: " + fifo + c.report), std::string::npos)
            << zt::RenderPacked(reports[0]);
        ASSERT_TRUE(p.Send(MSG_ABORT, {}));  // the agent's answer, after which the relay ends
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
      }
      close(w);
      IpcClosePipes(h);
    });
  }
}

// A segment the relay child cannot make: it reports and ends (2).
int NoSegment(key_t, size_t, int) {
  errno = ENOSPC;
  return -1;
}

TEST_F(Relay, OnlyThePipesSurviveAndTheChildsReportReachesTheAgent) {
  InChild([&] {
    int extra[2];
    ASSERT_EQ(pipe(extra), 0);  // without close-on-exec: a fork keeps it
    gInRelay = [] { cmnSys.shmget = NoSegment; };
    const std::string out = dir_.file("out");
    EXPECT_EQ(InitBackup(out), 0);
    close(extra[1]);
    // The test's write end was the only one left: the reader sees the end.
    struct pollfd pfd = {extra[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(extra[0], &c, 1), 0);
    close(extra[0]);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_SETUP);
    EXPECT_TRUE(Reported("Cannot use the segment: ")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Output " + out + " ended")) << testing::PrintToString(dt::Reports());
    EXPECT_EQ(dt::Reports().front().severity, "Critical");
  });
}

// An output file that cannot be made is refused by the agent before the
// relay child is made (80/1004, critical): no child, nothing written.
TEST_F(Relay, AnOutputThatCannotBeMadeIsRefusedBeforeTheRelayChild) {
  InChild([&] {
    EXPECT_EQ(InitBackup(dir_.file("missing/dir/out")), 0);
    EXPECT_EQ(gRelayPid, -1) << "a relay child was made";
    EXPECT_TRUE(Reported("File: " + dir_.file("missing/dir/out") + ": No such file or directory"))
        << testing::PrintToString(dt::Reports());
    EXPECT_EQ(dt::Reports().front().severity, "Critical");
  });
}

// The agent's own standard descriptors named as the relay's file, in a
// child whose descriptors 1 and 2 (or 0) the test sets: a pipe on the
// standard output is taken as it is (a copy of the descriptor, whatever
// follows the name: /dev/stdout, /dev/fd/1, /proc/self/fd/1), and the
// agent's text goes to its standard error from then on; /dev/stderr the
// other way round; a socket of the session manager's connection (IPC mode)
// and a terminal are refused, and so is an output that is both standard
// output and standard error.
TEST(RelayFile, TheAgentsOwnStandardDescriptors) {
  struct Case {
    const char* name;
    const char* path;
    int output;
    int ipcMode;
    bool socket;     // descriptor 0 and 1 a socket pair's end (IPC mode)
    bool same;       // descriptor 2 the same pipe as 1
    int taken;       // the standard descriptor whose object is the file; -1 refused
    const char* why;
  } cases[] = {
      {"/dev/stdout, a pipe", "/dev/stdout", 1, 0, false, false, 1, ""},
      {"/dev/fd/1, a pipe", "/dev/fd/1", 1, 0, false, false, 1, ""},
      {"/proc/self/fd/1, a pipe", "/proc/self/fd/1", 1, 0, false, false, 1, ""},
      {"/dev/stderr, a pipe", "/dev/stderr", 1, 0, false, false, 2, ""},
      {"/dev/stdin for the restore", "/dev/stdin", 0, 0, false, false, 0, ""},
      {"the connection", "/dev/stdout", 1, 1, true, false, -1, "is the connection to the session manager"},
      {"the connection as input", "/dev/stdin", 0, 1, true, false, -1, "is the connection to the session manager"},
      {"output and text", "/dev/stdout", 1, 0, false, true, -1, "is both the standard output and the standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    } else {
      ASSERT_EQ(pipe(out), 0);
    }
    zt::ChildResult r = zt::RunInChild([&] {
      if (c.socket) {
        if (dup2(out[0], 0) < 0 || dup2(out[0], 1) < 0) return 90;
      } else if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) {
        return 90;
      }
      if (dup2(c.same ? out[1] : err[1], 2) < 0) return 91;
      struct stat before[3];
      for (int fd = 0; fd < 3; fd++) fstat(fd, &before[fd]);
      std::string why;
      int fd = DaNetOpenRelayFile(c.path, c.output, c.ipcMode, &why);
      if (c.taken < 0) {
        if (fd >= 0) return 92;
        return why.find(c.why) != std::string::npos ? 0 : 93;
      }
      struct stat got, now1, now2;
      if (fd < 0 || fstat(fd, &got) != 0) return 94;
      if (got.st_ino != before[c.taken].st_ino || got.st_dev != before[c.taken].st_dev) return 95;
      if (DaNetTakeRelayFile() != fd) return 96;
      // The text of the stream's descriptor now goes to the other one.
      fstat(1, &now1);
      fstat(2, &now2);
      if (c.taken == 1 && now1.st_ino != before[2].st_ino) return 97;
      if (c.taken == 2 && now2.st_ino != before[1].st_ino) return 98;
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
  }
}

// The look an agent takes before any work makes, cuts and opens nothing:
// an existing output keeps its bytes and a missing one is not made, and
// what the open would refuse is refused now, the file left as it was (a
// file with another name; as root, another user's file in a sticky folder
// that others may write, and a link of another user).  The open, when the
// relay child is made, cuts the file.  No input named is said to be so.
TEST(RelayFile, TheLookBeforeAnyWorkChangesNothing) {
  zt::TempDir dir;
  const std::string old = dir.file("old"), fresh = dir.file("fresh"), two = dir.file("two");
  const std::string kept = "yesterday's backup";
  zt::WriteFile(old, kept);
  zt::WriteFile(two, kept);
  ASSERT_EQ(link(two.c_str(), dir.file("two-again").c_str()), 0);
  struct Case {
    std::string path;
    int output;
    const char* why;  // "" taken
  };
  std::vector<Case> cases = {{old, 1, ""},
                             {fresh, 1, ""},
                             {two, 1, "is a file with 2 names"},
                             {"", 0, "-input FILE is missing"},
                             {"", 1, "-output names no file"}};
  std::string sticky = dir.file("sticky"), hers = dir.file("sticky/hers"), link = dir.file("her-link");
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    zt::WriteFile(hers, kept);
    ASSERT_EQ(chown(hers.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(old.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    cases.push_back({hers, 1, "belongs to user 65534 in a sticky folder"});
    cases.push_back({link, 1, "is a symbolic link of user 65534, which is not followed"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.output ? " (output)" : " (input)"));
    zt::ChildResult r = zt::RunInChild([&] {
      std::string why;
      int rc = DaNetLookRelayFile(c.path.c_str(), c.output, 0, &why);
      if (c.why[0] != '\0') return rc == -1 && why.find(c.why) != std::string::npos ? 0 : 10;
      if (rc != 0 || !why.empty()) return 11;
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& f : {old, two, hers}) {
      if (access(f.c_str(), F_OK) == 0) {
        EXPECT_EQ(zt::ReadFile(f), kept) << f;
      }
    }
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the look made the output";
  }
  zt::ChildResult open = zt::RunInChild([&] {
    std::string why;
    int fd = DaNetOpenRelayFile(old.c_str(), 1, 0, &why);
    return fd >= 0 && DaNetTakeRelayFile() == fd ? 0 : 10;
  });
  EXPECT_EQ(open.exitCode, 0) << open.err;
  EXPECT_EQ(zt::ReadFile(old), "") << "the open did not cut the output";
}

// An output FIFO is opened write-only, so that the agent is never a reader
// of its own stream: when the reader goes, the next write fails with EPIPE
// (the agent once opened it read-write, and its writes then filled a buffer
// nobody read until they blocked for good, or a stream that fitted was
// dropped with exit 0).  The open never blocks: a FIFO without a reader is
// opened again until a reader comes, within ZR4FIFOTIMEOUT seconds (60 by
// default; 0 does not wait), said once through the notice, and a stop
// signal ends the wait.  Time is the test's clock; the reader comes, or
// Ctrl-C, at a chosen instant.
TEST(RelayFile, AnOutputFifoIsWrittenOnlyAndWaitsABoundedTimeForItsReader) {
  zt::TempDir dir;
  struct Case {
    const char* name;
    const char* timeout;  // ZR4FIFOTIMEOUT, NULL unset
    int64_t readerAt;     // ms on the test's clock when a reader opens; -1 none, 0 before
    int64_t ctrlCAt;      // ms when SIGINT comes; -1 never
    int64_t tookMin, tookMax;  // the open's time on the clock, ms
    int notices;               // notices given
    const char* why;           // "" opened
  } cases[] = {
      {"a reader before", nullptr, 0, -1, 0, 0, 0, ""},
      {"a reader after 2.5 s", nullptr, 2500, -1, 2500, 2600, 1, ""},
      {"no reader: 60 s", nullptr, -1, -1, 60000, 60000, 1, "is a FIFO that no process opened for reading within 60 seconds"},
      {"no reader: ZR4FIFOTIMEOUT=5", "5", -1, -1, 5000, 5000, 1, "within 5 seconds (ZR4FIFOTIMEOUT)"},
      {"no reader: ZR4FIFOTIMEOUT=0", "0", -1, -1, 0, 0, 0, "within 0 seconds"},
      {"Ctrl-C after 3 s", nullptr, -1, 3000, 3000, 3100, 1, "the wait for a process to read the FIFO was ended by SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.file("fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::ChildResult r = zt::RunInChild([&] {
      signal(SIGPIPE, SIG_IGN);
      if (c.timeout != nullptr) setenv("ZR4FIFOTIMEOUT", c.timeout, 1);
      if (DaStopCatch([](int code) { _exit(code); }) != 0) return 80;
      static std::vector<std::string> notices;
      DaNetSetReaderWaitNotice(
          [](const char* path, int seconds) { notices.push_back(std::string(path) + " " + std::to_string(seconds)); });
      int reader = -1;
      zt::FakeClock clock;
      if (c.readerAt == 0) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (c.readerAt > 0) clock.At(c.readerAt, [&] { reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
      if (c.ctrlCAt > 0) clock.At(c.ctrlCAt, [] { raise(SIGINT); });
      std::string why;
      int fd = DaNetOpenRelayFile(fifo.c_str(), 1, 0, &why);
      int64_t took = clock.ElapsedMs();
      printf("took %lld ms, notices %zu, why: %s\n", static_cast<long long>(took), notices.size(), why.c_str());
      if (took < c.tookMin || took > c.tookMax) return 10;
      if (static_cast<int>(notices.size()) != c.notices) return 11;
      if (c.notices > 0 && notices[0] != fifo + " " + (c.timeout != nullptr ? c.timeout : "60")) return 12;
      if (c.why[0] != '\0') return fd < 0 && why.find(c.why) != std::string::npos ? 0 : 13;
      if (fd < 0 || DaNetTakeRelayFile() != fd) return 14;
      int fl = fcntl(fd, F_GETFL);
      if ((fl & O_ACCMODE) != O_WRONLY) return 15;  // the agent would be a reader of its own
      if ((fl & O_NONBLOCK) != 0) return 16;        // the relay's writes wait
      if (write(fd, "block", 5) != 5) return 17;
      close(reader);
      errno = 0;
      if (write(fd, "block", 5) != -1 || errno != EPIPE) return 18;  // the reader's end is seen
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// The wait for a FIFO's reader opens only the FIFO it found: when the path
// no longer names it (removed, or replaced by a user's file, by a link to
// one, or by another FIFO that has a reader), the wait ends there, before
// anything is opened at the path, and says which.  The agent once opened
// the path again with O_CREAT at each try: a removed FIFO became a new
// regular file that took the whole stream (exit 0, no reader ever), and a
// file, a link's target or another FIFO put there took it instead.  A FIFO
// renamed away and back is the one found, and its reader is awaited as
// ever.  Time is the test's clock; the change comes after 2 s.
TEST(RelayFile, AFifoRemovedOrReplacedWhileItsReaderIsAwaitedEndsTheWait) {
  zt::TempDir dir;
  const std::string kept = "a user's file\n";
  struct Case {
    const char* name;
    const char* why;  // "" opened: a reader came to the FIFO found
  } cases[] = {
      {"removed", " was removed while the backup waited for a process to read the FIFO"},
      {"a file", " was replaced by another object while the backup waited for a process to read the FIFO"},
      {"a link to a file", " was replaced by another object while the backup waited for a process to read the FIFO"},
      {"another FIFO with a reader",
       " was replaced by another object while the backup waited for a process to read the FIFO"},
      {"renamed away and back, then read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir.file("fifo"), file = dir.file("target"), other = dir.file("other");
    for (const std::string& p : {fifo, file, other}) unlink(p.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::WriteFile(file, kept);
    const std::string name = c.name;
    zt::ChildResult r = zt::RunInChild([&] {
      signal(SIGPIPE, SIG_IGN);
      int reader = -1;
      zt::FakeClock clock;
      clock.At(2000, [&] {
        if (name == "removed") {
          unlink(fifo.c_str());
        } else if (name == "a file") {
          rename(file.c_str(), fifo.c_str());
        } else if (name == "a link to a file") {
          unlink(fifo.c_str());
          if (symlink(file.c_str(), fifo.c_str()) != 0) _exit(30);
        } else if (name == "another FIFO with a reader") {
          if (mkfifo(other.c_str(), 0600) != 0) _exit(31);
          reader = open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          rename(other.c_str(), fifo.c_str());
        } else {
          rename(fifo.c_str(), other.c_str());
          rename(other.c_str(), fifo.c_str());
          reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
      });
      std::string why;
      int fd = DaNetOpenRelayFile(fifo.c_str(), 1, 0, &why);
      int64_t took = clock.ElapsedMs();
      printf("took %lld ms, fd %d, why: %s\n", static_cast<long long>(took), fd, why.c_str());
      if (took < 2000 || took > 2100) return 10;
      if (c.why[0] != '\0') {
        if (fd >= 0 || why != fifo + c.why) return 11;
        if (reader >= 0 && read(reader, &took, 1) != 0) return 12;  // no writer came to it
        return 0;
      }
      if (fd < 0 || DaNetTakeRelayFile() != fd) return 13;
      if (write(fd, "block", 5) != 5) return 14;
      char got[8] = {};
      return read(reader, got, sizeof got) == 5 ? 0 : 15;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Nothing was made or written where the FIFO stood, nor behind a link.
    struct stat st;
    if (name == "removed") {
      EXPECT_NE(lstat(fifo.c_str(), &st), 0) << "something was made at the path";
    }
    if (name == "a file" || name == "a link to a file") {
      EXPECT_EQ(zt::ReadFile(fifo), kept) << "the file put there was written";
    }
  }
}

// The FIFO found is opened again through the descriptor held of it, never
// by its path: removed in the instant between the look at the path and
// that open, the open finds the removed FIFO without a reader and the next
// turn ends the wait; a reader that opened the FIFO just before it was
// removed is the stream's reader.
TEST(RelayFile, TheFifoFoundIsOpenedAgainEvenWhenItGoesAtThatInstant) {
  zt::TempDir dir;
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader opened it before it went" : "it went without a reader");
    static std::string fifo;
    static bool withReader;
    static int readerFd;
    fifo = dir.file("fifo");
    withReader = reader;
    readerFd = -1;
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::ChildResult r = zt::RunInChild([&] {
      signal(SIGPIPE, SIG_IGN);
      zt::FakeClock clock;
      static int (*open0)(const char*, int, mode_t);
      open0 = cmnSys.open;
      cmnSys.open = [](const char* path, int flags, mode_t mode) {
        if (strncmp(path, "/proc/self/fd/", 14) == 0 && access(fifo.c_str(), F_OK) == 0) {
          if (withReader) readerFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          unlink(fifo.c_str());
        }
        return open0(path, flags, mode);
      };
      std::string why;
      int fd = DaNetOpenRelayFile(fifo.c_str(), 1, 0, &why);
      cmnSys.open = open0;
      printf("took %lld ms, fd %d, why: %s\n", static_cast<long long>(clock.ElapsedMs()), fd, why.c_str());
      if (!withReader) return fd < 0 && why == fifo + " was removed while the backup waited for a process to read the FIFO" &&
                                     clock.ElapsedMs() == 200
                                 ? 0
                                 : 10;
      if (fd < 0 || DaNetTakeRelayFile() != fd || write(fd, "block", 5) != 5) return 11;
      char got[8] = {};
      return read(readerFd, got, sizeof got) == 5 && std::string(got) == "block" ? 0 : 12;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    struct stat st;
    EXPECT_NE(lstat(fifo.c_str(), &st), 0) << "something was made at the path";
  }
}

// A character device (a tape drive) is opened as ever: without O_NONBLOCK,
// whose open would not wait for the drive to be ready; a FIFO and a file
// with it, so that a FIFO's open never blocks.
TEST(RelayFile, OnlyACharacterDeviceIsOpenedWaitingForItsDrive) {
  zt::TempDir dir;
  const std::string fifo = dir.file("fifo"), file = dir.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, leaf;
    bool nonBlocking;
  } cases[] = {{"/dev/null", "null", false}, {fifo, "fifo", true}, {file, "out", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    zt::ChildResult r = zt::RunInChild([&] {
      static std::string leaf;
      static int seen;  // the flags of the last open of the leaf to read or write, -1 none
      leaf = c.leaf;
      seen = -1;
      int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      cmnSys.openat = [](int at, const char* name, int flags, mode_t mode) {
        if (leaf == name && (flags & O_PATH) == 0) seen = flags;
        return openat(at, name, flags, mode);
      };
      std::string why;
      int fd = DaNetOpenRelayFile(c.path.c_str(), 1, 0, &why);
      printf("flags %#x, why: %s\n", seen, why.c_str());
      if (fd < 0 || seen < 0) return 10;
      if (((seen & O_NONBLOCK) != 0) != c.nonBlocking) return 11;
      if ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) return 12;  // the writes wait
      close(reader);
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// A failed write into the agent's own standard output as the shell opened
// it (appending to an archive, or writing at a position in it) cuts the
// file back to the whole blocks of this run, never below where the run
// began: what the file held stays.
TEST_F(Relay, AFailedWriteNeverCutsBelowWhereTheRunBegan) {
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "appended" : "at its end");
    const std::string out = dir_.file(append ? "appended" : "placed");
    std::string before(50001, '\0');
    for (size_t i = 0; i < before.size(); i++) before[i] = static_cast<char>('a' + i % 26);
    zt::WriteFile(out, before);
    InChild([&] {
      // Room for two blocks after what the file holds, in the relay child.
      LimitTheFileSize(static_cast<rlim_t>(before.size()) + 2 * 8192 + 100);
      int fd = open(out.c_str(), O_WRONLY | (append ? O_APPEND : 0));
      ASSERT_GE(fd, 0);
      if (!append) {
        ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(before.size()));
      }
      int saved = dup(1);
      ASSERT_EQ(dup2(fd, 1), 1);
      close(fd);
      int started = InitBackup("/dev/stdout");
      // The test's own standard output back (the agent moved its text off).
      dup2(saved, 1);
      close(saved);
      ASSERT_EQ(started, 1);
      WriteUntilTheFileIsFull();
    });
    std::string after = zt::ReadFile(out);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "what the file held was cut";
    EXPECT_EQ((after.size() - before.size()) % 8192, 0u) << after.size();
  }
}

TEST_F(Relay, TheRelayStartIgnoresSigchld) {
  zt::ChildRun([] { ASSERT_EQ(IpcInit(0), 0); },
               [&] {
                 DacmnPtd* d = DacmnGetPtd();
                 d->maHost[0] = '\0';
                 d->maPort = -1;
                 snprintf(d->outputPath, sizeof d->outputPath, "%s", dir_.file("out").c_str());
                 ASSERT_EQ(ZR4_CreateBDANetIO("app", "", "", "", 0), 1);
                 struct sigaction now;
                 ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
                 EXPECT_EQ(now.sa_handler, SIG_IGN);
                 DaNetClosePipes();  // the child ends by itself
                 EXPECT_EQ(d->maIpcHandle, -1);
                 IpcTerminate();
               });
}

// The agent notes its stop signals itself; its relay child ends with
// Ctrl-C at once, as a program of the terminal's job does.
TEST_F(Relay, TheRelayChildEndsWithCtrlC) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    const std::string in = dir_.file("input");
    zt::WriteFile(in, Stream(4 * 8192, 'x'));
    InChild([&] {
      ASSERT_EQ(DaStopCatch([](int code) { _exit(code); }), 0);
      int h = StartForFile(restore, restore ? in : dir_.file("out"));
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      Fields listen = p.Next();
      ASSERT_EQ(listen.size(), 7u);
      void* base = nullptr;
      ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), &base, atoi(listen[2].c_str())), 0);
      DaNetReleaseRelaySegment(h);  // as the agent does: gone with the child
      ASSERT_EQ(kill(gRelayPid, SIGINT), 0);
      EXPECT_EQ(RelayExit(), 128 + SIGINT);
      EXPECT_EQ(DaStopSignal(), 0);  // the agent itself was not signalled
      IpcClosePipes(h);
    });
  }
}

TEST_F(Relay, AFullFileSystemIsReportedAndAbortsTheBackup) {
  const std::string out = dir_.file("stream");
  InChild([&] {
    // Room for three blocks in the relay child only.
    LimitTheFileSize(3 * 8192 + 100);
    ASSERT_EQ(InitBackup(out), 1);
    WriteUntilTheFileIsFull();
    EXPECT_TRUE(Reported("Output " + out + " failed")) << testing::PrintToString(dt::Reports());
    // What reached the file is whole blocks only.
    EXPECT_EQ(zt::ReadFile(out).size() % 8192, 0u);
  });
}

// The output and the input are named by the operator, possibly in a folder
// a user owns: a link she left there is not followed (root's file it leads
// to is neither cut nor read), and a file with another name is not written;
// the agent reports which before any relay child is made.
TEST_F(Relay, AUsersLinkAsTheOutputOrTheInputIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  const std::string outside = dir_.file("rootfile");
  zt::WriteFile(outside, "root's data");
  const std::string link = dir_.file("users-link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const std::string hard = dir_.file("users-name");
  ASSERT_EQ(::link(outside.c_str(), hard.c_str()), 0);
  struct {
    bool restore;
    std::string path;
    std::string report;
  } cases[] = {
      {false, link, link + " is a symbolic link of user 65534, which is not followed"},
      {false, hard, hard + " is a file with 2 names"},
      {true, link, link + " is a symbolic link of user 65534, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.restore ? " (restore)" : " (backup)"));
    InChild([&] {
      if (c.restore) {
        EXPECT_EQ(RbmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, c.path.c_str()), 0);
      } else {
        EXPECT_EQ(InitBackup(c.path), 0);
      }
      EXPECT_EQ(gRelayPid, -1) << "a relay child was made";
      EXPECT_TRUE(Reported("File: " + c.report)) << testing::PrintToString(dt::Reports());
    });
    EXPECT_EQ(zt::ReadFile(outside), "root's data");
  }
}

// The agent's writes to a pipe wait until no reader is left on it: the
// relay child has ended before the open message leaves.
ssize_t WriteOnceTheReaderIsGone(int fd, const void* buf, size_t count) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    struct pollfd p = {fd, 0, 0};  // a write end with no reader gives POLLERR
    poll(&p, 1, zt::kWaitMs);
  }
  return gReal.write(fd, buf, count);
}

// A relay child that cannot start and ends before the agent's open
// message reaches it: the send meets a closed pipe, and the agent still
// reads why the child ended, as when the message arrives in time.
TEST_F(Relay, AChildThatEndsBeforeTheOpenMessageStillHasItsReportRead) {
  InChild([&] {
    gInRelay = [] {
      cmnSys.write = gReal.write;
      cmnSys.shmget = NoSegment;
    };
    cmnSys.write = WriteOnceTheReaderIsGone;
    const std::string out = dir_.file("out");
    EXPECT_EQ(InitBackup(out), 0);
    cmnSys.write = gReal.write;
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_SETUP);
    EXPECT_TRUE(Reported("Cannot use the segment: ")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Output " + out + " ended")) << testing::PrintToString(dt::Reports());
    EXPECT_FALSE(Reported("Media agent connection failed")) << testing::PrintToString(dt::Reports());
    EXPECT_EQ(dt::Reports().front().severity, "Critical");
  });
}

const char* gCloseFails = nullptr;

int FailingClose(int fd) {
  char link[64], target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  int rc = gReal.close(fd);
  if (n > 0 && gCloseFails != nullptr && std::string(target, (size_t)n) == gCloseFails) {
    errno = EIO;
    return -1;
  }
  return rc;
}

TEST_F(Relay, AFailedCloseOfTheFileFailsTheBackup) {
  const std::string out = dir_.file("stream");
  InChild([&] {
    gCloseFails = out.c_str();
    gInRelay = [] { cmnSys.close = FailingClose; };
    ASSERT_EQ(InitBackup(out), 1);
    WriteBlocks(3, 8192);
    // The stop is answered with an abort: the backup is not complete.
    EXPECT_EQ(BmExit(0), 0);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
    EXPECT_TRUE(Reported("File: closing the output file: Input/output error")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Output " + out + " failed")) << testing::PrintToString(dt::Reports());
  });
}

int gFsyncErr = 0;

int FailingFsync(int) {
  errno = gFsyncErr;
  return -1;
}

// The stop is answered only once the file is on its storage: a write-back
// error that only fsync tells (a full thin-provisioned volume, a network
// file system, a file system turned read-only after an error) fails the
// backup as a failed write does; a regular file has storage to sync, so no
// error of its sync is taken for "nothing to sync".
TEST_F(Relay, AFailedFsyncOfTheFileFailsTheBackup) {
  struct {
    int err;
    const char* text;
  } cases[] = {{EIO, "Input/output error"},
               {ENOSPC, "No space left on device"},
               // A file system turned read-only after an error (errors=remount-ro,
               // an aborted journal): the data may never reach the storage.
               {EROFS, "Read-only file system"},
               {EINVAL, "Invalid argument"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = dir_.file("stream");
    InChild([&] {
      gFsyncErr = c.err;
      gInRelay = [] { cmnSys.fsync = FailingFsync; };
      ASSERT_EQ(InitBackup(out), 1);
      WriteBlocks(3, 8192);
      EXPECT_EQ(BmExit(0), 0);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
      EXPECT_TRUE(Reported(std::string("File: writing the output file to its storage: ") + c.text))
          << testing::PrintToString(dt::Reports());
      EXPECT_TRUE(Reported("Output " + out + " failed")) << testing::PrintToString(dt::Reports());
    });
  }
}

// An ext4 file system of the test on a loop device, mounted with
// errors=remount-ro in a folder of the test; unmounted and detached with the
// object.  ok() is false (why() says why) where root, loop devices,
// mkfs.ext4, the mount or the kernel's trigger_fs_error are missing.
class Ext4Volume {
 public:
  Ext4Volume() {
    dev_ = std::make_unique<zt::LoopDevice>(dir_.file("disk"), std::string(16 << 20, '\0'));
    if (!dev_->ok()) {
      why_ = dev_->why();
      return;
    }
    if (Run({"mkfs.ext4", "-q", "-F", dev_->path()}) != 0) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    mnt_ = dir_.file("mnt");
    mkdir(mnt_.c_str(), 0755);
    if (Run({"mount", "-t", "ext4", "-o", "errors=remount-ro", dev_->path(), mnt_}) != 0) {
      why_ = "mount of " + dev_->path() + " failed";
      return;
    }
    mounted_ = true;
    trigger_ = "/sys/fs/ext4/" + dev_->path().substr(dev_->path().rfind('/') + 1) + "/trigger_fs_error";
    if (access(trigger_.c_str(), W_OK) != 0) why_ = "no " + trigger_;
  }
  ~Ext4Volume() {
    if (mounted_) Run({"umount", mnt_});
  }
  bool ok() const { return mounted_ && why_.empty(); }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return mnt_ + "/" + name; }
  // The kernel's file-system error trigger of this volume.
  const std::string& trigger() const { return trigger_; }

 private:
  static int Run(const std::vector<std::string>& words) {
    return zt::RunInChild([&] {
             std::vector<char*> argv;
             for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
             argv.push_back(nullptr);
             execvp(argv[0], argv.data());
             return 127;
           })
        .exitCode;
  }
  zt::TempDir dir_;
  std::unique_ptr<zt::LoopDevice> dev_;
  std::string mnt_;
  std::string trigger_;
  std::string why_;
  bool mounted_ = false;
};

const char* gFsErrorTrigger = nullptr;

// The file system's error comes after the writes, right before their sync.
int FsErrorThenFsync(int fd) {
  int t = open(gFsErrorTrigger, O_WRONLY | O_CLOEXEC);
  if (t >= 0) {
    (void)!write(t, "test\n", 5);
    close(t);
  }
  return gReal.fsync(fd);
}

// The relay writes the stream to a file on a real ext4 file system that
// turns read-only after an error between the writes and their sync (as one
// does when its journal aborts): the blocks never reach the storage, and the
// backup fails with its report instead of ending as a success.
TEST_F(Relay, AnOutputOnAFileSystemTurnedReadOnlyFailsTheBackup) {
  Ext4Volume volume;
  if (!volume.ok()) GTEST_SKIP() << volume.why();
  const std::string out = volume.file("stream");
  InChild([&] {
    gFsErrorTrigger = volume.trigger().c_str();
    gInRelay = [] { cmnSys.fsync = FsErrorThenFsync; };
    ASSERT_EQ(InitBackup(out), 1);
    WriteBlocks(3, 8192);
    EXPECT_EQ(BmExit(0), 0);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
    EXPECT_TRUE(Reported("File: writing the output file to its storage: ")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Output " + out + " failed")) << testing::PrintToString(dt::Reports());
  });
}

// What a non-blocking read of `fd` gives until nothing is left.
std::string Drain(int fd) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// The output may be a device with nothing to sync or a FIFO or a pipe that
// a reader empties: /dev/null (the default output), a FIFO whose reader is
// open, the write end of a pipe (named through /proc).  The stream is
// written whole and the backup ends as a success; the reader gets every
// block.  Such an output is not synced at all: an fsync that would fail
// with EIO there changes nothing.
TEST_F(Relay, TheNullDeviceAFifoAndAPipeTakeTheStream) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool failingSync : {false, true}) {
    for (const char* kind : {"/dev/null", "a FIFO", "a pipe"}) {
      SCOPED_TRACE(std::string(kind) + (failingSync ? ", fsync failing with EIO" : ""));
      InChild([&] {
        if (failingSync) {
          gFsyncErr = EIO;
          gInRelay = [] { cmnSys.fsync = FailingFsync; };
        }
        std::string out = kind;
        int reader = -1, writer = -1;
        if (out == "a FIFO") {
          reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          ASSERT_GE(reader, 0);
          out = fifo;
        } else if (out == "a pipe") {
          int fds[2];
          ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
          reader = fds[0];
          writer = fds[1];
          out = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(writer);
        }
        // Three blocks fit into the pipe's buffer: the reader empties it after.
        ASSERT_EQ(InitBackup(out), 1) << testing::PrintToString(dt::Reports());
        WriteBlocks(3, 8192);
        EXPECT_EQ(BmExit(0), 1);
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
        EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
        if (reader >= 0) {
          if (writer >= 0) close(writer);
          std::string got = Drain(reader);
          close(reader);
          const std::string copy = dir_.file("got");
          zt::WriteFile(copy, got);
          CheckBlocks(copy, 3, 8192);
        }
      });
    }
  }
}

// A block device (a loop device) has storage, as a file has: the stream is
// written to it and synced, and a sync that fails fails the backup.
TEST_F(Relay, ABlockDeviceIsSyncedAsAFileIs) {
  zt::LoopDevice dev(dir_.file("disk"), std::string(64 << 10, '\0'));
  if (!dev.ok()) GTEST_SKIP() << dev.why();
  for (int err : {0, EIO}) {
    SCOPED_TRACE(err == 0 ? "fsync succeeds" : "fsync fails with EIO");
    InChild([&] {
      if (err != 0) {
        gFsyncErr = err;
        gInRelay = [] { cmnSys.fsync = FailingFsync; };
      }
      ASSERT_EQ(InitBackup(dev.path()), 1) << testing::PrintToString(dt::Reports());
      WriteBlocks(3, 8192);
      if (err == 0) {
        EXPECT_EQ(BmExit(0), 1);
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
        EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
      } else {
        EXPECT_EQ(BmExit(0), 0);
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
        EXPECT_TRUE(Reported("File: writing the output file to its storage: Input/output error"))
            << testing::PrintToString(dt::Reports());
      }
    });
  }
  const std::string copy = dir_.file("got");
  zt::WriteFile(copy, dev.Contents().substr(0, 3 * 8192));
  CheckBlocks(copy, 3, 8192);
}

// The id of the segment a handle has attached; -1 when none.
int SegmentId(int handle) {
  IpcEntry* e = IpcGetEntry(handle, 1, "test");
  return e != nullptr && e->shmAttached ? e->shmId : -1;
}

// True when segment `id` made by process `pid` still exists; it is removed
// then, so that a failing test leaves nothing behind.
bool SegmentLeft(int id, pid_t pid) {
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_cpid != pid) return false;
  shmctl(id, IPC_RMID, nullptr);
  return true;
}

// A relay child that is killed leaves no segment: its segment is marked for
// removal as soon as the agent has attached it, so the kernel frees it with
// the last attachment, however either side ends.
TEST_F(Relay, AKilledRelayChildLeavesNoSegment) {
  // The restore reads a stream the backup relay wrote.
  const std::string in = dir_.file("input");
  InChild([&] {
    ASSERT_EQ(InitBackup(in), 1);
    WriteBlocks(8, 8192);
    ASSERT_EQ(BmExit(0), 1);
    ASSERT_EQ(RelayExit(), DA_NET_EXIT_OK);
  });
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    InChild([&] {
      if (restore) {
        ASSERT_EQ(RbmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, in.c_str()), 1)
            << testing::PrintToString(dt::Reports());
      } else {
        ASSERT_EQ(InitBackup(dir_.file("out")), 1);
        for (int i = 0; i < 3; i++) ASSERT_EQ(dt::Commit(8192 - 64), 1);
      }
      int id = SegmentId(DacmnGetPtd()->maIpcHandle);
      ASSERT_GE(id, 0);
      pid_t relay = gRelayPid;
      kill(relay, SIGKILL);
      EXPECT_EQ(RelayExit(), 128 + SIGKILL);
      if (restore) {
        RbmExit(1);
      } else {
        BmExit(1);
      }
      EXPECT_FALSE(SegmentLeft(id, relay)) << "segment " << id;
    });
  }
}

// Towards its own relay child a backup holds the messages of 64 KiB of
// blocks and a restore those of 256 KiB, at most half the buffers each: of
// 32 buffers of 8 KiB, 8 and 16.
TEST_F(Relay, EachManagerHoldsTheBatchOfItsDirection) {
  const std::string in = dir_.file("input");
  setenv("ZR4DABLOCKSPERDA", "32", 1);
  InChild([&] {
    ASSERT_EQ(InitBackup(in), 1);
    EXPECT_EQ(BdaGetPtd()->bufNum, 32);
    EXPECT_EQ(BdaGetPtd()->held.limit, 8);
    WriteBlocks(2, 8192);
    ASSERT_EQ(BmExit(0), 1);
    ASSERT_EQ(RelayExit(), DA_NET_EXIT_OK);
  });
  InChild([&] {
    ASSERT_EQ(RbmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, in.c_str()), 1)
        << testing::PrintToString(dt::Reports());
    EXPECT_EQ(RbmGetPtd()->bufNum, 32);
    EXPECT_EQ(RbmGetPtd()->held.limit, 16);
  });
  unsetenv("ZR4DABLOCKSPERDA");
}

// The relay child dies while the agent holds the messages of blocks for a
// batch (3 of the 8 it gathers with 32 buffers): those blocks never reached
// the file.  Further blocks find the pipe broken, the wait for a buffer
// ends, and the flush and the exit fail with the reason reported: the
// backup is not taken for complete, and the process is not killed by the
// write to the vanished child.
TEST_F(Relay, ARelayChildKilledWhileHandOversAreHeldFailsTheBackup) {
  const std::string out = dir_.file("stream");
  setenv("ZR4DABLOCKSPERDA", "32", 1);
  InChild([&] {
    ASSERT_EQ(InitBackup(out), 1);
    ASSERT_EQ(BdaGetPtd()->held.limit, 8);
    for (int i = 0; i < 3; i++) ASSERT_EQ(dt::Commit(8192 - 64), 1);
    EXPECT_EQ(BdaGetPtd()->held.count, 3);
    kill(gRelayPid, SIGKILL);
    EXPECT_EQ(RelayExit(), 128 + SIGKILL);
    // More than the buffers hold: a hand-over meets the broken pipe, and
    // a wait for a free buffer comes to its end.
    int committed = 3;
    while (committed < 40 && dt::Commit(8192 - 64) == 1) committed++;
    EXPECT_LT(committed, 40);
    EXPECT_EQ(BmFlush(), 0);
    EXPECT_EQ(BmExit(0), 0);
    EXPECT_FALSE(dt::Reports().empty());
    EXPECT_EQ(zt::ReadFile(out).size(), 0u);
  });
  unsetenv("ZR4DABLOCKSPERDA");
}

// A stop that the relay cannot pass on to the media agent: the end of the
// stream never got there, so the agent is told to abort and its exit fails
// with the reason reported.
int gStopWrites = 0;

// The stop leaves by write or, as a timed send, by send.
bool StopFailsHere(int fd, const void* buf, size_t count) {
  struct stat st;
  const char* b = static_cast<const char*>(buf);
  if (count >= 6 && count <= 8 && b[4] == '6' && b[5] == '\0' && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
    gStopWrites++;
    errno = EPIPE;
    return true;
  }
  return false;
}

ssize_t StopToTheMediaAgentFails(int fd, const void* buf, size_t count) {
  return StopFailsHere(fd, buf, count) ? -1 : gReal.write(fd, buf, count);
}

ssize_t StopSendToTheMediaAgentFails(int fd, const void* buf, size_t count, int flags) {
  return StopFailsHere(fd, buf, count) ? -1 : gReal.send(fd, buf, count, flags);
}

TEST_F(Relay, AStopThatCannotBePassedOnFailsTheBackup) {
  tma::MediaAgent ma(dir_.path(), {"--remote", "--bufnum", "4", "--bufsize", "8192"});
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    gInRelay = [] {
      cmnSys.write = StopToTheMediaAgentFails;
      cmnSys.send = StopSendToTheMediaAgentFails;
    };
    ASSERT_EQ(InitBackup("", ma.port()), 1) << testing::PrintToString(dt::Reports());
    WriteBlocks(5, 8192);
    EXPECT_EQ(BmExit(0), 0);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
    EXPECT_TRUE(Reported("Media agent connection failed: ")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Media agent abort")) << testing::PrintToString(dt::Reports());
  });
  EXPECT_TRUE(ma.Lines("MSG 6").empty()) << testing::PrintToString(ma.Log());
}

// The relay's segment for a remote media agent holds its buffers and a
// header of 16 bytes: a geometry whose segment would pass 2^31 - 1 bytes is
// refused, whether one buffer makes it so or the product of several
// (4 x 536870910 fits in 32 bits, the header does not; 4 x 1 GiB is 2^32,
// which 32-bit arithmetic takes for 0, and cannot fit an announced size).
TEST_F(Relay, AGeometryWhoseSegmentSizeOverflowsIsRefused) {
  struct {
    const char* bufNum;
    const char* bufSize;
    const char* report;
  } cases[] = {
      {"1", "2147483640", "Cannot use the segment: the relay's segment would exceed 2147483647 bytes"},
      {"4", "536870910", "Cannot use the segment: the relay's segment would exceed 2147483647 bytes"},
      {"4", "1073741824", "Cannot use the segment: the buffers do not fit the segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bufNum) + " x " + c.bufSize);
    tma::MediaAgent ma(dir_.path(), {"--remote", "--bufnum", "1", "--bufsize", "8192", "--announce-bufnum", c.bufNum,
                                     "--announce-bufsize", c.bufSize, "--announce-size", "2147483647"});
    InChild([&] {
      setenv("ZR4BDANET", "1", 1);
      EXPECT_EQ(InitBackup("", ma.port()), 0);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_SETUP);
      EXPECT_TRUE(Reported(c.report)) << testing::PrintToString(dt::Reports());
    });
  }
}

// The keep-alive probe: after 120 s without an event (on the relay's
// simulated clock) the relay sends MSG_PROBE to a remote media agent.  The
// relay notes the simulated time of every wait that found an event (E) and
// of every probe it writes (P).
std::string gProbeLog;
int (*gProbePoll)(struct pollfd*, nfds_t, int) = nullptr;

void NoteProbeEvent(char what) {
  int fd = open(gProbeLog.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  std::string line = std::string(1, what) + " " + std::to_string(CmnMonoMs()) + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

int NotingPoll(struct pollfd* fds, nfds_t n, int timeout) {
  int rc = gProbePoll(fds, n, timeout);
  if (rc > 0) NoteProbeEvent('E');
  return rc;
}

// The probe leaves by write or, as a timed send, by send.
void NoteProbe(const void* buf, size_t count) {
  const char* b = static_cast<const char*>(buf);
  if (count >= 9 && memcmp(b + 4, "1050\0", 5) == 0) NoteProbeEvent('P');
}

ssize_t NotingWrite(int fd, const void* buf, size_t count) {
  NoteProbe(buf, count);
  return gReal.write(fd, buf, count);
}

ssize_t NotingSend(int fd, const void* buf, size_t count, int flags) {
  NoteProbe(buf, count);
  return gReal.send(fd, buf, count, flags);
}

TEST_F(Relay, TheKeepAliveProbeGoesOutAfter120IdleSeconds) {
  tma::MediaAgent ma(dir_.path(), {"--remote", "--bufnum", "4", "--bufsize", "8192"});
  gProbeLog = dir_.file("probes");
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    gInRelay = [] {
      static zt::FakeClock* clock = new zt::FakeClock();
      clock->SimulateWaits(50, 2000);
      gProbePoll = cmnSys.poll;
      cmnSys.poll = NotingPoll;
      cmnSys.write = NotingWrite;
      cmnSys.send = NotingSend;
    };
    ASSERT_EQ(InitBackup("", ma.port()), 1) << testing::PrintToString(dt::Reports());
    WriteBlocks(3, 8192);
    // Idle until the media agent has seen a probe.
    EXPECT_FALSE(ma.WaitFor("MSG 1050").empty()) << testing::PrintToString(ma.Log());
    EXPECT_EQ(BmExit(0), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
  });
  std::vector<std::pair<char, long>> notes;
  std::istringstream in(zt::ReadFile(gProbeLog));
  for (std::string what, at; in >> what >> at;) notes.push_back({what[0], atol(at.c_str())});
  long lastEvent = -1;
  int probes = 0;
  for (const auto& n : notes) {
    if (n.first == 'E') lastEvent = n.second;
    if (n.first != 'P') continue;
    probes++;
    ASSERT_GE(lastEvent, 0);
    // Each probe follows 120 s of quiet (a second more at most: the wait's
    // deadline is kept in whole seconds), a later one 120 s after the one
    // before.
    EXPECT_GE(n.second - lastEvent, 120000) << "probe " << probes;
    EXPECT_LE(n.second - lastEvent, 121000) << "probe " << probes;
    lastEvent = n.second;
  }
  EXPECT_GE(probes, 1) << zt::ReadFile(gProbeLog);
}

TEST_F(Relay, BufferNumbersTheRelayRefuses) {
  struct {
    bool restore;
    const char* number;
  } cases[] = {{false, "8"}, {false, "-1"}, {false, "x"}, {true, "32"}, {true, "-1"}, {true, "5"}};
  const std::string in = dir_.file("input");
  zt::WriteFile(in, Stream(4 * 8192, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.restore ? "restore " : "backup ") + c.number);
    InChild([&] {
      int h = StartForFile(c.restore, c.restore ? in : dir_.file("out"));
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      ASSERT_EQ(p.Next()[0], "10");
      if (c.restore) {
        // Four blocks announced (0..3); buffer 5 never was.
        for (int i = 0; i < 4; i++) EXPECT_EQ(p.Next(), (Fields{"24", std::to_string(i)}));
        ASSERT_TRUE(p.Send(MSG_DATA, {"7", c.number}));
      } else {
        ASSERT_TRUE(p.Send(MSG_DATA, {c.number}));
      }
      std::vector<std::string> reports;
      EXPECT_EQ(p.NextNonReport(&reports), (Fields{"1"}));
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(zt::RenderPacked(reports[0]).find("Internal error"), std::string::npos) << zt::RenderPacked(reports[0]);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
      IpcClosePipes(h);
    });
  }
}

TEST_F(Relay, TheEndOfTheInputFileWhicheverStopComesFirst) {
  const std::string whole = dir_.file("whole"), cut = dir_.file("cut");
  zt::WriteFile(whole, Stream(3 * 8192, 'w'));
  zt::WriteFile(cut, Stream(3 * 8192 + 100, 'c'));  // cut inside the fourth block
  struct {
    const char* what;
    std::string file;
    bool stopWithLastRelease;  // the agent's stop follows its last release at once
    const char* report;        // what the one report says, nullptr: no report
  } cases[] = {{"end noticed first", whole, false, nullptr},
               {"stop with the last release", whole, true, nullptr},
               // The 100 bytes of the cut block are named, never passed over in silence.
               {"cut inside a block", cut, false, "its last 100 bytes are not read"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InChild([&] {
      setenv("ZR4DABLOCKSPERDA", "2", 1);
      int h = StartForFile(true, c.file);
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      ASSERT_EQ(p.Next()[0], "10");
      std::vector<std::string> reports;
      for (int i = 0; i < 3; i++) {
        Fields f = p.NextNonReport(&reports);
        ASSERT_EQ(f.size(), 2u);
        if (i == 2 && c.stopWithLastRelease) {
          // Release and stop in one write.
          ASSERT_TRUE(ipt::WriteFrame(p.out, ipt::MsgBody(MSG_DATA, {"7", f[1]})) &&
                      ipt::WriteFrame(p.out, ipt::MsgBody(MSG_STOP, {})));
        } else {
          ASSERT_TRUE(p.Send(MSG_DATA, {"7", f[1]}));
        }
      }
      EXPECT_EQ(p.NextNonReport(&reports), (Fields{"6"}));  // the end of the input, or the answer
      if (!c.stopWithLastRelease) {
        ASSERT_TRUE(p.Send(MSG_STOP, {}));
      }
      Fields last = p.NextNonReport(&reports, 2000);
      EXPECT_TRUE(last == (Fields{"6"}) || last == (Fields{"<none>"})) << testing::PrintToString(last);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
      if (c.report == nullptr) {
        EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
      } else {
        ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
        EXPECT_NE(zt::RenderPacked(reports[0]).find(c.report), std::string::npos) << zt::RenderPacked(reports[0]);
      }
      IpcClosePipes(h);
    });
  }
}

// The sizes of the relay child's reads and writes of whole blocks (8 KiB or
// more; the pipe's frames are shorter), one entry per call, kept in shared
// memory so that the test sees the child's calls.
struct BlockCalls {
  std::atomic<int> count;
  ssize_t size[256];
  std::atomic<int> frameWrites;  // the writes of less than a block: the pipe's frames
};
BlockCalls* gBlockCalls = nullptr;

void NoteBlockCall(ssize_t n) {
  if (n < 8192 || gBlockCalls == nullptr) return;
  int i = gBlockCalls->count.fetch_add(1);
  if (i < 256) gBlockCalls->size[i] = n;
}
void NoteWrite(ssize_t n) {
  if (n > 0 && n < 8192 && gBlockCalls != nullptr) gBlockCalls->frameWrites++;
  NoteBlockCall(n);
}
ssize_t CountingWrite(int fd, const void* b, size_t n) {
  ssize_t r = gReal.write(fd, b, n);
  NoteWrite(r);
  return r;
}
ssize_t CountingWritev(int fd, const struct iovec* v, int n) {
  ssize_t r = gReal.writev(fd, v, n);
  NoteWrite(r);
  return r;
}
ssize_t CountingRead(int fd, void* b, size_t n) {
  ssize_t r = gReal.read(fd, b, n);
  NoteBlockCall(r);
  return r;
}
ssize_t CountingReadv(int fd, const struct iovec* v, int n) {
  ssize_t r = gReal.readv(fd, v, n);
  NoteBlockCall(r);
  return r;
}

std::vector<ssize_t> BlockCallSizes() {
  int n = std::min(gBlockCalls->count.load(), 256);
  return std::vector<ssize_t>(gBlockCalls->size, gBlockCalls->size + n);
}

// Counts the relay child's whole-block calls in memory it shares with the
// test, from the relay's fork on.
class BlockCallsCounted {
 public:
  BlockCallsCounted() {
    void* shared = mmap(nullptr, sizeof(BlockCalls), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) abort();
    gBlockCalls = new (shared) BlockCalls();
    gBlockCalls->count = 0;
    gBlockCalls->frameWrites = 0;
    gInRelay = [] {
      cmnSys.write = CountingWrite;
      cmnSys.writev = CountingWritev;
      cmnSys.read = CountingRead;
      cmnSys.readv = CountingReadv;
    };
  }
  ~BlockCallsCounted() {
    gInRelay = nullptr;
    munmap(gBlockCalls, sizeof(BlockCalls));
    gBlockCalls = nullptr;
  }
};

// Both relays move the blocks of the buffers the agent hands over (releases)
// in one burst of messages with one write (read) of the file, in the order
// the numbers came, not with one call per block; the acknowledgements
// (announcements) of those blocks leave with one write of the pipe.
TEST_F(Relay, BlocksHandedOverTogetherAreWrittenWithOneWrite) {
  const int kb = 8192;
  auto Data = [](int n) { return ipt::MsgBody(MSG_DATA, {std::to_string(n)}); };
  const std::string out = dir_.file("out");
  InChild([&] {
    BlockCallsCounted counted;
    int h = StartForFile(false, out);
    ASSERT_GT(h, 0);
    PipeEnds p(h);
    Fields listen = p.Next();
    ASSERT_EQ(listen.size(), 7u);
    unsigned char* base = nullptr;
    ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), reinterpret_cast<void**>(&base), 8 * kb + 16), 0);
    for (int n = 0; n < 8; n++) memset(base + (size_t)n * kb, 'a' + n, kb);
    // Three buffers out of order in one burst, then one alone.
    ASSERT_TRUE(ipt::WriteFrames(p.out, {Data(3), Data(1), Data(6)}));
    for (const char* n : {"3", "1", "6"}) EXPECT_EQ(p.Next(), (Fields{"24", n}));
    ASSERT_TRUE(p.Send(MSG_DATA, {"0"}));
    EXPECT_EQ(p.Next(), (Fields{"24", "0"}));
    // The last burst ends with the stop: its blocks are in the file first.
    ASSERT_TRUE(ipt::WriteFrames(p.out, {Data(2), Data(5), ipt::MsgBody(MSG_STOP, {})}));
    EXPECT_EQ(p.Next(), (Fields{"24", "2"}));
    EXPECT_EQ(p.Next(), (Fields{"24", "5"}));
    EXPECT_EQ(p.Next(), (Fields{"6"}));
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    IpcClosePipes(h);
    std::string want;
    for (char c : std::string("dbgacf")) want += std::string(kb, c);
    EXPECT_TRUE(zt::ReadFile(out) == want);
    EXPECT_EQ(BlockCallSizes(), (std::vector<ssize_t>{3 * kb, kb, 2 * kb}));
    // MSG_LISTEN, the three bursts' acknowledgements, the stop's answer.
    EXPECT_EQ(gBlockCalls->frameWrites.load(), 5);
  });

}

TEST_F(Relay, BuffersReleasedTogetherAreReadIntoWithOneRead) {
  const int kb = 8192;
  std::string in;
  for (int i = 0; i < 12; i++) in += i == 0 ? Stream(kb, 'A') : std::string(kb, 'A' + i);
  zt::WriteFile(dir_.file("in"), in);
  InChild([&] {
    BlockCallsCounted counted;
    setenv("ZR4DABLOCKSPERDA", "4", 1);
    int h = StartForFile(true, dir_.file("in"));
    ASSERT_GT(h, 0);
    PipeEnds p(h);
    Fields listen = p.Next();
    ASSERT_EQ(listen.size(), 7u);
    unsigned char* base = nullptr;
    ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), reinterpret_cast<void**>(&base), 4 * kb), 0);
    std::string got;
    auto Announced = [&]() -> std::string {
      Fields f = p.Next();
      if (f.size() != 2u || f[0] != "24") return "?";
      got += std::string(reinterpret_cast<char*>(base) + (size_t)atoi(f[1].c_str()) * kb, kb);
      return f[1];
    };
    auto Release = [](const std::string& k) { return ipt::MsgBody(MSG_DATA, {"7", k}); };
    // Four buffers filled at the start; released 4, then 1, then 3, then 4
    // at a time: each burst is read into with one call, the last one finds
    // the end of the input.
    std::vector<std::string> n;
    for (int i = 0; i < 4; i++) n.push_back(Announced());
    ASSERT_TRUE(ipt::WriteFrames(p.out, {Release(n[0]), Release(n[1]), Release(n[2]), Release(n[3])}));
    n.clear();
    for (int i = 0; i < 4; i++) n.push_back(Announced());
    ASSERT_TRUE(p.Send(MSG_DATA, {"7", n[0]}));
    std::string alone = Announced();
    ASSERT_TRUE(ipt::WriteFrames(p.out, {Release(n[1]), Release(n[2]), Release(n[3])}));
    n = {alone};
    for (int i = 0; i < 3; i++) n.push_back(Announced());
    ASSERT_TRUE(ipt::WriteFrames(p.out, {Release(n[0]), Release(n[1]), Release(n[2]), Release(n[3])}));
    EXPECT_EQ(p.Next(), (Fields{"6"}));  // the end of the input
    ASSERT_TRUE(p.Send(MSG_STOP, {}));
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    IpcClosePipes(h);
    EXPECT_TRUE(got == in);
    EXPECT_EQ(BlockCallSizes(), (std::vector<ssize_t>{4 * kb, 4 * kb, kb, 3 * kb}));
    // MSG_LISTEN, the four reads' announcements, the end of the input and
    // the stop's answer.
    EXPECT_EQ(gBlockCalls->frameWrites.load(), 7);
  });
}

TEST_F(Relay, AnInputWithoutAWholeBlockAborts) {
  for (size_t size : {(size_t)0, (size_t)100}) {
    SCOPED_TRACE(size);
    const std::string in = dir_.file("short");
    zt::WriteFile(in, Stream(size, 's'));
    InChild([&] {
      int h = StartForFile(true, in);
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      ASSERT_EQ(p.Next()[0], "10");
      std::vector<std::string> reports;
      EXPECT_EQ(p.NextNonReport(&reports), (Fields{"1"}));  // no buffer announced
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(zt::RenderPacked(reports[0])
                    .find("File: the input file " + in + " holds no whole block (" + std::to_string(size)),
                std::string::npos)
          << zt::RenderPacked(reports[0]);
      // The relay ends once the agent has answered its abort.
      ASSERT_TRUE(p.Send(MSG_ABORT, {}));
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
      IpcClosePipes(h);
    });
  }
}

// ---- The relay's verdict on its input, whatever the order of the attach ---------------

// Shared with the relay child: it is waiting for the agent's answer to its
// abort (its first wait after the abort was written).
std::atomic<int>* gRelayWaits = nullptr;
bool gAbortWritten = false;  // in the relay child

ssize_t NoteAbortWrite(int fd, const void* buf, size_t count) {
  ssize_t n = gReal.write(fd, buf, count);
  const unsigned char* b = static_cast<const unsigned char*>(buf);
  // MSG_ABORT in a frame of its own: a short length word, then "1" and a NUL.
  if (n >= 6 && (size_t)n == count && count <= 8 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == count - 4 &&
      b[4] == '1' && b[5] == '\0')
    gAbortWritten = true;
  return n;
}

int NoteWaitAfterAbort(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (gAbortWritten) gRelayWaits->store(1);
  return gReal.poll(fds, count, timeoutMs);
}

ssize_t FailingInputRead(int fd, const struct iovec* iov, int count) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return gReal.readv(fd, iov, count);
}

// The agent attaches the relay's segment only once the relay has ended, or
// waits for the agent's answer to its abort: whichever comes first.
int AttachWhenTheRelayIsDone(key_t key, size_t size, int flags) {
  IpcEntry* e = IpcGetEntry(DacmnGetPtd()->maIpcHandle, 1, "test");
  if ((flags & IPC_CREAT) == 0 && e != nullptr) {
    struct pollfd p = {e->pipeReadFd, 0, 0};  // no writer left: the relay has ended
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zt::kWaitMs);
    while (gRelayWaits->load() == 0 && std::chrono::steady_clock::now() < end) {
      if (poll(&p, 1, 2) == 1 && (p.revents & POLLHUP) != 0) break;
    }
  }
  return gReal.shmget(key, size, flags);
}

// An input the relay refuses at its first read (no whole block, or a read
// that fails) is named by the relay's own report, whether the agent
// attaches the segment at once or only after the relay has reported and
// aborted: the relay keeps its segment until the agent has answered, so the
// attach never fails for want of it, and the agent ends with the relay's
// reason instead of a failed attach.
TEST_F(Relay, TheRelaysVerdictOnItsInputReachesTheAgentWhateverTheOrder) {
  const std::string empty = dir_.file("empty");
  zt::WriteFile(empty, "");
  const std::string unreadable = dir_.file("unreadable");
  zt::WriteFile(unreadable, Stream(3 * 8192, 'u'));
  struct {
    const char* what;
    std::string path;
    bool readFails;
    std::string report;
  } cases[] = {
      {"empty", empty, false, "File: the input file " + empty + " holds no whole block (0 bytes)"},
      {"read error", unreadable, true, "File: reading the input file " + unreadable + ": Input/output error"},
  };
  auto* waits = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(waits, MAP_FAILED);
  gRelayWaits = waits;
  for (const auto& c : cases) {
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (late ? ", attached late" : ", attached at once"));
      waits->store(0);
      InChild([&] {
        const bool readFails = c.readFails;
        gInRelay = [readFails] {
          cmnSys.write = NoteAbortWrite;
          cmnSys.poll = NoteWaitAfterAbort;
          if (readFails) cmnSys.readv = FailingInputRead;
        };
        if (late) cmnSys.shmget = AttachWhenTheRelayIsDone;
        EXPECT_EQ(RbmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "", -1, c.path.c_str()), 0);
        cmnSys.shmget = gReal.shmget;
        EXPECT_TRUE(Reported(c.report)) << testing::PrintToString(dt::Reports());
        EXPECT_FALSE(Reported("Cannot use the segment")) << testing::PrintToString(dt::Reports());
        RbmExit(1);
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
      });
    }
  }
  munmap(waits, sizeof(std::atomic<int>));
  gRelayWaits = nullptr;
}

// ---- The media agent's reason at the restore, whatever the order of the attach ----------

// Shared between the agent and its relay child: the relay has sent
// MSG_LISTEN, the agent has attached the segment it names, the relay waits
// for the agent's answer to its abort (gRelayWaits points here).
struct AttachOrder {
  std::atomic<int> listenSent;
  std::atomic<int> attached;
  std::atomic<int> relayWaits;
};
AttachOrder* gOrder = nullptr;

// In the relay child: notes MSG_LISTEN to the agent (a frame of its own
// that begins with the id 10) and MSG_ABORT (NoteAbortWrite).  Only the
// pipe to the agent is written with write(); sockets take send().
ssize_t NoteListenAndAbortWrite(int fd, const void* buf, size_t count) {
  ssize_t n = NoteAbortWrite(fd, buf, count);
  const unsigned char* b = static_cast<const unsigned char*>(buf);
  if (n > 0 && count >= 7 && b[4] == '1' && b[5] == '0' && b[6] == '\0') gOrder->listenSent.store(1);
  return n;
}

// In the relay child, for the agent that attaches first: once MSG_LISTEN
// is out, the relay's next wait (the one that would bring the media agent's
// answer to MSG_OPEN) begins only when the agent has attached.
int PollOnceTheAgentHasAttached(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (gOrder->listenSent.load() == 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zt::kWaitMs);
    while (gOrder->attached.load() == 0 && std::chrono::steady_clock::now() < end) gReal.poll(nullptr, 0, 2);
  }
  return NoteWaitAfterAbort(fds, count, timeoutMs);
}

// In the agent: notes its attach.
void* NoteAttach(int id, const void* addr, int flags) {
  void* at = gReal.shmat(id, addr, flags);
  if (at != (void*)-1) gOrder->attached.store(1);
  return at;
}

// A media agent that aborts as the restore relay opens its stream (in place
// of its segment's parameters, at its first announcement, or after a first
// block was announced), that announces a number outside its buffers there,
// or closes the connection there, is named so by the restore (a close as
// an abort, as ever), whether the agent attaches the
// segment before the relay hears from the media agent or only once the
// relay has reported and told it to abort.  The relay keeps its segment,
// and the media agent's connection whose segment a local relay hands on,
// until the agent has answered; a media agent's abort is passed on as that,
// not as a breach of the protocol.  Remote (the relay's own segment) and
// local (the media agent's).
TEST_F(Relay, TheMediaAgentsReasonReachesTheRestoreWhateverTheOrder) {
  sc::Stream s(4096);  // start, fillers and end in 4 blocks
  s.Start(2);
  for (int i = 0; i < 10; i++) s.Pad(1000);
  s.End();
  const std::string stream = dir_.file("stream");
  zt::WriteFile(stream, s.Bytes());
  const dt::Report abort = {"Critical", "Media agent abort"};
  const dt::Report internal = {"Critical", "Internal error"};
  struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<dt::Report> reports;
    int relayExit;
    bool local;  // also with the media agent's own segment
  } cases[] = {
      // No segment named yet: one mode is enough.
      {"an abort in place of MSG_LISTEN", {"--abort-first"}, {abort}, DA_NET_EXIT_ABORT, false},
      {"an abort at the first announcement", {"--abort-at", "1"}, {abort}, DA_NET_EXIT_ABORT, true},
      {"a bad number at the first announcement", {"--bad-number-at", "1", "--bad-number", "2"}, {internal, abort},
       DA_NET_EXIT_PROTOCOL, true},
      {"an abort after a block was announced", {"--abort-at", "2"}, {abort}, DA_NET_EXIT_ABORT, true},
      // The connection's end is passed on as an abort.  A media agent that
      // closes removes its own segment: only the relay's own can stay.
      {"a close at the first announcement", {"--close-at", "1"}, {abort}, DA_NET_EXIT_ABORT, false},
  };
  auto* order = static_cast<AttachOrder*>(
      mmap(nullptr, sizeof(AttachOrder), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(order, MAP_FAILED);
  gOrder = new (order) AttachOrder();
  gRelayWaits = &order->relayWaits;
  for (const auto& c : cases) {
    for (bool remote : {true, false}) {
      if (!remote && !c.local) continue;
      for (bool late : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (remote ? ", remote" : ", local") +
                     (late ? ", attached after the relay's abort" : ", attached first"));
        order->listenSent.store(0);
        order->attached.store(0);
        order->relayWaits.store(0);
        std::vector<std::string> args = {"--restore", stream, "--bufnum", "2", "--bufsize", "4096"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (remote) args.push_back("--remote");
        tma::MediaAgent ma(dir_.path(), args);
        InChild([&] {
          // The relay path, though the media agent is on this host.
          setenv("ZR4RDANET", "1", 1);
          gInRelay = [remote, late] {
            if (!remote) unsetenv("ZR4RDANET");  // the relay hands on the media agent's segment
            cmnSys.shmget = gReal.shmget;
            cmnSys.shmat = gReal.shmat;
            cmnSys.write = NoteListenAndAbortWrite;
            cmnSys.poll = late ? NoteWaitAfterAbort : PollOnceTheAgentHasAttached;
          };
          if (late)
            cmnSys.shmget = AttachWhenTheRelayIsDone;
          else
            cmnSys.shmat = NoteAttach;
          int ok = RbmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "localhost", ma.port(), "");
          cmnSys.shmget = gReal.shmget;
          cmnSys.shmat = gReal.shmat;
          // The block announced before an abort may be read first.
          for (int n = 0; ok == 1 && n < 100 && RbmRead() != nullptr;) n++;
          EXPECT_EQ(RbmGetState(), RBM_STATE_ABORTED);
          EXPECT_EQ(dt::Reports(), c.reports);
          RbmExit(1);
          EXPECT_EQ(RelayExit(), c.relayExit);
        });
        EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
        EXPECT_FALSE(ma.SegmentExists());
      }
    }
  }
  gRelayWaits = nullptr;
  gOrder = nullptr;
  munmap(order, sizeof(AttachOrder));
}

// ---- Against the test media agent --------------------------------------------------------

TEST_F(Relay, RemoteBackupThroughTheTestMediaAgent) {
  const std::string out = dir_.file("ma-out");
  tma::MediaAgent ma(dir_.path(), {"--remote", "--bufnum", "4", "--bufsize", "8192", "--bufoffset", "24"}, out);
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    ASSERT_EQ(InitBackup("", ma.port()), 1) << testing::PrintToString(dt::Reports());
    EXPECT_EQ(BdaGetPtd()->bufNum, 4);
    EXPECT_EQ(BdaGetPtd()->bufOffset, 24);
    EXPECT_EQ(BdaGetPtd()->shmemSection, 0);
    WriteBlocks(9, 8192 - 24);
    EXPECT_EQ(BmExit(0), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
  });
  EXPECT_EQ(ma.WaitExit(), 0);
  EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
  EXPECT_TRUE(ma.Lines("BADFRAME").empty());
  EXPECT_EQ(ma.Lines("MSG 27 7").size(), 1u);
  EXPECT_EQ(ma.Lines("MSG 6").size(), 1u);
  CheckBlocks(out, 9, 8192 - 24);
}

TEST_F(Relay, ALocalMediaAgentsOwnSegmentCarriesTheBlocks) {
  const std::string out = dir_.file("ma-out");
  tma::MediaAgent ma(dir_.path(), {"--bufnum", "3", "--bufsize", "8192", "--section", "1", "--log-data"}, out);
  InChild([&] {
    // The agent is forced into the relay; the child sees the media agent
    // on this host and uses its segment.
    setenv("ZR4BDANET", "1", 1);
    gInRelay = [] { unsetenv("ZR4BDANET"); };
    ASSERT_EQ(InitBackup("", ma.port()), 1) << testing::PrintToString(dt::Reports());
    EXPECT_EQ(BdaGetPtd()->shmemKey, ma.Key());
    EXPECT_EQ(BdaGetPtd()->shmemSection, 1);
    WriteBlocks(7, 8192);
    EXPECT_EQ(BmExit(0), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
  });
  EXPECT_EQ(ma.WaitExit(), 0);
  EXPECT_EQ(ma.Lines("BLOCK ").size(), 7u);
  EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
  CheckBlocks(out, 7, 8192);
}

TEST_F(Relay, TheAgentAbortsTheRelay) {
  tma::MediaAgent ma(dir_.path(), {"--remote"});
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    int h = StartForMediaAgent(false, ma.port());
    ASSERT_GT(h, 0);
    PipeEnds p(h);
    ASSERT_TRUE(p.Send(MSG_OPEN, {"7"}));
    EXPECT_EQ(p.Next()[0], "10");
    ASSERT_TRUE(p.Send(MSG_ABORT, {}));
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
    IpcClosePipes(h);
  });
}

TEST_F(Relay, AMediaAgentThatCannotBeReachedOrAbortsFirst) {
  // A port nobody listens on: taken from the kernel, then given back.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int freePort = ntohs(a.sin_port);
  close(s);
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    EXPECT_EQ(InitBackup("", freePort), 0);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_SETUP);
    EXPECT_TRUE(Reported("Cannot connect to localhost:" + std::to_string(freePort))) << testing::PrintToString(dt::Reports());
  });
  tma::MediaAgent ma(dir_.path(), {"--abort-first"});
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    EXPECT_EQ(InitBackup("", ma.port()), 0);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
    EXPECT_TRUE(Reported("Media agent closed")) << testing::PrintToString(dt::Reports());
  });
  EXPECT_EQ(ma.WaitExit(), 0);
}

TEST_F(Relay, AMediaAgentThatReturnsABufferNeverSent) {
  tma::MediaAgent ma(dir_.path(), {"--remote", "--bufnum", "4", "--bad-number-at", "2", "--bad-number", "3"});
  InChild([&] {
    setenv("ZR4BDANET", "1", 1);
    ASSERT_EQ(InitBackup("", ma.port()), 1);
    // Three blocks only: whatever the timing, the media agent's buffer 3 was
    // never sent when an acknowledgement names it.
    for (int i = 0; i < 3; i++) ASSERT_EQ(dt::Commit(8192 - 64), 1);
    // The relay's acknowledgements come back, then its abort.
    int loop = BM_LOOP_GO;
    for (int events = 0; loop == BM_LOOP_GO && events < 100; events++) loop = BmEventLoop(STATE_STOP);
    EXPECT_EQ(loop, BM_LOOP_ABORT);
    EXPECT_EQ(BmExit(4), 1);
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_PROTOCOL);
    EXPECT_TRUE(Reported("Internal error")) << testing::PrintToString(dt::Reports());
    EXPECT_TRUE(Reported("Media agent abort")) << testing::PrintToString(dt::Reports());
  });
}

// The restore relay against the test media agent: every block of the
// stream file announced in order; a close and a second open start it again.
void ReadStream(PipeEnds& p, int h, const std::string& bytes, int blocks, int bufSize) {
  Fields listen = p.Next();
  // Announcements of the stream before, sent before it was closed.
  while (listen.size() == 2 && listen[0] == "24") listen = p.Next();
  ASSERT_EQ(listen.size(), 7u) << testing::PrintToString(listen);
  ASSERT_EQ(listen[0], "10");
  void* base = nullptr;
  if (IpcGetShmemKey(h) >= 0) IpcDetachShmem(h);
  ErhClear("test", __LINE__);
  ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), &base, atoi(listen[2].c_str())), 0);
  for (int i = 0; i < blocks; i++) {
    Fields f = p.Next();
    ASSERT_EQ(f.size(), 2u) << testing::PrintToString(f);
    ASSERT_EQ(f[0], "24");
    int n = atoi(f[1].c_str());
    EXPECT_EQ(memcmp(static_cast<unsigned char*>(base) + (size_t)n * bufSize, bytes.data() + (size_t)i * bufSize,
                     (size_t)bufSize),
              0)
        << "block " << i;
    ASSERT_TRUE(p.Send(MSG_DATA, {"7", f[1]}));
  }
}

TEST_F(Relay, RestoreFromTheTestMediaAgentRemoteAndLocal) {
  std::string bytes;
  for (int i = 0; i < 6 * 8192; i++) bytes += (char)(i * 7 / 8192 + i % 251);
  const std::string stream = dir_.file("stream");
  zt::WriteFile(stream, bytes);
  for (bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    std::vector<std::string> args = {"--restore", stream, "--bufnum", "3", "--bufsize", "8192", "--reopen"};
    if (remote) args.push_back("--remote");
    tma::MediaAgent ma(dir_.path(), args);
    InChild([&] {
      if (remote) setenv("ZR4RDANET", "1", 1);
      int h = StartForMediaAgent(true, ma.port());
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      ReadStream(p, h, bytes, 4, 8192);
      // A close, and a second stream on a new connection from the start.
      ASSERT_TRUE(p.Send(MSG_CLOSE, {}));
      ASSERT_TRUE(p.Send(MSG_OPEN, {}));
      // Four of the six blocks: the media agent has not ended the stream.
      ReadStream(p, h, bytes, 4, 8192);
      ASSERT_TRUE(p.Send(MSG_STOP, {}));
      Fields f = p.Next();
      while (f.size() == 2 && f[0] == "24") f = p.Next();  // announced before the stop
      EXPECT_EQ(f, (Fields{"6"}));
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
      IpcClosePipes(h);
    });
    // The stop went on to the media agent; it waits for another stream.
    EXPECT_FALSE(ma.WaitFor("MSG 6").empty()) << testing::PrintToString(ma.Log());
    EXPECT_EQ(ma.Lines("MSG 27 7").size(), 2u);
    // MSG_CLOSE is read, unless the close overtook a block on its way.
    EXPECT_GE(ma.Lines("MSG 28").size() + ma.Lines("CLOSED while sending").size(), 1u);
    EXPECT_TRUE(ma.Lines("BADRELEASE").empty());
  }
}

// The relay child's shared-memory calls, written to a file as they happen
// (the child is another process): "at ID ADDR", "dt ADDR", "rm ID".
std::string gShmLogPath;

void ShmLogLine(const std::string& line) {
  int fd = open(gShmLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

void* LoggedShmat(int id, const void* addr, int flags) {
  void* at = gReal.shmat(id, addr, flags);
  if (at != (void*)-1) ShmLogLine("at " + std::to_string(id) + " " + std::to_string((uintptr_t)at));
  return at;
}

int LoggedShmdt(const void* addr) {
  ShmLogLine("dt " + std::to_string((uintptr_t)addr));
  return gReal.shmdt(addr);
}

int LoggedShmctl(int id, int cmd, struct shmid_ds* ds) {
  if (cmd == IPC_RMID) ShmLogLine("rm " + std::to_string(id));
  return gReal.shmctl(id, cmd, ds);
}

// The ids the log names in an "rm" line after the segment was detached (its
// id may name another segment by then), and how many "rm" lines it has.
std::vector<int> RemovedAfterDetach(const std::string& log, int* removals) {
  std::map<uintptr_t, int> attached;
  std::set<int> detached;
  std::vector<int> late;
  *removals = 0;
  std::istringstream in(log);
  std::string what;
  while (in >> what) {
    if (what == "at") {
      int id = 0;
      uintptr_t at = 0;
      in >> id >> at;
      attached[at] = id;
    } else if (what == "dt") {
      uintptr_t at = 0;
      in >> at;
      if (attached.count(at) != 0) detached.insert(attached[at]);
    } else if (what == "rm") {
      int id = 0;
      in >> id;
      ++*removals;
      if (detached.count(id) != 0) late.push_back(id);
    }
  }
  return late;
}

// The agent marks the relay's segment for removal once attached, and
// detaches it when its stream closes.  The relay then frees the segment it
// made for the media agent's stream; were it to detach first, the last
// attachment would be gone and the id it removes next could name another
// process's segment.  The relay removes its segment while still attached.
TEST_F(Relay, TheRelayRemovesItsSegmentBeforeItDetachesIt) {
  std::string bytes;
  for (int i = 0; i < 6 * 8192; i++) bytes += (char)(i % 249);
  const std::string stream = dir_.file("stream");
  zt::WriteFile(stream, bytes);
  gShmLogPath = dir_.file("shm.log");
  tma::MediaAgent ma(dir_.path(), {"--restore", stream, "--bufnum", "3", "--bufsize", "8192", "--reopen", "--remote"});
  InChild([&] {
    setenv("ZR4RDANET", "1", 1);
    gInRelay = [] {
      cmnSys.shmat = LoggedShmat;
      cmnSys.shmdt = LoggedShmdt;
      cmnSys.shmctl = LoggedShmctl;
    };
    int h = StartForMediaAgent(true, ma.port());
    gInRelay = nullptr;
    ASSERT_GT(h, 0);
    PipeEnds p(h);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      ReadStream(p, h, bytes, 2, 8192);
      DaNetReleaseRelaySegment(h);  // as the agent does once attached
      ASSERT_EQ(IpcDetachShmem(h), 0);
      // The first close frees the first stream's segment as the second
      // stream opens; the stop frees the second's as the relay ends.
      ASSERT_TRUE(p.Send(round == 0 ? MSG_CLOSE : MSG_STOP, {}));
      if (round == 0) {
        ASSERT_TRUE(p.Send(MSG_OPEN, {}));
      }
    }
    Fields f = p.Next();
    while (f.size() == 2 && f[0] == "24") f = p.Next();
    EXPECT_EQ(f, (Fields{"6"}));
    EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
    IpcClosePipes(h);
  });
  std::string log = zt::ReadFile(gShmLogPath);
  int removals = 0;
  std::vector<int> late = RemovedAfterDetach(log, &removals);
  EXPECT_GE(removals, 2) << log;  // each stream's segment
  EXPECT_TRUE(late.empty()) << testing::PrintToString(late) << "\n" << log;
}

// The media agent stops once every block was read and released: the relay
// passes that on as the end of the input (MSG_STOP, no abort, no report),
// answers the agent's own stop and ends with 0.
TEST_F(Relay, TheMediaAgentsStopEndsTheInput) {
  std::string bytes;
  for (int i = 0; i < 4 * 8192; i++) bytes += (char)(i % 253);
  const std::string stream = dir_.file("stream");
  zt::WriteFile(stream, bytes);
  for (bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    std::vector<std::string> args = {"--restore", stream, "--bufnum", "2", "--bufsize", "8192"};
    if (remote) args.push_back("--remote");
    tma::MediaAgent ma(dir_.path(), args);
    InChild([&] {
      if (remote) setenv("ZR4RDANET", "1", 1);
      int h = StartForMediaAgent(true, ma.port());
      ASSERT_GT(h, 0);
      PipeEnds p(h);
      ReadStream(p, h, bytes, 4, 8192);
      EXPECT_EQ(p.Next(), (Fields{"6"}));  // the end of the input
      ASSERT_TRUE(p.Send(MSG_STOP, {}));
      Fields last = p.Next(2000);
      EXPECT_TRUE(last == (Fields{"6"}) || last == (Fields{"<none>"})) << testing::PrintToString(last);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      EXPECT_TRUE(dt::Reports().empty()) << testing::PrintToString(dt::Reports());
      IpcClosePipes(h);
    });
    EXPECT_FALSE(ma.Lines("END").empty()) << testing::PrintToString(ma.Log());
    EXPECT_EQ(ma.WaitExit(), 0) << testing::PrintToString(ma.Log());
  }
}

}  // namespace

// ---- Media-agent reconnect of the backup relay ------------------------------------------

// The agent's side of a backup relay driven over its pipes: blocks with
// sound headers go into the relay's segment and are handed over in turn, as
// the buffer manager does; the reports that come on the way are kept.
struct Feeder {
  PipeEnds p;
  int h;
  unsigned char* base = nullptr;
  int bufNum = 0, bufSize = 0, next = 0;
  uint32_t seq = 0;
  std::vector<std::string> reports;

  explicit Feeder(int handle) : p(handle), h(handle) {}

  // MSG_OPEN, the relay's MSG_LISTEN, its segment attached.
  void Open() {
    ASSERT_TRUE(p.Send(MSG_OPEN, {"7"}));
    Fields listen = p.NextNonReport(&reports);
    ASSERT_EQ(listen.size(), 7u) << testing::PrintToString(listen);
    ASSERT_EQ(listen[0], "10");
    bufNum = atoi(listen[4].c_str());
    bufSize = atoi(listen[5].c_str());
    void* at = nullptr;
    ASSERT_EQ(IpcAttachShmem(h, atoi(listen[1].c_str()), &at, atoi(listen[2].c_str())), 0);
    base = static_cast<unsigned char*>(at);
  }
  // Hands the next buffer over with the next block in it.
  void Hand() {
    DaBlockHeader bh;
    DaBlockHeaderInit(&bh, 7, seq++, (uint32_t)bufSize, (uint32_t)bufSize);
    DaBlockHeaderPut(base + (size_t)next * bufSize, &bh);
    DaBlkHeaderToNet(base + (size_t)next * bufSize);
    ASSERT_TRUE(p.Send(MSG_DATA, {std::to_string(next)}));
    next = (next + 1) % bufNum;
  }
  // The next message that is no report.
  Fields Next() { return p.NextNonReport(&reports); }
  // Whether report `r` is of catalogue number `number` of set 80: its
  // "[80:number]" field, not the same digits elsewhere (the report's time
  // in seconds holds ten digits).
  static bool Of(const std::string& r, const std::string& number) {
    return r.find("[80:" + number + "]") != std::string::npos;
  }
  // Waits for a report of catalogue number `number`; false when the relay
  // sent another message or nothing first.
  bool WaitReport(const std::string& number) {
    for (;;) {
      for (const std::string& r : reports)
        if (Of(r, number)) return true;
      std::string body;
      if (!ipt::ReadFrame(p.in, &body, 10000)) return false;
      Fields f = ipt::Fields(body);
      if (f.empty() || (f[0].rfind("15", 0) != 0 && f[0] != "4")) return false;
      reports.push_back(body.substr(0, body.find('\0')));
    }
  }
  // Hands `k` blocks over one at a time, each acknowledged before the next.
  void HandAcked(int k) {
    for (int i = 0; i < k; i++) {
      int n = next;
      Hand();
      ASSERT_EQ(Next(), (Fields{"24", std::to_string(n)})) << "block " << seq - 1;
    }
  }
  // The stop, passed on and answered.
  void Stop() {
    ASSERT_TRUE(p.Send(MSG_STOP, {}));
    EXPECT_EQ(Next(), (Fields{"6"}));
  }
  int Count(const std::string& number) const {
    int n = 0;
    for (const std::string& r : reports) n += Of(r, number);
    return n;
  }
};

// The sequence numbers of the blocks the media agent took, in order.
std::vector<unsigned> TakenSeqs(const tma::MediaAgent& ma) {
  std::vector<unsigned> out;
  for (const std::string& l : ma.Lines("BLOCK ")) {
    unsigned n = 0, seq = 0, used = 0;
    if (sscanf(l.c_str(), "BLOCK %u %u %u", &n, &seq, &used) == 3) out.push_back(seq);
  }
  return out;
}

std::vector<unsigned> Upto(unsigned k) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < k; i++) v.push_back(i);
  return v;
}

// A write of the relay that meets a broken pipe: the `failAt`th write of a
// block's 8192 bytes fails with EPIPE, before anything of it left.
int gFailDataWriteAt = 0;
int gDataWrites = 0;

// The relay's data leaves by send (a timed send never waits on the socket)
// or by write; either meets the broken pipe at the block chosen.
bool DataBreaksHere(size_t count) {
  if (count == 8192 && ++gDataWrites == gFailDataWriteAt) {
    errno = EPIPE;
    return true;
  }
  return false;
}

ssize_t DataWriteBreaks(int fd, const void* buf, size_t count) {
  return DataBreaksHere(count) ? -1 : gReal.write(fd, buf, count);
}

ssize_t DataSendBreaks(int fd, const void* buf, size_t count, int flags) {
  return DataBreaksHere(count) ? -1 : gReal.send(fd, buf, count, flags);
}

class Reconnect : public Relay {
 protected:
  void SetUp() override {
    Relay::SetUp();
    unsetenv("ZR4RECONNECT_RETRY");
  }
  // The backup relay for a media agent at `port`, reconnecting (unless
  // `reconnect` is 0); with `fakeTime` the relay's sleeps and waits run on a
  // simulated clock, with `breakAt` its write of that block's data meets a
  // broken pipe.
  int StartReconnecting(int port, bool fakeTime = false, int reconnect = 1, int breakAt = 0) {
    setenv("ZR4BDANET", "1", 1);
    DacmnGetPtd()->reconnect = reconnect;
    gFailDataWriteAt = breakAt;
    gInRelay = [fakeTime, breakAt] {
      if (fakeTime) {
        static zt::FakeClock* clock = new zt::FakeClock();
        clock->SimulateWaits(50, 2000);
      }
      if (breakAt > 0) {
        cmnSys.write = DataWriteBreaks;
        cmnSys.send = DataSendBreaks;
      }
    };
    return StartForMediaAgent(false, port);
  }
  static std::vector<std::string> MaArgs(std::initializer_list<std::string> more) {
    std::vector<std::string> args = {"--remote", "--reconnect", "--log-data", "--bufnum", "4", "--bufsize", "8192"};
    args.insert(args.end(), more);
    return args;
  }
};

// Breaks with four buffers (counters modulo 8).  `hand` blocks are handed
// over one at a time (acknowledged), then `burst` without waiting; `acks`
// are the buffers the agent gets back after the break, `state` the media
// agent's counters, `again` the blocks that reach it twice (header and
// data, or a header whose data was cut).
TEST_F(Reconnect, BreaksWithFourBuffers) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int hand, burst;
    Fields acks;
    const char* state;
    int again;
  } cases[] = {
      // The relay received 7 acknowledgements (7), the media agent sent 9
      // (1): the two lost ones are queued for the buffers that followed
      // the last one acknowledged.
      {"two acknowledgements lost", {"--hold-acks-from", "8", "--drop-after", "9"}, 7, 2, {"3", "0"}, "STATE 1 1", 0},
      // The relay sent 9 blocks (1), the media agent received 7 (7): both
      // go out again, in their order.
      {"two blocks lost", {"--lose-from", "8", "--drop-after", "9"}, 7, 2, {"3", "0"}, "STATE 7 7", 2},
      // Before any acknowledgement arrived: the first generated one is
      // buffer 0 (the relay's own last number starts at bufNum - 1).
      {"before any acknowledgement", {"--hold-acks-from", "1", "--drop-after", "2"}, 0, 2, {"0", "1"}, "STATE 2 2", 0},
      // 64 acknowledgements filled ring toDA to its last slot, its head is
      // back at 0: the generated one follows the number in slot 63 (3).
      {"ring slot wrap", {"--hold-acks-from", "65", "--drop-after", "65"}, 64, 1, {"0"}, "STATE 1 1", 0},
      // Nothing lost: only the connection changes.
      {"equal counters", {"--drop-after", "3"}, 3, 0, {}, "STATE 3 3", 0},
      // The header arrived, the data did not: that block again.
      {"cut inside a block", {"--drop-at", "6"}, 5, 1, {"1"}, "STATE 5 5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = MaArgs({});
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    tma::MediaAgent ma(dir_.path(), args);
    InChild([&] {
      int h = StartReconnecting(ma.port());
      ASSERT_GT(h, 0);
      Feeder f(h);
      f.Open();
      f.HandAcked(c.hand);
      for (int i = 0; i < c.burst; i++) f.Hand();
      for (const std::string& n : c.acks) EXPECT_EQ(f.Next(), (Fields{"24", n}));
      // Nothing more is handed over before the reconnect is through.
      EXPECT_TRUE(f.WaitReport("1401")) << testing::PrintToString(f.reports);
      f.HandAcked(2);
      f.Stop();
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      EXPECT_EQ(f.Count("1401"), 1) << testing::PrintToString(f.reports);
      IpcClosePipes(h);
    });
    EXPECT_EQ(ma.WaitExit(), 0);
    EXPECT_EQ(ma.Lines("STATE "), (std::vector<std::string>{c.state}));
    EXPECT_EQ(ma.Lines("MSG 1051 7").size(), 1u);
    EXPECT_EQ(ma.Lines("MSG 24 ").size(), (size_t)(c.hand + c.burst + 2 + c.again));
    EXPECT_EQ(TakenSeqs(ma), Upto((unsigned)(c.hand + c.burst + 2)));
    EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
    EXPECT_TRUE(ma.Lines("DUPBLOCK").empty());
  }
}

// The counter arithmetic modulo 2 x bufNum, on the rings alone.
TEST(RelayResync, DifferencesOfTheCounters) {
  struct Case {
    const char* name;
    int sent, acked, blocks, acks;
    int result;
    Fields regenerated;  // numbers queued in toDA, after 2 (the last one queued)
    int resent;          // numbers toMA gives again
  } cases[] = {
      {"two acknowledgements lost", 1, 7, 1, 1, 1, {"3", "0"}, 0},
      {"two blocks lost", 1, 7, 7, 7, 1, {}, 2},
      {"one of each", 6, 4, 5, 5, 1, {"3"}, 1},
      {"equal counters", 3, 3, 3, 3, 1, {}, 0},
      {"all four blocks lost", 4, 0, 0, 0, 1, {}, 4},
      {"more blocks lost than buffers", 5, 0, 0, 0, 0, {}, 0},
      {"more acknowledgements than buffers", 2, 0, 2, 5, 0, {}, 0},
      {"together more than the buffers", 3, 0, 1, 3, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdRing toMA, toDA;
    IdRingInit(&toMA);
    IdRingInit(&toDA);
    // toMA gave out 65 numbers: its read end is at slot 1, the last two
    // numbers taken lie in slots 63 and 0.
    for (int i = 0; i < 65; i++) {
      ASSERT_EQ(IdRingPut(&toMA, 100 + i), 0);
      ASSERT_EQ(IdRingGet(&toMA), 100 + i);
    }
    int lastAck = 2, sent = c.sent, acked = c.acked;
    EXPECT_EQ(DaNetResync(&toMA, &toDA, &lastAck, &sent, &acked, 4, c.blocks, c.acks), c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(sent, c.blocks);
    EXPECT_EQ(acked, c.acks);
    Fields got;
    while (IdRingIsEmpty(&toDA) == 0) got.push_back(std::to_string(IdRingGet(&toDA)));
    EXPECT_EQ(got, c.regenerated);
    if (!got.empty()) {
      EXPECT_EQ(std::to_string(lastAck), got.back());
    }
    ASSERT_EQ(toMA.idSize, c.resent);
    for (int i = 0; i < c.resent; i++) EXPECT_EQ(IdRingGet(&toMA), 165 - c.resent + i);
  }
}

// The broken pipe is the close that is reconnected (the block whose data
// did not leave goes again); without a reconnect address the agent is told
// to abort, with ZR4RECONNECT_RETRY=0 the relay ends at once.
TEST_F(Reconnect, ABrokenPipe) {
  struct Case {
    const char* name;
    int reconnect;
    const char* retry;
  } cases[] = {{"reconnected", 1, nullptr}, {"no reconnect address", 0, nullptr}, {"ZR4RECONNECT_RETRY=0", 1, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tma::MediaAgent ma(dir_.path(), MaArgs({}));
    InChild([&] {
      if (c.retry != nullptr) setenv("ZR4RECONNECT_RETRY", c.retry, 1);
      int h = StartReconnecting(ma.port(), false, c.reconnect, 4);
      ASSERT_GT(h, 0);
      Feeder f(h);
      f.Open();
      f.HandAcked(3);
      f.Hand();
      if (c.reconnect == 1 && c.retry == nullptr) {
        EXPECT_EQ(f.Next(), (Fields{"24", "3"}));
        EXPECT_EQ(f.Count("1401"), 1) << testing::PrintToString(f.reports);
        EXPECT_EQ(f.Count("1400"), 0) << testing::PrintToString(f.reports);
        f.HandAcked(2);
        f.Stop();
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      } else if (c.reconnect == 0) {
        EXPECT_EQ(f.Next(), (Fields{"1"}));
        ASSERT_TRUE(f.p.Send(MSG_ABORT, {}));
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
      } else {
        EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
        EXPECT_EQ(f.Next(), (Fields{"<none>"}));
      }
      IpcClosePipes(h);
    });
    if (c.reconnect == 1 && c.retry == nullptr) {
      EXPECT_EQ(ma.WaitExit(), 0);
      EXPECT_EQ(ma.Lines("STATE "), (std::vector<std::string>{"STATE 3 3"}));
      EXPECT_EQ(TakenSeqs(ma), Upto(6));
    } else {
      EXPECT_TRUE(ma.Lines("STATE ").empty());
      EXPECT_EQ(TakenSeqs(ma), Upto(3));
    }
  }
}

// The ways a reconnect is given up: the relay ends with 1 and the agent
// sees its pipe close.
TEST_F(Reconnect, GivingUp) {
  struct Case {
    const char* name;
    std::vector<std::string> ma;
    const char* retry;  // ZR4RECONNECT_RETRY, nullptr: unset (600)
    bool secondConnection;
  } cases[] = {
      // No reconnect at all.
      {"ZR4RECONNECT_RETRY=0", {"--reconnect"}, "0", false},
      // The media agent is gone for good: connects fail every 10 s (on
      // the simulated clock) until the limit.
      {"no connection within the limit", {}, "35", false},
      // Accepted, never answered: no MSG_LISTEN within 600 s.
      {"accepted and silent", {"--reconnect", "--reconnect-mute", "1"}, nullptr, true},
      // Another buffer count: the relay's segment no longer fits.
      {"other buffers", {"--reconnect", "--reconnect-bufnum", "2"}, nullptr, true},
      // No counters within 600 s, twice: the error path's retries stay
      // within the limit too.
      {"no counters", {"--reconnect", "--reconnect-mute", "2"}, "1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--remote", "--log-data", "--bufnum", "4", "--drop-after", "2"};
    args.insert(args.end(), c.ma.begin(), c.ma.end());
    tma::MediaAgent ma(dir_.path(), args);
    InChild([&] {
      if (c.retry != nullptr) setenv("ZR4RECONNECT_RETRY", c.retry, 1);
      int h = StartReconnecting(ma.port(), true);
      ASSERT_GT(h, 0);
      Feeder f(h);
      f.Open();
      f.HandAcked(2);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_ABORT);
      Fields end = f.Next();
      EXPECT_EQ(end, (Fields{"<none>"}));
      EXPECT_EQ(f.Count("1401"), 0);
      IpcClosePipes(h);
    });
    EXPECT_EQ(ma.Lines("MSG 1051").size(), 0u + (strcmp(c.name, "no counters") == 0 ? 2 : 0));
    EXPECT_EQ(ma.Lines("KEY ").size() > 1, c.secondConnection);
  }
}

// Thousands of blocks through a proxy that cuts the connection to the media
// agent at random byte counts, many times: after de-duplication by block
// sequence number the media agent holds every block once and in order, and
// the backup ends as a success.  The seed is printed with a failure
// (ZELT_SOAK_SEED repeats it); the rounds stop after a few seconds.
TEST_F(Reconnect, SoakWithTheConnectionCutAtRandom) {
  const int kBlocks = 2000, kBufSize = 8192;
  const char* fixed = getenv("ZELT_SOAK_SEED");
  uint32_t seed0 = fixed != nullptr ? (uint32_t)strtoul(fixed, nullptr, 0) : std::random_device{}();
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; round++) {
    if (round > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) break;
    uint32_t seed = seed0 + (uint32_t)round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string out = dir_.file("soak" + std::to_string(round));
    tma::MediaAgent ma(
        dir_.path(), {"--remote", "--reconnect", "--log-data", "--bufnum", "8", "--bufsize", std::to_string(kBufSize)},
        out);
    zt::FaultProxy proxy(ma.port(), seed, 16 * 1024, 512 * 1024, 60);
    ASSERT_TRUE(proxy.ok());
    InChild([&] {
      setenv("ZR4BDANET", "1", 1);
      DacmnGetPtd()->reconPort = 1;  // reconnecting on
      snprintf(DacmnGetPtd()->maHost, sizeof DacmnGetPtd()->maHost, "127.0.0.1");
      ASSERT_EQ(BmInit("app", "", "", "", 0, 0, 1.0, -1, nullptr, 7, "127.0.0.1", proxy.port(), "", "", "", nullptr),
                1)
          << testing::PrintToString(dt::Reports());
      WriteBlocks(kBlocks, kBufSize);
      EXPECT_EQ(BmExit(0), 1);
      EXPECT_EQ(RelayExit(), DA_NET_EXIT_OK);
      int reconnected = 0;
      for (const dt::Report& r : dt::Reports()) {
        bool known = r.text.find("reconnect") != std::string::npos;
        EXPECT_TRUE(known) << r.text;
        reconnected += r.text.find(" reconnected") != std::string::npos;
      }
      EXPECT_GT(reconnected, 0);
    });
    int cuts = proxy.Cuts();
    EXPECT_GE(cuts, 10);
    EXPECT_TRUE(ma.Lines("BADBLOCK").empty());
    std::string bytes = zt::ReadFile(out);
    ASSERT_EQ(bytes.size() % kBufSize, 0u);
    std::vector<unsigned> firsts;
    std::vector<bool> seen(kBlocks, false);
    int dups = 0;
    for (size_t at = 0; at < bytes.size(); at += kBufSize) {
      unsigned seq = DaGetBe32(reinterpret_cast<const unsigned char*>(bytes.data()) + at + 24);
      ASSERT_LT(seq, (unsigned)kBlocks);
      if (seen[seq]) {
        dups++;
        continue;
      }
      seen[seq] = true;
      firsts.push_back(seq);
    }
    EXPECT_EQ(firsts, Upto(kBlocks));
    printf("round %d: seed %u, %d cuts, %zu reconnects, %d blocks again\n", round, seed, cuts,
           ma.Lines("STATE ").size(), dups);
  }
}
