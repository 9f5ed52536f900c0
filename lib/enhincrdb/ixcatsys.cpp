// The C library's calls behind `ixcatSys` (see ixcatsys.h).
#include "enhincrdb/ixcatsys.h"

#include <fcntl.h>
#include <unistd.h>

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/enhincrdb/ixcatsys.cpp#1 $";

// open(2) is variadic; the table holds a plain three-argument function.
static int RealOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
static int RealFchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
static int RealClose(int fd) { return close(fd); }
static int RealStat(const char* path, struct stat* st) { return stat(path, st); }

IxSys ixcatSys = {RealOpen, RealFchmod, RealClose, RealStat};

IxSys IxRealSys() { return IxSys{RealOpen, RealFchmod, RealClose, RealStat}; }
