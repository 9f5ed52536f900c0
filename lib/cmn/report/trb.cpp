// Troubleshooting index.  The table is a heap array of rows {set, number,
// description, action} ended by a row of four -1, grown in blocks of 512
// zeroed rows; it is built once from catalogue set 253 and scanned in order.
#include "cmn/report/trb.h"

#include <cstdio>
#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/report/nls.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Turns the catalogue's index texts into one process-wide table and answers look-ups in it by
// linear scan. The look-ups go through FindRow, which calls TrbInit while trbTable is null, so
// callers need no set-up call. TrbParseNext takes the same path through TrbIsExtendedMessage to
// decide which bracketed references to return. Row pointers point into trbTable and end with
// TrbExit, so calls that build or free the table must not overlap with others.
static const char rcsid[] = "$Id: /src/lib/cmn/trb.cpp#1 $";

#define TRB_LEVEL 99
#define TRB_BLOCK 512
#define TRB_SET 253

struct TrbRow {
  int set;
  int number;
  int description;
  int action;
};

static TrbRow* trbTable;

int TrbInit(void) {
  DbgFcnIn(rcsid, __LINE__, "TrbInit", TRB_LEVEL, "setNo=%d, msgNo=%d", TRB_SET, 0);
  if (trbTable != nullptr) {
    DbgPlain(TRB_LEVEL, "TRB was already initialized!");
    DbgFcnOut(rcsid, __LINE__, "TrbInit", TRB_LEVEL, "(int) %d", 0);
    return 0;
  }
  int capacity = TRB_BLOCK;
  TrbRow* table = static_cast<TrbRow*>(safe_calloc(capacity, sizeof(TrbRow), rcsid, __LINE__));
  int rows = 0;
  for (int n = 1;; n++) {
    TrbRow r;
    if (sscanf(NlsGetMessageVA(TRB_SET, n, NlsArgList{nullptr, 0}), "%d:%d,\t%d ,\t%d", &r.set, &r.number,
               &r.description, &r.action) != 4) {
      break;
    }
    // Room is kept for the end row too. With capacity 512 the table grows at rows = 511: the new
    // row takes slot 511 and the end row can still go to slot 512.
    if (rows + 1 >= capacity) {
      table = static_cast<TrbRow*>(safe_realloc(table, (capacity + TRB_BLOCK) * sizeof(TrbRow), rcsid, __LINE__));
      // The new block starts at the old capacity, so capacity may be raised only after this line.
      memset(table + capacity, 0, TRB_BLOCK * sizeof(TrbRow));
      capacity += TRB_BLOCK;
    }
    table[rows++] = r;
  }
  table[rows] = TrbRow{-1, -1, -1, -1};
  // Published last, with the end row in place, because FindRow stops only there or at a match.
  trbTable = table;
  DbgPlain(TRB_LEVEL, "Number of TRB messages is: %d", rows);
  DbgFcnOut(rcsid, __LINE__, "TrbInit", TRB_LEVEL, "(int) %d", 0);
  return 0;
}

void TrbExit(void) {
  if (trbTable != nullptr) safe_free(trbTable, rcsid, __LINE__);
  trbTable = nullptr;
}

// The row of (set, number) and its position from 1, or NULL.
static const TrbRow* FindRow(int set, int number, int* position) {
  if (trbTable == nullptr && TrbInit() != 0) return nullptr;
  if (trbTable == nullptr) return nullptr;
  // Both numbers must be -1 to end the scan. If the catalogue repeats a pair, the first row wins.
  for (int k = 0; trbTable[k].set != -1 || trbTable[k].number != -1; k++) {
    if (trbTable[k].set == set && trbTable[k].number == number) {
      if (position != nullptr) *position = k + 1;
      return &trbTable[k];
    }
  }
  return nullptr;
}

