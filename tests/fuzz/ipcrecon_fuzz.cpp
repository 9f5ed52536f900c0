// Fuzz target for what the transport reconnect reads from outside: the
// hand-over text of an attached connection (ZR4ATTACHED_HANDLE_METADATA),
// the descriptor text of IpcAttachConnectionStr, and the frames a peer sends
// on a reconnect-enabled handle (acknowledgements, metadata messages, data).
//
// The input is taken three ways.  As a hand-over text (cut at its first
// NUL): a text the reader accepts must hold values IpcExport can write, and
// writing those values again must read back the same.  As a descriptor
// text: the numbers read are ints or -1.  As one received frame of exactly
// its bytes, filtered on an entry that keeps five copies after five
// acknowledged frames and sends no acknowledgements: the filter consumes or
// delivers, counts at most one frame and never keeps more copies than it
// had.  A crash, a sanitizer report or a broken rule is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/container/cmnbuffer.h"
#include "fuzzcommon.h"
#include "ipc/ipcattach.h"
#include "ipc/ipcexport.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcrecon.h"

static void CheckMetadata(const std::string& text) {
  IpcHandleMetadata meta;
  if (IpcReadHandleMetadata(text.c_str(), &meta) != 0) return;
  if (!GuidIsValid(&meta.guid) || strlen(meta.reconHost) > IPC_RECON_HOST_MAX) abort();
  if (meta.nsent < 0 || meta.nrecv < 0 || meta.peerPid < 0 || (meta.secure != 0 && meta.secure != 1)) abort();
  char guid[GUID_TEXT_LEN + 1];
  char again[IPC_METADATA_MAX + 1];
  snprintf(again, sizeof again,
           "guid=\"%s\";recon.host=\"%s\";recon.port=%d;recon.nsent=%lld;recon.nrecv=%lld;recon.pid=%lld;secure=%d",
           StrFromGuid(guid, &meta.guid), meta.reconHost, meta.reconPort, (long long)meta.nsent, (long long)meta.nrecv,
           (long long)meta.peerPid, meta.secure);
  IpcHandleMetadata back;
  if (IpcReadHandleMetadata(again, &back) != 0 || memcmp(&back, &meta, sizeof meta) != 0) abort();
}

static void CheckFds(const std::string& text) {
  int r = 0, w = 0;
  IpcAttachParseFds(text.c_str(), &r, &w);
  if (r == -1 && w != -1 && text.find('.') == std::string::npos) abort();
}

static void CheckFrame(IpcEntry* e, const uint8_t* data, size_t size) {
  e->reconFlags = IPC_RECON_ENABLED;
  e->nsent = 5;
  e->nrecv = 0;
  for (int i = 0; i < 5; i++) IpcReconKeepSent(e, "copy", 4);
  e->reconFlags = IPC_RECON_ENABLED | IPC_RECON_PASSIVE | IPC_RECON_NOACK;
  fz::Exact body(data, size);
  int rc = IpcOOB(e, nullptr, body.get(), body.size());
  if (rc != 1 && rc != -2) abort();
  if (e->nrecv < 0 || e->nrecv > 1 || e->wcache.count > 5 || e->nsent != 10) abort();
  if (rc == 1 && e->nrecv == 0 && e->wcache.count != 5) abort();  // delivered uncounted: nothing freed
  LinkIter it;
  link_iter_init(&it, &e->wcache, LINK_ITER_LIST);
  while (link_iter_next(&it)) CmnBufferFree(static_cast<CmnBuffer*>(it.payload));
  link_clear(&e->wcache);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IpcEntry* entry = nullptr;
  if (entry == nullptr) {
    fz::QuietLogs();
    if (IpcInit(0) != 0) abort();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    entry = IpcEntryCreate(IpcPeekInstance());
    if (entry == nullptr) abort();
    entry->type = IPC_TYPE_TCP;
    entry->readSock = entry->writeSock = sv[0];
  }
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  CheckMetadata(text);
  CheckFds(text);
  CheckFrame(entry, data, size);
  fz::Clear();
  return 0;
}
