// The common per-context record CmnPtd: a static block in slot 5 whose
// hooks keep the owned parts (scratch texts, scratch variants, environment
// table) released, and the environment table copied with the record.
#include "cmn/core/cmnptd.h"

#include <cstdint>
#include <cstdio>

#include "cmn/core/safemem.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmnptd.cpp#1 $";

static CmnPtd cmnPtdBlock;

static void CmnPtdInit(void* instance) {
  CmnPtd* ptd = static_cast<CmnPtd*>(instance);
  snprintf(ptd->progName, sizeof ptd->progName, "%s", "(LibCmn.lib)");
}

static void TextScratchFree(CmnPtd* ptd) {
  for (int k = 0; k < 16; k++) {
    if (ptd->textScratch[k] != nullptr) safe_free(ptd->textScratch[k], rcsid, __LINE__);
    ptd->textScratch[k] = nullptr;
    ptd->textScratchSize[k] = 0;
  }
  ptd->textScratchIndex = 0;
}

// Releases what the record owns: the scratch texts, the scratch variants and
// the environment table (the latter two through the functions their modules
// stored with them).
static void CmnPtdDestroy(void* instance, int /*slot*/) {
  CmnPtd* ptd = static_cast<CmnPtd*>(instance);
  TextScratchFree(ptd);
  if (ptd->varScratchRelease != nullptr) ptd->varScratchRelease(ptd);
  if (ptd->envTableRelease != nullptr) ptd->envTableRelease(ptd);
}

// A new context starts with a copy of the other context's environment table;
// a table it had is released, as when the other context has none.
static void CmnPtdInherit(void* source, void* instance, const PtdDescriptor* /*descriptor*/) {
  // With the static block both contexts may share one record: nothing to copy.
  if (source == instance) return;
  const CmnPtd* from = static_cast<const CmnPtd*>(source);
  CmnPtd* to = static_cast<CmnPtd*>(instance);
  if (from->envTableInherit != nullptr) {
    from->envTableInherit(from, to);
  } else if (to->envTableRelease != nullptr) {
    to->envTableRelease(to);
  }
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

char* CmnScratchText(int32_t n) {
  if (n < 0 || n > INT32_MAX - 8) return nullptr;
  CmnPtd* ptd = CmnGetPtd();
  int32_t k = ptd->textScratchIndex;
  if (k < 0 || k >= 16) k = 0;
  ptd->textScratchIndex = (k + 1) % 16;
  if (ptd->textScratch[k] == nullptr || ptd->textScratchSize[k] <= n) {
    // Grown in steps of 8 bytes; a buffer never shrinks until the record goes.
    int64_t size = (static_cast<int64_t>(n) + 8) & ~static_cast<int64_t>(7);
    safe_realloct(&ptd->textScratch[k], static_cast<size_t>(size), rcsid, __LINE__);
    ptd->textScratchSize[k] = static_cast<int32_t>(size);
  }
  ptd->textScratch[k][n] = '\0';
  return ptd->textScratch[k];
}
