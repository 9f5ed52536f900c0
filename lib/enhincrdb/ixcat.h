/* Exported interface of the incremental catalogue library libixcat_64bit.so.
 *
 * The backup agent keeps one SQLite database per backed-up mount point.  It
 * holds one row per directory: the directory's four attribute words and a
 * blob with a 24-byte signature entry for every file of the directory.  The
 * library caches the directories that a backup touches and writes them back
 * in one transaction when a row or memory limit is reached, or at exit.
 *
 * The library has no trace, allocator, string or CRC code of its own: every
 * such service comes from the callbacks of the settings record given to
 * IXCATInit.  Every call returns one of the status codes below.  The caller
 * owns every record it passes; the library copies in and out.
 *
 * Calling order: IXCATInit; IXCATPurgeIXCAT only after IXCATInit returned
 * IXCAT_SUCCESS; per directory IXCATGetDirectoryRecord (and, on
 * IXCAT_NOT_FOUND, IXCATCreateDirectoryRecord), IXCATGetFileInfo and
 * IXCATPutFileInfo per file, IXCATPutDirectoryRecord,
 * IXCATDirectoryTraversalComplete; IXCATExit at the end.  Single-threaded. */
#ifndef ZELT_ENHINCRDB_IXCAT_H
#define ZELT_ENHINCRDB_IXCAT_H

#include <stddef.h>
#include <stdint.h>

#define IXCAT_EXPORT __attribute__((visibility("default")))

/* Status codes.  Values below 200 are SQLite result codes passed through. */
#define IXCAT_FAILURE 200          /* failure without a database code */
#define IXCAT_SUCCESS 201
#define IXCAT_COLLISION 203        /* insert hit an existing row (hash collision) */
#define IXCAT_TIMEOUT 204          /* database stayed locked for the whole lock time-out */
#define IXCAT_NOT_FOUND 205
#define IXCAT_ERR_PERM 207         /* SQLITE_PERM */
#define IXCAT_ERR_READONLY 208     /* SQLITE_READONLY */
#define IXCAT_ERR_IOERR 209        /* SQLITE_IOERR */
#define IXCAT_ERR_CORRUPT 210      /* SQLITE_CORRUPT */
#define IXCAT_ERR_FULL 211         /* SQLITE_FULL */
#define IXCAT_ERR_NOTADB 212       /* SQLITE_NOTADB */
#define IXCAT_ERR_SQLITE 213       /* any other SQLite error */
#define IXCAT_FILE_NOT_IN_DIR 214  /* inside the cache only; callers see 205 */
#define IXCAT_PURGE_NOT_DUE 302
#define IXCAT_PURGE_DONE 303

/* Mode of IXCATPutFileInfo that stores into the directory's purge map. */
#define IXCAT_PUT_PURGE 303

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks of the settings record; the agent passes DbgMessageM, DbgPlain,
 * safe_malloc, safe_free, StrLen and CmnGenerateCRC. */
