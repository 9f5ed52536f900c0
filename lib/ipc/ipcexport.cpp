// Handle export: the hand-over text of a connected TCP handle (written into
// the environment or a NAME=value list for a program to be started), its
// strict reader, and the reconnect error mark.
//
// The reader checks the text's shape before the variant reader sees it:
// entries key=value separated by ';', keys of letters, digits, '.' and '_',
// values either a double-quoted text without quotes, backslashes or control
// characters, or one decimal number that fits 64 bits.  So a number is never
// cut or saturated by the variant reader, and a quoted value reads back
// exactly as it was written.
#include "ipc/ipcexport.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmn/core/cmntime.h"
#include "cmn/env/env.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipchandle.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcexport.cpp#1 $";

int IpcExport(int handle, ArgvVector* list) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcExport");
  if (e == nullptr) return -1;
  DbgFcnIn(rcsid, __LINE__, "IpcExport", 60, "handle:%d, list:%p", handle, static_cast<void*>(list));
  int rc = 0;
  if (e->type != IPC_TYPE_TCP) {
    DbgPlain(60, "[%s] handle:%d is not a TCP handle (type:%d): nothing exported", "IpcExport", handle, e->type);
  } else if (!GuidIsValid(&e->guid)) {
    DbgPlain(60, "[%s] handle:%d has no GUID", "IpcExport", handle);
    rc = -1;
  } else {
    char guid[GUID_TEXT_LEN + 1];
    char text[IPC_METADATA_MAX + 1];
    snprintf(text, sizeof text,
             "guid=\"%s\";recon.host=\"%s\";recon.port=%d;recon.nsent=%lld;recon.nrecv=%lld;recon.pid=%lld;secure=%d",
             StrFromGuid(guid, &e->guid), e->reconHost, e->reconPort, (long long)e->nsent, (long long)e->nrecv,
             (long long)e->peerPid, e->ssl != nullptr ? 1 : 0);
    DbgPlain(60, "[%s] %s=%s", "IpcExport", IPC_METADATA_ENV, text);
    if (list != nullptr) {
      CmnEnvAddNameValue(list, IPC_METADATA_ENV, text);
    } else if (EnvSetenv(IPC_METADATA_ENV, text) != 0) {
      rc = -1;
    }
  }
  DbgFcnOut(rcsid, __LINE__, "IpcExport", 60, "(int) %d", rc);
  return rc;
}

int IpcReconnectSetErrorAt(IpcEntry* entry, int error) {
  if (entry == nullptr) return 0;
  DbgFcnIn(rcsid, __LINE__, "IpcReconnectSetErrorAt", 60, "handle:%d, error:%d", entry->handle, error);
  if ((error & 1) != 0) {
    entry->reconFlags |= IPC_RECON_ERROR;
  } else {
    entry->reconFlags &= (uint8_t)~IPC_RECON_ERROR;
  }
  entry->reconErrorTime = error != 0 ? CmnTime() : 0;
  DbgFcnOut(rcsid, __LINE__, "IpcReconnectSetErrorAt", 60, "(int) %d", 0);
  return 0;
}

int IpcFixHandleForReconnect(int handle) {
  IpcEntry* e = IpcLookupEntry(handle, "IpcFixHandleForReconnect");
  if (e == nullptr) return -1;
  e->type = IPC_TYPE_NONE;
  return 0;
}

// ---- Reading the hand-over text ------------------------------------------------

static int Refuse(const char* why, const char* what) {
  DbgPlain(60, "[%s] refused: %s%s%s", "IpcReadHandleMetadata", why, what != nullptr ? " " : "",
           what != nullptr ? what : "");
  return -1;
}

static bool KeyChar(char c) { return isalnum((unsigned char)c) != 0 || c == '.' || c == '_'; }

// One entry's value at `p`: a quoted text or one 64-bit decimal number.
// The position behind it, or NULL when it is neither.
static const char* ScanValue(const char* p) {
  if (*p == '"') {
    for (p++; *p != '"'; p++) {
      unsigned char c = (unsigned char)*p;
      if (c == '\0' || c == '\\' || c < 0x20 || c == 0x7f) return nullptr;
    }
    return p + 1;
  }
  const char* start = p;
  if (*p == '-') p++;
  size_t digits = strspn(p, "0123456789");
  if (digits == 0 || digits > 19) return nullptr;
  p += digits;
  std::string number(start, (size_t)(p - start));
  return StrIsInt64(number.c_str()) != 0 ? p : nullptr;
}

