// The system calls of the seam, one line each (an X-macro list; no include
// guard: it is expanded once per use).  Include "cmn/core/cmnsys.h", never
// this file on its own.
//
//   CMN_SYSCALL(name, return type, (parameters), (arguments), failure value)
//   CMN_SYSCALL_IO(... same ..., length parameter)
//       a call that moves up to `length` bytes and may move fewer (a short
//       read or write); the fault helper can cut it short.
//   CMN_SYSCALL_MSG(... same ..., message parameter)
//       the same for calls whose bytes are the iovecs of a struct msghdr.
//   CMN_SYSCALL_RC(name, return type, (parameters), (arguments))
//       a call that returns its error code instead of setting errno (0 on
//       success); a fault returns the code it is given.
//
// The entry calls the function of the same name in the C library.  Variadic
// calls get fixed parameters: open and openat always pass a mode, fcntl an
// integer argument (a pointer for the lock and owner commands, cast to
// intptr_t), ioctl a pointer.  The failure value is what the call returns when
// it fails with errno set.
//
// Adding a call: one line here, in the group of its concern (a later library
// adds its calls to this list, not a table of its own); include the system
// header that declares it in cmnsys.h.  The table, the names and the fault
// helper (lib/cmn/testing/sysfault.h) pick the line up.
#ifndef CMN_SYSCALL_IO
#define CMN_SYSCALL_IO(name, R, params, args, fail, len) CMN_SYSCALL(name, R, params, args, fail)
#define CMN_SYSCALL_IO_DEFAULTED
#endif
#ifndef CMN_SYSCALL_MSG
#define CMN_SYSCALL_MSG(name, R, params, args, fail, msg) CMN_SYSCALL(name, R, params, args, fail)
#define CMN_SYSCALL_MSG_DEFAULTED
#endif
#ifndef CMN_SYSCALL_RC
#define CMN_SYSCALL_RC(name, R, params, args) CMN_SYSCALL(name, R, params, args, -1)
#define CMN_SYSCALL_RC_DEFAULTED
#endif

// ---- files ----
CMN_SYSCALL(open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), -1)
CMN_SYSCALL(openat, int, (int dirfd, const char* path, int flags, mode_t mode), (dirfd, path, flags, mode), -1)
CMN_SYSCALL(openat2, int, (int dirfd, const char* path, const struct open_how* how, size_t size),
            (dirfd, path, how, size), -1)
CMN_SYSCALL_IO(read, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), -1, count)
CMN_SYSCALL_IO(write, ssize_t, (int fd, const void* buf, size_t count), (fd, buf, count), -1, count)
CMN_SYSCALL(readv, ssize_t, (int fd, const struct iovec* iov, int count), (fd, iov, count), -1)
CMN_SYSCALL(writev, ssize_t, (int fd, const struct iovec* iov, int count), (fd, iov, count), -1)
CMN_SYSCALL_IO(pread, ssize_t, (int fd, void* buf, size_t count, off_t offset), (fd, buf, count, offset), -1, count)
CMN_SYSCALL_IO(pwrite, ssize_t, (int fd, const void* buf, size_t count, off_t offset), (fd, buf, count, offset), -1,
               count)
CMN_SYSCALL(lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence), (off_t)-1)
CMN_SYSCALL(close, int, (int fd), (fd), -1)
CMN_SYSCALL(fsync, int, (int fd), (fd), -1)
CMN_SYSCALL(ftruncate, int, (int fd, off_t length), (fd, length), -1)
CMN_SYSCALL(mmap, void*, (void* addr, size_t length, int prot, int flags, int fd, off_t offset), (addr, length, prot, flags, fd, offset), MAP_FAILED)
CMN_SYSCALL(msync, int, (void* addr, size_t length, int flags), (addr, length, flags), -1)
CMN_SYSCALL(munmap, int, (void* addr, size_t length), (addr, length), -1)
CMN_SYSCALL(fchmod, int, (int fd, mode_t mode), (fd, mode), -1)
CMN_SYSCALL(fchown, int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid), -1)
CMN_SYSCALL(fcntl, int, (int fd, int cmd, intptr_t arg), (fd, cmd, arg), -1)
CMN_SYSCALL(ioctl, int, (int fd, unsigned long request, void* arg), (fd, request, arg), -1)
CMN_SYSCALL(dup, int, (int fd), (fd), -1)
CMN_SYSCALL(dup2, int, (int fd, int newfd), (fd, newfd), -1)

// ---- names in the file system ----
CMN_SYSCALL(stat, int, (const char* path, struct stat* st), (path, st), -1)
CMN_SYSCALL(lstat, int, (const char* path, struct stat* st), (path, st), -1)
CMN_SYSCALL(fstat, int, (int fd, struct stat* st), (fd, st), -1)
CMN_SYSCALL(fstatat, int, (int dirfd, const char* path, struct stat* st, int flags), (dirfd, path, st, flags), -1)
CMN_SYSCALL(statx, int, (int dirfd, const char* path, int flags, unsigned mask, struct statx* sx),
            (dirfd, path, flags, mask, sx), -1)
