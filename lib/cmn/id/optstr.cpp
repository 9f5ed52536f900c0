// Option-string readers.  Every value is located with strstr/strchr inside
// the NUL-terminated text and copied as a counted piece, so a missing
// delimiter can shorten a value but never move a read past the text's end.
#include "cmn/id/optstr.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/id/obstr.h"
#include "cmn/report/erh.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/vartext.h"

// Values are picked out of key='value' texts by plain substring search, in two ways.
// StrFindInOptStr searches the encoded text and decodes just the piece it cut out, and the
// alternative name and ESXi readers build on it. ReadValue does no decoding and ends a value at
// the next ';', and the VmOpt readers use it, except VmOptBackupId, which has its own quoting
// rule. Keys match case-sensitively at their first occurrence, so a repeated item yields its first
// value.
static const char rcsid[] = "$Id: /src/lib/cmn/optstr.cpp#1 $";

// The delimiter is looked for before decoding, so a quote stored as the escape 0x01 'q' does not
// end the value. The return value points into `opt` and tells that the item exists, even if the
// copied text is empty; callers that need content must test `out` as well.
const char* StrFindInOptStr(const char* opt, char* out, const char* key, char delimiter, int max) {
  if (out != nullptr) out[0] = '\0';
  if (opt == nullptr || key == nullptr || *key == '\0') return nullptr;
  const char* found = strstr(opt, key);
  if (found == nullptr) return nullptr;
  const char* value = found + strlen(key);
  const char* end = strchr(value, delimiter);
  if (end == nullptr) {
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "[%s] inv_format. src:%s, delimiter:%c", "StrFindInOptStr", opt, delimiter);
    return nullptr;
  }
  if (out != nullptr) {
    size_t limit = max > 0 ? (size_t)max : 0;
    // The limit counts encoded characters, so an escape of two characters uses up two of them. A
    // `max` of zero or less copies nothing.
    std::string raw(value, (size_t)(end - value) < limit ? (size_t)(end - value) : limit);
    StrCopy(out, CmnDecodePath(raw.c_str(), nullptr), limit);
  }
  return value;
}

// Reads the value of `key` from `text` into `out` (max + 1 bytes): up to the
// quote before the next ';', or, at the last item, to the next quote or the
// end of the text.  0; -1 (out emptied) when the key is missing.
static int ReadValue(const char* text, const char* key, char* out, size_t max) {
  out[0] = '\0';
  const char* found = text != nullptr ? strstr(text, key) : nullptr;
  if (found == nullptr) return -1;
  const char* value = found + strlen(key);
  const char* end = strchr(value, ';');
  if (end != nullptr) {
    // The test end > value matters for a text like "vmName=';": there end[-1] is the key's own
    // opening quote, and stepping back would make the length negative, which turns huge as a
    // size_t.
    if (end > value && end[-1] == '\'') end--;
  } else {
    end = strchr(value, '\'');
    if (end == nullptr) end = value + strlen(value);
  }
  StrNCopy(out, value, (size_t)(end - value), max);
  return 0;
}

int VmOptNamePathUuid(char* name, char* path, char* uuid, const char* opt) {
  // The clear has to come before the decoding, so that an error mark found afterwards stems from
  // this call.
  ErhClear(rcsid, __LINE__);
  const char* decoded = CmnDecodePath(opt, nullptr);
  // All three outputs are emptied before the first return. A later failure keeps what was already
  // read: with the path missing, `name` stays filled.
  name[0] = path[0] = uuid[0] = '\0';
  if (decoded == nullptr) return -1;
  if (ReadValue(decoded, "vmName='", name, 64) != 0) return -1;
  // vmPath is consulted when the vmInventoryPath key is absent; an inventory path that is present
  // but empty counts as found.
  if (ReadValue(decoded, "vmInventoryPath='", path, 1023) != 0 && ReadValue(decoded, "vmPath='", path, 1023) != 0) {
    return -1;
  }
  return ReadValue(decoded, "instanceUUID='", uuid, 38);
}

int VmOptUuid(char* uuid, const char* opt) { return ReadValue(opt, "instanceUUID='", uuid, 38); }
int VmOptName(char* name, const char* opt) { return ReadValue(opt, "vmName='", name, 80); }
// The lower-case key does not match inside "vmName='" or "guestDNSName='", which spell it with a
// capital N.
int VmOptDiskName(char* name, const char* opt) { return ReadValue(opt, "name='", name, 80); }
int VmOptGuestDns(char* name, const char* opt) { return ReadValue(opt, "guestDNSName='", name, 64); }
int VmOptFirstDisk(char* name, const char* opt) { return ReadValue(opt, "disks=({name='", name, 64); }

