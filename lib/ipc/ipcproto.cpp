// The protocol-information record and MSG_PROTOCOL; see ipcproto.h.
//
// The key list travels as variant text inside the last field.  The writer
// builds a keyed list in the fixed key order and serialises it on one line;
// the reader parses whatever follows the first blank after the flags and
// picks the keys it knows, so a peer may add keys of its own.
#include "ipc/ipcproto.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/msg/msgid.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "ipc/ipcframe.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcproto.cpp#1 $";

// Writer flags of the key list: no indentation, no line breaks.
static const int32_t kListFlags = VAR_TEXT_NOINDENT | VAR_TEXT_ONELINE;

void IpcInitProtocolInfo(IpcProtocolInfo* info, int level, int levelMax, uint32_t flags) {
  memset(info, 0, sizeof *info);
  info->level = level;
  info->levelMax = levelMax;
  info->version = IPC_PROTO_VERSION;
  StrCopy(info->build, bldNoStr, IPC_PROTO_BUILD_MAX);
  StrCopy(info->program, CmnGetProgName(), IPC_PROTO_PROGRAM_MAX);
  info->flags = flags;
  info->pid = (int64_t)getpid();
  info->tid = 0;
  info->time = (int64_t)CmnGetTicks();
}

// ---- Writing ------------------------------------------------------------------------

static void AddInt(Variant* list, const char* key, int64_t value) {
  if (value == 0) return;
  Variant v;
  CmnVarListAppend(list, key, *CmnVarNewInt(&v, value));
}

static void AddText(Variant* list, const char* key, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  Variant v;
  CmnVarListAppend(list, key, *CmnVarNewString(&v, text));
}

// The key list of `info` sent on `entry`, in the order the peers expect.
static void BuildKeys(Variant* list, const IpcEntry* entry, const IpcProtocolInfo* info) {
  AddInt(list, "pid", info->pid);
  AddInt(list, "tid", info->tid);
  AddInt(list, "time", info->time);
  AddInt(list, "nrecv", info->nrecv);
  AddInt(list, "nsent", info->nsent);
  const IpcInstance* inst = entry->owner;
  if (inst != nullptr && inst->ownReconPort > 0 && inst->ownReconHost[0] != '\0') {
    std::string host(inst->ownReconHost, strnlen(inst->ownReconHost, sizeof inst->ownReconHost - 1));
    AddText(list, "recon.host", host.c_str());
    Variant v;
    CmnVarListAppend(list, "recon.port", *CmnVarNewInt(&v, inst->ownReconPort));
  }
  if (GuidIsValid(&info->guid)) {
    char text[GUID_TEXT_LEN + 1];
    AddText(list, "guid", StrFromGuid(text, &info->guid));
  }
  const IpcPassInfo& pass = entry->pass;
  if (pass.mode != 0) {
    Variant v;
    CmnVarListAppend(list, "pass.mode", *CmnVarNewInt(&v, pass.mode));
    AddInt(list, "pass.port", pass.port);
    std::string pipe(pass.pipe, strnlen(pass.pipe, sizeof pass.pipe - 1));
    AddText(list, "pass.pipe", pipe.c_str());
    AddInt(list, "pass.tmout", pass.tmout);
  }
  AddInt(list, "error", info->error);
}

int IpcSendProtocolInfo(IpcEntry* entry, IpcProtocolInfo* info) {
  DbgFcnIn(rcsid, __LINE__, "IpcSendProtocolInfo", 99, "handle:%d", entry->handle);
  info->nrecv = entry->nrecv;
  info->nsent = entry->nsent;

  // The last field: the flags, one blank, the key list when it has entries.
  char flagsText[16];
  snprintf(flagsText, sizeof flagsText, "%d ", (int)info->flags);
  std::string last = flagsText;
  Variant list = VarUndef;
  BuildKeys(&list, entry, info);
  if (CmnVarCount(&list) > 0) {
    Variant text;
    CmnVarSerializeEx(&text, nullptr, &list, kListFlags);
    const char* s = CmnVarGetString(&text);
    if (s != nullptr) last += s;
    CmnVarFree(&text);
  }
  CmnVarFree(&list);

  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = -1;
  if (StrMsgStartExL(&msg, nullptr, 0, MSG_PROTOCOL, 0) == 0 &&
      StrMsgFAppendL(&msg, "%d%d%d%s%s%s", info->level, info->levelMax, info->version, info->build, info->program,
                     last.c_str()) == 0) {
    // Never counted, cached or resent: a reconnect sends its own.
    uint8_t saved = entry->reconFlags;
    entry->reconFlags = (uint8_t)(entry->reconFlags & ~IPC_RECON_ENABLED);
    rc = IpcSendStrMsgL(entry->handle, &msg);
    entry->reconFlags = saved;
    StrParseMessageToDebugsL(&msg, nullptr, 60, "IpcSendProtocolInfo", "\t", 1);
  }
  StrMsgFreeBuffersL(&msg);
  rc = rc < 0 ? -1 : 0;
  DbgFcnOut(rcsid, __LINE__, "IpcSendProtocolInfo", 99, "(int) %d", rc);
  return rc;
}