CMN_SYSCALL(access, int, (const char* path, int mode), (path, mode), -1)
CMN_SYSCALL(rename, int, (const char* from, const char* to), (from, to), -1)
CMN_SYSCALL(unlink, int, (const char* path), (path), -1)
CMN_SYSCALL(unlinkat, int, (int dirfd, const char* path, int flags), (dirfd, path, flags), -1)
CMN_SYSCALL(mkdir, int, (const char* path, mode_t mode), (path, mode), -1)
CMN_SYSCALL(rmdir, int, (const char* path), (path), -1)
CMN_SYSCALL(chmod, int, (const char* path, mode_t mode), (path, mode), -1)
CMN_SYSCALL(fchmodat, int, (int dirfd, const char* path, mode_t mode, int flags), (dirfd, path, mode, flags), -1)
CMN_SYSCALL(fchmodat2, int, (int dirfd, const char* path, mode_t mode, int flags), (dirfd, path, mode, flags), -1)
CMN_SYSCALL(lchown, int, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), -1)
CMN_SYSCALL(chown, int, (const char* path, uid_t uid, gid_t gid), (path, uid, gid), -1)
CMN_SYSCALL(mknod, int, (const char* path, mode_t mode, dev_t dev), (path, mode, dev), -1)
CMN_SYSCALL(link, int, (const char* from, const char* to), (from, to), -1)
CMN_SYSCALL(mkostemp, int, (char* pattern, int flags), (pattern, flags), -1)
CMN_SYSCALL(symlink, int, (const char* target, const char* path), (target, path), -1)
CMN_SYSCALL(readlink, ssize_t, (const char* path, char* buf, size_t size), (path, buf, size), -1)
CMN_SYSCALL(readlinkat, ssize_t, (int dirfd, const char* path, char* buf, size_t size), (dirfd, path, buf, size), -1)
CMN_SYSCALL(utimensat, int, (int dirfd, const char* path, const struct timespec times[2], int flags),
            (dirfd, path, times, flags), -1)
CMN_SYSCALL(futimens, int, (int fd, const struct timespec times[2]), (fd, times), -1)
CMN_SYSCALL(mkdirat, int, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode), -1)
CMN_SYSCALL(mknodat, int, (int dirfd, const char* path, mode_t mode, dev_t dev), (dirfd, path, mode, dev), -1)
CMN_SYSCALL(symlinkat, int, (const char* target, int dirfd, const char* path), (target, dirfd, path), -1)
CMN_SYSCALL(linkat, int, (int fromfd, const char* from, int tofd, const char* to, int flags),
            (fromfd, from, tofd, to, flags), -1)
CMN_SYSCALL(renameat, int, (int fromfd, const char* from, int tofd, const char* to), (fromfd, from, tofd, to), -1)
CMN_SYSCALL(fchownat, int, (int dirfd, const char* path, uid_t uid, gid_t gid, int flags),
            (dirfd, path, uid, gid, flags), -1)
CMN_SYSCALL(faccessat, int, (int dirfd, const char* path, int mode, int flags), (dirfd, path, mode, flags), -1)
CMN_SYSCALL(setmntent, FILE*, (const char* path, const char* mode), (path, mode), nullptr)
CMN_SYSCALL(realpath, char*, (const char* path, char* resolved), (path, resolved), nullptr)
CMN_SYSCALL(opendir, DIR*, (const char* path), (path), nullptr)
CMN_SYSCALL(fdopendir, DIR*, (int fd), (fd), nullptr)
CMN_SYSCALL(readdir, struct dirent*, (DIR * dir), (dir), nullptr)
CMN_SYSCALL(closedir, int, (DIR * dir), (dir), -1)
CMN_SYSCALL(getdents64, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), -1)
CMN_SYSCALL(statfs, int, (const char* path, struct statfs* buf), (path, buf), -1)
CMN_SYSCALL(getxattr, ssize_t, (const char* path, const char* name, void* value, size_t size),
            (path, name, value, size), -1)
CMN_SYSCALL(listxattr, ssize_t, (const char* path, char* list, size_t size), (path, list, size), -1)

// ---- processes and pipes ----
CMN_SYSCALL(fork, pid_t, (void), (), -1)
CMN_SYSCALL(execve, int, (const char* path, char* const argv[], char* const envp[]), (path, argv, envp), -1)
CMN_SYSCALL(execv, int, (const char* path, char* const argv[]), (path, argv), -1)
CMN_SYSCALL(execvp, int, (const char* file, char* const argv[]), (file, argv), -1)
CMN_SYSCALL(pipe, int, (int fds[2]), (fds), -1)
CMN_SYSCALL(pipe2, int, (int fds[2], int flags), (fds, flags), -1)
CMN_SYSCALL(waitpid, pid_t, (pid_t pid, int* status, int options), (pid, status, options), -1)
CMN_SYSCALL(kill, int, (pid_t pid, int sig), (pid, sig), -1)
CMN_SYSCALL(setreuid, int, (uid_t ruid, uid_t euid), (ruid, euid), -1)
CMN_SYSCALL(setregid, int, (gid_t rgid, gid_t egid), (rgid, egid), -1)
CMN_SYSCALL(sigaction, int, (int sig, const struct sigaction* act, struct sigaction* old), (sig, act, old), -1)
CMN_SYSCALL(close_range, int, (unsigned first, unsigned last, int flags), (first, last, flags), -1)

