// The option record of the backup-side agents (fsbk, dvbk, dirlst).
//
// One exported record, `opt`, holds every setting the agents read: defaults
// first (OptSetDefaults), then what the command line, option files, messages
// of the session manager and the environment set.  Text fields either point
// into the argument vector or hold a heap copy, as each field's comment says;
// only `volume`, `fakeVolume` and `browsePath` are released by the record's
// owner (OptReleaseRecord).  The string vectors start with room for 10 items
// and own their items.
#pragma once

#include <cstdint>

#include "cmn/container/argv.h"
#include "cmn/container/ivecrec.h"

// One resume point (16 bytes): a time and a heap text mark.
struct OptResumePoint {
  int64_t time;
  char* mark;
};

struct OptRec {
  int32_t ipcMode;            // 1: no controlling terminal, talk to the session manager
  int32_t boType;             // backup type, default 2; 3: the stat follows links
  char* volume;               // mount point: heap copy, or into argv; "/" when none was given
  char* fakeVolume;           // heap: the name the volume is presented under (-vol name=real)
  const char* name;           // into argv: object name ("")
  const char* objName;        // into argv: object name of the session manager ("")
  char* browsePath;           // heap: -browse
  IVec resumePoints;          // OptResumePoint entries, kept sorted
  int32_t resume_disabled;    // resume points off (environment)
  int64_t startTime;          // seconds: start of the backup
  int64_t boSinceTime;        // seconds: incremental since (0: full)
  int64_t origSinceTime;      // seconds: -since as given
  int32_t level;              // backup level
  int32_t access1;            // default 1
  int64_t access2;
  int32_t protection1;
  int64_t protection2;
  ArgvVector fsTrees;         // -trees
  ArgvVector exclude;         // -exclude
  ArgvVector only;            // -only
  ArgvVector skip;            // -skip
  int64_t sizeLow, sizeHigh;  // bytes: -size
  int32_t enhIncr;            // enhanced-incremental mode; -1 off
  int32_t enhIncrFlags;
  int32_t enhIncrLog;
  int32_t catalogPass;        // 1 while the catalogue pass runs
  ArgvVector oldTrees, oldExclude, oldOnly, oldSkip;
  ArgvVector sections;        // -section
  ArgvVector sectionReal;     // one entry per section: the real name, or " "
  int32_t log;                // -log
  int32_t lock;               // -lock; cleared by the volume check on read-only volumes
  int32_t compress;           // -compress
  int32_t encode;             // -encode
  uint8_t encrypt;            // encryption algorithm code (-encode aes256: 3)
  double load;                // network-load limit
  int32_t id;                 // agent id, default the process id
  const char* maHost;         // into argv: media agent host (NULL)
  int32_t maPort;             // media agent port, default -1
  int32_t preview;            // -preview
  int32_t profile;            // -profile, -preview
  int32_t reportLevel;        // -report
  const char* debugPostfix;   // into argv: -debug words ("")
  const char* debugRange;
  const char* debugSelect;
  const char* preExec;        // into argv: scripts (NULL)
  const char* postExec;
  int32_t noExec;             // -no_exec
  const char* output;         // -output, default "/dev/null"
  int32_t touch;              // -touch: access times are not set back; set on read-only volumes
  int32_t hlink;              // -hlink, default 1
  int32_t blkSize;            // block size of devices, default 1024
  int32_t msgBegin;           // -msg_begin
  int32_t configuration;      // configuration object state 0..3
  int32_t storeKRVI;          // -storekrvi
  int32_t eiRequested;        // enhanced incremental was asked for the configuration object
  int32_t clp;                // change-log provider traversal (-enhincr 8)
  int32_t skipDirectory;      // ZR4SKIPDIRECTORY
  int32_t simulateData;       // ZR4SIMULATEDATA
  int32_t simulatedFileSize;  // MiB: ZR4SIMULATEDFILESIZE
  IVec mirror;                // -mirror: five texts per mirror
  ArgvVector variables;       // -var words (consumed, no effect)
};

// The option record of the process.
extern OptRec opt;

// Sets every field of `opt` to its default: startTime := now (time seam),
// id := the process id, maPort -1, access1 1, hlink 1, blkSize 1024,
// output "/dev/null", boType 2, texts "" or NULL, numbers 0, and fresh empty
// vectors (string vectors with room for 10).  What an earlier call or the
// parser left in the record is released first (OptReleaseRecord).
void OptSetDefaults(void);

// Releases the heap fields (volume, fakeVolume, browsePath; set to NULL) and
// every vector of `opt` (resume-point marks through OptResumePointFree).  The
// record may be filled again with OptSetDefaults.
void OptReleaseRecord(void);

// Release callback of `opt.resumePoints`: frees the entry's mark.
void OptResumePointFree(void* entry);
