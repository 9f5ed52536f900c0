// Buffer messages held back and sent together (dabatch.h).

#include "dacmn/dabatch.h"

#include "cmn/msg/strmsg.h"
#include "cmn/report/erh.h"
#include "dacmn/bdaint.h"
#include "dacmn/dacmn.h"
#include "dacmn/danetint.h"
#include "dacmn/rdaint.h"
#include "ipc/ipcframe.h"
#include "ipc/ipcio.h"

int DaBatchLimit(int relayed, int bufNum, int bufSize, int bytes) {
  if (!relayed || bufNum < 2 || bufSize <= 0) return 1;
  int limit = bufSize >= bytes ? 1 : bytes / bufSize;
  if (limit > bufNum / 2) limit = bufNum / 2;
  return limit < 1 ? 1 : limit;
}

void DaBatchInit(DaBatch* b, int limit) {
  b->limit = limit < 1 ? 1 : limit;
  b->count = 0;
  b->used = 0;
}

int DaBatchSend(DaBatch* b, int handle) {
  if (b->count == 0) return 0;
  int used = b->used;
  b->count = 0;
  b->used = 0;
  return IpcSendFrames(handle, b->bytes, used) == used ? 0 : -1;
}

int DaBatchAdd(DaBatch* b, int handle, int id, int fields, long a, long c) {
  if (b->limit <= 1 && b->count == 0) {
    if (DaNetMessage(handle, id, fields, a, c) == nullptr) return -1;
    return IpcSendStrMsg(handle) < 0 ? -1 : 0;
  }
  int size = DaNetPutFrame(handle, id, fields, a, c, b->bytes + b->used, (int)sizeof b->bytes - b->used);
  if (size == -2) return -1;
  if (size < 0) {
    // No room left: what is held leaves first.
    if (DaBatchSend(b, handle) != 0) return -1;
    size = DaNetPutFrame(handle, id, fields, a, c, b->bytes, (int)sizeof b->bytes);
    if (size == -2) return -1;
    if (size < 0) return DaNetSendSync(handle, id, fields, a, c) < 0 ? -1 : 0;
  }
  b->used += size;
  b->count++;
  return b->count >= b->limit ? DaBatchSend(b, handle) : 0;
}

void DaSendHeld(void) {
  int handle = DacmnGetPtd()->maIpcHandle;
  BdaPtd* b = BdaGetPtd();
  RbmState* r = RbmGetPtd();
  if (handle == -1 || (b->held.count == 0 && r->held.count == 0)) return;
  // The caller's error mark (a report on its way to the session manager)
  // stays as it was: a failed send here is only traced.
  ErhPtd* mark = ErhGetErrorPtr();
  ErhPtd kept = mark != nullptr ? *mark : ErhPtd{};
  if (b->held.count > 0) BmSendHeld(b, handle);
  if (r->held.count > 0) RbmSendHeld(r, handle);
  if (mark != nullptr) *mark = kept;
}