// ---- sockets and waiting for descriptors ----
CMN_SYSCALL(socket, int, (int domain, int type, int protocol), (domain, type, protocol), -1)
CMN_SYSCALL(socketpair, int, (int domain, int type, int protocol, int fds[2]), (domain, type, protocol, fds), -1)
CMN_SYSCALL(bind, int, (int fd, const struct sockaddr* addr, socklen_t len), (fd, addr, len), -1)
CMN_SYSCALL(listen, int, (int fd, int backlog), (fd, backlog), -1)
CMN_SYSCALL(accept, int, (int fd, struct sockaddr* addr, socklen_t* len), (fd, addr, len), -1)
CMN_SYSCALL(connect, int, (int fd, const struct sockaddr* addr, socklen_t len), (fd, addr, len), -1)
CMN_SYSCALL_IO(send, ssize_t, (int fd, const void* buf, size_t count, int flags), (fd, buf, count, flags), -1, count)
CMN_SYSCALL_IO(sendto, ssize_t,
               (int fd, const void* buf, size_t count, int flags, const struct sockaddr* addr, socklen_t len),
               (fd, buf, count, flags, addr, len), -1, count)
CMN_SYSCALL_IO(recv, ssize_t, (int fd, void* buf, size_t count, int flags), (fd, buf, count, flags), -1, count)
CMN_SYSCALL_MSG(sendmsg, ssize_t, (int fd, const struct msghdr* msg, int flags), (fd, msg, flags), -1, msg)
CMN_SYSCALL_MSG(recvmsg, ssize_t, (int fd, struct msghdr* msg, int flags), (fd, msg, flags), -1, msg)
CMN_SYSCALL(setsockopt, int, (int fd, int level, int name, const void* value, socklen_t len),
            (fd, level, name, value, len), -1)
CMN_SYSCALL(getsockopt, int, (int fd, int level, int name, void* value, socklen_t* len), (fd, level, name, value, len),
            -1)
CMN_SYSCALL(getsockname, int, (int fd, struct sockaddr* addr, socklen_t* len), (fd, addr, len), -1)
CMN_SYSCALL(getpeername, int, (int fd, struct sockaddr* addr, socklen_t* len), (fd, addr, len), -1)
CMN_SYSCALL(shutdown, int, (int fd, int how), (fd, how), -1)
CMN_SYSCALL(poll, int, (struct pollfd * fds, nfds_t count, int timeoutMs), (fds, count, timeoutMs), -1)
CMN_SYSCALL(ppoll, int, (struct pollfd * fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask),
            (fds, count, timeout, mask), -1)
CMN_SYSCALL(select, int, (int nfds, fd_set* in, fd_set* out, fd_set* err, struct timeval* timeout),
            (nfds, in, out, err, timeout), -1)

// ---- name resolution ----
CMN_SYSCALL_RC(getaddrinfo, int,
               (const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result),
               (host, service, hints, result))
CMN_SYSCALL(gethostbyaddr, struct hostent*, (const void* addr, socklen_t len, int type), (addr, len, type), nullptr)

// ---- SysV shared memory ----
CMN_SYSCALL(shmget, int, (key_t key, size_t size, int flags), (key, size, flags), -1)
CMN_SYSCALL(shmat, void*, (int id, const void* addr, int flags), (id, addr, flags), (void*)-1)
CMN_SYSCALL(shmdt, int, (const void* addr), (addr), -1)
CMN_SYSCALL(shmctl, int, (int id, int cmd, struct shmid_ds* buf), (id, cmd, buf), -1)

// ---- the host's name and its network interfaces ----
CMN_SYSCALL(gethostname, int, (char* name, size_t size), (name, size), -1)
CMN_SYSCALL(getifaddrs, int, (struct ifaddrs** list), (list), -1)

// ---- random bytes of the kernel ----
CMN_SYSCALL_IO(getrandom, ssize_t, (void* buf, size_t count, unsigned int flags), (buf, count, flags), -1, count)

// ---- time: the clocks and sleeping (the time seam of cmntime.h reads these) ----
CMN_SYSCALL(clock_gettime, int, (clockid_t clock, struct timespec* ts), (clock, ts), -1)
CMN_SYSCALL(nanosleep, int, (const struct timespec* want, struct timespec* left), (want, left), -1)

#ifdef CMN_SYSCALL_IO_DEFAULTED
#undef CMN_SYSCALL_IO
#undef CMN_SYSCALL_IO_DEFAULTED
#endif
#ifdef CMN_SYSCALL_MSG_DEFAULTED
#undef CMN_SYSCALL_MSG
#undef CMN_SYSCALL_MSG_DEFAULTED
#endif
#ifdef CMN_SYSCALL_RC_DEFAULTED
#undef CMN_SYSCALL_RC
#undef CMN_SYSCALL_RC_DEFAULTED
#endif
