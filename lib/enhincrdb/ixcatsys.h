// System calls of the catalogue library.
//
// The library makes few system calls of its own: OpenDB looks the database
// file up and, when it is missing, makes it with mode 0600 before SQLite
// opens it.  Those calls go through `ixcatSys`, a table of function pointers
// that starts as the C library's calls, so that tests can make any of them
// fail.  (Everything else reaches the disk through SQLite, whose own file
// layer tests wrap instead.)  Like the clock of ixcattime.h, the table is not
// part of the exported interface; tests reach it through the static variant.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct IxSys {
  int (*open)(const char* path, int flags, mode_t mode);  // open(2) with a mode
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
};

// The table in use.  A test that replaces an entry restores IxRealSys() after.
extern IxSys ixcatSys;

// The C library's calls: each returns what the call returns, -1 with errno
// set on failure.
IxSys IxRealSys();
