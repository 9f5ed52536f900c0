// INI files as keyed lists: entries before the first section belong to the
// list itself, each "[name]" line starts a section (an entry whose value is
// the list of its key=value lines), comment lines are entries without key.
// Sections do not nest; the writer turns any nested list into a further
// section.  Nothing is quoted, escaped or unescaped.
#include <cctype>
#include <cstring>
#include <string>

#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/varini.cpp#1 $";

// Appends (key, string copy of `text`) to `list`.
static void AppendString(Variant* list, const char* key, const char* text) {
  Variant v;
  CmnVarNewString(&v, text);
  if (CmnVarListAppend(list, key, v) == nullptr) CmnVarFree(&v);
}

static void SyntaxError(int32_t line) { DbgPlain(30, "[%s] Syntax error at line: %d", "CmnVarLoadIniFile", line); }

Variant* CmnVarLoadIniFile(Variant* result, const char* path, int32_t flags) {
  Variant lines;
  CmnVarLoadLines(&lines, path, flags);
  Variant list;
  CmnVarInit(&list, var_class_list);
  // The current section by its entry index (-1: the list itself), since the
  // entry array moves whenever a section is added.
  int32_t section = -1;
  for (int32_t i = 0; i < CmnVarCount(&lines); i++) {
    const char* p = CmnVarGetString(CmnVarGetAt(&lines, i));
    if (p == nullptr) continue;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
    Variant* current = section < 0 ? &list : &list.data.entries[section].value;
    if (*p == '\0') continue;
    if (strchr("#%;", *p) != nullptr) {
      AppendString(current, nullptr, p);
    } else if (*p == '[') {
      const char* close = strchr(p, ']');
      if (close == nullptr) {
        SyntaxError(i);
        continue;
      }
      std::string name(p + 1, static_cast<size_t>(close - p - 1));
      if (CmnVarListAppend(&list, name.c_str(), VarUndef) != nullptr) section = list.len - 1;
    } else {
      const char* eq = strchr(p, '=');
      if (eq == nullptr) {
        SyntaxError(i);
        continue;
      }
      std::string key(p, static_cast<size_t>(eq - p));
      StrTrimRight(key.data());
      key.resize(strlen(key.c_str()));
      const char* value = eq + 1;
      while (*value != '\0' && isspace(static_cast<unsigned char>(*value))) value++;
      if (*value == '\0') continue;
      std::string text = value;
      if (text[0] == '\'' || text[0] == '"') {
        char quote = text[0];
        text.erase(0, 1);
        size_t last = text.rfind(quote);
        if (last != std::string::npos) text.resize(last);
      }
      AppendString(current, key.c_str(), text.c_str());
    }
  }
  CmnVarFree(&lines);
  return VarHandOut(result, &list);
}

// The entries of `list` in INI form.
static void WriteEntries(Variant* out, const Variant* list) {
  for (int32_t i = 0; i < list->len; i++) {
    const VarListEntry* e = &list->data.entries[i];
    const int kind = VarKind(&e->value);
    if (kind == var_type_list) {
      CmnVarStrCatF(nullptr, out, "[%s]\n", e->key != nullptr ? e->key : "");
      WriteEntries(out, &e->value);
    } else if (kind == var_type_string) {
      const char* text = e->value.data.s != nullptr ? e->value.data.s : "";
      if (e->key != nullptr) {
        CmnVarStrCatF(nullptr, out, "%s=%s\n", e->key, text);
      } else {
        CmnVarStrCatF(nullptr, out, "%s\n", text);
      }
    }
  }
}

int CmnVarWriteIni(const Variant* list, Variant* out) {
  if (VarKind(list) != var_type_list) return -1;
  Variant* s = CmnVarAsString(out, nullptr);
  if (s == nullptr) return -1;
  WriteEntries(s, list);
  return 0;
}

int CmnVarSaveIniFile(const Variant* list, const char* path) {
  Variant text = VarUndef;
  CmnVarNewString(&text, "");
  int rc = CmnVarWriteIni(list, &text);
  if (rc == 0) rc = VarSaveFileText(path, text.data.s, text.len, "CmnVarSaveIniFile");
  CmnVarFree(&text);
  return rc;
}
