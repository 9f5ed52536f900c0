// The Variant writer: each class's serialize function for the own notation,
// JSON and XML, the entry points that produce texts, the trace dump, the
// string-message transfer, the XML attribute lists and base64 text into a
// string.
//
// The writer keeps no state besides the indentation table it stores into the
// options.  Lists carry the layout: entries are indented by the table entry
// of their depth (at most 15), and a top-level list without braces (flag 4)
// writes its entries with the table shifted one position down.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/text/encode_base64.h"
#include "cmn/text/strbase.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/var/varint.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"

static const char rcsid[] = "$Id: /src/lib/cmn/varwrite.cpp#1 $";

Variant* CmnBase64EncodeVar(Variant* result, Variant* target, const void* data, size_t len, int flags) {
  Variant undefined = VarUndef;
  char* text = CmnBase64Encode(data, len, flags);
  Variant* s = target != nullptr ? CmnVarAsString(target, nullptr) : nullptr;
  if (text == nullptr || (target != nullptr && s == nullptr)) {
    safe_free(text, rcsid, __LINE__);
    if (result != nullptr) *result = undefined;
    return result;
  }
  if (target == nullptr) {
    CmnVarStrAttach(result, text);
    return result;
  }
  // The text was built apart from the target, so data inside the target's
  // own buffer has been read; it replaces the target's text.  A fixed buffer
  // without the room keeps what it held.
  int32_t before = s->len;
  s->len = 0;
  bool ok = VarStrAppendBytes(s, text, static_cast<int64_t>(strlen(text))) != 0;
  if (!ok) s->len = before;
  safe_free(text, rcsid, __LINE__);
  Variant none = VarUndef;
  return ok ? VarStrResult(result, target, &none) : VarStrFail(result, target, &none);
}

// Key prefix of the entry that holds the XML attributes of an element.
static const char kAttrPrefix[] = "982ccab4-4a3b-4150-8f19-a42aa7351a8b";

// Text written in place of a secret.
static const char kMasked[] = "********";

static const char* const kTabTable[16] = {"",
                                          "\t",
                                          "\t\t",
                                          "\t\t\t",
                                          "\t\t\t\t",
                                          "\t\t\t\t\t",
                                          "\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t\t\t\t\t",
                                          "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"};
static const char* const kEmptyTable[16] = {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};

const char* CmnVarIndent(int32_t depth) {
  if (depth < 0) return "0";
  return kTabTable[depth > 15 ? 15 : depth];
}

static const char* const* IndentTable(VarTextOptions* options) {
  if (options->indent == nullptr) options->indent = (options->flags & VAR_TEXT_NOINDENT) != 0 ? kEmptyTable : kTabTable;
  return options->indent;
}

static void Put(Variant* out, const char* text) { VarStrAppendBytes(out, text, static_cast<int64_t>(strlen(text))); }

