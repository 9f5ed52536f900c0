// Library start-up and exit.  The steps of CmnInit run in a fixed order;
// identity (step 6) is filled once per context record, the client option
// file and the message-buffer limits once unless the environment is per
// context, and the catalogue is opened by the first user of the process.
// A missing catalogue does not cut start-up short: every later step runs and
// only the result tells the caller to report by codes.
#include "cmn/app/cmninit.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmn/cell/cmncell.h"
#include "cmn/cell/cmnhost.h"
#include "cmn/cell/cmnresolve.h"
#include "cmn/cell/globalopt.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/zeltrc.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/report/trb.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmninit.cpp#1 $";

CmnInitializationInfo cmnInitializationInfo = {nullptr, nullptr};
int cmnClus = 0;
int cmnClusLibLoaded = 0;

// ---- start-up ----

static int Fail(void) {
  DbgMessageM(rcsid, __LINE__, 1, "");
  DbgPlain(1, "CmnInit() failed");
  return -1;
}

// `name` (at most 64 characters) or, when it resolves, its canonical form.
static void CanonicalName(char* out, const char* name) {
  StrCopy(out, name, 64);
  const char* canonical = CmnExpandHostname(out);
  if (canonical != nullptr) StrCopy(out, canonical, 64);
}

// Step 6: the identity of the context.  Returns 0, or -1 when the user
// look-up fails.
static int FillIdentity(CmnGlobalRec* g) {
  char name[65];
  GetNodename(name);
  CanonicalName(g->nodeName, name);
  GetNodename(name);
  CanonicalName(g->hostName, name);

  char* csHost = nullptr;
  if (cmnDefine_XJ_AGNOSTIC) {
    StrCopy(g->cellManager, g->hostName, 64);
  } else if (CliReadCSHost(&csHost) == 0) {
    StrCopy(g->cellManager, csHost, 64);
  }
  CmnReadFirewallFile(&g->cmnFirewallMode);

  char canonical[65];
  StrCopy(canonical, csHost != nullptr && *csHost != '\0' ? csHost : g->hostName, 64);
  const char* expanded = CmnExpandHostname(canonical);
  if (expanded != nullptr && *expanded != '\0') StrCopy(canonical, expanded, 64);
  StrToLower(canonical);
  StrCopy(g->cellManagerCanon, canonical, 64);
  safe_free(csHost, rcsid, __LINE__);

  return CmnGetUserInfo() == -1 ? -1 : 0;
}

int CmnInit(const char* progName, const char* appArg, const char* postfix, const char* ranges, const char* select,
            int reportLevel, unsigned threadId) {
  CmnGlobalRec* g = cmnGlobal;
  if (g == nullptr) return Fail();
  CmnGlobalOptionsEnsure();
  if (g->startTime == 0) g->startTime = CmnGetTicks();
  CmnSetProgName(progName);
  CmnSetAppArg(appArg);

  bool ok = CmnInitializeEnvironment() == 0;
  if (!ok && !cmnDefine_NOINSTALL) return Fail();

  if (!cmnDefine_ORACLE8 && EnvGetInt("ZR4DISABLESETLOCALE") == 0) setlocale(LC_ALL, "");
  tzset();

  bool first = g->initialised == 0;
  if (first && FillIdentity(g) != 0) return Fail();
  if ((first || cmnDefine_CONTEXT_ENV) && !cmnDefine_XJ_AGNOSTIC) ExportZeltRcVariables();
  if (first) DynBufInit();

  // Tracing starts once the identity is known: the trace file name and the
  // select word use the program and host names.
  DbgInit(postfix, ranges, select, CmnGetProgName(), threadId);

  if (g->usageCount == 0) {
    if (cmnDefine_XJ_AGNOSTIC) {
      if (cmnInitializationInfo.product != nullptr) cmnInitializationInfo.product(productID.name, productID.version);
    } else {
      bool opened = NlsOpenCatalog() == 0;
      ok = ok && opened;
    }
  }

  // The first start-up also clears what earlier steps marked (a missing
  // cell_server file): the error record is not initialised yet.
  ErhInit(reportLevel);
  CmnGetLinuxDistro();
  if (CmnInitCluster() == -1) return Fail();

  g->initialised = 1;
  CmnPtd* ptd = CmnGetPtd();
  if (ptd->initialised == 0) g->usageCount++;
  ptd->initialised = 1;

  // Without an install tree (cmnDefine_NOINSTALL) the start-up is done even
  // when the environment or the catalogue failed, and only the result says
  // so.  Otherwise a start-up without catalogue ends as a failed one, after
  // all its steps.
  DbgMessageM(rcsid, __LINE__, 1, "");
  DbgPlain(1, ok || cmnDefine_NOINSTALL ? "CmnInit() done" : "CmnInit() failed");
  DbgDumpLimits(-1);
  return ok ? 0 : -1;
}

