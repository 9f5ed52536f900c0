// Catalogue messages of the restore agents: set 84 (file-system restore) and
// the set-80 messages of the restore options, one name per number.  The
// texts live in the product's message catalogue; the agents only pack a
// reference and its arguments (NlsPackMessage) for the receiver to render.
// The messages both sides share (scripts, the MSG_BEGIN wait) are named in
// dacmn/ux_dacmn.h and dacmn/dacmn.h.
#pragma once

#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"

#define RDA_MSG_SET 84
#define RDA_OPT_MSG_SET 80

// Reports catalogue message (set, number) with its arguments under
// `function` with the module's source tag (`rcsid`) and the line.
#define RDA_REPORT_SET(function, severity, set, number, ...) \
  ErhReport(function, severity, NlsPackMessage(set, number, ##__VA_ARGS__), rcsid, __LINE__)
#define RDA_REPORT(function, severity, number, ...) \
  RDA_REPORT_SET(function, severity, RDA_MSG_SET, number, ##__VA_ARGS__)

// Set 80: the options.
#define RDA_MSG_OPT_INVALID 1          // stray word, unknown or refused option, "<" path: the word
#define RDA_MSG_OPT_AS_AND_INTO 42     // a tree gets both -as and -into: the path already set
#define RDA_MSG_OPT_FILE_TOO_LONG 43   // a file-list word too long: the word, its length
#define RDA_MSG_OPT_AS_FILE_ALONE 46   // -as_file without -file: the value
#define RDA_MSG_OPT_GROUP 47           // -as or -readno after several trees: the value

// Set 84: the restore.
#define RDA_MSG_MNTTAB_OPEN 6          // the mount table cannot be opened: system error
#define RDA_MSG_MNTTAB_CLOSE 7         // the mount table cannot be closed: system error
#define RDA_MSG_LOCK 11                // the advisory lock cannot be taken: path, system error
#define RDA_MSG_OPEN 13                // a file cannot be opened or created: path, system error
#define RDA_MSG_CLOSE 15               // a file or directory cannot be closed: path, system error
#define RDA_MSG_UNLOCK 16              // the advisory lock cannot be released: path, system error
#define RDA_MSG_STAT 17                // an object cannot be stat-ed: path, system error
#define RDA_MSG_TIMES 20               // the times cannot be set: path, system error
#define RDA_MSG_BAD_TYPE 22            // an object type that cannot be created: path, system error
#define RDA_MSG_READ_ONLY 51           // a read-only volume cannot take the restore: path
#define RDA_MSG_DISK_NEWER 68          // the object on disk is newer than the backed-up one: path
#define RDA_MSG_REPLACE 69             // an existing object is about to be replaced: path
#define RDA_MSG_HLINK 70               // a hard link cannot be made: new path, path, system error
#define RDA_MSG_MKNOD 71               // a device node or FIFO cannot be made: path, system error
#define RDA_MSG_CHOWN 72               // the ownership cannot be set: path, system error
#define RDA_MSG_CHMOD 73               // the mode cannot be set: path, system error
#define RDA_MSG_ATTR_TIMES 76          // the times cannot be set while applying attributes: path, system error
#define RDA_MSG_NO_PERMISSION 79       // neither root nor the owner may create the object: path
#define RDA_MSG_LINK_DIR 81            // a link's directory cannot be stat-ed, or a link not made: path, link target, text
#define RDA_MSG_MKDIR 83               // a directory cannot be made: path, system error
#define RDA_MSG_NAME_TOO_LONG 84       // an output name over 1022 bytes: the into or as path, the name
#define RDA_MSG_NOT_OWNER 85           // neither root nor the owner, without -acl 0x80: path
#define RDA_MSG_FULL_DELETE 90         // a full restore would delete (preview): path
#define RDA_MSG_ACL_SUBTYPE 95         // ACL records of another kind: passed over
#define RDA_MSG_ACL_FS_TYPE 96         // ACLs of another file-system type: its name, the volume's type name
#define RDA_MSG_NO_ACL_LIBS 98         // the ACL libraries cannot be loaded
#define RDA_MSG_ACL_SET 99             // an ACL cannot be set
#define RDA_MSG_WRONG_TAPE 109         // a start record of a foreign backup-object type: "FSBK"
#define RDA_MSG_STREAM_ENDED 110       // the stream ended without an end record
#define RDA_MSG_NO_RECORD 111          // no record could be read
#define RDA_MSG_UNKNOWN_RECORD 112     // a record type the agent does not know: the type
#define RDA_MSG_WRONG_LENGTH 113       // a restored file has not its size: path
#define RDA_MSG_FOREIGN_COMPRESSION 114  // data of a compression the session lacks, written as it is: the type
#define RDA_MSG_DECOMPRESS_LEFT 118    // decompression ended before the object's data
#define RDA_MSG_FOREIGN_ENCODING 119   // data of an encoding the session lacks: the type
#define RDA_MSG_EXISTS 116             // an object exists and is not replaced: path
#define RDA_MSG_DIR_EXISTS 117         // an object exists where a directory comes: path
#define RDA_MSG_WRITE 120              // data cannot be written: path, system error
#define RDA_MSG_OBJ_ERROR 121          // the backup met an error in the active object: path
#define RDA_MSG_NOT_REMOVED 122        // an existing object cannot be removed: path
#define RDA_MSG_FULL_NOT_REMOVED 123   // a full restore cannot delete an unlisted object: path
#define RDA_MSG_NO_SPACE 125           // the disk is full before the end of the restore
#define RDA_MSG_LOG_LINE 130           // -log: type letter, hard links made, path (list line)
#define RDA_MSG_START 131              // restore starts: host, volume, time
#define RDA_MSG_END_OK 132             // restore ended: host, volume, time
#define RDA_MSG_END_FAILED 133         // restore ended with errors: host, volume, time
#define RDA_MSG_PROFILE_COUNTS 136     // object counts and the amount (-profile)
#define RDA_MSG_PROFILE_TIME 137       // hours, minutes, seconds, MiB/s (-profile)
#define RDA_MSG_NOTHING_RESTORED 140   // no object was restored
#define RDA_MSG_NOTHING_PREVIEWED 141  // no object was found in preview
#define RDA_MSG_TREES_MISSED 142       // some trees were not restored
#define RDA_MSG_TREES_NOT_FOUND 143    // some trees were not found in preview
#define RDA_MSG_TREE_MISSED 144        // one such tree (list line)
#define RDA_MSG_PRE_EXEC_FAILED 180    // the pre-execution script failed: its result
#define RDA_MSG_POST_EXEC_FAILED 181   // the post-execution script failed: its result
#define RDA_MSG_PARTIAL_REACHED 233    // the partially backed-up file is reached: the name
#define RDA_MSG_CDEV_REFUSED 250       // a character device where -type 5 is restored: path
#define RDA_MSG_UNKNOWN_USER 303       // the restoring user is unknown: ZR4RUID

// Set 84: decoding, decompression and decryption.
#define RDA_MSG_ENCODING_IN_USE 1200   // the data is encoded: the encoding library's identification
#define RDA_MSG_DECODE_FAILED 1201     // decoding failed: the library's result
#define RDA_MSG_COMPRESSION_IN_USE 1250  // the data is compressed: the compression library's identification
#define RDA_MSG_DECOMPRESS_FAILED 1251   // decompression failed
#define RDA_MSG_NO_ENCODING 1270       // the encoding library is unavailable
#define RDA_MSG_NO_COMPRESSION 1271    // the compression library is unavailable
#define RDA_MSG_DAE_INIT 1300          // the encryption library cannot start: system error
#define RDA_MSG_DAE_KEY 1301           // no key for the encryption record from the session manager
#define RDA_MSG_DAE_CHECKSUM 1302      // the key does not match the record's check value
#define RDA_MSG_AES_IN_USE 1303        // the data is encrypted: the mode text
#define RDA_MSG_DAE_FIPS 1305          // FIPS mode cannot be set: the library's text

// Set 84: checkpoints.
#define RDA_MSG_CKP_LOAD 1400          // a checkpoint file cannot be loaded, checked or moved: tree, object name
#define RDA_MSG_CKP_HARDLINKS 1402     // hard-link groups were pending when the old session stopped
#define RDA_MSG_CKP_ABORTED 1403       // checkpointing is aborted for this session
