// Environment access.
//
// Context environment: a string hash in the context's CmnPtd, names and
// values heap copies.  A node's mark word is set once its value has been
// handed out by EnvCtxGet; such a value is never freed before the table is
// released.  Setting a handed-out name therefore puts a new node in front of
// the old one in its chain: lookups find the new node, the old one keeps its
// value alive until EnvCtxTableRelease.
#include "cmn/env/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/container/hash.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/text/str.h"
#include "cmn/text/strkv.h"
#include "cmn/trace/dbg.h"

// Reads and sets variables in the process environment or, while cmnDefine_CONTEXT_ENV is set, in a
// hash table that hangs on the current context. EnvGetString, EnvGetValue, EnvPut and EnvSet
// choose the side at each call, while EnvReadInt, EnvGetCopy and EnvSetenv use the process
// environment in both modes. The first context read of a name copies its process value into the
// table, and from then on the table answers for that name.
static const char rcsid[] = "$Id: /src/lib/cmn/env.cpp#1 $";

static const char* Text(const char* s) { return s != nullptr ? s : ""; }

int EnvReadInt(const char* name, int* value) {
  const char* text = name != nullptr ? getenv(name) : nullptr;
  // The parse goes into a local, so the caller's default in *value survives text that is not
  // accepted.
  int x = 0;
  if (text != nullptr && StrToIntBool(text, &x, nullptr) == 1) {
    *value = x;
    DbgPlain(18, "[%s] %s=%d", "EnvReadInt", Text(name), x);
    return 1;
  }
  DbgPlain(18, "[%s] %s=n/a (default:%d)", "EnvReadInt", Text(name), *value);
  return 0;
}

int EnvGetInt(const char* name) {
  int value = 0;
  EnvReadInt(name, &value);
  return value;
}

static char* CopyOrNull(const char* s) { return s != nullptr ? StrDup(s) : nullptr; }

char* EnvGetString(const char* name) {
  // In context mode this read marks the node as handed out although the caller only gets a copy,
  // so a later change of the name adds a node instead of replacing the value.
  const char* value = cmnDefine_CONTEXT_ENV ? EnvCtxGet(name) : GetEnv(name);
  if (value != nullptr) {
    DbgMessageM(rcsid, __LINE__, 18, "");
    DbgPlain(18, "[%s] ENV found %s = %s", "EnvGetString", Text(name), value);
  } else {
    DbgPlain(18, "[%s] ENV not found. %s = NULL", "EnvGetString", Text(name));
  }
  return CopyOrNull(value);
}

const char* EnvGetValue(const char* name) {
  const char* value = cmnDefine_CONTEXT_ENV ? EnvCtxGet(name) : GetEnv(name);
  if (value != nullptr) DbgPlain(10, "ENV VARIABLE read: %s=%s", Text(name), value);
  return value;
}

char* EnvGetValueCopy(const char* name) { return CopyOrNull(EnvGetValue(name)); }

char* EnvGetCopy(const char* name) { return CopyOrNull(name != nullptr ? getenv(name) : nullptr); }

static char* EnvLookup(const char* name, void*) { return EnvGetString(name); }

char* StrExpandEnv(const char* s) { return StrExpandVariables(s, EnvLookup, nullptr); }

int EnvPut(const char* text) {
  if (cmnDefine_CONTEXT_ENV) {
    EnvCtxPut(text);
    return 0;
  }
  if (PutEnv(text) != 0) {
    // The trace calls may change errno, so putenv's code is saved first and put back for the
    // caller.
    int err = errno;
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgPlain(-2, "PutEnv: putenv() failed, errcode=%d [env=%s]", err, Text(text));
    errno = err;
    return -1;
  }
  DbgPlain(10, "ENV VARIABLE set: %s", Text(text));
  return 0;
}

int EnvSet(const char* name, const char* value) {
  if (cmnDefine_CONTEXT_ENV) {
    EnvCtxSet(name, value);
    return 0;
  }
  std::string text = std::string(Text(name)) + "=" + Text(value);
  char* heap = StrDup(text.c_str());
  int rc = EnvPut(heap);
  // PutEnv gives putenv a copy of its own, so this temporary text can be freed whether or not the
  // call worked.
  safe_free(heap, rcsid, __LINE__);
  return rc;
}

int EnvSetenv(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') return -1;
  return setenv(name, Text(value), 1);
}

// ---------------------------------------------------------------------------
// Context environment

static void FreeText(void* p) { safe_free(p, rcsid, __LINE__); }