int CmnInitA(const char* progName, const char* appArg, const char* postfix, const char* ranges, const char* select,
             int reportLevel) {
  return CmnInit(progName, appArg, postfix, ranges, select, reportLevel, 0);
}

// ---- exit ----

int CmnExit(void) {
  CmnGlobalRec* g = cmnGlobal;
  if (g == nullptr) return 0;
  DbgMessageM(rcsid, __LINE__, 1, "");
  DbgPlain(1, "CmnExit(cmnUsageCount:%d)", g->usageCount);
  CmnPtd* ptd = static_cast<CmnPtd*>(CmnCtxSlotData(g->slots, CMN_SLOT_CMN));
  if (ptd == nullptr) return g->usageCount;

  ErhExit();
  StrMsg* msg = static_cast<StrMsg*>(CmnCtxSlotData(g->slots, CMN_SLOT_STRMSG));
  if (msg != nullptr) StrMsgFreeBuffersL(msg);
  DbgExit();

  if (ptd->initialised != 0) {
    g->usageCount--;
    ptd->initialised = 0;
    if (g->usageCount == 0) {
      TrbExit();
      NlsCloseAll();
    }
  }
  return g->usageCount;
}

void CmnExitProcess(int status) {
  SafememTraceEnd();
  exit(status);
}

int CmnIsInitialized(void) {
  if (cmnGlobal == nullptr) return 0;
  CmnPtd* ptd = static_cast<CmnPtd*>(CmnCtxSlotData(cmnGlobal->slots, CMN_SLOT_CMN));
  return ptd != nullptr && ptd->initialised != 0 ? 1 : 0;
}

int CmnPrepareArgs(int* /*argc*/, char*** /*argv*/) { return 0; }

void CmnSetDebugAndErhLevel(const char* ranges, int reportLevel) {
  if (ranges != nullptr && *ranges != '\0') DbgParseRanges(ranges);
  if (reportLevel != -1) ErhSetReportLevel(reportLevel);
}

// ---- environment ----

int CmnInitializeEnvironment(void) {
  if (cmnDefine_NOINSTALL) {
    struct stat sb;
    if (cmnSys.stat(cmnPanLog, &sb) != 0) {
      StrCopy(cmnPanLog, "/tmp", 1023);
      return -1;
    }
  }
  if (!cmnDefine_XJ_AGNOSTIC || cmnInitializationInfo.directories == nullptr) return 0;
  int rc = cmnInitializationInfo.directories(cmnPanBase, cmnPanBaseAppData, cmnPanLog, cmnPanTmp);
  if (rc != 0 || cmnPanBase[0] == '\0' || cmnPanBaseAppData[0] == '\0') {
    ErhMark(CMN_ERR_ENVIRONMENT, 0, "CmnInitializeEnvironment", ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  PathStripTrailingSep(cmnPanBase, 0);
  PathStripTrailingSep(cmnPanBaseAppData, 0);
  char dir[1100];
  if (cmnPanLog[0] == '\0') {
    snprintf(dir, sizeof dir, "%s%clog%c", cmnPanBaseAppData, '/', '/');
    StrCopy(cmnPanLog, dir, 1023);
  }
  if (cmnPanTmp[0] == '\0') {
    snprintf(dir, sizeof dir, "%s%ctmp%c", cmnPanBaseAppData, '/', '/');
    StrCopy(cmnPanTmp, dir, 1023);
  }
  if (cmnPanBaseSAppData[0] == '\0') StrCopy(cmnPanBaseSAppData, cmnPanBaseAppData, 1023);
  return 0;
}

int CmnInitCluster(void) {
  const char* value = getenv("ZR4SGENABLED");
  if (value != nullptr && strcmp(value, "1") == 0) {
    cmnClus = 1;
    cmnClusLibLoaded = 1;
  }
  return 0;
}
