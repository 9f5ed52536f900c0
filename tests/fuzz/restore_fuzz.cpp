// Fuzz target for the whole restore of a stream, in-process: the input is
// one block of a stream file (its header and records in stream order, as a
// backup agent writes them), read through the restore buffer manager and
// run through the record loop of fsrs into a target folder of a jail that
// also holds an outside folder.  The restore makes what the records say,
// with the program's restore switch (the POSIX and Linux layers), the
// object layer, the data path and decompression.
//
// After each input nothing outside the target has changed (the outside
// folder holds its one file with its contents, the jail only the target,
// still a folder, and the outside folder), and no file grew past the size
// its attribute record declared: every write of data and every close of a
// file is checked against the object's declared size through stand-ins of
// the switch's slots.  An ending of the restore (RdaExit, for a foreign
// start record or damaged compressed data) ends the input; a crash, a
// sanitizer report, a hang, a change outside or a file past its size is a
// finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmn/core/cmnsys.h"
#include "dacmn/dacmn.h"
#include "dacmn/rdabuf.h"
#include "dacmn/rdaint.h"
#include "fuzzcommon.h"
#include "rda/decrypt.h"
#include "rda/posix.h"
#include "rda/rdaat.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/recloop.h"
#include "rda/status.h"
#include "rda/sysact.h"

// An ending of the restore: thrown by RdaExit and caught for the input, so
// that every frame on the way is unwound.
struct Ended {
  int code;
};

void RdaExit(int code) { throw Ended{code}; }

static int64_t Quiet(const char*) { return 1; }

// No program is started from here (a btrfs subvolume's directory runs one):
// libFuzzer's own threads could take the SIGCHLD of a child started in this
// one, and the run would wait for it without end.  The fork fails instead.
static pid_t NoFork(void) {
  errno = EAGAIN;
  return -1;
}

// ---- The size checks, around the switch's slots ------------------------------------

static int (*restoreData)(SysActEntry*, const char*, uint32_t);
static int (*closeFile)(SysFileRec*);

// The open file of `obj` is no larger than its declared size.
static void CheckOpenFile(const SysObj* obj) {
  if (SysFile.fd < 0 || obj == nullptr || obj->type != OBJ_FILE) return;
  struct stat st;
  if (fstat(SysFile.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(obj->size))
    abort();
}

static int CheckedRestoreData(SysActEntry* entry, const char* data, uint32_t length) {
  int r = restoreData(entry, data, length);
  if (entry->restored > 0 && static_cast<uint64_t>(entry->restored) > static_cast<uint64_t>(entry->obj.size)) abort();
  CheckOpenFile(&entry->obj);
  return r;
}

static int CheckedCloseFile(SysFileRec* file) {
  if (file == &SysFile) {
    PosixFlushData();  // the close writes what is joined before it checks
    CheckOpenFile(SysFile.obj);
  }
  return closeFile(file);
}

// ---- The input -----------------------------------------------------------------------

// Forgets what one restore left in the modules' state.
static void Reset(void) {
  if (SysFile.fd >= 0) {
    close(SysFile.fd);
    SysFile.fd = -1;
  }
  SysFile.state = SYS_FILE_CLOSED;
  SysFile.obj = nullptr;
  SysFile.pendingSeek = 0;
  PosixFlushData();  // drops what was joined for the file closed above
  RdaObjectLayerFree();
  SysActFree();
  RdaDamageReset();
  curRec = nullptr;
  drCompleted = 0;
  readNext = 1;
  first = 0;
  prof = RdaProfRec{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fz::Jail jail;
  static const bool ready = [] {
    fz::QuietLogs();
    ErhSetHooks(Quiet, Quiet);
    cmnSys.fork = NoFork;
    static const char* const args[] = {"fsrs", "-name", "fuzz", nullptr};
    OptInit(3, const_cast<char**>(args));
    const char* words[] = {"fsrs", "-trees", "/", "-into", jail.target.c_str(), "-sparse", "-overwrite"};
    OptParseOptionsR(7, words);
    RdaSwitchInit();
    restoreData = bdaSwitch.SysRestoreData;
    bdaSwitch.SysRestoreData = CheckedRestoreData;
    closeFile = bdaSwitch.SysCloseFile;
    bdaSwitch.SysCloseFile = CheckedCloseFile;
    RdaAtEnable(1);
    RdaStartLibraries();
    return true;
  }();
  (void)ready;
  if (size < 64 + 32 || size > 65536) return 0;
  jail.Make();

  // The block is the whole segment, of its exact size; hand-backs fail, so
  // the stream ends after it.
  unsigned char* seg = static_cast<unsigned char*>(malloc(size));
  memcpy(seg, data, size);
  DacmnGetPtd()->maIpcHandle = -1;
  RbmState* r = RbmGetPtd();
  RbmFreeBuffers(r);
  *r = RbmState{};
  r->shmBase = seg;
  r->shmSize = static_cast<int32_t>(size);
  r->bufNum = 1;
  r->bufSize = static_cast<int32_t>(size);
  RbmMakeQueue(r);
  Reset();
  if (RbmAnnounce(r, 0) == 1 && RbmTakeBlock(r) != 0) {
    try {
      if (RdaRecordLoop() == 0) FinishActiveRestore();
      RdaApplyPendingAttributes(0);
    } catch (const Ended&) {
    }
  }
  Reset();
  RbmFreeBuffers(r);
  *r = RbmState{};
  free(seg);

  // Nothing outside the target changed.
  if (!jail.Intact({"victim"})) abort();
  return 0;
}
