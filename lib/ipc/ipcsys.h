// Internal: every system call of the IPC library that tests may need to fail
// (sockets, poll, pipes, shared memory, descriptor flags) is written
// IPC_SYS(name)(arguments), so that all of them pass one point of
// indirection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define IPC_SYS(call) ::call
