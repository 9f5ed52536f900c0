// ipcnsrun: runs a test program in a System V IPC namespace of its own and
// fails it when it leaves shared-memory segments behind.
//
//   ipcnsrun PROGRAM [ARGS...]
//
// CTest runs every test program through it (cmake/zelt.cmake).  The program
// and every process it starts share the new namespace, so a segment still
// there once they have all ended was made by the test and never removed:
// the segments are listed on standard error and the run fails (exit code
// 99, unless the program failed anyway).  Nothing depends on other
// processes of the machine, and nothing the test made outlives the
// namespace, which goes with its last process.
//
// Descendants that are still running when the program ends come to this
// process (it is their subreaper); they are given up to 30 s to end and
// are killed then, so that a segment one of them still holds is counted.
// Without the right to make a namespace (CAP_SYS_ADMIN) the program runs as
// it is and nothing is checked.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kLeftSegments = 99;
const int kGraceMs = 30000;
const int kPollMs = 20;

// The process ids whose parent is this process.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and brackets.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    if (rest >> state >> ppid && ppid == self) out.push_back((pid_t)atoi(e->d_name));
  }
  closedir(proc);
  return out;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Reaps what has ended; true when no child is left.
bool ReapAll() {
  for (;;) {
    pid_t p = waitpid(-1, nullptr, WNOHANG);
    if (p > 0) continue;
    if (p < 0 && errno == EINTR) continue;
    return p < 0 && errno == ECHILD;
  }
}

// The segments of this namespace, one line each as /proc/sysvipc/shm shows
// them.
std::vector<std::string> Segments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (unshare(CLONE_NEWIPC) != 0) {
    execv(argv[1], argv + 1);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "%s: fork: %s\n", argv[0], strerror(errno));
    return 2;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
    _exit(127);
  }
  // SIGINT and SIGTERM reach the program (it shares the process group);
  // this process only waits for it.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  int waited = 0;
  while (!ReapAll() && waited < kGraceMs) {
    SleepMs(kPollMs);
    waited += kPollMs;
  }
  std::vector<pid_t> left = Children();
  for (pid_t p : left) {
    fprintf(stderr, "%s: process %d still ran %d s after the test ended: killed\n", argv[0], (int)p,
            kGraceMs / 1000);
    kill(p, SIGKILL);
  }
  while (!ReapAll()) SleepMs(kPollMs);

  std::vector<std::string> segments = Segments();
  if (segments.empty()) return code;
  fprintf(stderr, "%s: the test left %zu shared-memory segment(s) behind (key shmid perms size cpid lpid nattch ...):\n",
          argv[0], segments.size());
  for (const std::string& s : segments) fprintf(stderr, "  %s\n", s.c_str());
  return code != 0 ? code : kLeftSegments;
}
