// The enhanced-incremental client: the backup agent's side of the incremental
// catalogue library (enhincrdb/ixcat.h).
//
// One catalogue database per backed-up mount point (-enhincr <level> or
// ZR4ENHINCR), below the installation's enhincrdb folder, opened before each
// pass of the walk and closed between them; the settings come from the
// ZR4_ENHINC_* variables within their ranges.  While a directory is listed in
// the backup pass every entry that belongs to the backup is compared with its
// file record and, when new or changed, stamped with the session's start time;
// the walk then also selects files whose stamp is newer than the previous
// backup.  Catalogue errors never stop the backup: they are reported, counted
// in eiBkupState, and past a limit enhanced incremental is switched off for
// the session (word 0 = -1).
//
// The library is reached only through the table `eiCatalogue`, whose
// entries start as the library's IXCAT* functions; tests replace entries to
// make chosen calls fail.
#pragma once

#include <cstdint>

#include "enhincrdb/ixcat.h"
#include "shared/bdamsg.h"
#include "shared/posixobj.h"

// Session state of enhanced incremental, eight words: 0 the library's
// status (201 open, 0 not open, -1 switched off after errors), 1 directory
// records stored, 2 serious errors, 3 failed openings, 4 reserved, 5 files
// backed up in full because the backup space changed (counted by the walk),
// 6 detection complete, 7 repository state (1 open, -1 unusable).
#define EI_STATE_WORDS 8
#define EI_STATE_STATUS 0
#define EI_STATE_DIRS_STORED 1
#define EI_STATE_SERIOUS 2
#define EI_STATE_FAILED_OPENS 3
#define EI_STATE_FULL_FILES 5
#define EI_STATE_COMPLETE 6
#define EI_STATE_REPOSITORY 7
extern int32_t eiBkupState[EI_STATE_WORDS];

// States of a directory context.
#define EI_DIR_NEW 3    // new directory, or one the previous backup did not cover
#define EI_DIR_KNOWN 4  // the record is usable
#define EI_DIR_NONE 5   // no usable record

// Modes of the directory-context and file-check calls.
#define EI_MODE_CATALOG 2  // the walk in the catalogue pass
#define EI_MODE_BACKUP 3   // the walk in the backup pass
#define EI_MODE_LISTING 4  // the directory listing

// Flags of the session's end record.
#define EI_END_IN_USE 0x01
#define EI_END_COMPLETE 0x04
#define EI_END_CONFIGURATION 0x10

// Bits of opt.enhIncrLog: what goes to "enhincr.log".
#define EI_LOG_DETECTIONS 0x1
#define EI_LOG_NEW 0x100

// The catalogue messages of this module: EI_MSG_* of set 81 (shared/bdamsg.def).

// The library's functions as the client calls them.
struct EnhIncCatalogue {
  int (*Init)(const char* dbPath, daZeltrcRec* settings, int64_t now);
  int (*Purge)(int64_t now);
  int (*GetDBErrorMsg)(int code);
  int (*GetDirectoryRecord)(const char* dirPath, SDirectoryRecord* record, SToken* key);
  int (*CreateDirectoryRecord)(const char* dirPath, SToken* key);
  int (*PutDirectoryRecord)(SToken key, SDirectoryRecord* record);
  int (*GetFileInfo)(SToken key, const char* fileName, SFileRecord* record);
  int (*PutFileInfo)(SToken key, const char* fileName, SFileRecord* record, int mode);
  void (*DirectoryTraversalComplete)(SToken key);
  int (*Exit)(void);
};
extern EnhIncCatalogue eiCatalogue;
// The library's own functions (what eiCatalogue starts as).
extern const EnhIncCatalogue eiCatalogueLibrary;

// The catalogue state of one directory: its path (at most 1023 characters),
// its key as the library returned it, the start time its records get and
// its state (EI_DIR_*).
struct EnhIncDirContext {
  char path[1024];
  SToken key;
  uint32_t startTime;
  uint32_t state;
};

// Opens the catalogue of opt.volume: 0 opened, 1 not usable (the caller
// switches enhanced incremental off), 2 an old-layout repository forbids an
// incremental backup (81/1425 reported; fsbk ends with 4).  A full backup
// removes such a repository (CleanupUpOldEnhIncrRepository).
int EnhIncInit(void);

