// The common per-context record CmnPtd: a static block in slot 5 whose
// hooks keep the owned parts (environment table, scratch variants) released
// and copied with the record.
#include "cmn/core/cmnptd.h"

#include <cstdio>

#include "cmn/env/env.h"

static CmnPtd cmnPtdBlock;

static void CmnPtdInit(void* instance) {
  CmnPtd* ptd = static_cast<CmnPtd*>(instance);
  snprintf(ptd->progName, sizeof ptd->progName, "%s", "(LibCmn.lib)");
}

// Releases what the record owns: the scratch variants and the environment
// table.
static void CmnPtdDestroy(void* instance, int /*slot*/) {
  CmnPtd* ptd = static_cast<CmnPtd*>(instance);
  CmnVarScratchFree(ptd);
  EnvCtxTableRelease(ptd);
}

// A new context starts with a copy of the other context's environment table.
static void CmnPtdInherit(void* source, void* instance, const PtdDescriptor* /*descriptor*/) {
  // With the static block both contexts may share one record: nothing to copy.
  if (source == instance) return;
  EnvCtxTableInherit(static_cast<const CmnPtd*>(source), static_cast<CmnPtd*>(instance));
}

const PtdDescriptor CmnPtdDescriptor = {"CmnPtd",      &cmnPtdBlock,  sizeof(CmnPtd), CmnPtdInit, nullptr,
                                        CmnPtdDestroy, CmnPtdInherit};

CmnPtd* CmnGetPtd(void) {
  CmnPtd* ptd = static_cast<CmnPtd*>(CmnCtxGet(&CmnPtdDescriptor, CMN_SLOT_CMN));
  if (ptd != nullptr) return ptd;
  // Without a slot table there is no context; a process-wide record serves.
  static CmnPtd fallback;
  if (fallback.progName[0] == '\0') CmnPtdInit(&fallback);
  return &fallback;
}

const char* CmnGetProgName(void) { return CmnGetPtd()->progName; }

void CmnSetProgName(const char* name) {
  CmnPtd* ptd = CmnGetPtd();
  snprintf(ptd->progName, sizeof ptd->progName, "%s", name != nullptr ? name : "");
}

int CmnSetProgNameRc(const char* name) {
  CmnSetProgName(name);
  return 0;
}

const char* CmnGetAppArg(void) { return CmnGetPtd()->appArg; }

void CmnSetAppArg(const char* text) {
  CmnPtd* ptd = CmnGetPtd();
  snprintf(ptd->appArg, sizeof ptd->appArg, "%s", text != nullptr ? text : "");
}
