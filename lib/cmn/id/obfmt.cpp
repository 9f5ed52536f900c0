// Small identifier formats: bounded snprintf into the caller's or the
// context's buffers, and two static name tables indexed by code.
#include "cmn/id/obfmt.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/msg/strmsg.h"
#include "cmn/text/str.h"

// Builds and takes apart short labels and names in fixed-size buffers, cutting what does not fit.
// Label functions write into per-context buffers, so a result must be used or copied before the
// same function runs again; the others fill buffers of the caller. StrMediumLabel relies on
// StrParseDriveSpec to part the drive name from its side, and both field readers go through
// ParseFields, which turns empty fields into NULL.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/obfmt.cpp#1 $";

// The name from the cell's global options shown in medium labels.  No field
// of the options record carries one, and the agents never fill the record,
// so the name is never set.  (Replaced by the global-options name.)
static const char* LocalGlobalOptionsName(void) { return ""; }

// Lets NULL texts count as empty; a NULL passed to %s or to the string searches would be undefined
// behaviour.
static const char* Or(const char* s) { return s != nullptr ? s : ""; }

int StrFormatCountLabel(char* out, const char* text, long n) {
  int len = snprintf(out, OBFMT_TEXT_MAX + 1, "%6s %ld", Or(text), n);
  // snprintf returns the length the full text would have had, so it is brought down to what was
  // stored: 100 characters with n = 1 would need 102, and 80 is returned.
  return len > OBFMT_TEXT_MAX ? OBFMT_TEXT_MAX : len;
}

int StrParseDriveSpec(const char* text, char* name, int* side) {
  const char* p = Or(text);
  while (*p == ' ') p++;
  StrCopy(name, p, OBFMT_TEXT_MAX);
  *side = -1;
  // Blanks up to and including ".fd" belong to the name. For "a.fd 1" the search starts behind
  // "a.fd", finds the blank there and yields side 1; "a b.fd" has no blank left to find and stays
  // whole.
  char* fd = strstr(name, ".fd");
  char* from = fd != nullptr ? fd + 3 : name;
  char* blank = strrchr(from, ' ');
  if (blank != nullptr) {
    *blank = '\0';
    int number;
    // The name has already been cut at the blank, so "x y" becomes "x" even though no number
    // follows and the side stays -1.
    if (sscanf(blank + 1, "%d", &number) == 1) *side = number;
  }
  return 0;
}

const char* StrDeviceLabel(int flags, const char* text, const char* s) {
  char* out = CmnGetPtd()->deviceLabel;
  size_t size = sizeof CmnGetPtd()->deviceLabel;
  if ((flags & OBFMT_LABEL_TEXT) != 0) {
    if (Or(s)[0] != '\0') {
      // Only the bracketed text has its own limit; `s` takes whatever room is left in the buffer.
      snprintf(out, size, "[%.39s] %s", Or(text), s);
    } else {
      snprintf(out, size, "[%.39s]", Or(text));
    }
  } else {
    StrCopy(out, s, OBFMT_TEXT_MAX);
  }
  return out;
}

const char* StrMediumLabel(const char* s, const char* drive, const char* text) {
  char* out = CmnGetPtd()->mediumLabel;
  size_t size = sizeof CmnGetPtd()->mediumLabel;
  if (Or(text)[0] == '\0') {
    const char* name = LocalGlobalOptionsName();
    if (name[0] != '\0') {
      snprintf(out, size, "[%s] %s", name, Or(s));
    } else {
      StrCopy(out, s, size - 1);
    }
    return out;
  }
  char driveName[OBFMT_TEXT_MAX + 1];
  int side = -1;
  StrParseDriveSpec(drive, driveName, &side);
  // Any side other than 0 or 1, including -1 for none given, shows no letter.
  const char* sideText = side == 0 ? " A" : (side == 1 ? " B" : "");
  if (Or(s)[0] != '\0') {
    snprintf(out, size, "[%s: %5s%s] %s", text, driveName, sideText, s);
  } else {
    snprintf(out, size, "[%s: %5s%s]", text, driveName, sideText);
  }
  return out;
}