// Closes the catalogue when it is open; a failing close is reported.
void EnhIncExit(void);

// Fills `ctx` for the directory `path` and returns its state (EI_DIR_*);
// `mode` is EI_MODE_CATALOG or EI_MODE_BACKUP from the walk, EI_MODE_LISTING
// from the listing (which creates a missing record at levels above 0).
// EI_DIR_NONE while the catalogue is not open.
int EnhIncGetSetDirectoryContext(EnhIncDirContext* ctx, const char* path, int mode);

// Compares the listed entry `obj` (its name is the key) with its file record
// and stores a new record {startTime, checksum, ctime, inode} when the entry
// is new or changed.  Nothing for state EI_DIR_NONE or a closed catalogue.
void EnhIncGetSetFileContext(EnhIncDirContext* ctx, const SysObj* obj, uint32_t startTime, uint32_t state);

// Stores the record of the directory `dir` after its listing (counted in
// word 1).  Nothing without a context, for states 3 and 5 at level 0, or
// while the catalogue is not open.
void EnhIncPutDirectoryContext(EnhIncDirContext* ctx, const SysObj* dir, uint32_t startTime, uint32_t state);

// Tells the library that the walk of the directory is finished.
void EnhIncDirectoryTraversalComplete(EnhIncDirContext* ctx);

// Non-zero when the file `name` of the context's directory, left out by the
// time test, is selected through the catalogue: its stamp is newer than the
// -since time as given, or the catalogue does not know it (in the backup
// pass only from level 3 on; the catalogue pass counts it always); always
// without a since time.  `mode` EI_MODE_CATALOG or EI_MODE_BACKUP.
int EnhIncFileCheck(EnhIncDirContext* ctx, const char* name, int mode);

// The flags of the session's end record (EI_END_*), after the summary
// messages and the lines of "enhincr.log" (opt.enhIncrLog).
uint32_t EnhIncEndStatus(void);

// Counts one serious error; past the limit (4, or 19 once a directory record
// was stored) enhanced incremental is switched off (81/1402).
void EnhIncSeriousError(void);

// Reports the message of catalogue status `status` and returns its number.
int EnhIncGetNlsErrorCode(int status);

// The checksum of an object's attributes: CmnGenerateCRC over the 48-byte
// block {type, objFlags, size low, size high, uid, gid, mode, 0, mtime (i64),
// 0 (i64)}, little-endian.
uint32_t EnhIncAttrChecksum(const SysObj* obj);

// Checks `value` of the setting `name` (one of the ZR4_ENHINC_* variables)
// against its range, compared as unsigned numbers, and returns it, or the
// setting's default (traced) when it is out of range or unknown.
uint32_t SetZeltrcVariable(const char* name, int32_t value);

// The settings record handed to IXCATInit: the five values from the
// environment, clamped and converted, and the agent's callbacks.
void EnhIncFillSettings(daZeltrcRec* settings);

// The database path of `mountPoint` into `path` (1024 bytes):
// cmnPanEnhincrDB "/" M "/EnhInc" M ".db", M the normalised mount point with
// every '/' turned '_'.  Creates the folders missing on the way owner-only
// and the last with mode 0600 (DaMakeOwnFolders, dacmn/linkrule.h), except
// at level 0.  0; 1 at level 0 without the directory, when the path is too
// long, or when it cannot be created (81/1424 major, repository unusable, a
// serious error).
int EnhIncComputeDBFilePath(const char* mountPoint, char* path);

// The old-layout repository of `mountPoint` (the database's directory) into
// `buffer` (1024 bytes).
void CreateOldRepositoryPath(const char* mountPoint, char* buffer);

// 1 when nothing exists at `path`, else 0.
int CheckIfOldEIRepositoryExistsForMntPoint(const char* path);

// An old-layout repository (entries, no database file at `dbPath`): 2 in an
// incremental backup; in a full one its "00".."FF" folders and "_0.cts" are
// removed and 0 returned.  0 at level 0 and for an empty or current one.
int CleanupUpOldEnhIncrRepository(const char* mountPoint, const char* dbPath);
