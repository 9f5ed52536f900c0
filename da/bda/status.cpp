// Transfer statistics and status: the record `prof`, its accumulators and
// derived values (arithmetic shared with the restore agents in
// shared/profcalc.h), and the status message or console line.
#include "bda/status.h"

#include <cstdio>

#include "bda/bdaopt.h"
#include "cmn/core/cmntime.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/breconn.h"
#include "dacmn/dacmn.h"
#include "shared/profcalc.h"

static const char rcsid[] = "$Id: /src/da/bda/status.cpp#1 $";

// Trace level of the status.
static const int kLevel = 30;

ProfRec prof;

void ProfAddTotal(int64_t bytes) { ProfPairAdd(&prof.totalKB, &prof.totalRest, bytes); }

// Once a total is known, the done amount may not exceed it: with a total of 100 KB and 120 KB
// done, the total is raised to 120. A total of 0 KB stays 0.
void ProfAddDone(int64_t bytes) {
  ProfPairAdd(&prof.doneKB, &prof.doneRest, bytes);
  if (prof.totalKB != 0 && prof.doneKB > prof.totalKB) {
    prof.totalKB = prof.doneKB;
    prof.totalRest = prof.doneRest;
  }
}

int64_t ProfTotalKB(void) { return ProfPairKB(prof.totalKB, prof.totalRest); }

int64_t ProfDoneKB(void) { return ProfPairKB(prof.doneKB, prof.doneRest); }

double ProfTotalKBf(void) { return ProfPairKBf(prof.totalKB, prof.totalRest); }

double ProfDoneKBf(void) { return ProfPairKBf(prof.doneKB, prof.doneRest); }

// Uses prof.elapsed as it stands; BdaUpdateStatus works out its own seconds from startTime and
// does not refresh it.
double ProfMBPerSec(void) { return ProfPairMBPerSec(ProfDoneKBf(), prof.elapsed); }

// Returns 0 when the message is complete; the text is built in the caller's `buffer`, which must
// stay valid until the message is sent.
int BdaStatusBuild(StrMsg* msg, char* buffer, int size) {
  if (StrMsgStartL(msg, buffer, size, MSG_BDASTATUS) != 0) return -1;
  // Six %d take the ints and two %O the 64-bit KB values; arguments and format must change
  // together.
  return StrMsgFAppendL(msg, "%d%d%d%d%d%d%O%O", static_cast<int>(CmnNow()), prof.maxSeverity, prof.warnings,
                        prof.errors, prof.objCount, prof.objDone, static_cast<int64_t>(ProfTotalKB()),
                        static_cast<int64_t>(ProfDoneKB()));
}

int BdaStatusSend(StrMsg* msg) {
  int handle = *DaConIpcHandlePtr();
  if (handle < 0) {
    DbgPlain(kLevel, "[%s] no session-manager connection", "BdaStatusSend");
    return -1;
  }
  return RcIpcSendStrMsg(handle, msg);
}

// Must keep the same conditions as the branches of BdaUpdateStatus: ipcMode alone is enough, while
// `profile` counts only without `log`.
int BdaStatusShown(void) { return opt.ipcMode || (opt.profile && !opt.log) ? 1 : 0; }

void BdaUpdateStatus(void) {
  DbgFcnIn(rcsid, __LINE__, "BdaUpdateStatus", kLevel, "%s", "");
  if (opt.ipcMode) {
    StrMsg msg{};
    // A message that could not be built is not sent. Either failure is only traced and its error
    // cleared, so a lost status does not stop the caller.
    if (BdaStatusBuild(&msg, maIpcBuffer, BDA_STATUS_MSG_SIZE) != 0 || BdaStatusSend(&msg) <= 0) {
      DbgPlain(kLevel, "[%s] RcIpcSendMsg failed, err=%d", "BdaUpdateStatus", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    prof.lastStatusTime = CmnNow();
  } else if (opt.profile && !opt.log) {
    int seconds = static_cast<int>(CmnNow() - prof.startTime);
    if (!opt.hlink) {
      fprintf(stderr, "  time: %d (sec), tot: %s (kB)\r", seconds, StrFromInt64(prof.doneKB));
    } else {
      // The guard avoids a division by zero while no total is known. The product is a double and
      // the cast cuts the fraction: 1 of 3 KB shows 33.
      int percent = prof.totalKB != 0 ? static_cast<int>(prof.doneKB * 100.0 / prof.totalKB) : 0;
      // The final \r returns to the line start, so the next status overwrites this one; without a
      // newline the flush makes it appear at once.
      fprintf(stderr, "  time: %d (sec), tot: %s (kB), done: %d (%%)\r", seconds, StrFromInt64(prof.totalKB), percent);
      fflush(stderr);
      prof.lastStatusTime = CmnNow();
    }
  }
  DbgFcnOut(rcsid, __LINE__, "BdaUpdateStatus", kLevel, "%s", "");
}