static void* CopyText(const void* p) { return StrDup(static_cast<const char*>(p)); }

hash_t* EnvCtxTable(void) {
  CmnPtd* ptd = CmnGetPtd();
  if (ptd->envTable == nullptr) {
    hash_t* table = static_cast<hash_t*>(safe_calloc(1, sizeof(hash_t), rcsid, __LINE__));
    hash_init(table, hashfn_tstring, hashcmp_tstring, 997);
    ptd->envTable = table;
    // The release and inherit functions travel with the table, so the code that destroys or
    // inherits a record can call them through it.
    ptd->envTableRelease = EnvCtxTableRelease;
    ptd->envTableInherit = EnvCtxTableInherit;
  }
  return static_cast<hash_t*>(ptd->envTable);
}

// Two nulls are equal, but a null and an empty string are not.
static bool SameValue(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

void EnvCtxSet(const char* name, const char* value) {
  if (name == nullptr) return;
  hash_t* table = EnvCtxTable();
  HashPos pos;
  if (!hash_find(&pos, table, name)) {
    // After a miss, pos already names the place to insert. A null value is stored as null here,
    // whereas a change to an existing node stores "".
    hash_insert(&pos, CopyText(name), CopyOrNull(value));
    return;
  }
  HashNode* node = *pos.link;
  const char* old = static_cast<const char*>(node->value);
  // An equal value leaves the node alone, so pointers already given out stay current and repeated
  // sets do not lengthen the chain.
  if (SameValue(old, value)) return;
  if (node->mark != 0) {
    // The old value was handed out: a new node shadows the old one.
    HashNode* fresh = static_cast<HashNode*>(calloc(1, sizeof(HashNode)));
    if (fresh == nullptr) SafememOutOfMemory(sizeof(HashNode), rcsid, __LINE__);
    // calloc leaves mark at 0, so the new value can still be replaced in place until it is read.
    // Set "first", read it, then set "second" and "third": "second" is freed and the chain holds
    // two nodes, not three.
    fresh->key = CopyText(name);
    fresh->value = CopyText(Text(value));
    fresh->next = node;
    *pos.link = fresh;
    // The node is linked in by hand, without hash_insert, so the count has to be raised here. It
    // therefore includes shadowed nodes.
    table->count++;
    return;
  }
  safe_free(node->value, rcsid, __LINE__);
  node->value = CopyText(Text(value));
}

void EnvCtxPut(const char* text) {
  const char* eq = text != nullptr ? strchr(text, '=') : nullptr;
  if (eq == nullptr) return;
  // Only the first '=' splits the text: "A=b=c" sets A to "b=c".
  std::string name(text, eq);
  EnvCtxSet(name.c_str(), eq + 1);
}

const char* EnvCtxGet(const char* name) {
  if (name == nullptr) return nullptr;
  hash_t* table = EnvCtxTable();
  HashPos pos;
  if (hash_find(&pos, table, name)) {
    HashNode* node = *pos.link;
    node->mark = 1;
    return static_cast<const char*>(node->value);
  }
  const char* value = getenv(name);
  // A miss is not stored, so a variable that appears in the process environment later is still
  // found.
  if (value == nullptr) return nullptr;
  hash_insert(&pos, CopyText(name), CopyText(value));
  HashNode* node = *pos.link;
  node->mark = 1;
  return static_cast<const char*>(node->value);
}

void EnvCtxTableRelease(CmnPtd* ptd) {
  if (ptd == nullptr || ptd->envTable == nullptr) return;
  hash_t* table = static_cast<hash_t*>(ptd->envTable);
  hash_destroy(table, FreeText, FreeText);
  safe_free(table, rcsid, __LINE__);
  // With the pointer cleared, a second release does nothing and the next EnvCtxTable call builds a
  // new table.
  ptd->envTable = nullptr;
}

void EnvCtxTableInherit(const CmnPtd* from, CmnPtd* to) {
  if (to == nullptr) return;
  // This comes before the check of the source, so a source without a table leaves the target
  // without one too.
  EnvCtxTableRelease(to);
  if (from == nullptr || from->envTable == nullptr) return;
  hash_t* table = static_cast<hash_t*>(safe_calloc(1, sizeof(hash_t), rcsid, __LINE__));
  hash_copy(table, static_cast<const hash_t*>(from->envTable), CopyText, CopyText);
  to->envTable = table;
  to->envTableRelease = EnvCtxTableRelease;
  to->envTableInherit = EnvCtxTableInherit;
}