// ---- Reading ------------------------------------------------------------------------

// A decimal int field; 0 when it is not one (or does not fit).
static int32_t FieldInt(const char* text) {
  int v = 0;
  return StrToIntEx(text, &v, nullptr) == 1 ? v : 0;
}

// Where the key list of the last field begins: the first white-space
// character after the leading number, NULL when there is none.
static char* KeysOf(char* field) {
  char* p = field;
  while (isspace((unsigned char)*p)) p++;
  if (*p == '-' || *p == '+') p++;
  while (isdigit((unsigned char)*p)) p++;
  while (*p != '\0' && !isspace((unsigned char)*p)) p++;
  return *p != '\0' ? p : nullptr;
}

static int64_t KeyInt(const Variant* list, const char* key) {
  const Variant* v = CmnVarListGet(list, key);
  return v != nullptr ? CmnVarGetInt(v) : 0;
}

// The text of a key, NULL when absent or not a text.
static const char* KeyText(const Variant* list, const char* key) {
  const Variant* v = CmnVarListGet(list, key);
  return v != nullptr ? CmnVarGetString(v) : nullptr;
}

int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg* msg) {
  DbgFcnIn(rcsid, __LINE__, "IpcParseProtocolInfo", 99, "info:%p", (void*)info);
  memset(info, 0, sizeof *info);
  StrParseMessageToDebugsL(msg, nullptr, 60, "IpcParseProtocolInfo", "\t", 1);
  char* fields[6];
  if (StrParseArrayL(msg, 6, fields) != 0) {
    DbgFcnOut(rcsid, __LINE__, "IpcParseProtocolInfo", 99, "(int) %d", -1);
    return -1;
  }
  info->level = FieldInt(fields[0]);
  info->levelMax = FieldInt(fields[1]);
  info->version = FieldInt(fields[2]);
  StrCopy(info->build, fields[3], IPC_PROTO_BUILD_MAX);
  StrCopy(info->program, fields[4], IPC_PROTO_PROGRAM_MAX);
  info->flags = (uint32_t)FieldInt(fields[5]);

  Variant list = VarUndef;
  char* keys = KeysOf(fields[5]);
  if (keys != nullptr) CmnVarParseDef(&list, keys);
  info->pass.mode = (int32_t)KeyInt(&list, "pass.mode");
  info->pass.port = (int32_t)KeyInt(&list, "pass.port");
  info->pass.tmout = (int32_t)KeyInt(&list, "pass.tmout");
  StrCopy(info->pass.pipe, KeyText(&list, "pass.pipe"), IPC_PROTO_PROGRAM_MAX);
  info->pid = KeyInt(&list, "pid");
  info->tid = KeyInt(&list, "tid");
  info->time = KeyInt(&list, "time");
  info->nsent = KeyInt(&list, "nsent");
  info->nrecv = KeyInt(&list, "nrecv");
  info->reconPort = (int32_t)KeyInt(&list, "recon.port");
  info->reconHost = StrBaseDup(KeyText(&list, "recon.host"));
  info->error = (int32_t)KeyInt(&list, "error");
  const char* guid = KeyText(&list, "guid");
  if (guid != nullptr) StrToGuid(&info->guid, guid);
  CmnVarFree(&list);
  DbgFcnOut(rcsid, __LINE__, "IpcParseProtocolInfo", 99, "(int) %d", 0);
  return 0;
}