int StrJoinUnderscore(char* out, const char* a, const char* b) {
  int len = snprintf(out, OBFMT_TEXT_MAX + 1, "%s%c%s", Or(a), '_', Or(b));
  return len > OBFMT_TEXT_MAX ? OBFMT_TEXT_MAX : len;
}

int StrSplitLastUnderscore(const char* text, char* left, char* right) {
  // Emptied before `text` is read, so neither output may be the buffer that holds `text`.
  left[0] = '\0';
  right[0] = '\0';
  const char* underscore = strrchr(Or(text), '_');
  if (underscore == nullptr) return 0;
  StrNCopy(left, text, (size_t)(underscore - text), OBFMT_TEXT_MAX);
  StrCopy(right, underscore + 1, OBFMT_TEXT_MAX);
  return 1;
}

int StrBaseNameIs(const char* path, const char* name) {
  const char* slash = strrchr(Or(path), '/');
  // A path ending in '/' has an empty base name, which matches only an empty or NULL `name`.
  const char* base = slash != nullptr ? slash + 1 : Or(path);
  return strcasecmp(base, Or(name)) == 0 ? 0 : -1;
}

const char* ObjTypeName(int code) {
  static const char* const kNames[] = {"OBJ_UNKNOWN", "OBJ_DIR",     "OBJ_FILE",   "OBJ_FIFO",        "OBJ_BDEV",
                                       "OBJ_CDEV",    "OBJ_SLINK",   "OBJ_SOCKET", "OBJ_NETSPEC",     "OBJ_CDF",
                                       "OBJ_XNAM",    "OBJ_DFSMNTPOINT", "OBJ_DOOR", "OBJ_ALIAS"};
  // The bound follows the table's size, but the order of entries is the mapping itself: new names
  // go at the end.
  if (code < 0 || code >= (int)(sizeof kNames / sizeof kNames[0])) return kNames[0];
  return kNames[code];
}

const char* LogLevelName(int code) {
  static const char* const kNames[] = {"ZR4_LOG_NONE", "ZR4_LOG_ALL", "ZR4_LOG_DIRS", "ZR4_LOG_FILENAME"};
  // Codes start at 1, hence the shift by one below. The upper bound is written out and must change
  // together with the table.
  if (code < 1 || code > 4) return "ZR4_LOG_UNKNOWN";
  return kNames[code - 1];
}

// Reads n fields into `fields`, an empty field becoming NULL.
static int ParseFields(StrMsg* msg, int n, char** fields) {
  int rc = StrParseArrayL(msg != nullptr ? msg : StrMsgGetPtd(), n, fields);
  // Runs after a failed parse too, so the callers clear the record first: fields that were not
  // reached must be NULL, not stray pointers.
  for (int i = 0; i < n; i++) {
    if (fields[i] != nullptr && fields[i][0] == '\0') fields[i] = nullptr;
  }
  return rc == 0 ? 0 : -1;
}

int StrParseFields10(StrMsg* msg, StrFields10* rec) {
  *rec = StrFields10{};
  int rc = ParseFields(msg, 10, rec->field);
  rec->first = rec->field[0];
  char* blank = rec->first != nullptr ? strchr(rec->first, ' ') : nullptr;
  if (blank != nullptr) {
    char* dir = CmnGetPtd()->strPathDir;
    // The part before the blank is copied instead of cut in place, which keeps field[0] whole. The
    // split is done even when fields are missing and rc is -1.
    StrNCopy(dir, rec->first, (size_t)(blank - rec->first), sizeof CmnGetPtd()->strPathDir - 1);
    rec->head = dir;
    rec->first = blank + 1;
  }
  return rc;
}

int StrParseFields7(StrMsg* msg, StrFields7* rec) {
  *rec = StrFields7{};
  return ParseFields(msg, 7, rec->field);
}
