// Period texts from catalogue messages: a message chosen by type around a
// base number, with one or two texts and a time, a count of days or weeks,
// or both texts.  The result lives in the context record's period buffer
// (255 characters) until the next call.
#include <ctime>
#include <string>
#include <vector>

#include "cmn/app/cliperiod.h"
#include "cmn/core/catsets.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmntime.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlsfmt.h"
#include "cmn/text/strtime.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/cliperiod.cpp#1 $";

static bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

typedef std::vector<NlsArg> Args;

// The chosen texts: both when text 2 is not empty, else text 1 when it is
// not empty, else none.
static Args Texts(const char* t1, const char* t2) {
  if (!Empty(t2)) return Args{NlsArg(t1 != nullptr ? t1 : ""), NlsArg(t2)};
  if (!Empty(t1)) return Args{NlsArg(t1)};
  return Args{};
}

static std::string Message(int set, int number, const Args& args) {
  return NlsGetMessageVA(set, number, NlsArgList{args.data(), (int)args.size()});
}

// Type 2: the period as a count and its unit text (days, one day, one week,
// weeks), with "expired" and the flag's text appended to the unit.
static int Period(int64_t seconds, time_t startTime, int flag, std::string* unit) {
  int64_t days = seconds / 86400;
  int64_t count = days;
  int unitNumber = CLI_MSG_DAYS;
  if (days == 1) {
    unitNumber = CLI_MSG_ONE_DAY;
  } else if (days == 7) {
    count = 1;
    unitNumber = CLI_MSG_ONE_WEEK;
  } else if (days != 0 && days % 7 == 0) {
    count = days / 7;
    unitNumber = CLI_MSG_WEEKS;
  }
  *unit = Message(CLI_MSG_SET, unitNumber, Args{});
  if (startTime != 0 && (int64_t)startTime + seconds < (int64_t)CmnNow()) {
    *unit += Message(CLI_MSG_SET, CLI_MSG_EXPIRED, Args{});
  }
  if (flag) *unit += Message(CLI_MSG_SET, CLI_MSG_FLAGGED, Args{});
  return (int)count;
}

static char* Build(const CliPeriodRec& r, bool fromRecord) {
  char* buffer = CmnGetPtd()->cliPeriodText;
  std::string text;
  switch (r.type) {
    case 0:
      text = Message(r.set, r.base + 2, Texts(r.text1, r.text2));
      break;
    case 1: {
      const char* when = !Empty(r.text2) ? StrFromTime((time_t)r.seconds) : StrFromTimeDefault((time_t)r.seconds);
      std::string copy = when != nullptr ? when : "";
      Args args = Texts(r.text1, r.text2);
      args.push_back(NlsArg(copy.c_str()));
      text = Message(r.set, r.base + 1, args);
      break;
    }
    case 2: {
      std::string unit;
      int count = Period(r.seconds, r.startTime, r.flag, &unit);
      Args args = Texts(r.text1, r.text2);
      if (count == 0) {
        text = Message(r.set, r.base + 2, args);
        break;
      }
      // The record's variants apply when text 2 is empty.
      bool variants = fromRecord && Empty(r.text2);
      int number = r.base;
      args.push_back(NlsArg(variants && r.countOverride >= 0 ? r.countOverride : count));
      args.push_back(NlsArg(unit.c_str()));
      if (variants && r.countOverride >= 0) {
        number = r.base - 4;
      } else if (variants && !Empty(r.text3) && !Empty(r.text4)) {
        number = r.base - 1;
        args.push_back(NlsArg(r.text3));
        args.push_back(NlsArg(r.text4));
      } else if (variants && !Empty(r.text3)) {
        number = r.base - 3;
        args.push_back(NlsArg(r.text3));
      } else if (variants && !Empty(r.text4)) {
        number = r.base - 2;
        args.push_back(NlsArg(r.text4));
      }
      text = Message(r.set, number, args);
      break;
    }
    case 3: {
      Args args{NlsArg(r.text1 != nullptr ? r.text1 : "")};
      if (!Empty(r.text2)) args.push_back(NlsArg(r.text2));
      text = Message(r.set, fromRecord ? r.base + 3 : r.base + 12, args);
      break;
    }
    default:
      return buffer;
  }
  if (r.flag && r.type != 2) text += Message(CLI_MSG_SET, CLI_MSG_FLAGGED, Args{});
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