int VmOptBackupId(char* id, const char* opt) {
  static const char kKey[] = "-backupId \"";
  id[0] = '\0';
  const char* found = opt != nullptr ? strstr(opt, kKey) : nullptr;
  if (found == nullptr) return -1;
  const char* value = found + strlen(kKey);
  // A quote closes the id only at the end of a line or of the text, so quotes inside the id are
  // kept: "a\"b\"\n" gives a"b. Reading q[1] stays in the text, since q points at a quote and at
  // least the NUL follows.
  for (const char* q = strchr(value, '"'); q != nullptr; q = strchr(q + 1, '"')) {
    if (q[1] == '\n' || q[1] == '\0') {
      StrNCopy(id, value, (size_t)(q - value), 64);
      return 0;
    }
  }
  return -1;
}

// Pairs the function-entry trace of StrToAltVMObjectName with its exit trace on the failure paths,
// and returns -1 so that the caller can return the call itself.
static int AltNameFails(const char* message) {
  DbgPlain(30, "%s", message);
  DbgFcnOut(rcsid, __LINE__, "StrToAltVMObjectName", 30, "(int) %d", -1);
  return -1;
}

int StrToAltVMObjectName(char* out, const char* objectName, const char* opt) {
  DbgFcnIn(rcsid, __LINE__, "StrToAltVMObjectName", 30, "objectName: %s", objectName != nullptr ? objectName : "");
  out[0] = '\0';
  char host[OBJNAME_HOST_MAX + 1];
  char label[OBJNAME_LABEL_MAX + 1];
  // The type is not asked for, so an object name whose type field is no number still gets through
  // here.
  if (StrFromObjectName(nullptr, host, nullptr, label, objectName) != 0) {
    return AltNameFails("Cannot split the object name!");
  }
  if (strstr(label, "Hyplink") == nullptr) {
    DbgPlain(-2, "[StrToAltVMObjectName] '%s' is not a virtual environment integration object", label);
    DbgFcnOut(rcsid, __LINE__, "StrToAltVMObjectName", 30, "(int) %d", -1);
    return -1;
  }
  char subType[256];
  // The result needs no check: a missing item leaves `subType` empty, and the comparison below
  // then rejects it.
  StrFindInOptStr(opt, subType, "subType='", '\'', 255);
  if (strcmp(subType, "VMWare") != 0) return AltNameFails("This is not a vmware object!");

  char machine[65];
  if ((StrFindInOptStr(opt, machine, "guestDNSName='", '\'', 64) == nullptr || machine[0] == '\0') &&
      (StrFindInOptStr(opt, machine, "guestIPAddress='", '\'', 64) == nullptr || machine[0] == '\0') &&
      StrFindInOptStr(opt, machine, "vmName='", '\'', 64) == nullptr) {
    return AltNameFails("Cannot find proper VM name in option string!");
  }
  char path[1024];
  if (StrFindInOptStr(opt, path, "displayPath='", '\'', 1023) == nullptr) {
    DbgPlain(30, "Cannot find proper Display Path in option string!");
    if (StrFindInOptStr(opt, path, "vmPath='", '\'', 1023) == nullptr) {
      return AltNameFails("Cannot find proper VM Path in option string!");
    }
  }
  char id[1024];
  if (StrFindInOptStr(opt, id, "instanceUUID='", '\'', 1023) == nullptr) {
    return AltNameFails("Cannot find proper VM instance UUID in option string!");
  }
  if (StrFormatStrict(out, OBJNAME_MAX, "%s:%s%s[%s]", machine, host, path, id) < 0) {
    // Callers see an empty text on failure, whatever the formatter left in the buffer.
    out[0] = '\0';
    return AltNameFails("Cannot create alternative object name!");
  }
  for (char* p = out; *p != '\0'; p++) {
    // The cast is needed because isspace is undefined for negative values, which bytes above 0x7F
    // are where char is signed.
    if (isspace(static_cast<unsigned char>(*p))) *p = '_';
  }
  DbgFcnOut(rcsid, __LINE__, "StrToAltVMObjectName", 30, "(int) %d", 0);
  return 0;
}

// Presence decides, not content: sourceesx='' returns 0 with an empty `out`.
int EsxiFromOptStr(char* out, const char* opt) {
  if (StrFindInOptStr(opt, out, "sourceesx='", '\'', 64) == nullptr) {
    DbgPlain(30, "Cannot find proper ESXi server in option string!");
    return -1;
  }
  return 0;
}
