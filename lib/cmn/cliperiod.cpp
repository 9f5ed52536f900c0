// Period texts from catalogue messages: a message chosen by type around a
// base number, with one or two texts and a time, a count of days or weeks,
// or both texts.  The result lives in the context record's period buffer
// (255 characters) until the next call.
#include <ctime>
#include <string>

#include "cmn/cli.h"
#include "cmn/clistandin.h"
#include "cmn/cmnptd.h"
#include "cmn/strtime.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cliperiod.cpp#1 $";

static bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// The message (set, number) with the chosen texts (both when text 2 is not
// empty, else text 1 when not empty, else none), then the time text `when`
// when it is not NULL.
static std::string Message(int set, int number, const char* t1, const char* t2, const char* when = nullptr) {
  const char* a = t1 != nullptr ? t1 : "";
  if (!Empty(t2)) {
    return when != nullptr ? LocalNlsGetMessage(set, number, a, t2, when) : LocalNlsGetMessage(set, number, a, t2);
  }
  if (!Empty(t1)) return when != nullptr ? LocalNlsGetMessage(set, number, a, when) : LocalNlsGetMessage(set, number, a);
  return when != nullptr ? LocalNlsGetMessage(set, number, when) : LocalNlsGetMessage(set, number);
}

// The message with the chosen texts, then a count and its unit text.
static std::string CountMessage(int set, int number, const char* t1, const char* t2, int count, const char* unit) {
  const char* a = t1 != nullptr ? t1 : "";
  if (!Empty(t2)) return LocalNlsGetMessage(set, number, a, t2, count, unit);
  if (!Empty(t1)) return LocalNlsGetMessage(set, number, a, count, unit);
  return LocalNlsGetMessage(set, number, count, unit);
}

// Type 2: the period as a count and its unit text (days, one day, one week,
// weeks), with "expired" and the flag's text appended to the unit.
static int Period(int64_t seconds, time_t startTime, int flag, std::string* unit) {
  int64_t days = seconds / 86400;
  int64_t count = days;
  int unitNumber = 31;
  if (days == 1) {
    unitNumber = 30;
  } else if (days == 7) {
    count = 1;
    unitNumber = 32;
  } else if (days != 0 && days % 7 == 0) {
    count = days / 7;
    unitNumber = 33;
  }
  *unit = LocalNlsGetMessage(30, unitNumber);
  if (startTime != 0 && (int64_t)startTime + seconds < (int64_t)time(nullptr)) *unit += LocalNlsGetMessage(30, 34);
  if (flag) *unit += LocalNlsGetMessage(30, 37);
  return (int)count;
}

static char* Build(const CliPeriodRec& r, bool fromRecord) {
  char* buffer = CmnGetPtd()->cliPeriodText;
  std::string text;
  switch (r.type) {
    case 0:
      text = Message(r.set, r.base + 2, r.text1, r.text2);
      break;
    case 1: {
      const char* when = !Empty(r.text2) ? StrFromTime((time_t)r.seconds) : StrFromTimeDefault((time_t)r.seconds);
      std::string copy = when != nullptr ? when : "";
      text = Message(r.set, r.base + 1, r.text1, r.text2, copy.c_str());
      break;
    }
    case 2: {
      std::string unit;
      int count = Period(r.seconds, r.startTime, r.flag, &unit);
      const char* u = unit.c_str();
      bool plain = !fromRecord || !Empty(r.text2);
      if (count == 0)
        text = Message(r.set, r.base + 2, r.text1, r.text2);
      else if (!plain && r.countOverride >= 0)
        text = CountMessage(r.set, r.base - 4, r.text1, r.text2, r.countOverride, u);
      else if (!plain && !Empty(r.text3) && !Empty(r.text4))
        text = CountMessage(r.set, r.base - 1, r.text1, r.text2, count, u);
      else if (!plain && !Empty(r.text3))
        text = CountMessage(r.set, r.base - 3, r.text1, r.text2, count, u);
      else if (!plain && !Empty(r.text4))
        text = CountMessage(r.set, r.base - 2, r.text1, r.text2, count, u);
      else
        text = CountMessage(r.set, r.base, r.text1, r.text2, count, u);
      break;
    }
    case 3: {
      int number = fromRecord ? r.base + 3 : r.base + 12;
      const char* t1 = r.text1 != nullptr ? r.text1 : "";
      text = Empty(r.text2) ? LocalNlsGetMessage(r.set, number, t1) : LocalNlsGetMessage(r.set, number, t1, r.text2);
      break;
    }
    default:
      return buffer;
  }
  if (r.flag && r.type != 2) text += LocalNlsGetMessage(30, 37);
  snprintf(buffer, sizeof CmnGetPtd()->cliPeriodText, "%s", text.c_str());
  return buffer;
}

char* CliPeriodText(int set, int base, int type, int64_t seconds, const char* text1, const char* text2,
                    time_t startTime, int flag) {
  CliPeriodRec r;
  CliPeriodRecInit(&r);
  r.set = set;
  r.base = base;
  r.type = type;
  r.seconds = seconds;
  r.text1 = text1;
  r.text2 = text2;
  r.startTime = startTime;
  r.flag = flag;
  return Build(r, false);
}

char* CliPeriodTextRec(CliPeriodRec rec) { return Build(rec, true); }

void CliPeriodRecInit(CliPeriodRec* rec) {
  if (rec == nullptr) return;
  rec->set = 0;
  rec->base = 0;
  rec->type = -1;
  rec->seconds = -1;
  rec->text1 = "";
  rec->text2 = "";
  rec->startTime = 0;
  rec->flag = 0;
  rec->countOverride = -1;
  rec->text3 = "";
  rec->text4 = "";
}