static void PutF(Variant* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void PutF(Variant* out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CmnVarStrCatFV(nullptr, out, format, ap);
  va_end(ap);
}

static bool Json(const VarTextOptions* o) { return (o->flags & VAR_TEXT_JSON) != 0; }
static bool Xml(const VarTextOptions* o) { return (o->flags & VAR_TEXT_XML) != 0; }

// ---- scalars ----

void VarSerializeNull(Variant* out, const Variant*, int32_t, VarTextOptions* options) {
  if (Json(options)) Put(out, "null");
}

void VarSerializeInt(Variant* out, const Variant* value, int32_t, VarTextOptions*) {
  PutF(out, "%lld", static_cast<long long>(value->data.i));
}

void VarSerializeBool(Variant* out, const Variant* value, int32_t, VarTextOptions* options) {
  if (Json(options) || Xml(options)) {
    Put(out, value->data.b != 0 ? "true" : "false");
  } else {
    Put(out, value->data.b != 0 ? "1" : "0");
  }
}

// A text as a string value of the current form.
static void PutStringValue(Variant* out, const char* text, VarTextOptions* options) {
  if (Json(options)) {
    Put(out, "\"");
    CmnVarStrEscapeJSON(out, text);
    Put(out, "\"");
  } else if (Xml(options)) {
    CmnVarStrEscapeXML(nullptr, out, text != nullptr ? text : "");
  } else {
    Put(out, "'");
    CmnVarStrEscape(out, text, VAR_ESC_QUOTE | VAR_ESC_DQUOTE);
    Put(out, "'");
  }
}

// Whether the reader would not give back `key` written as a bare word: the
// empty key, a word it reads as a boolean or null (no key), and a word whose
// first character starts a comment, is "=" to it (":") or is skipped as white
// space (form feed).  The escape encloses the other keys that need it.
static bool KeyNeedsQuotes(const char* key) {
  return key[0] == '\0' || key[0] == '#' || key[0] == ':' || key[0] == '\f' || strcmp(key, "true") == 0 ||
         strcmp(key, "false") == 0 || strcmp(key, "null") == 0;
}

// A list key in the own notation, so that the reader gives it back.
static void PutKey(Variant* out, const char* key) {
  if (!KeyNeedsQuotes(key)) {
    CmnVarStrEscape(out, key, VAR_ESC_QUOTE | VAR_ESC_DQUOTE | VAR_ESC_ENCLOSE);
    return;
  }
  Put(out, "'");
  CmnVarStrEscape(out, key, VAR_ESC_QUOTE | VAR_ESC_DQUOTE);
  Put(out, "'");
}

void VarSerializeString(Variant* out, const Variant* value, int32_t, VarTextOptions* options) {
  PutStringValue(out, value->data.s, options);
}

// ---- containers ----

void VarSerializeArray(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options) {
  const bool json = Json(options);
  const bool xml = !json && Xml(options);
  if (!xml) Put(out, json ? "[" : "(");
  for (int32_t k = 0; k < value->len; k++) {
    if (k > 0 && !xml) Put(out, ",");
    CmnVarSerializeValue(out, &value->data.items[k], depth, options);
  }
  if (!xml) Put(out, json ? "]" : ")");
}

// The entries of a list as XML elements.
static void SerializeListXml(Variant* out, const Variant* list, int32_t depth, VarTextOptions* options) {
  const char* const* t = IndentTable(options);
  int32_t i = std::min(depth, 14);
  for (int32_t k = 0; k < list->len; k++) {
    const VarListEntry* e = &list->data.entries[k];
    const char* key = e->key != nullptr ? e->key : "";
    if (StrStartsWith(key, kAttrPrefix)) continue;
    const Variant* attrs = CmnVarListGetAttrs(list, key);
    if (VarKind(attrs) == var_type_list && attrs->len > 0) {
      PutF(out, "%s<%s", t[i], key);
      for (int32_t a = 0; a < attrs->len; a++) {
        const VarListEntry* attr = &attrs->data.entries[a];
        PutF(out, " %s=\"", attr->key != nullptr ? attr->key : "");
        const char* text = CmnVarGetString(&attr->value);
        CmnVarStrEscapeXML(nullptr, out, text != nullptr ? text : "");
        Put(out, "\"");
      }
      Put(out, ">");
    } else {
      PutF(out, "%s<%s>", t[i], key);
    }
    const int kind = VarKind(&e->value);
    if (kind == var_type_array) {
      Put(out, "\n");
      for (int32_t j = 0; j < e->value.len; j++) CmnVarSerializeValue(out, &e->value.data.items[j], i + 1, options);
      PutF(out, "%s</%s>\n", t[i], key);
    } else {
      if (kind == var_type_list) Put(out, "\n");
      CmnVarSerializeValue(out, &e->value, i + 1, options);
      if (kind == var_type_list) {
        PutF(out, "%s</%s>\n", t[i], key);
      } else {
        PutF(out, "</%s>\n", key);
      }
    }
  }
}

void VarSerializeList(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options) {
  if (Xml(options)) {
    SerializeListXml(out, value, depth, options);
    return;
  }
  const char* const* t = IndentTable(options);
  const bool json = Json(options);
  const bool mask = (options->flags & VAR_TEXT_MASK) != 0;
  const char* nl = (options->flags & VAR_TEXT_ONELINE) != 0 ? "" : "\n";
  const int32_t i = std::min(depth, 14);
  const bool braces = !(depth == 0 && (options->flags & VAR_TEXT_TOPLEVEL) != 0);

  // Without braces the entries, and every level inside them, are indented by
  // the table one position lower.
  VarTextOptions shiftedOptions;
  const char* shifted[16];
  VarTextOptions* inner = options;
  if (!braces) {
    shifted[0] = t[0];
    for (int k = 1; k < 16; k++) shifted[k] = t[k - 1];
    shiftedOptions = *options;
    shiftedOptions.indent = shifted;
    inner = &shiftedOptions;
  }

  if (braces) {
    Put(out, "{");
    Put(out, nl);
  }
  for (int32_t k = 0; k < value->len; k++) {
    const VarListEntry* e = &value->data.entries[k];
    Put(out, inner->indent[i + 1]);
    if (json) {
      Put(out, "\"");
      CmnVarStrEscapeJSON(out, e->key != nullptr ? e->key : "");
      Put(out, "\":");
    } else {
      if (e->key != nullptr) PutKey(out, e->key);
      Put(out, "=");
    }
    if (mask && e->key != nullptr && StrIStr(e->key, "pass") != nullptr) {
      PutStringValue(out, kMasked, inner);
    } else {
      CmnVarSerializeValue(out, &e->value, i + 1, inner);
    }
    if (!json) {
      Put(out, ";");
    } else if (k + 1 < value->len) {
      Put(out, ",");
    }
    Put(out, nl);
  }
  if (braces) {
    Put(out, t[i]);
    Put(out, "}");
  }
}

// ---- entry points ----

void CmnVarSerializeValue(Variant* out, const Variant* value, int32_t depth, VarTextOptions* options) {
  VarTextOptions zero = {};
  if (options == nullptr) options = &zero;
  Variant* s = CmnVarAsString(out, nullptr);
  if (s == nullptr) return;
  IndentTable(options);
  if (value == nullptr || value->cls == nullptr || value->cls->serialize == nullptr) {
    VarSerializeNull(s, value, depth, options);
  } else {
    value->cls->serialize(s, value, depth, options);
  }
}

Variant* CmnVarSerialize(Variant* result, Variant* target, const Variant* value, VarTextOptions* options) {
  VarTextOptions zero = {};
  if (options == nullptr) options = &zero;
  Variant local = VarUndef;
  Variant* s = CmnVarAsString(target, &local);
  if (s == nullptr) return VarStrFail(result, target, &local);
  // The text is built in an owned string and then appended in one step, so
  // that a fixed buffer either takes all of it or stays as it was.
  Variant text = VarUndef;
  text.cls = &varClassString;
  int32_t before = s->len;
  if (s->cls == &varClassString) {
    CmnVarSerializeValue(s, value, 0, options);
  } else {
    CmnVarSerializeValue(&text, value, 0, options);
    bool ok = VarStrAppendBytes(s, text.data.s != nullptr ? text.data.s : "", text.len) != 0;
    CmnVarFree(&text);
    if (!ok) return VarStrFail(result, target, &local);
  }
  if ((options->flags & VAR_TEXT_BASE64) != 0 && s->len > 0) {
    // The whole text, with what the target held before, becomes its base64
    // form.  A fixed buffer without the room for it goes back to what it held.
    Variant encoded;
    if (CmnBase64EncodeVar(&encoded, s, s->data.s, static_cast<size_t>(s->len), 0)->cls == nullptr) {
      s->len = before;
      if (s->data.s != nullptr) s->data.s[before] = '\0';
      return VarStrFail(result, target, &local);
    }
  }
  return VarStrResult(result, target, &local);
}

Variant* CmnVarSerializeEx(Variant* result, Variant* target, const Variant* value, int32_t flags) {
  VarTextOptions options = {};
  options.flags = flags;
  return CmnVarSerialize(result, target, value, &options);
}

Variant* CmnVarSerializeDef(Variant* result, Variant* target, const Variant* value) {
  return CmnVarSerializeEx(result, target, value, 0);
}

char* CmnVarToText(const Variant* value, VarTextOptions* options) {
  Variant text = VarUndef;
  text.cls = &varClassString;
  CmnVarSerialize(nullptr, &text, value, options);
  if (text.len == 0) {
    CmnVarFree(&text);
    return nullptr;
  }
  return text.data.s;
}

char* CmnVarToTextDef(const Variant* value) { return CmnVarToText(value, nullptr); }

char* CmnVarToTextFlags(const Variant* value, int32_t flags) {
  VarTextOptions options = {};
  options.flags = flags;
  return CmnVarToText(value, &options);
}

void VarDbgDump(int32_t level, const Variant* value) {
  if (!DbgIsLevelOn(level)) return;
  char* text = CmnVarToTextFlags(value, VAR_TEXT_MASK);
  DbgPlain(level, "[VarDbgDump] %p\n%s", static_cast<const void*>(value), text != nullptr ? text : "<null>");
  safe_free(text, rcsid, __LINE__);
}

int CmnVarToStr(StrMsg* msg, const Variant* value) {
  char* text = CmnVarToTextDef(value);
  int r = StrMsgAppendL(msg, text != nullptr ? text : "");
  safe_free(text, rcsid, __LINE__);
  return r;
}

int CmnVarToStrMsg(const Variant* value) { return CmnVarToStr(StrMsgGetPtd(), value); }

// ---- XML attributes ----

// The key of the attribute entry of element `key` into `buffer` (1024 bytes).
static const char* AttrKey(char* buffer, const char* key) {
  StrFormat(buffer, 1023, "%s%s", kAttrPrefix, key != nullptr ? key : "");
  return buffer;
}

int CmnVarListSetAttr(Variant* list, const char* key, const char* name, const char* text) {
  char buffer[1024];
  Variant* attrs = CmnVarListGetOrAdd(list, AttrKey(buffer, key));
  if (attrs == nullptr) return 0;
  Variant v;
  CmnVarNewString(&v, text);
  if (CmnVarListSet(attrs, name, v) == nullptr) {
    CmnVarFree(&v);
    return 0;
  }
  return 1;
}

Variant* CmnVarListSetAttrList(Variant* list, const char* key, Variant attributes) {
  char buffer[1024];
  return CmnVarListSet(list, AttrKey(buffer, key), attributes);
}

Variant* CmnVarListGetAttrs(const Variant* list, const char* key) {
  char buffer[1024];
  return CmnVarListGet(list, AttrKey(buffer, key));
}
