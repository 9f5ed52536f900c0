// Throughput of file mode: data records of up to 64 KiB written with
// RmAllocObjData/RmWriteObjData through the block buffer manager and the
// backup relay child (BDA-NET, forked by BmInit) into a file, then the file
// read back through the restore relay child (RDA-NET), whose announced
// blocks the reader checks by their header word and releases.
//
// For each target (a file on tmpfs, /dev/null) and block size (the default
// 8192 and 65536 through ZR4DABLOCKSIZE) it reports MB/s of data and the
// CPU seconds of the agent and of the relay child.  The backup is timed
// from the first record to the last block handed to the child and written
// (BmFlush's wait included, but its first look comes at once: the pauses of
// a second between looks are not reached when the child keeps up; the runs
// show the time of the flush separately).
//
//   danet_bench [MiB per run, default 1024] [tmpfs folder, default /dev/shm]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "dacmn/danet.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcstrmsg.h"
#include "zr4df/dabyte.h"

namespace {

pid_t gRelay = -1;
CmnSysTable gReal;

pid_t RecordingFork() {
  pid_t pid = gReal.fork();
  if (pid > 0) gRelay = pid;
  return pid;
}

int64_t Quiet(const char*) { return 0; }

double Seconds(const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

double SelfCpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// CPU seconds of a live process (user + system) from /proc.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (f.size() < 13) return -1;  // fields 14 and 15: utime, stime
  return (atof(f[11].c_str()) + atof(f[12].c_str())) / (double)sysconf(_SC_CLK_TCK);
}

bool Backup(const std::string& out, int mib, int blockSize) {
  setenv("ZR4DABLOCKSIZE", std::to_string(blockSize).c_str(), 1);
  double cpu0 = SelfCpu();
  auto begin = std::chrono::steady_clock::now();
  if (BmInit("", "", "", "", 0, 0, 1.0, -1, nullptr, 1, "", -1, out.c_str(), "", "", nullptr) != 1) {
    fprintf(stderr, "BmInit failed\n");
    return false;
  }
  std::vector<unsigned char> source(64 * 1024);
  for (size_t i = 0; i < source.size(); i++) source[i] = (unsigned char)(i * 131 + 7);
  const uint64_t total = (uint64_t)mib << 20;
  uint64_t done = 0;
  while (done < total) {
    int want = (int)std::min<uint64_t>(source.size(), total - done);
    int room = 0;
    unsigned char* data = RmAllocObjData(want, &room);
    if (data == nullptr) return false;
    memcpy(data, source.data(), (size_t)room);
    if (RmWriteObjData(data, 1, (uint32_t)room, (uint32_t)done, (uint32_t)(done >> 32), 0, 0) != 1) return false;
    done += (uint64_t)room;
  }
  auto written = std::chrono::steady_clock::now();
  if (BmFlush() != 1) return false;
  auto flushed = std::chrono::steady_clock::now();
  double childCpu = ProcessCpu(gRelay);
  uint32_t blocks = BdaGetPtd()->blkSeqNo;
  if (BmExit(0) != 1) return false;
  double cpu = SelfCpu() - cpu0;
  double sec = std::chrono::duration<double>(flushed - begin).count();
  double flush = std::chrono::duration<double>(flushed - written).count();
  printf("backup  %-22s blocks %7d: %5llu MiB, %7u blocks, %.3f s (flush %.3f s): %8.1f MB/s, cpu agent %.2f s, child "
         "%.2f s\n",
         out.c_str(), blockSize, (unsigned long long)(done >> 20), blocks, sec, flush, done / sec / 1e6, cpu, childCpu);
  return true;
}

// Reads the file back through the restore relay; every block's first word
// is checked.  The bytes read, or -1.
bool Restore(const std::string& in, int blockSize) {
  setenv("ZR4DABLOCKSIZE", std::to_string(blockSize).c_str(), 1);
  DacmnPtd* d = DacmnGetPtd();
  d->maHost[0] = '\0';
  d->maPort = -1;
  snprintf(d->outputPath, sizeof d->outputPath, "%s", in.c_str());
  d->agentId = 1;
  double cpu0 = SelfCpu();
  auto begin = std::chrono::steady_clock::now();
  if (ZR4_CreateRDANetIO("", "", "", "", 0) != 1) return false;
  int h = d->maIpcHandle;
  if (IpcNewStrMsgs(h) != 0 || IpcReceiveStrMsg(h) <= 0) return false;
  StrMsg* m = IpcGetRecvStrMsg(h);
  int key = 0, size = 0, section = 0, bufNum = 0, bufSize = 0, offset = 0;
  if (StrParseInitL(m, nullptr) != MSG_LISTEN ||
      StrParseMessageL(m, "%d%d%d%d%d%d", &key, &size, &section, &bufNum, &bufSize, &offset) != 0)
    return false;
  void* base = nullptr;
  if (IpcAttachShmem(h, key, &base, size) != 0) return false;
  uint64_t bytes = 0;
  for (;;) {
    if (IpcReceiveStrMsg(h) <= 0) return false;
    int id = StrParseInitL(m, nullptr);
    if (id == MSG_STOP) break;
    int n = -1;
    if (id != MSG_DATA || StrParseMessageL(m, "%d", &n) != 0 || n < 0 || n >= bufNum) return false;
    if (DaGetBe32(static_cast<unsigned char*>(base) + (size_t)n * bufSize) != 0xBBBBBBBBu) return false;
    bytes += (uint64_t)bufSize;
    StrMsg* s = IpcGetSendStrMsg(h);
    if (StrMsgStartExL(s, nullptr, 0, MSG_DATA, 0) != 0 || StrMsgFAppendL(s, "%d%d", 1, n) != 0 ||
        IpcSendStrMsg(h) < 0)
      return false;
  }
  auto end = std::chrono::steady_clock::now();
  double childCpu = ProcessCpu(gRelay);
  StrMsg* s = IpcGetSendStrMsg(h);
  StrMsgStartExL(s, nullptr, 0, MSG_STOP, 0);
  IpcSendStrMsg(h);
  IpcReceiveStrMsg(h);
  IpcDetachShmem(h);
  DaNetClosePipes();
  double sec = std::chrono::duration<double>(end - begin).count();
  printf("restore %-22s blocks %7d: %5llu MiB, %.3f s: %8.1f MB/s, cpu agent %.2f s, child %.2f s\n", in.c_str(),
         blockSize, (unsigned long long)(bytes >> 20), sec, bytes / sec / 1e6, SelfCpu() - cpu0, childCpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? atoi(argv[1]) : 1024;
  std::string tmpfs = argc > 2 ? argv[2] : "/dev/shm";
  if (mib <= 0) mib = 1024;
  gReal = cmnSys;
  cmnSys.fork = RecordingFork;
  IpcInit(0);
  ErhSetHooks(Quiet, Quiet);
  std::string file = tmpfs + "/danet_bench_" + std::to_string(getpid());
  bool ok = true;
  for (int blockSize : {8192, 65536}) {
    ok = ok && Backup(file, mib, blockSize) && Restore(file, blockSize);
    ok = ok && Backup("/dev/null", mib, blockSize);
  }
  unlink(file.c_str());
  IpcTerminate();
  if (!ok) fprintf(stderr, "a run failed\n");
  return ok ? 0 : 1;
}
