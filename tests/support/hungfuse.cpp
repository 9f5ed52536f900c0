// A FUSE server that answers INIT, some requests or none, and then nothing
// more (see hungfuse.h).
#include "hungfuse.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace zt {

bool PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

namespace {

// Writes the reply to the request `in`: `error` (a negative errno, 0) and
// `size` bytes of `body`.
void Reply(int fd, const fuse_in_header& in, int error, const void* body, size_t size) {
  std::vector<char> out(sizeof(fuse_out_header) + size);
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(out.size());
  header.error = error;
  header.unique = in.unique;
  memcpy(out.data(), &header, sizeof header);
  if (size > 0) memcpy(out.data() + sizeof header, body, size);
  ssize_t w = write(fd, out.data(), out.size());
  (void)w;
}

// Answers the request of `n` bytes at `request`: an empty root directory
// whose attributes are never cached.  1 when it answered, 0 for a request
// that wants no answer.
int Answer(int fd, const char* request, ssize_t n, int attrError) {
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return 0;
  fuse_in_header in;
  memcpy(&in, request, sizeof in);
  switch (in.opcode) {
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return 0;
    case FUSE_GETATTR: {
      if (attrError != 0) {
        Reply(fd, in, -attrError, nullptr, 0);
        return 1;
      }
      fuse_attr_out out{};
      out.attr.ino = FUSE_ROOT_ID;
      out.attr.mode = S_IFDIR | 0755;
      out.attr.nlink = 2;
      out.attr.uid = getuid();
      out.attr.gid = getgid();
      out.attr.blksize = 4096;
      out.attr.atime = out.attr.mtime = out.attr.ctime = 1700000000;
      Reply(fd, in, 0, &out, sizeof out);
      return 1;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      Reply(fd, in, 0, &out, sizeof out);
      return 1;
    }
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      out.fh = 1;
      Reply(fd, in, 0, &out, sizeof out);
      return 1;
    }
    case FUSE_READDIR:
    case FUSE_READDIRPLUS:
    case FUSE_RELEASEDIR:
    case FUSE_RELEASE:
    case FUSE_FLUSH:
      Reply(fd, in, 0, nullptr, 0);
      return 1;
    case FUSE_LOOKUP:
      Reply(fd, in, -ENOENT, nullptr, 0);
      return 1;
    default:
      Reply(fd, in, -ENOSYS, nullptr, 0);
      return 1;
  }
}

// The server: answers the INIT request on `fd`, says so on `ready`, answers
// `answers` requests (HungFuse::kAll: until a byte comes on `control`),
// says on `stopped` that it stopped, then answers nothing (with `swallow`
// it still reads the requests) until `control` closes.
[[noreturn]] void Serve(int fd, int ready, int control, int stopped, int answers, bool swallow, int attrError) {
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
  int answered = 0;
  while (answers == HungFuse::kAll || answered < answers) {
    struct pollfd p[2] = {{control, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(6);
    }
    if (p[0].revents != 0) {
      if (read(control, &c, 1) <= 0) _exit(0);
      break;
    }
    if (p[1].revents == 0) continue;
    n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) _exit(0);  // unmounted
    answered += Answer(fd, buffer.data(), n, attrError);
  }
  if (write(stopped, &c, 1) != 1) _exit(7);
  // From here on nothing is answered.
  for (;;) {
    struct pollfd p[2] = {{control, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, swallow ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(6);
    }
    if (p[0].revents != 0 && read(control, &c, 1) <= 0) _exit(0);
    if (swallow && (p[1].revents & POLLIN) != 0 && read(fd, buffer.data(), buffer.size()) < 0 && errno != EINTR)
      swallow = false;
  }
}

}  // namespace

HungFuse::HungFuse(const std::string& mountPoint, int answers, bool swallow, int attrError)
    : mountPoint_(mountPoint) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why_ = std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    return;
  }
  std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                        ",group_id=" + std::to_string(getgid()) + ",allow_other";
  if (mount("zelthung", mountPoint.c_str(), "fuse.zelthung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("a FUSE mount cannot be made here: ") + strerror(errno);
    close(fd);
    return;
  }
  mounted_ = true;
  int ready[2], control[2], stopped[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0 || pipe2(stopped, O_CLOEXEC) != 0) {
    why_ = "no pipes";
    close(fd);
    return;
  }
  server_ = fork();
  if (server_ == 0) {
    // The server keeps only its own descriptors: another server's control
    // pipe or the test's output held here would outlive their owners.
    int keep[] = {fd, ready[1], control[0], stopped[1]};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 0;
    for (int k : keep) {
      if (static_cast<unsigned>(k) > from) syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0);
      from = static_cast<unsigned>(k) + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0);
    Serve(fd, ready[1], control[0], stopped[1], answers, swallow, attrError);
  }
  close(fd);
  close(ready[1]);
  close(control[0]);
  close(stopped[1]);
  control_ = control[1];
  stopped_ = stopped[0];
  struct pollfd p = {ready[0], POLLIN, 0};
  char c = 0;
  ok_ = server_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
  if (!ok_) why_ = "the FUSE server did not answer INIT";
  close(ready[0]);
}

void HungFuse::StopAnswering() {
  if (control_ < 0) return;
  char c = 1;
  if (write(control_, &c, 1) != 1) return;
  struct pollfd p = {stopped_, POLLIN, 0};
  if (poll(&p, 1, 10000) == 1) {
    ssize_t r = read(stopped_, &c, 1);
    (void)r;
  }
}

HungFuse::~HungFuse() {
  if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
  if (control_ >= 0) close(control_);
  if (stopped_ >= 0) close(stopped_);
  if (server_ > 0) waitpid(server_, nullptr, 0);
}

}  // namespace zt
