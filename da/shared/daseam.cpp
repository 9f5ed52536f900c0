// Seams of the agents: file paths, the install tree and sleeping.  The
// environment is consulted only when the build was made with
// ZELT_TEST_SEAMS, so a product build cannot be pointed at another file,
// tree or clock.
#include "shared/daseam.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cmn/core/cmnsys.h"
#include "cmn/os/panpaths.h"
#include "cmn/trace/dbg.h"

const char* DaSeamPath(const char* envName, const char* path) {
#ifdef ZELT_TEST_SEAMS
  const char* value = envName != nullptr ? getenv(envName) : nullptr;
  if (value != nullptr && value[0] != '\0') {
    DbgPlain(20, "[%s] %s replaces %s with %s", "DaSeamPath", envName, path, value);
    return value;
  }
#else
  (void)envName;
#endif
  return path;
}

int DaSeamsEnabled(void) {
#ifdef ZELT_TEST_SEAMS
  return 1;
#else
  return 0;
#endif
}

#ifdef ZELT_TEST_SEAMS
namespace {

// Each install path and its place in the tree.
struct InstallPath {
  char* path;
  const char* place;
};

const InstallPath kInstallPaths[] = {
    {cmnPanBase, "/opt/zelt"},
    {cmnPanBaseAppData, "/opt/zelt"},
    {cmnPanBaseSAppData, "/opt/zelt"},
    {cmnPanLBin, "/opt/zelt/lbin"},
    {cmnPanLib, "/opt/zelt/lib"},
    {cmnPanLib64, "/opt/zelt/lib64"},
    {cmnPanNls, "/opt/zelt/lib/nls"},
    {cmnPanConfig, "/etc/opt/zelt/server"},
    {cmnPanConfigClient, "/etc/opt/zelt/client"},
    {cmnPanClientCertificates, "/etc/opt/zelt/client/certificates"},
    {cmnPanLog, "/var/opt/zelt/log"},
    {cmnPanLogCM, "/var/opt/zelt/server/log"},
    {cmnPanTmp, "/var/opt/zelt/tmp"},
    {cmnPanEnhincrDB, "/var/opt/zelt/enhincrdb"},
    {cmnPanSessMsg, "/var/opt/zelt/server/db80/msg"},
};

// The time the skipped sleeps would have taken, and where they are noted.
int64_t skippedNs;
int64_t stepNs;     // ZELT_TEST_CLOCK_STEP: added to the wall clock at each read
int64_t steppedNs;  // what the steps added so far
const char* sleepLog;
int (*realClock)(clockid_t, struct timespec*);

int SkippingClock(clockid_t clock, struct timespec* ts) {
  int rc = realClock(clock, ts);
  if (rc == 0 && ts != nullptr) {
    if (clock == CLOCK_REALTIME) steppedNs += stepNs;
    int64_t moved = skippedNs + (clock == CLOCK_REALTIME ? steppedNs : 0);
    int64_t ns = static_cast<int64_t>(ts->tv_nsec) + moved % 1000000000;
    ts->tv_sec += static_cast<time_t>(moved / 1000000000 + ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
  }
  return rc;
}

int SkippingSleep(const struct timespec* want, struct timespec* left) {
  if (want == nullptr || want->tv_sec < 0 || want->tv_nsec < 0 || want->tv_nsec >= 1000000000) return nanosleep(want, left);
  int64_t ns = static_cast<int64_t>(want->tv_sec) * 1000000000 + want->tv_nsec;
  skippedNs += ns;
  if (left != nullptr) *left = timespec{0, 0};
  int fd = open(sleepLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[32];
    int n = snprintf(line, sizeof line, "%" PRId64 "\n", ns / 1000000);
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
  }
  return 0;
}

}  // namespace
#endif

int DaSeamInstallRoot(void) {
#ifdef ZELT_TEST_SEAMS
  const char* root = getenv("ZELT_TEST_ROOT");
  if (root == nullptr || root[0] == '\0') return 0;
  for (const InstallPath& p : kInstallPaths) snprintf(p.path, 1024, "%s%s", root, p.place);
  return 1;
#else
  return 0;
#endif
}

int DaSeamTime(void) {
#ifdef ZELT_TEST_SEAMS
  const char* log = getenv("ZELT_TEST_SLEEPS");
  if (log == nullptr || log[0] == '\0' || realClock != nullptr) return 0;
  sleepLog = log;
  const char* step = getenv("ZELT_TEST_CLOCK_STEP");
  if (step != nullptr) stepNs = strtoll(step, nullptr, 10) * 1000000000;
  realClock = cmnSys.clock_gettime;
  cmnSys.clock_gettime = SkippingClock;
  cmnSys.nanosleep = SkippingSleep;
  return 1;
#else
  return 0;
#endif
}

void DaSeamCtrlC(void) {
#ifdef ZELT_TEST_SEAMS
  static long left = -1;  // calls until the signal; 0 once it was sent, or without the seam
  if (left < 0) {
    const char* text = getenv("ZELT_TEST_CTRL_C");
    left = text != nullptr ? strtol(text, nullptr, 10) : 0;
    if (left < 0) left = 0;
  }
  if (left == 0 || --left > 0) return;
  DbgPlain(10, "[%s] SIGINT to process %d", "DaSeamCtrlC", static_cast<int>(getpid()));
  kill(getpid(), SIGINT);
#endif
}
