// Throughput of the backup road in direct mode: data records of up to
// 64 KiB written with RmAllocObjData/RmWriteObjData (one copy of the data
// into the block, as the tree walk makes it) through the block buffer
// manager to the test media agent, a separate process that checks every
// block's header and hands the buffer back.  Eight buffers of 8192 and of
// 65536 bytes.  Reports MB/s of data and the cost per block in µs, all in
// (records, conversion, MSG_DATA out, acknowledgement back), timed from the
// first record to the last (the final flush is left out: it looks for the
// last acknowledgements once a second).
//
//   bdabuf_bench [MiB per run, default 2048]
//
// The media agent's path comes from the build (TESTMA_PATH).
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmn/report/erh.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcinst.h"

namespace {

struct MediaAgent {
  pid_t pid = -1;
  int port = -1;
  std::string log;

  bool Start(int bufSize) {
    log = "/tmp/bdabuf_bench_" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    std::string size = std::to_string(bufSize);
    pid = fork();
    if (pid == 0) {
      execl(TESTMA_PATH, TESTMA_PATH, "--log", log.c_str(), "--bufnum", "8", "--bufsize", size.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 5000 && port < 0; i++) {
      std::ifstream in(log);
      std::string word;
      if (in >> word >> port && word == "READY") break;
      port = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port > 0;
  }

  void Stop() {
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(log.c_str());
  }
};

int64_t Quiet(const char*) { return 0; }

// One run: `mib` MiB of data in records of at most 64 KiB through buffers
// of `bufSize` bytes.  False when the road broke.
bool Run(int bufSize, int mib) {
  MediaAgent ma;
  if (!ma.Start(bufSize)) {
    fprintf(stderr, "the test media agent did not start\n");
    return false;
  }
  if (BmInit("", "", "", "", 0, 0, 1.0, -1, nullptr, 1, "localhost", ma.port, "", "", "", nullptr) != 1) {
    fprintf(stderr, "BmInit failed\n");
    kill(ma.pid, SIGTERM);
    ma.Stop();
    return false;
  }
  std::vector<unsigned char> source(64 * 1024);
  for (size_t i = 0; i < source.size(); i++) source[i] = (unsigned char)(i * 131 + 7);
  const uint64_t total = (uint64_t)mib << 20;
  uint64_t done = 0;
  auto begin = std::chrono::steady_clock::now();
  while (done < total) {
    int want = (int)std::min<uint64_t>(source.size(), total - done);
    int room = 0;
    unsigned char* data = RmAllocObjData(want, &room);
    if (data == nullptr) return false;
    memcpy(data, source.data(), (size_t)room);
    if (RmWriteObjData(data, 1, (uint32_t)room, (uint32_t)done, (uint32_t)(done >> 32), 0, 0) != 1) return false;
    done += (uint64_t)room;
  }
  // Timed up to the last record: the flush then waits for the last few
  // acknowledgements with pauses of a second between its looks.
  auto end = std::chrono::steady_clock::now();
  uint32_t blocks = BdaGetPtd()->blkSeqNo;
  if (BmFlush() != 1) return false;
  BmExit(1);
  ma.Stop();
  double sec = std::chrono::duration<double>(end - begin).count();
  printf("buffers 8 x %6d: %6llu MiB in %7u blocks, %.3f s: %8.1f MB/s, %6.2f us per block\n", bufSize,
         (unsigned long long)(done >> 20), blocks, sec, done / sec / 1e6, sec * 1e6 / blocks);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? atoi(argv[1]) : 2048;
  if (mib <= 0) mib = 2048;
  IpcInit(0);
  ErhSetHooks(Quiet, Quiet);
  bool ok = Run(8192, mib) && Run(65536, mib);
  IpcTerminate();
  return ok ? 0 : 1;
}