// Positions count from 1 so that 0 can mean "no row"; *description and *action then keep what the
// caller had in them.
int TrbGetExtendedInfo(int set, int number, int* description, int* action) {
  DbgFcnIn(rcsid, __LINE__, "TrbGetExtendedInfo", TRB_LEVEL, "setNo=%d, msgNo=%d", set, number);
  int position = 0;
  const TrbRow* r = FindRow(set, number, &position);
  if (r != nullptr) {
    if (description != nullptr) *description = r->description;
    if (action != nullptr) *action = r->action;
    DbgPlain(TRB_LEVEL, "%d, trbDec=%d, trbAct=%d", position, r->description, r->action);
  }
  DbgFcnOut(rcsid, __LINE__, "TrbGetExtendedInfo", TRB_LEVEL, "(int) %d", position);
  return position;
}

int TrbIsExtendedMessage(int set, int number) {
  DbgFcnIn(rcsid, __LINE__, "TrbIsExtendedMessage", TRB_LEVEL, "setNo=%d, msgNo=%d", set, number);
  const TrbRow* r = FindRow(set, number, nullptr);
  // One number above 0 is enough: a row with 3 and -1 gives 1, while a row with 0 and 0 gives 0
  // although it exists.
  int result = (r != nullptr && (r->description > 0 || r->action > 0)) ? 1 : 0;
  DbgFcnOut(rcsid, __LINE__, "TrbIsExtendedMessage", TRB_LEVEL, "(int) %d", result);
  return result;
}

// A number of the row of (set, number), -1 without a row; traced under `name`.
static int RowNumber(const char* name, int set, int number, int TrbRow::*field) {
  DbgFcnIn(rcsid, __LINE__, name, TRB_LEVEL, "setNo=%d, msgNo=%d", set, number);
  const TrbRow* r = FindRow(set, number, nullptr);
  int result = r != nullptr ? r->*field : -1;
  DbgFcnOut(rcsid, __LINE__, name, TRB_LEVEL, "(int) %d", result);
  return result;
}

// Returns the number itself, so a plain truth test would take the -1 of a missing row for a yes.
int TrbHasDescription(int set, int number) { return RowNumber("TrbHasDescription", set, number, &TrbRow::description); }

int TrbHasAction(int set, int number) { return RowNumber("TrbHasAction", set, number, &TrbRow::action); }

int TrbParseNext(char* text, char*** list) {
  DbgFcnIn(rcsid, __LINE__, "TrbParseNext", TRB_LEVEL, "setNo=%d, msgNo=%d", 0, 0);
  if (list != nullptr) *list = nullptr;
  if (text == nullptr || list == nullptr) {
    DbgFcnOut(rcsid, __LINE__, "TrbParseNext", TRB_LEVEL, "(int) %d", 0);
    return 0;
  }
  int slots = StrCountChar(text, '[');
  // The number of "[" bounds the entries, so count cannot run past the array. The array exists
  // even when no reference qualifies, and the caller still has to free it then.
  if (slots > 0) *list = static_cast<char**>(safe_calloc(slots, sizeof(char*), rcsid, __LINE__));
  int count = 0;
  for (char* open = strchr(text, '['); open != nullptr; open = strchr(open + 1, '[')) {
    *open = 'X';
    const char* close = strchr(open + 1, ']');
    size_t n = close != nullptr ? static_cast<size_t>(close - (open + 1)) : strlen(open + 1);
    char inside[64];
    if (n >= sizeof inside) continue;
    memcpy(inside, open + 1, n);
    inside[n] = '\0';
    int set = 0, number = 0;
    char extra;
    // The trailing %c catches leftovers: "12:5" converts two items, "12:6x" three. The search
    // resumes just after the current "[", so "[a[12:5]" fails here first and then yields 12:5 from
    // the inner bracket.
    if (sscanf(inside, "%d:%d%c", &set, &number, &extra) != 2) continue;
    if (!TrbIsExtendedMessage(set, number)) continue;
    (*list)[count++] = StrDupLen(inside, n);
  }
  DbgFcnOut(rcsid, __LINE__, "TrbParseNext", TRB_LEVEL, "(int) %d", count);
  return count;
}
