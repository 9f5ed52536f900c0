// Variants as command lines, environment variables and process information:
// a keyed list becomes "-key value" words with each value quoted for a
// command line; integers and strings become NAME=value environment entries;
// a process information record becomes a keyed list and back.
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

// Builds the text a process is started with and maps process records to lists. CmnVarToCmdLine
// starts one string, and PutWords walks the list, calling itself for nested lists, while PutOption
// and CmnVarStrQuoteArg append each word to that same string. Environment values are formatted as
// one entry and handed to EnvPut. The two process conversions are tied together only by their key
// names, so a key changed in one must be changed in the other.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/varcmd.cpp#1 $";

char* CmnVarStrQuoteArg(Variant* string, const char* arg) {
  if (string == nullptr || arg == nullptr) return nullptr;
  std::string out;
  // An empty argument takes the quoted branch, since without quotes it would vanish from the
  // command line. Backslashes alone need no quotes: a\b is written as it stands.
  if (*arg != '\0' && strpbrk(arg, " \t\r\n\v\"") == nullptr) {
    out = arg;
  } else {
    out = "\"";
    for (size_t i = 0;;) {
      size_t backslashes = 0;
      while (arg[i] == '\\') {
        backslashes++;
        i++;
      }
      if (arg[i] == '\0') {
        out.append(2 * backslashes, '\\');  // doubled before the closing quote
        break;
      }
      if (arg[i] == '"') {
        // Twice the run keeps the backslashes literal and one more escapes the quote: a\"b c has a
        // run of one, so three backslashes come before the quote.
        out.append(2 * backslashes + 1, '\\');
        out += '"';
      } else {
        out.append(backslashes, '\\');
        out += arg[i];
      }
      i++;
    }
    out += '"';
  }
  // The last argument of VarStrAppendText is a total length, so the text already in the string is
  // counted too.
  int64_t len = VarKind(string) == var_type_string ? string->len : 0;
  return VarStrAppendText(string, out.data(), static_cast<int64_t>(out.size()), len + static_cast<int64_t>(out.size()));
}

// "-key " and the quoted text.
static void PutOption(Variant* out, const char* key, const char* text) {
  CmnVarStrCatF(nullptr, out, "-%s ", key);
  CmnVarStrQuoteArg(out, text != nullptr ? text : "");
  CmnVarStrCat(nullptr, out, " ");
}

// The words of `list` appended to `out`.
static void PutWords(Variant* out, const Variant* list) {
  for (int32_t i = 0; i < list->len; i++) {
    const VarListEntry* e = &list->data.entries[i];
    // Entries without key (INI comments) have no option name to write.
    if (e->key == nullptr || e->key[0] == '#' || e->value.cls == nullptr) continue;
    switch (VarKind(&e->value)) {
      case var_type_string:
        PutOption(out, e->key, e->value.data.s);
        break;
      // An integer serves as a switch: only the option name is written, whatever the value, 0
      // included.
      case var_type_int:
        CmnVarStrCatF(nullptr, out, "-%s ", e->key);
        break;
      case var_type_array:
        // The option name is repeated for each string or list element; other kinds are skipped.
        // Key f with the strings a and b gives -f a -f b.
        for (int32_t k = 0; k < e->value.len; k++) {
          const Variant* element = &e->value.data.items[k];
          if (VarKind(element) == var_type_string) {
            PutOption(out, e->key, element->data.s);
          } else if (VarKind(element) == var_type_list) {
            CmnVarStrCatF(nullptr, out, "-%s ", e->key);
            PutWords(out, element);
          }
        }
        break;
      default:
        break;
    }
  }
}

char* CmnVarToCmdLine(const Variant* list) {
  if (VarKind(list) != var_type_list) return nullptr;
  Variant out = VarUndef;
  CmnVarNewString(&out, "");
  PutWords(&out, list);
  // No entry produced a word, so the empty string is released here and the caller gets NULL.
  if (out.len == 0) {
    CmnVarFree(&out);
    return nullptr;
  }
  // The string's own buffer is handed out, so `out` is not released here. The text keeps the space
  // after its last word.
  return out.data.s;
}

