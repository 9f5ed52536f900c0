// The common per-context record CmnPtd.
#include "cmn/cmnptd.h"

#include <cstdio>

static CmnPtd cmnPtdBlock;

static void CmnPtdInit(void* instance) {
  CmnPtd* ptd = static_cast<CmnPtd*>(instance);
  snprintf(ptd->progName, sizeof ptd->progName, "%s", "(LibCmn.lib)");
}

// Releases what the record owns: the scratch strings.
static void CmnPtdDestroy(void* instance, int) { CmnVarScratchFree(static_cast<CmnPtd*>(instance)); }

const PtdDescriptor CmnPtdDescriptor = {"CmnPtd", &cmnPtdBlock, sizeof(CmnPtd), CmnPtdInit, nullptr, CmnPtdDestroy,
                                        nullptr};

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
  snprintf(CmnGetPtd()->progName, sizeof CmnGetPtd()->progName, "%s", name != nullptr ? name : "");
}
