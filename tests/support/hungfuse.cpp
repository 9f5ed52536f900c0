// A FUSE server that answers INIT and nothing after (see hungfuse.h).
#include "hungfuse.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zt {

bool PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

namespace {

// The server: answers the INIT request on `fd`, says so on `ready`, then
// waits for `stop` to close without reading `fd` again.
[[noreturn]] void Serve(int fd, int ready, int stop) {
  std::vector<char> buffer(1 << 17);  // the kernel asks for room for a whole write
  ssize_t n;
  do {
    n = read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in))) _exit(2);
  fuse_in_header in;
  memcpy(&in, buffer.data(), sizeof in);
  if (in.opcode != FUSE_INIT) _exit(3);
  fuse_init_in init;
  memcpy(&init, buffer.data() + sizeof in, sizeof init);
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } reply{};
  reply.header.len = sizeof reply;
  reply.header.error = 0;
  reply.header.unique = in.unique;
  reply.init.major = FUSE_KERNEL_VERSION;
  reply.init.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
  reply.init.max_readahead = init.max_readahead;
  reply.init.max_background = 16;
  reply.init.congestion_threshold = 12;
  reply.init.max_write = 4096;
  reply.init.time_gran = 1;
  if (write(fd, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) _exit(4);
  char c = 1;
  if (write(ready, &c, 1) != 1) _exit(5);
  // From here on nothing is read: every request waits.
  while (read(stop, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

HungFuse::HungFuse(const std::string& mountPoint) : mountPoint_(mountPoint) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why_ = std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    return;
  }
  std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                        ",group_id=" + std::to_string(getgid());
  if (mount("zelthung", mountPoint.c_str(), "fuse.zelthung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("a FUSE mount cannot be made here: ") + strerror(errno);
    close(fd);
    return;
  }
  mounted_ = true;
  int ready[2], stop[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
    why_ = "no pipes";
    close(fd);
    return;
  }
  server_ = fork();
  if (server_ == 0) {
    close(ready[0]);
    close(stop[1]);
    Serve(fd, ready[1], stop[0]);
  }
  close(fd);
  close(ready[1]);
  close(stop[0]);
  stop_ = stop[1];
  struct pollfd p = {ready[0], POLLIN, 0};
  char c = 0;
  ok_ = server_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
  if (!ok_) why_ = "the FUSE server did not answer INIT";
  close(ready[0]);
}

HungFuse::~HungFuse() {
  if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
  if (stop_ >= 0) close(stop_);
  if (server_ > 0) waitpid(server_, nullptr, 0);
}

}  // namespace zt
