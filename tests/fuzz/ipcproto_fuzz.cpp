// Fuzz target for the reader of the protocol-information message that a
// peer sends first on a new connection (MSG_PROTOCOL).
//
// The input is one message body as it arrives.  It is read twice, the ways
// the negotiation does: attached with its length, and received into a
// record's buffer the way the IPC layer receives a frame and then parsed up
// to the bound that record knows.  Whatever the id, the reader is run on
// the fields after it.  A crash, a sanitizer report, a refused message that
// leaves anything in the record, or a text longer than its field allows is
// a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/msg/dynbuf.h"
#include "cmn/msg/strmsg.h"
#include "fuzzcommon.h"
#include "ipc/ipcproto.h"

namespace {

const char kSrc[] = "ipcproto_fuzz";

volatile size_t sink;

void Read(StrMsg* m) {
  IpcProtocolInfo info;
  int rc = IpcParseProtocolInfo(&info, m);
  if (rc != 0) {
    static const IpcProtocolInfo zero = {};
    if (rc != -1 || memcmp(&info, &zero, sizeof info) != 0) abort();
    return;
  }
  if (strnlen(info.build, sizeof info.build) > IPC_PROTO_BUILD_MAX) abort();
  if (strnlen(info.program, sizeof info.program) > IPC_PROTO_PROGRAM_MAX) abort();
  if (strnlen(info.pass.pipe, sizeof info.pass.pipe) > IPC_PROTO_PROGRAM_MAX) abort();
  if (info.reconHost != nullptr) sink = sink + strlen(info.reconHost);
  safe_free(info.reconHost, kSrc, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;

  // Attached with its length.
  fz::Exact body(data, size);
  StrMsg m{};
  if (StrParseInitL(&m, body.get(), body.size()) >= 0) Read(&m);
  StrMsgFreeBuffersL(&m);

  // Received into a record's buffer, parsed up to the bound it knows.
  StrMsg r{};
  if (DynBufChkSizeL(&r, static_cast<int>(size), DYNBUF_RECEIVE) >= 0) {
    char* text = StrMsgTextL(&r);
    memcpy(text, data, size);
    int bound = StrMsgKnownBoundL(&r, text);
    if (bound > 0 && StrParseInitL(&r, text, bound) >= 0) Read(&r);
  }
  StrMsgFreeBuffersL(&r);
  fz::Clear();
  return 0;
}
