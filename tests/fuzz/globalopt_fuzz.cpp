// Fuzz target for the reader of the cell's global options.
//
// The input is the body of a maintenance message as the cell manager sends
// it (UTF-8 or UTF-16, with or without its final NULs).  It is received into
// a string message the way the IPC layer does it and handed to
// GlobalDispatchMessage, which reads it without its length; the same body is
// also read as a text of its own with two NULs behind it.  Every option
// record the reader fills must stay within its limits: a crash, a sanitizer
// report or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmn/cell/globaldispatch.h"
#include "cmn/cell/globalopt.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"

namespace {
volatile size_t sink;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  StrMsg m{};
  if (DynBufChkSizeL(&m, static_cast<int>(size), DYNBUF_RECEIVE) >= 0) {
    memcpy(m.buf, data, size);
    sink = sink + static_cast<size_t>(GlobalDispatchMessage(m.buf));
  }
  StrMsgFreeBuffersL(&m);

  std::vector<char> text(data, data + size);
  text.insert(text.end(), DYNBUF_BODY_PAD, '\0');
  sink = sink + static_cast<size_t>(GlobalDispatchMessage(text.data()));
  GlobalOptions* g = CmnGlobalOptionsEnsure();
  sink = sink + strnlen(g->ScriptUser, sizeof g->ScriptUser);
  if (strnlen(g->ScriptUser, sizeof g->ScriptUser) == sizeof g->ScriptUser) abort();
  fz::Clear();
  return 0;
}
