// Thin wrappers of the socket, descriptor, resolver and resource-limit calls.
//
// They keep the rest of the library free of address-family details (IPv4 and
// IPv6 alike, IPv4-mapped and IPv4-compatible IPv6 addresses equal to their
// IPv4 address), retry address-to-name lookups that answer "try again", close
// descriptor variables safely and trace failures of the limit calls in one
// place.  They mark no errors: they return the system call's result and leave
// errno for the caller, which marks its own code.
#pragma once

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// ---- Resolver seam ----------------------------------------------------------

// The two resolver calls the wrappers make.  Tests replace the slots (and put
// ipwResolverDefault back); getAddrInfo must produce lists that freeaddrinfo
// releases.
struct IpwResolver {
  int (*getAddrInfo)(const char* host, const char* service, const struct addrinfo* hints,
                     struct addrinfo** result);
  int (*getNameInfo)(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostSize,
                     char* service, socklen_t serviceSize, int flags);
};

// The slots in use; at start ipwResolverDefault.
extern IpwResolver ipwResolver;
// CmnGetAddrInfo (which repeats EAI_AGAIN itself) and getnameinfo.
extern const IpwResolver ipwResolverDefault;

// ---- errno and plain calls --------------------------------------------------

// The current errno.
int ipw_errno(void);
// Sets errno to `value`.
void ipw_seterrno(int value);

// connect, bind, read and write, unchanged: their results and errno.
int ipw_connect(int sock, const struct sockaddr* address, socklen_t length);
int ipw_bind(int sock, const struct sockaddr* address, socklen_t length);
ssize_t ipw_read(int fd, void* buffer, size_t count);
ssize_t ipw_write(int fd, const void* bytes, size_t count);

// Closes the descriptor in *fd and sets *fd to -1.  Returns close's result;
// 0 without a call for a NULL address or a variable holding -1.
int ipw_close(int* fd);

// ---- Name resolution --------------------------------------------------------

// getaddrinfo through the resolver seam (CmnGetAddrInfo: repeated while it
// answers EAI_AGAIN) with hints made of the four numbers (all other hint
// fields 0).  Returns 0 and the list in *result (the caller frees it with
// freeaddrinfo), or the EAI_* code with *result NULL.
int ipw_getaddrinfo(const char* host, const char* service, int family, int socketType, int protocol, int flags,
                    struct addrinfo** result);

// getnameinfo through the resolver seam, repeated while it answers EAI_AGAIN
// and tries remain (1 + ZR4_IPC_DNSRETRYCOUNT calls, ZR4_IPC_DNSRETRYTIME
// milliseconds of sleep before each further one).  Returns the last code.
int ipw_getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostSize, char* service,
                    socklen_t serviceSize, int flags);

// The numeric host text of `address` (at most 63 characters) in
// `destination` (64 bytes), which is emptied first and stays empty for a
// NULL address or a failed conversion.  Returns `destination`.
char* ipw_getnumerichost(const struct sockaddr* address, socklen_t length, char* destination);

// ---- Socket addresses -------------------------------------------------------

// The port of an AF_INET or AF_INET6 address in host byte order; -1 for a
// NULL address, and -1 with the line "[ipw_getport] invalid sa_family=%d!" in
// debug.log for another family.
int ipw_getport(const struct sockaddr* address);

// Stores `port` in network byte order into an AF_INET or AF_INET6 address;
// another family is logged "[ipw_setport] invalid sa_family=%d!" and left
// (a NULL address too, without the line).
void ipw_setport(struct sockaddr* address, int port);

// 0 when the two addresses denote the same IP address (ports ignored); -1
// when they cannot be compared (families other than AF_INET/AF_INET6, an IPv6
// address that is neither IPv4-mapped nor IPv4-compatible against an IPv4
// one, NULL); another non-zero value (the sign of the first differing byte)
// when they differ.
int ipw_sockaddrcmp(const struct sockaddr* a, const struct sockaddr* b);

// 16 for AF_INET, 28 for AF_INET6, 0 otherwise (and for NULL).
int ipw_sockaddrlen(const struct sockaddr* address);

// 1 for AF_INET and AF_INET6, else 0.
int ipw_isinet(const struct sockaddr* address);

// ---- Resource limits and descriptors -----------------------------------------

// getrlimit into *limits, which is zeroed first.  A failure is traced
// "[os_getrlimit] getrlimit([n] name) failed, errno=..." at level 30, errno
// kept.  Returns getrlimit's result.
int os_getrlimit(int resource, struct rlimit* limits, const char* name);

// setrlimit.  Success is traced at level 112 ("set <name> to rlim_cur:..,
// rlim_max:.."), a failure at level -2 with the function stack, errno kept.
// Returns setrlimit's result.
int os_setrlimit(int resource, const struct rlimit* limits, const char* name);

// Counts the events that may leave a descriptor of an entry in another
// blocking mode than the packet calls last gave it: a descriptor closed here
// (its number may come back as a new one), a mode set by anyone else.  An
// entry's remembered mode holds only while this has not moved (never 0).
extern uint32_t ipcFdModeGen;

// Moves ipcFdModeGen on.
void IpcFdModeChanged(void);

// Adds O_NONBLOCK to the descriptor's status flags: 0, or -1 when fcntl
// fails (traced at level -2 with the stack, errno kept).
int IpcUnblockFd(int fd);

// Waits up to `timeoutMs` milliseconds (negative: without limit) until `fd`
// is readable or has an error.  Returns the result bits (IPW_POLL_*), -1 when
// the wait failed, 0 on time-out with errno ETIMEDOUT.
int IpcWaitFd(int fd, int timeoutMs);
