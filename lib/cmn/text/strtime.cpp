// Time stamps as text.
//
// Formatting goes through strftime on the local broken-down time; the
// results of StrFromTime and its siblings live in the context's 256-byte
// time-text buffer (CmnPtd), StrFromTimeAsc's in a rotating scratch string.
// The only other state is the exported replacement hook, NULL by default.
#include "cmn/text/strtime.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/strtime.cpp#1 $";

StrFromTimeExHookFn strFromTimeExHook = nullptr;

// ---- formatting ----

static const char* TimeFormat(int type) {
  switch (type) {
    case 1:
    case 5:
      return "%c";
    case 2:
      return "%m/%d/%Y %H:%M:%S";
    case 3:
      return "%Y-%m-%d %H:%M:%S";
    case 4:
      return "%x %H:%M";
    case 6:
      return "%m/%d/%y %H:%M:%S";
    case 7:
      return "%Y-%m-%d %H:%M";
    case 8:
      return "%Y-%m-%d %H:%M:%SZ";
    default:
      return "%x %X";
  }
}

// The text of a time that is not shown: "-".
static int NoTime(char* buf, size_t size) {
  StrCopy(buf, "-", size - 1);
  return 0;
}

int StrFromTimeEx(char* buf, size_t size, int type, time_t t) {
  if (strFromTimeExHook != nullptr) return strFromTimeExHook(buf, size, type, t);
  if (buf == nullptr || size == 0) return 0;
  if (t == 0) return NoTime(buf, size);
  const char* format = TimeFormat(type);
  if (type == 8) {
    // Shift the time so that its local rendering shows the UTC fields.
    struct tm utc;
    if (gmtime_r(&t, &utc) != nullptr) {
      utc.tm_isdst = -1;
      t = mktime(&utc);
    }
  }
  struct tm* local = CmnLocalTime(t);
  size_t len = local != nullptr ? strftime(buf, size, format, local) : 0;
  if (len == 0) {
    int error = errno;
    DbgMessageM(rcsid, __LINE__, -2, "");
    DbgDumpStack(-2);
    DbgPlain(-2, "[%s] %s(fmt:%s, t:%d) failed, errno=%s", "StrFromTimeEx", "strftime", format, static_cast<int>(t),
             ErhStrError(error));
    errno = error;
    return NoTime(buf, size);
  }
  return static_cast<int>(len);
}

static char* TimeText(void) { return CmnGetPtd()->strTimeText; }

char* StrFromTime(time_t t) {
  StrFromTimeEx(TimeText(), sizeof CmnPtd::strTimeText, 1, t);
  return TimeText();
}

char* StrFromTimeType(time_t t, int type) {
  TimeText()[0] = '\0';
  StrFromTimeEx(TimeText(), sizeof CmnPtd::strTimeText, type, t);
  return TimeText();
}

char* StrFromTimeShort(time_t t) {
  StrFromTimeEx(TimeText(), sizeof CmnPtd::strTimeText, 6, t);
  return TimeText();
}

char* StrFromTimeDefault(time_t t) {
  StrFromTimeEx(TimeText(), sizeof CmnPtd::strTimeText, 0, t);
  return TimeText();
}

char* StrFromTimeAsc(time_t t) {
  char text[64] = "";
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr) text[0] = '\0';
  text[strcspn(text, "\r\n")] = '\0';
  size_t len = strlen(text);
  char* scratch = CmnScratchText((int32_t)len);
  memcpy(scratch, text, len + 1);
  return scratch;
}

time_t StrDayStart(time_t t) {
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return -1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Midnight may lie on the other side of a daylight-saving change than `t`.
  local.tm_isdst = -1;
  return mktime(&local);
}

// ---- reading ----

// One "%d" conversion: optional white space and sign, digits that fit an
// int.  Advances *pos behind the number; false when there is none.
static bool ReadInt(const char** pos, int* value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(*pos, &end, 10);
  if (end == *pos || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *pos = end;
  *value = static_cast<int>(v);
  return true;
}

time_t StrToTime(const char* text) {
  // The fields of "%d%*[-/]%d%*[-/]%d%*[ .T]%d%*[:.]%d%*[:.]%d": each number
  // after the first needs at least one of its separator characters before it.
  static const char* const separators[5] = {"-/", "-/", " .T", ":.", ":."};
  int field[6] = {0, 0, 0, 0, 0, 0};
  int assigned = 0;
  const char* p = text != nullptr ? text : "";
  for (int i = 0; i < 6; i++) {
    if (i > 0) {
      size_t run = strspn(p, separators[i - 1]);
      if (run == 0) break;
      p += run;
    }
    if (!ReadInt(&p, &field[i])) break;
    assigned++;
  }
  if (assigned != 3 && assigned != 6) return 0;
  int year = field[0];
  if (year >= 0 && year <= 68) {
    year += 2000;
  } else if (year >= 70 && year <= 99) {
    year += 1900;
  }
  if (year < 1970 || year > 2037) return 0;
  struct tm broken;
  memset(&broken, 0, sizeof broken);
  broken.tm_year = year - 1900;
  broken.tm_mon = field[1] - 1;
  broken.tm_mday = field[2];
  broken.tm_hour = field[3];
  broken.tm_min = field[4];
  broken.tm_sec = field[5];
  broken.tm_isdst = -1;
  time_t result = mktime(&broken);
  return result == static_cast<time_t>(-1) ? 0 : result;
}
