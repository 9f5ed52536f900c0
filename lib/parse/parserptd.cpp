// The parse library's per-context record and its slot descriptor.
#include "parse/parserptd.h"

#include "cmn/core/safemem.h"

// Supplies each context with the scanner's working record through a slot descriptor, and frees the
// heap buffers that record owns.
static const char rcsid[] = "$Id: /src/lib/parse/parserptd.cpp#1 $";

static ParserPtd parserPtdBlock;

const PtdDescriptor ParserPtdDescriptor = {"ParserPtd", &parserPtdBlock, sizeof(ParserPtd), nullptr,
                                           nullptr,     ParserPtdRelease, nullptr};

ParserPtd* ParserGetPtd(void) {
  ParserPtd* ptd = static_cast<ParserPtd*>(CmnCtxGet(&ParserPtdDescriptor, CMN_SLOT_PARSER));
  // A record whose token is still null is pointed at its own inline buffer, so callers can read
  // the text before any scan.
  if (ptd != nullptr && ptd->token == nullptr) ptd->token = ptd->tokenInline;
  return ptd;
}

void ParserPtdRelease(void* instance, int /*slot*/) {
  ParserPtd* ptd = static_cast<ParserPtd*>(instance);
  if (ptd == nullptr) return;
  if (ptd->tokenHeap != nullptr) safe_free(ptd->tokenHeap, rcsid, __LINE__);
  if (ptd->extraBuffer1 != nullptr) safe_free(ptd->extraBuffer1, rcsid, __LINE__);
  if (ptd->extraBuffer2 != nullptr) safe_free(ptd->extraBuffer2, rcsid, __LINE__);
  ptd->tokenHeap = nullptr;
  ptd->tokenHeapSize = 0;
  ptd->extraBuffer1 = nullptr;
  ptd->extraBuffer2 = nullptr;
  // The token may have pointed into the freed heap buffer; this keeps the record usable.
  ptd->token = ptd->tokenInline;
}
