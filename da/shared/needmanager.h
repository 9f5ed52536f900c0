// The check an agent without a terminal makes before it talks to a session
// manager: that its descriptors 0 and 1 can be a session manager's
// connection at all.
#pragma once

// In IPC mode (`ipcMode` non-zero: no terminal), descriptors 0 and 1 must be
// a session manager's connection, a socket.  When either is not (a pipe or a
// file: a script or cron started the agent without a terminal), the agent
// says on standard error that it expects a session manager or a terminal
// (81/197) and ends with `code`, before it writes anything on them; it does
// not return then.  At a console (`ipcMode` 0) or on sockets it returns at
// once.  Call after the library's start and before the connection is
// attached.
void DaRequireManager(int ipcMode, int code);
