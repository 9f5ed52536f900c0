// XJID texts and the process-wide database id.  The reader tries the current,
// compatible and number-only forms in turn; each must use the whole text,
// which a trailing "%c" that must not match makes sscanf check.
#include "cmn/id/xjid.h"

#include <cstdio>
#include <cstring>

#include "cmn/container/hash.h"
#include "cmn/core/cmnptd.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Writes XJIDs as text, reads them back, and hashes and orders them. A writer formats into a local
// array and returns a copy of it in a scratch text. One static record holds the database id; the
// number-only form takes its id from there, so CmnSetDatabaseUUID has to run before such texts are
// read. Normalising chains the reader and the current writer, and hashing goes through the
// compatible text.
static const char rcsid[] = "$Id: /src/lib/cmn/xjid.cpp#1 $";

#define XJID_ID_FORMAT                                                                              \
  "%02hX%02hX%02hX%02hX-%02hX%02hX-%02hX%02hX-%02hX%02hX-%02hX%02hX%02hX%02hX%02hX%02hX"
#define XJID_ID_SCAN "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"
#define XJID_ID_ARGS(b)                                                                                      \
  (unsigned short)b[0], (unsigned short)b[1], (unsigned short)b[2], (unsigned short)b[3], (unsigned short)b[4], \
      (unsigned short)b[5], (unsigned short)b[6], (unsigned short)b[7], (unsigned short)b[8],                  \
      (unsigned short)b[9], (unsigned short)b[10], (unsigned short)b[11], (unsigned short)b[12],               \
      (unsigned short)b[13], (unsigned short)b[14], (unsigned short)b[15]
#define XJID_ID_PTRS(b)                                                                                       \
  &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], \
      &b[15]

static const XJID kZero = {};

static CmnDatabaseUUIDRec databaseId;

void CmnSetDatabaseUUID(CmnDatabaseId id) {
  XJID shown = {};
  memcpy(shown.id, id.word, sizeof shown.id);
  DbgPlain(30, "CmnSetDatabaseUUID:%s", StrFromXJIDId(&shown));
  databaseId.id = id;
  databaseId.isSet = 1;
}

const CmnDatabaseUUIDRec* CmnGetDatabaseUUID(void) { return &databaseId; }

// A scratch copy of a formatted text.
static const char* Scratch(const char* text) {
  size_t n = strlen(text);
  char* s = CmnScratchText((int32_t)n);
  memcpy(s, text, n + 1);
  return s;
}

const char* StrFromXJID(const XJID* xjid) {
  const XJID* x = xjid != nullptr ? xjid : &kZero;
  char text[80];
  snprintf(text, sizeof text, XJID_ID_FORMAT "/%llu", XJID_ID_ARGS(x->id), (unsigned long long)x->number);
  return Scratch(text);
}

const char* StrFromXJIDCompat(const XJID* xjid) {
  const XJID* x = xjid != nullptr ? xjid : &kZero;
  char text[80];
  // The low half comes first: 4294967301, which is 4294967296 + 5, is written as "5 1" before the
  // id.
  snprintf(text, sizeof text, "%u %u " XJID_ID_FORMAT, (unsigned)(x->number & 0xFFFFFFFFu),
           (unsigned)(x->number >> 32), XJID_ID_ARGS(x->id));
  return Scratch(text);
}

const char* StrFromXJIDId(const XJID* xjid) {
  const XJID* x = xjid != nullptr ? xjid : &kZero;
  char text[40];
  snprintf(text, sizeof text, XJID_ID_FORMAT, XJID_ID_ARGS(x->id));
  return Scratch(text);
}

int StrToXJID(XJID* xjid, const char* text) {
  XJID scratch;
  XJID* x = xjid != nullptr ? xjid : &scratch;
  *x = XJID{};
  if (text == nullptr || *text == '\0') {
    DbgPlain(199, " [%s] str: null", "StrToXJID");
    return -1;
  }
  // A scan that fails half way may already have stored bytes: a compatible text starting with
  // 1912276171 fills four of them before the missing '-' stops the first scan. They land here, so
  // the record stays zero until a whole form has matched.
  uint8_t b[16];
  unsigned long long number = 0;
  unsigned int low = 0, high = 0;
  char rest;
  // 16 id bytes and the number make 17; a character behind them would be stored in rest and make
  // it 18.
  if (sscanf(text, XJID_ID_SCAN "/%llu%c", XJID_ID_PTRS(b), &number, &rest) == 17) {
    memcpy(x->id, b, 16);
    x->number = number;
    return 0;
  }
  if (sscanf(text, "%u %u " XJID_ID_SCAN "%c", &low, &high, XJID_ID_PTRS(b), &rest) == 18) {
    memcpy(x->id, b, 16);
    x->number = (uint64_t)high << 32 | low;
    return 0;
  }
  // The blank before %c skips white space, so " 7 " is read while "7 x" counts 2. The two longer
  // forms have no such blank and refuse even a trailing space.
  if (sscanf(text, "%u %c", &low, &rest) == 1) {
    if (low != 0) {
      x->number = low;
      // The id is the database id the process was told (all zero until then).
      memcpy(x->id, CmnGetDatabaseUUID()->id.word, sizeof x->id);
    }
    return 0;
  }
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "[%s] invalid string:%s", "StrToXJID", text);
  return -1;
}

const char* StrNormalizeXJID(const char* text) {
  XJID x;
  // The result code can be ignored, since a failed read leaves the record zeroed.
  StrToXJID(&x, text);
  return StrFromXJID(&x);
}

// Equal records give equal texts and so equal hashes. Each call takes one scratch text, which
// brings older ones nearer to reuse.
uint64_t XJIDHash(const XJID* xjid) { return hashfn_tstring(StrFromXJIDCompat(xjid)); }

int XJIDCompare(const XJID* a, const XJID* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  if (a->number != b->number) return a->number < b->number ? -1 : 1;
  int rc = memcmp(a->id, b->id, 16);
  // Only the sign of memcmp's result is defined, hence the mapping to -1, 0 and 1.
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}