int CmnVarPutEnv(const char* name, Variant value) {
  int kind = VarKind(&value);
  if (kind != var_type_int && kind != var_type_string) return -1;
  const char* text = CmnVarGetString(&value);
  Variant entry = VarUndef;
  CmnVarStrPrintF(nullptr, &entry, "%s=%s", name != nullptr ? name : "", text != nullptr ? text : "");
  // `entry` is released right after this call, so EnvPut must not depend on the buffer staying
  // alive.
  int rc = EnvPut(entry.data.s);
  CmnVarFree(&entry);
  return rc;
}

int CmnVarExportEnv(const Variant* value) {
  if (CmnVarIsEmpty(value)) return 0;
  switch (VarKind(value)) {
    case var_type_string:
      // The string is passed on unchanged, so it must already have the form NAME=value.
      EnvPut(value->data.s);
      return 1;
    case var_type_list: {
      int passed = 0;
      for (int32_t i = 0; i < value->len; i++) {
        const VarListEntry* e = &value->data.entries[i];
        int kind = VarKind(&e->value);
        if (kind != var_type_int && kind != var_type_string) continue;
        CmnVarPutEnv(e->key, e->value);
        // Counts the entries handed on; the result of CmnVarPutEnv does not change the number.
        // Entries of other kinds are left out.
        passed++;
      }
      return passed;
    }
    default:
      return -1;
  }
}

// ---- process information ----

Variant* CmnProcInfoToVar(Variant* out, const CmnProcInfo* info) {
  // The old content of `out` is overwritten without being released, so the caller must pass a
  // Variant that owns nothing.
  if (out == nullptr) return nullptr;
  *out = VarUndef;
  if (info == nullptr) return out;
  const struct {
    const char* key;
    int64_t value;
  } numbers[] = {
      {"pid", info->pid},
      {"ppid", info->ppid},
      {"io.readBytes", info->readBytes},
      {"io.writeBytes", info->writtenBytes},
      {"vm.privateBytes", info->residentBytes},
      {"vm.worksetBytes", info->virtualSize},
      {"sysTime", info->times.sysTime},
      {"userTime", info->times.userTime},
      {"cpuFreq", info->times.cpuTicksPerSec},
      {"elapsed", info->times.elapsedTime},
      {"exited", (info->state & CMN_PROC_EXITED) ? 1 : 0},
  };
  Variant value;
  for (const auto& n : numbers) CmnVarListAppend(out, n.key, *CmnVarNewInt(&value, n.value));
  CmnVarListAppend(out, "exe", *CmnVarNewString(&value, info->command));
  return out;
}

// The integer at `key`, 0 when absent.
static int64_t IntAt(const Variant* v, const char* key) {
  const Variant* slot = CmnVarListGet(v, key);
  return slot != nullptr ? CmnVarGetInt(slot) : 0;
}

void CmnProcInfoFromVar(CmnProcInfo* info, const Variant* v) {
  if (info == nullptr || v == nullptr) return;
  // Clearing first gives fields that IntAt does not cover a known value; without an exe entry the
  // command stays an empty string.
  memset(info, 0, sizeof *info);
  info->pid = IntAt(v, "pid");
  info->ppid = IntAt(v, "ppid");
  info->readBytes = IntAt(v, "io.readBytes");
  info->writtenBytes = IntAt(v, "io.writeBytes");
  info->residentBytes = IntAt(v, "vm.privateBytes");
  info->virtualSize = IntAt(v, "vm.worksetBytes");
  info->times.sysTime = IntAt(v, "sysTime");
  info->times.userTime = IntAt(v, "userTime");
  info->times.cpuTicksPerSec = IntAt(v, "cpuFreq");
  info->times.elapsedTime = IntAt(v, "elapsed");
  // This is the only state bit the list carries, so the other bits are 0 after a round trip.
  if (IntAt(v, "exited") != 0) info->state |= CMN_PROC_EXITED;
  const Variant* exe = CmnVarListGet(v, "exe");
  const char* text = exe != nullptr ? CmnVarGetString(exe) : nullptr;
  if (text != nullptr) StrCopy(info->command, text, sizeof info->command - 1);
}
