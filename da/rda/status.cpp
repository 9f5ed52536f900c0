// Restore statistics: the record `prof`, its three amount pairs (arithmetic
// shared with the backup side in shared/profcalc.h) and the status
// message.  Unlike the backup's, adding to the written amount never raises
// the expected one.
#include "rda/status.h"

#include <cstdint>

#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "ipc/ipc.h"
#include "rda/rdamain.h"
#include "rda/rdaopt.h"
#include "shared/profcalc.h"

static const char rcsid[] = "$Id: /src/da/rda/status.cpp#1 $";

RdaProfRec prof;

void ProfAddTotal(int64_t bytes) { ProfPairAdd(&prof.totalKB, &prof.totalRest, bytes); }

void ProfAddDone(int64_t bytes) { ProfPairAdd(&prof.doneKB, &prof.doneRest, bytes); }

// ZR4TESTMULTIPLYSIZE lets a test make replaced objects count as larger
// than they are; read once per process.
static int64_t OverwriteFactor(void) {
  static int read;
  static int64_t factor;
  if (!read) {
    read = 1;
    factor = EnvGetInt("ZR4TESTMULTIPLYSIZE");
  }
  return factor;
}

void ProfAddOverwrite(int64_t bytes) {
  int64_t factor = OverwriteFactor();
  if (factor == 0) {
    ProfPairAdd(&prof.overwriteKB, &prof.overwriteRest, bytes);
    return;
  }
  // The whole sum (new bytes and the remainder) is multiplied; a product
  // beyond 64 bits stays at the largest value.
  int64_t sum = 0;
  if (__builtin_add_overflow(bytes, prof.overwriteRest, &sum) || __builtin_mul_overflow(sum, factor, &sum))
    sum = INT64_MAX;
  prof.overwriteRest = 0;
  ProfPairAdd(&prof.overwriteKB, &prof.overwriteRest, sum);
}

int64_t ProfTotalKB(void) { return ProfPairKB(prof.totalKB, prof.totalRest); }

int64_t ProfDoneKB(void) { return ProfPairKB(prof.doneKB, prof.doneRest); }

int64_t ProfOverwriteKB(void) { return ProfPairKB(prof.overwriteKB, prof.overwriteRest); }

double ProfTotalKBf(void) { return ProfPairKBf(prof.totalKB, prof.totalRest); }

double ProfDoneKBf(void) { return ProfPairKBf(prof.doneKB, prof.doneRest); }

double ProfMBPerSec(void) { return ProfPairMBPerSec(ProfDoneKBf(), prof.elapsed); }

void ProfSetTotalToDone(void) {
  prof.totalKB = prof.doneKB;
  prof.totalRest = prof.doneRest;
}

void ProfSetDoneToTotal(void) {
  prof.doneKB = prof.totalKB;
  prof.doneRest = prof.totalRest;
}

int RdaStatusBuild(StrMsg* msg, char* buffer, int size) {
  if (StrMsgStartL(msg, buffer, size, MSG_BDASTATUS) != 0) return -1;
  return StrMsgFAppendL(msg, "%d%d%d%d%d%d%O%O%d%d%O", static_cast<int>(CmnNow()), prof.level, prof.warnings,
                        prof.errors, prof.objects, prof.restored, ProfTotalKB(), ProfDoneKB(), prof.dirs, prof.files,
                        ProfOverwriteKB());
}

void DaUpdateStatus(void) {
  if (!opt.ipcMode) return;
  DbgPlain(30, "[%s] level %d warnings %d errors %d objects %d", "DaUpdateStatus", prof.level, prof.warnings,
           prof.errors, prof.objects);
  // Built in the context's own message with a buffer of its own.
  StrMsg* msg = StrMsgGetPtd();
  if (RdaStatusBuild(msg, nullptr, 0) != 0 || IpcSendStrMsgL(RsmIpcHandle, msg) <= 0) {
    DbgPlain(10, "[%s] IpcSendData failed, err=%d", "DaUpdateStatus", ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
  prof.lastStatus = CmnNow();
}
