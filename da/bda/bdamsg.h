// Catalogue messages of the backup-side agents: set 81, one name per number.
// The texts live in the product's message catalogue; the agents only pack a
// reference and its arguments (NlsPackMessage) for the receiver to render.
#pragma once

#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"

#define BDA_MSG_SET 81

// Reports catalogue message (81, number) with its arguments under `function`
// with the module's source tag (`rcsid`) and the line.
#define BDA_REPORT(function, severity, number, ...) \
  ErhReport(function, severity, NlsPackMessage(BDA_MSG_SET, number, ##__VA_ARGS__), rcsid, __LINE__)

#define BDA_MSG_MNTTAB_OPEN 71     // the mount table cannot be opened: system error
#define BDA_MSG_MNTTAB_CLOSE 73    // the mount table cannot be closed: system error
#define BDA_MSG_DIR_DEPTH 74       // too many open directories: the depth
#define BDA_MSG_OPENDIR 75         // a directory cannot be opened: path, system error
#define BDA_MSG_STAT 76            // an object cannot be stat-ed: path, system error
#define BDA_MSG_OPEN 77            // a file cannot be opened: path, system error
#define BDA_MSG_READ 78            // a file cannot be read: path, bytes, position, system error
#define BDA_MSG_CLOSE 79           // a file or directory cannot be closed: path, system error
#define BDA_MSG_RESET_TIMES 80     // the times of an object cannot be set back: path, system error
#define BDA_MSG_UNLOCK 81          // the read lock cannot be released: path, system error
#define BDA_MSG_LOCK 82            // the read lock cannot be taken: path, system error
#define BDA_MSG_READLINK 85        // a symbolic link cannot be read: path, system error
#define BDA_MSG_READONLY_LOCK 86   // a read-only volume is not locked: volume
#define BDA_MSG_POSITION 89        // the file position moved under the reader: path
#define BDA_MSG_SEEK 90            // the file position cannot be read or set: path, position, system error
#define BDA_MSG_PATH_TOO_LONG 95   // a path too long to back up: path
#define BDA_MSG_DIR_SKIPPED 96     // a directory left out for its depth: path
#define BDA_MSG_NO_ACL_LIBS 97     // the ACL libraries cannot be loaded
#define BDA_MSG_CAPACITY 308       // the measured size of a device: path, size
