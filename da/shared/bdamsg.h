// Catalogue messages of set 81, one name per number: the backup-side agents
// report with them, and the restore agents with the few they share (the
// mount table, stat and seek failures).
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

// ACLs and extended attributes.
#define BDA_MSG_ACL 84             // an ACL cannot be read or copied: path, system error
#define BDA_MSG_XATTR 1300         // the extended attributes cannot be read or written: path, system error

// Compression, encoding and encryption of the data stream.
#define BDA_MSG_ENCODE_ON 1200     // encoding is on: the library's text
#define BDA_MSG_ENCODE_FAILED 1201 // the data could not be encoded
#define BDA_MSG_COMPRESS_ON 1250   // compression is on: the library's text
#define BDA_MSG_COMPRESS_FAILED 1251  // a file could not be compressed
#define BDA_MSG_NO_ENCODE 1270     // the encoding library is unavailable: encoding off
#define BDA_MSG_NO_COMPRESS 1271   // the compression library is unavailable: compression off
#define BDA_MSG_DAE_INIT 1351      // the encryption library could not start: system error
#define BDA_MSG_DAE_KEY 1352       // no key for the next object (or the data could not be encrypted)
#define BDA_MSG_DAE_RECORD 1353    // the encryption record could not be written
#define BDA_MSG_DAE_CIPHER 1354    // the cipher in use: "AES" or "AES (FIPS mode)"
#define BDA_MSG_DAE_FIPS 1355      // FIPS mode could not be set: the library's text

// Options, start and end of the backup agent.
#define BDA_MSG_OPT_UNKNOWN 1      // a stray word, an unknown, ambiguous or unhandled option: the word
#define BDA_MSG_START 13           // backup starts: host:mount point, object name, time
#define BDA_MSG_END_OK 14          // backup ended: host:mount point, object name, time
#define BDA_MSG_END_FAILED 15      // backup ended with errors: host:mount point, object name, time
#define BDA_MSG_PRE_EXEC_FAILED 17   // the pre-execution script failed: its result
#define BDA_MSG_POST_EXEC_FAILED 18  // the post-execution script failed: its result
#define BDA_MSG_WRITE_END 33       // the end record (or an object's records) could not be written
#define BDA_MSG_WRITE_START 34     // the start record (or room for a data record) could not be reserved
#define BDA_MSG_SEND 35            // a message to the session manager could not be sent
#define BDA_MSG_FLUSH 42           // the last blocks were not acknowledged
#define BDA_MSG_PREVIEW_EMPTY 46   // preview with hard links found no object
#define BDA_MSG_NOTHING_DONE 47    // the backup wrote no object
#define BDA_MSG_VOLUME 52          // the volume is not usable: volume
#define BDA_MSG_TREE_RELATIVE 59   // a tree that does not begin with '/': tree

// The tree walk and the object dump.
#define BDA_MSG_LIST_LINE 51       // listing line: type letter, link count, path
#define BDA_MSG_HLINK_MISSING 53   // a hard-linked object missing from the catalogue: path[, entries]
#define BDA_MSG_REMOTE_OBJ 54      // an object on another device left out: path
#define BDA_MSG_UNKNOWN_TYPE 55    // an object of unknown type left out: path
#define BDA_MSG_REMOTE_DIR 60      // a directory on another device written without contents: path
#define BDA_MSG_SIMULATED 68       // data simulated for a file: path
#define BDA_MSG_GREW 92            // more bytes sent than the stat said: path, size, bytes sent
#define BDA_MSG_SHRANK 93          // fewer bytes sent than the stat said: path, size, bytes sent
#define BDA_MSG_PROFILE_COUNTS 102  // per-type counts, objects, amount and unit (-profile)
#define BDA_MSG_PROFILE_TIME 104    // hours, minutes, seconds, MiB/s (-profile)

// The configuration object and its system-recovery data.
#define BDA_MSG_CONF_COLLECTING 144   // the recovery data is being collected (normal)
#define BDA_MSG_CONF_EXTENDED 145     // the extended recovery data failed
#define BDA_MSG_CONF_SYSTEM 147       // the module could not start or collect the system data
#define BDA_MSG_CONF_MODULE 148       // the system-recovery module cannot be loaded
#define BDA_MSG_CONF_STORE 151        // recovery.p1s or recovery.img could not be backed up
#define BDA_MSG_CONF_STORE_SRD 153    // recovery.srd could not be backed up
#define BDA_MSG_CONF_EXT_START 156    // the extended recovery data is being collected (normal)
#define BDA_MSG_CONF_WARNINGS 157     // the recovery set was made with warnings
#define BDA_MSG_CONF_DONE 158         // the recovery set is made (normal)
#define BDA_MSG_CONF_NO_SPACE 159     // no room for the extended recovery data
#define BDA_MSG_CONF_DIR_FOUND 160    // the recovery directory exists on the real mount: path
#define BDA_MSG_CONF_TREE 161         // a tree that the configuration object cannot have: tree

// The raw-volume agent's sections.
#define BDA_MSG_RAW_NOT_DEVICE 302  // a section that is not a block device: path
#define BDA_MSG_RAW_CHECK 303       // a section's device check failed: path
#define BDA_MSG_RAW_MOUNTED 304     // a section's device is mounted (backed up all the same): path
#define BDA_MSG_RAW_CAPACITY 305    // a section's size cannot be measured: path, system error
#define BDA_MSG_RAW_SHORT 306       // reading a section ended early: path
#define BDA_MSG_RAW_PROFILE 314     // sections counted, amount and unit (-profile)
#define BDA_MSG_RAW_STAT 315        // a section cannot be stat-ed: path

// Common-set messages the options report (set 12).
#define BDA_CMN_MSG_SET 12
#define BDA_MSG_OPT_VALUE 1032  // a bad or missing option value: the word, the option
#define BDA_MSG_OPT_FILE 1033   // an option file cannot be read: path, system error

// Reports catalogue message (set, number) with its arguments.
#define BDA_REPORT_SET(function, severity, set, number, ...) \
  ErhReport(function, severity, NlsPackMessage(set, number, ##__VA_ARGS__), rcsid, __LINE__)
