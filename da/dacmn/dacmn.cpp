// The disk-agent record of a context and its accessors.
//
// The record lives on the heap in slot 13; it has no exit or destroy work of
// its own because it owns nothing (see dacmn.h).
#include "dacmn/dacmn.h"

#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"

static void DacmnPtdInit(void* instance) {
  DacmnPtd* d = static_cast<DacmnPtd*>(instance);
  d->maIpcHandle = -1;
  d->conIpcHandle = -1;
}

const PtdDescriptor DacmnPtdDescriptor = {"DacmnPtd", nullptr, sizeof(DacmnPtd), DacmnPtdInit, nullptr, nullptr, nullptr};

DacmnPtd* DacmnGetPtd(void) {
  DacmnPtd* d = static_cast<DacmnPtd*>(CmnCtxGet(&DacmnPtdDescriptor, CMN_SLOT_DACMN));
  if (d != nullptr) return d;
  static DacmnPtd fallback;
  static bool made = false;
  if (!made) {
    DacmnPtdInit(&fallback);
    made = true;
  }
  return &fallback;
}

void DaSetAgentId(int id) {
  DacmnGetPtd()->optAgentId = id;
  DbgPlain(60, "[DaSetAgentId] agent id %d", id);
}

void DaSetReconnectHost(const char* host) {
  DacmnPtd* d = DacmnGetPtd();
  StrCopy(d->reconHost, host != nullptr ? host : "", DACMN_HOST_MAX);
  DbgPlain(60, "[DaSetReconnectHost] %s", d->reconHost);
}

void DaSetReconnectPort(int port) {
  DacmnGetPtd()->reconPort = port;
  DbgPlain(60, "[DaSetReconnectPort] %d", port);
}

const char* DaGetReconnectHost(void) { return DacmnGetPtd()->reconHost; }

int DaGetReconnectPort(void) { return DacmnGetPtd()->reconPort; }

int* DaConIpcHandlePtr(void) { return &DacmnGetPtd()->conIpcHandle; }

int DaGetMaIpcHandle(void) { return DacmnGetPtd()->maIpcHandle; }