typedef void (*IxcatTraceHeaderFn)(const char* source, int line, int level, const char* text);
typedef void (*IxcatTraceFn)(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
typedef void* (*IxcatMallocFn)(size_t size, const char* source, int line);
typedef void (*IxcatFreeFn)(void* block, const char* source, int line);
typedef size_t (*IxcatStrLenFn)(const char* text);
typedef uint32_t (*IxcatCrcFn)(const void* data, size_t length);

/* Settings record, copied whole by IXCATInit: ten 8-byte slots. */
typedef struct daZeltrcRec {
  uint32_t deleteThreshold;         /* age in seconds after which the purge removes a row */
  uint32_t deleteInterval;          /* seconds between two purges */
  uint32_t lockTimeout;             /* one-second tries on a locked database (0 counts as 1) */
  int32_t maxRows;                  /* cached directories that trigger a write-back */
  uint64_t memoryLimit;             /* estimated cache bytes that trigger a write-back */
  IxcatTraceHeaderFn traceHeaderFn; /* called with an empty text before each level -2 line */
  IxcatTraceFn traceFn;             /* trace lines at level 100 (progress) and -2 (failures) */
  void* reserved;                   /* unused, zero */
  IxcatMallocFn mallocFn;
  IxcatFreeFn freeFn;
  IxcatStrLenFn strLenFn;
  IxcatCrcFn crcFn;
} daZeltrcRec;

/* Key of a directory: hash of its path and the agent's CRC of the path. */
typedef struct SToken {
  uint64_t hash;
  uint32_t crc;
} SToken;

/* Signature of one file as the agent computes it; the library stores and
 * returns the four words without interpreting them. */
typedef struct SFileRecord {
  uint32_t backupTime;
  uint32_t attrChecksum;
  uint32_t ctime;
  uint32_t inode;
} SFileRecord;

/* Attributes of one directory, filled like a file record; backupTime is the
 * row's Ctime column, which the purge compares with its cut-off. */
typedef struct SDirectoryRecord {
  uint32_t backupTime;
  uint32_t attrChecksum;
  uint32_t ctime;
  uint32_t inode;
} SDirectoryRecord;

/* Catalogue format version, 1. */
IXCAT_EXPORT extern const uint32_t libVersionNumber;

/* Opens (or creates, mode 0600) the database at dbPath, copies *settings and
 * prepares the cache.  IXCAT_SUCCESS when ready; IXCAT_FAILURE for a missing
 * record, callback or path; else the code of the first failing step (nothing
 * stays open then).  now: seconds since 1970, the first purge reference. */
IXCAT_EXPORT int IXCATInit(const char* dbPath, daZeltrcRec* settings, int64_t now);

/* Deletes directory rows older than deleteThreshold when deleteInterval has
 * passed since the last purge.  IXCAT_PURGE_DONE, IXCAT_PURGE_NOT_DUE, or a
 * failure code (the purge's transaction is then rolled back). */
IXCAT_EXPORT int IXCATPurgeIXCAT(int64_t now);

/* Maps an SQLite result code (or IXCAT_TIMEOUT) to a status code 204 or 207
 * to 213, for choosing the message that reports it. */
IXCAT_EXPORT int IXCATGetDBErrorMsg(int code);

/* Looks the directory up in the cache, then in the database.  IXCAT_SUCCESS
 * with *record and *key filled; IXCAT_NOT_FOUND (outputs untouched);
 * IXCAT_FAILURE for a missing argument; other failure codes. */
IXCAT_EXPORT int IXCATGetDirectoryRecord(const char* dirPath, SDirectoryRecord* record, SToken* key);

/* Adds a new, empty directory to the cache (written at the next write-back).
 * IXCAT_SUCCESS with *key filled; IXCAT_FAILURE for a missing argument, an
 * allocation failure or a directory already cached. */
IXCAT_EXPORT int IXCATCreateDirectoryRecord(const char* dirPath, SToken* key);

/* Stores the directory's attributes in its cache entry, then writes the cache
 * back when a limit is reached.  IXCAT_SUCCESS; IXCAT_FAILURE for a missing
 * record or an uncached directory; a write-back's failure code. */
IXCAT_EXPORT int IXCATPutDirectoryRecord(SToken key, SDirectoryRecord* record);

/* Finds the signature of fileName in the directory (loading the directory
 * when it is not cached).  IXCAT_SUCCESS with *record filled; IXCAT_NOT_FOUND
 * when the directory or the file is not recorded; IXCAT_FAILURE or others. */
IXCAT_EXPORT int IXCATGetFileInfo(SToken key, const char* fileName, SFileRecord* record);

/* Records the signature of fileName in the cached directory: into its purge
 * map for mode IXCAT_PUT_PURGE, else its regular map.  IXCAT_SUCCESS;
 * IXCAT_FAILURE for a missing argument or an uncached directory. */
IXCAT_EXPORT int IXCATPutFileInfo(SToken key, const char* fileName, SFileRecord* record, int mode);

/* Drops the file entries of a cached directory to which nothing was put; the
 * directory itself stays cached until the next write-back. */
IXCAT_EXPORT void IXCATDirectoryTraversalComplete(SToken key);

/* Writes the whole cache back and destroys it.  The write-back's code;
 * IXCAT_FAILURE when there is no cache. */
IXCAT_EXPORT int FlushCacheToDisk(void);

/* Writes the cache back, frees the blob buffer and statements and closes the
 * database.  IXCAT_SUCCESS, or the write-back's or the close's failure code. */
IXCAT_EXPORT int IXCATExit(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_ENHINCRDB_IXCAT_H */