// 1 when `text` is a sequence of key=value entries separated by ';' (a
// trailing ';' allowed), nothing else, and no key comes twice (compared
// without regard to case, as the keys are looked up).
static bool WellFormed(const char* text) {
  std::set<std::string> keys;
  const char* p = text;
  while (*p != '\0') {
    const char* key = p;
    while (KeyChar(*p)) p++;
    if (p == key || *p != '=') return false;
    std::string name(key, (size_t)(p - key));
    for (char& c : name) c = (char)tolower((unsigned char)c);
    if (!keys.insert(name).second) return false;
    p = ScanValue(p + 1);
    if (p == nullptr) return false;
    if (*p == ';') {
      p++;
    } else if (*p != '\0') {
      return false;
    }
  }
  return p != text;
}

static const Variant* Value(const Variant* list, const char* key, int kind) {
  const Variant* v = CmnVarListGet(list, key);
  if (v == nullptr || v->cls == nullptr || v->cls->type != kind) return nullptr;
  return v;
}

// The integer value of `key` within [low, high] into *out; false otherwise.
static bool Number(const Variant* list, const char* key, int64_t low, int64_t high, int64_t* out) {
  const Variant* v = Value(list, key, var_type_int);
  if (v == nullptr) return false;
  int64_t n = CmnVarGetInt(v);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

static int ReadList(const Variant* list, IpcHandleMetadata* out) {
  const Variant* guid = Value(list, "guid", var_type_string);
  if (guid == nullptr) return Refuse("no GUID text", nullptr);
  const char* guidText = CmnVarGetString(guid);
  if (guidText == nullptr || strlen(guidText) != GUID_TEXT_LEN || StrToGuid(&out->guid, guidText) != 1 ||
      !GuidIsValid(&out->guid)) {
    return Refuse("invalid GUID", guidText);
  }
  const Variant* host = Value(list, "recon.host", var_type_string);
  const char* hostText = host != nullptr ? CmnVarGetString(host) : nullptr;
  if (hostText == nullptr) return Refuse("no reconnect host", nullptr);
  if (strlen(hostText) > IPC_RECON_HOST_MAX) return Refuse("reconnect host too long", nullptr);
  snprintf(out->reconHost, sizeof out->reconHost, "%s", hostText);

  int64_t port = 0, secure = 0;
  if (!Number(list, "recon.port", INT32_MIN, INT32_MAX, &port)) return Refuse("invalid recon.port", nullptr);
  if (!Number(list, "recon.nsent", 0, INT64_MAX, &out->nsent)) return Refuse("invalid recon.nsent", nullptr);
  if (!Number(list, "recon.nrecv", 0, INT64_MAX, &out->nrecv)) return Refuse("invalid recon.nrecv", nullptr);
  if (!Number(list, "recon.pid", 0, INT64_MAX, &out->peerPid)) return Refuse("invalid recon.pid", nullptr);
  if (!Number(list, "secure", 0, 1, &secure)) return Refuse("invalid secure", nullptr);
  out->reconPort = (int32_t)port;
  out->secure = (int32_t)secure;
  return 0;
}

int IpcReadHandleMetadata(const char* text, IpcHandleMetadata* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  if (text == nullptr) return Refuse("no text", nullptr);
  if (strlen(text) > IPC_METADATA_MAX) return Refuse("text too long", nullptr);
  if (!WellFormed(text)) return Refuse("not a list of key=value entries:", text);

  std::vector<char> copy(text, text + strlen(text) + 1);
  VarTextOptions options = {};
  options.flags = VAR_TEXT_TOPLEVEL;
  Variant list = VarUndef;
  CmnVarParse(&list, copy.data(), &options);
  int rc = -1;
  if (options.status != 0 || list.cls == nullptr || list.cls->type != var_type_list) {
    rc = Refuse("unreadable list:", text);
  } else {
    rc = ReadList(&list, out);
  }
  CmnVarFree(&list);
  if (rc != 0) memset(out, 0, sizeof *out);
  return rc;
}
