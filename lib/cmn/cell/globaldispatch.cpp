// Reader of the cell's global options.
//
// The readers take their values from a source, a string table of key ->
// value text; the dispatcher reads every option in a fixed order, each with
// its kind, default and limits, so that options whose default depends on an
// earlier one (MaxBSessions, the wait and idle-time keys that share a field)
// see the value just read.  A maintenance message is turned into such a table
// first.  Bad values never fail the dispatch: they take the default and are
// traced.
#include "cmn/cell/globaldispatch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmn/cell/cmnresolve.h"
#include "cmn/cell/mediatab.h"
#include "cmn/container/hash.h"
#include "cmn/core/ctx.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/panpaths.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Fills the cell's option record and updates the media class and device policy tables from one
// source of key and value text. GlobalDispatch picks the source, a caller's table or one built
// from a message, then runs ReadAllOptions, ReadMediaClasses and ReadDevPolicies over it in that
// order. The order matters, because later defaults are taken from fields already read and the
// media class entries may override a size derived from FileMediumCapacity. A null source is legal
// and makes each key count as absent. The readers return how many values they took, and the sum is
// the result of the dispatch.
static const char rcsid[] = "$Id: /src/lib/cmn/globaldispatch.cpp#1 $";

// Media class whose default size follows "FileMediumCapacity".
#define MEDIA_CLASS_FILE 7

// ---------------------------------------------------------------------------
// Numbers

// Parses "0x" followed by hexadecimal digits (a 32-bit pattern), else a
// decimal 32-bit number as scanf's "%d" reads it.  Returns 1 and sets *out,
// or -1 when no number can be read or it does not fit in 32 bits.
static int ParseOptionNumber(const char* text, int32_t* out) {
  // Only a lower-case "0x" with at least one hexadecimal digit after it takes this branch. "0X1F"
  // and a bare "0x" go on to the decimal parser. Characters after the last hexadecimal digit are
  // ignored, so "0x1Fz" gives 31.
  if (text[0] == '0' && text[1] == 'x' && isxdigit((unsigned char)text[2])) {
    uint64_t v = 0;
    for (const char* p = text + 2; isxdigit((unsigned char)*p); p++) {
      int digit = isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10;
      v = v * 16 + (uint64_t)digit;
      // The check runs after each digit, so v is at most UINT32_MAX before it is multiplied by 16
      // and the 64-bit value cannot wrap, however long the text is. "0xFFFFFFFF" passes and is
      // stored as -1, while "0x100000000" is refused at its ninth digit.
      if (v > UINT32_MAX) return -1;
    }
    *out = (int32_t)(uint32_t)v;
    return 1;
  }
  // The result goes through a local, so *out stays as it was when the text is not a number.
  int v = 0;
  if (StrToIntEx(text, &v, nullptr) != 1) return -1;
  *out = v;
  return 1;
}

// ---------------------------------------------------------------------------
// Sources

static const char* SourceGet(hash_t* source, const char* key) {
  // A null source answers as if the key were absent. This is what lets a dispatch without table or
  // message run through the same readers and store the defaults.
  if (source == nullptr || key == nullptr) return nullptr;
  return static_cast<const char*>(hash_get(source, key));
}

// Fills `table` with the key/value pairs of a maintenance message, parsed
// with the caller's zeroed record `msg`; keys and values point into the text
// the record holds, so the record is released only after the table.  Returns
// 1, or 0 (table untouched) for any other message.  A name without a value
// at the end is ignored.
static int SourceFromMessage(const char* text, StrMsg* msg, hash_t* table) {
  // The parse reads the text and never writes it.
  if (StrParseInitL(msg, const_cast<char*>(text)) != MSG_CRS_MAINTENANCE) return 0;
  // The table is initialised only once the message type is known to match. The caller relies on
  // this: it frees the table only when this function returned 1.
  hash_init(table, hashfn_string, hashcmp_string, 0);
  while (true) {
    char* name = StrParseNextL(msg);
    // The value is asked for only when a name was found, so the parser is not called again after
    // it has reported the end. A null here covers both the regular end and a last name without its
    // value.
    char* value = name != nullptr ? StrParseNextL(msg) : nullptr;
    if (value == nullptr) break;
    hash_set(table, name, value);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Readers

static bool Tracing(void) { return cmnGlobal != nullptr && cmnGlobal->traceActive != 0; }

static const char kInvalid[] = "  <== invalid format";

// Keeps three results apart for the readers built on it: 0 when the key is absent, -1 when its
// text is not a usable number, 1 when *out was set. In the first two cases *out is untouched. The
// callers treat 0 and -1 alike for the stored value and use -1 only to mark the trace line.
int GlobalGetNumber(hash_t* source, const char* key, int32_t* out) {
  const char* value = SourceGet(source, key);
  if (value == nullptr) return 0;
  int32_t v = 0;
  if (ParseOptionNumber(value, &v) != 1) return -1;
  *out = v;
  return 1;
}

// Traces a number option: " " stored the default, "*" another value, "#" the
// value could not be read.
static void TraceNumber(const char* key, const char* unit, int32_t shown, bool isDefault, bool invalid) {
  if (!Tracing()) return;
  // An unreadable value takes precedence over the other two marks: the line then starts with "#",
  // shows the default that was stored and ends with the invalid-format note. The key is padded to
  // 25 characters so that the values line up.
  DbgPlain(20, "%s %-25s = %d%s%s", invalid ? "#" : (isDefault ? " " : "*"), key, shown, unit, invalid ? kInvalid : "");
}

// Stores the number as given, without limits, or the default when the key is absent or unreadable.
// The field is written in each case, so a value left by an earlier dispatch does not survive the
// removal of its key. The return value counts a number that was read, even if it equals the
// default.
int GlobalGetInt(hash_t* source, const char* key, int32_t* field, int32_t def) {
  int32_t v = def;
  int rc = GlobalGetNumber(source, key, &v);
  *field = rc == 1 ? v : def;
  TraceNumber(key, "", *field, *field == def, rc == -1);
  return rc == 1 ? 1 : 0;
}

// Pulls a number that was read into low..high, but stores the default without checking it against
// those limits. Callers use this for defaults outside the range: with default -1 and range 0 to
// 32, an absent key gives -1, a given "-1" gives 0 and "40" gives 32. A value that had to be moved
// still counts as read.
int GlobalGetIntRange(hash_t* source, const char* key, int32_t* field, int32_t def, int32_t low, int32_t high) {
  int32_t v = def;
  int rc = GlobalGetNumber(source, key, &v);
  if (rc == 1) {
    if (v < low) v = low;
    if (v > high) v = high;
    *field = v;
  } else {
    *field = def;
  }
  TraceNumber(key, "", *field, *field == def, rc == -1);
  return rc == 1 ? 1 : 0;
}

// The key is in minutes but the field and the default are in seconds. Zero is accepted and stores
// 0. A negative number or one too large for the field in seconds gives the default and returns 0,
// as an absent key does.
int GlobalGetMinutes(hash_t* source, const char* key, int32_t* field, int32_t defSeconds) {
  int32_t minutes = 0;
  int rc = GlobalGetNumber(source, key, &minutes);
  // The limit is tested before the multiplication, as overflow of a signed int is undefined.
  // INT32_MAX / 60 is 35791394, which gives 2147483640 seconds and still fits; one minute more
  // would not.
  bool taken = rc == 1 && minutes >= 0 && minutes <= INT32_MAX / 60;
  *field = taken ? minutes * 60 : defSeconds;
  // The trace shows whole minutes, so a default of 45 seconds appears as 0 min. A number too large
  // is marked invalid like unreadable text, whereas a negative one shows up just as the default.
  TraceNumber(key, " min", *field / 60, *field == defSeconds, rc == -1 || (rc == 1 && minutes > INT32_MAX / 60));
  return taken ? 1 : 0;
}

// Copies at most `length` characters of `text` and terminates the field.
static void CopyField(char* field, int length, const char* text, size_t textLength) {
  // Here length does not count the terminator, so the field needs length + 1 bytes; callers pass
  // the array size less one. A negative length is raised to 0 before the cast, since it would
  // otherwise become a huge size_t. The result is then an empty string.
  size_t n = std::min(textLength, (size_t)std::max(length, 0));
  memmove(field, text, n);
  field[n] = '\0';
}

// Writes the field only when the key is present, so the caller must have put the default there
// first. The field must hold a terminated string on entry, because it is compared with the new
// value and traced. An empty value counts as present and empties the field.
int GlobalGetString(hash_t* source, const char* key, char* field, int fieldLength) {
  const char* value = SourceGet(source, key);
  bool changed = false;
  if (value != nullptr) {
    // The comparison is made before the copy and with the whole value. A text that is too long for
    // the field is therefore marked as changed, even if the part that fits equals the old content.
    changed = strcmp(field, value) != 0;
    CopyField(field, fieldLength, value, strlen(value));
  }
  if (Tracing()) DbgPlain(20, "%s %-25s = \"%s\"", changed ? "*" : " ", key, field);
  return value != nullptr ? 1 : 0;
}

// Takes the text between the first character, which must be a double quote, and the next one;
// whatever follows is ignored. So "Id Space" in quotes gives Id Space, while the same words
// without quotes leave the field alone. As with GlobalGetString, the default must already be in
// the field.
int GlobalGetQuoted(hash_t* source, const char* key, char* field, int fieldLength) {
  const char* value = SourceGet(source, key);
  bool copied = false;
  if (value != nullptr && value[0] == '"') {
    const char* text = value + 1;
    const char* end = strchr(text, '"');
    // Without a closing quote the rest of the value is taken. An empty pair of quotes has length 0
    // and is not copied, so this form cannot be used to blank a field: the default stays and the
    // function returns 0.
    size_t length = end != nullptr ? (size_t)(end - text) : strlen(text);
    if (length > 0) {
      CopyField(field, fieldLength, text, length);
      copied = true;
    }
  }
  if (Tracing()) DbgPlain(20, "%s %-25s = \"%s\"", copied ? " " : "*", key, field);
  return copied ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Reading helpers of the dispatcher

static int ReadSwitch(hash_t* source, const char* key, int32_t* field) {
  // Any number is forced to 0 or 1 by the range: "5" switches the option on and "-1" leaves it
  // off. Absent and unreadable values give 0.
  return GlobalGetIntRange(source, key, field, 0, 0, 1);
}

// One switch given under either of two keys: the first when it is present.
static int ReadSwitchEither(hash_t* source, const char* first, const char* second, int32_t* field) {
  // What decides is whether the first key is present, not whether its value is good. If the first
  // holds an unreadable text, the switch gets its default 0 even when the second key holds "1".
  // With neither key present the second name appears in the trace.
  return ReadSwitch(source, SourceGet(source, first) != nullptr ? first : second, field);
}

// Taking the field as an array reference lets the compiler supply its size N, so a call cannot
// pass a length that does not match; a plain char pointer does not compile. The default is written
// first, cut to the field, because GlobalGetString leaves the field alone when the key is absent.
template <size_t N>
static int ReadText(hash_t* source, const char* key, char (&field)[N], const char* def) {
  snprintf(field, N, "%s", def);
  return GlobalGetString(source, key, field, (int)N - 1);
}

// Works as ReadText does, but a value without an opening quote or with nothing between the quotes
// also leaves the default in place.
template <size_t N>
static int ReadQuoted(hash_t* source, const char* key, char (&field)[N], const char* def) {
  snprintf(field, N, "%s", def);
  return GlobalGetQuoted(source, key, field, (int)N - 1);
}

// A number of days stored as seconds, capped to what 32 bits hold.
static int ReadDays(hash_t* source, const char* key, int32_t* field, int32_t def) {
  // Reads and traces the number as days; the field becomes seconds only in the next statement.
  // INT32_MAX / 86400 is 24855, so "30000" is capped at 24855 days and stored as 2147472000
  // seconds. Negative numbers are kept, down to -24855 days. The default passed in is in days too.
  int rc = GlobalGetInt(source, key, field, def);
  *field = std::clamp(*field, INT32_MIN / 86400, INT32_MAX / 86400) * 86400;
  return rc;
}

// One wait in seconds given by a key in seconds and overridden by a key in
// minutes, whose default is the seconds value.
static int ReadSecondsThenMinutes(hash_t* source, const char* secondsKey, const char* minutesKey, int32_t* field,
                                  int32_t def) {
  // The first call stores the seconds value or the default, and the second takes that content as
  // its own default. With 45 in the seconds key the field is 45; if the minutes key then holds 2
  // it becomes 120, and if that key is absent or unusable it stays 45. The return value is 2 when
  // both keys were taken.
  int n = GlobalGetInt(source, secondsKey, field, def);
  return n + GlobalGetMinutes(source, minutesKey, field, *field);
}

// Reads up to `count` white-space separated numbers of `text` into `out`.
// Returns how many were read before the first that is missing or unreadable.
static int ScanNumbers(const char* text, int64_t* out, int count) {
  const char* p = text;
  int k = 0;
  for (; k < count; k++) {
    char* end = nullptr;
    while (isspace((unsigned char)*p)) p++;
    // Stops at the end of the text and at a letter before strtoll is called. A lone sign gets
    // through this test and is caught below, where no digits were consumed.
    if (*p != '-' && *p != '+' && !isdigit((unsigned char)*p)) break;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) break;
    out[k] = v;
    p = end;
  }
  // The caller must compare the count with what it asked for, since only the first k entries of
  // out are set. For "10 x 5" the result is 1. Text after the last requested number is not looked
  // at.
  return k;
}

// ScanNumbers delivers 64-bit numbers so that a value too large for a field can be refused here
// instead of being cut by the cast.
static bool InInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Media classes: "MC_<id>" = visible, age limit in months, overwrites limit,
// default size in KB, default concurrency.  A bad value ends the loop.
static int ReadMediaClasses(hash_t* source) {
  int n = 0;
  // The table ends with an entry whose id is 0. It is changed in place: a class without an "MC_"
  // key keeps its values, including those set by an earlier dispatch, whereas most fields of the
  // option record go back to their defaults.
  for (MediaClass* mc = mediaClasses; mc->id != 0; mc++) {
    char key[32];
    snprintf(key, sizeof key, "MC_%d", mc->id);
    const char* value = SourceGet(source, key);
    if (value != nullptr) {
      int64_t v[5];
      // The count is tested first, so no entry of v is used unless ScanNumbers set all five. The
      // age limit is bounded so that its product with MM_SECONDS_PER_MONTH fits in 32 bits. The
      // default size is unsigned and may go up to 4294967295. All tests come before the first
      // store, so a class is changed completely or not at all.
      bool ok = ScanNumbers(value, v, 5) == 5 && InInt32(v[0]) && v[1] >= -(INT32_MAX / MM_SECONDS_PER_MONTH) &&
                v[1] <= INT32_MAX / MM_SECONDS_PER_MONTH && InInt32(v[2]) && v[3] >= 0 && v[3] <= UINT32_MAX &&
                InInt32(v[4]);
      if (!ok) {
        DbgMessageM(rcsid, __LINE__, 8, "");
        DbgPlain(8, "OptGetMC: bad MSG");
        // This class and those after it keep the values they had. The classes already passed keep
        // their new values and stay in the count.
        break;
      }
      mc->visible = (int32_t)v[0];
      // The message gives months, the table holds seconds. The trace below divides by the same
      // constant to show months again.
      mc->ageLimit = (int32_t)v[1] * MM_SECONDS_PER_MONTH;
      mc->overwritesLimit = (int32_t)v[2];
      mc->defaultSize = (uint32_t)v[3];
      mc->defaultConc = (int32_t)v[4];
      n++;
      DbgPlain(20, "%s \"%s\"", key, mc->name);
      DbgPlain(20, "  visible          = %d", mc->visible);
      DbgPlain(20, "  age limit        = %d months", mc->ageLimit / MM_SECONDS_PER_MONTH);
      DbgPlain(20, "  overwrites limit = %d", mc->overwritesLimit);
      DbgPlain(20, "  default size     = %u KBytes", mc->defaultSize);
      DbgPlain(20, "  default conc     = %d", mc->defaultConc);
    }
    // Stands outside the test for a value, so it also applies to classes without an "MC_" key. A
    // concurrency of 0 becomes 1 and 50 becomes 32.
    mc->defaultConc = std::clamp(mc->defaultConc, 1, 32);
  }
  return n;
}

// Device policies: "DP_<id>" = visible, supported media classes as a number
// whose bit n stands for media class n.  A bad value ends the loop.
static int ReadDevPolicies(hash_t* source) {
  // Follows the same pattern as ReadMediaClasses: the table ends at id 0, policies without a key
  // keep their values, and a bad value leaves its policy unchanged.
  int n = 0;
  for (DevPolicy* dp = devPolicies; dp->id != 0; dp++) {
    char key[32];
    snprintf(key, sizeof key, "DP_%d", dp->id);
    const char* value = SourceGet(source, key);
    if (value == nullptr) continue;
    int64_t v[2];
    // The count comes first, so that v is read only when both numbers are set. ScanNumbers reads
    // in base 10, so the class mask is written in decimal: 130 is 128 + 2 and stands for classes 1
    // and 7.
    if (ScanNumbers(value, v, 2) != 2 || !InInt32(v[0]) || !InInt32(v[1])) {
      DbgMessageM(rcsid, __LINE__, 8, "");
      DbgPlain(8, "OptGetDP: bad MSG");
      break;
    }
    dp->visible = (int32_t)v[0];
    // The mask was accepted as a signed 32-bit number. The highest bit is therefore given by a
    // negative number, for instance -2147483648 for 0x80000000, and the casts keep the bit
    // pattern.
    dp->mediaClasses = (uint32_t)(int32_t)v[1];
    n++;
    DbgPlain(20, "%s \"%s\"", key, dp->name);
    DbgPlain(20, "  visible          = %d", dp->visible);
    DbgPlain(20, "  supp media class = 0x%08x", dp->mediaClasses);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Dispatch

static int ReadAllOptions(hash_t* src, GlobalOptions* g) {
  // Counts the keys whose values were taken. Where several keys feed one field, each that is taken
  // adds to the sum, so the total can exceed the number of fields set from the source.
  int n = 0;
  DbgPlain(20, "%s", "\nLogging\n--------------");
  n += ReadSwitch(src, "LogCrsEvents", &g->LogCrsEvents);
  n += ReadSwitch(src, "EventLogMessages", &g->EventLogMessages);
  n += ReadSwitch(src, "SmLogStartStop", &g->SmLogStartStop);
  n += ReadSwitch(src, "EventLogAudit", &g->EventLogAudit);
  n += ReadSwitch(src, "AuditLogEnable", &g->AuditLogEnable);
  n += GlobalGetInt(src, "AuditLogRetention", &g->AuditLogRetention, 90);
  n += ReadSwitch(src, "LogChangedProtection", &g->LogChangedProtection);
  n += GlobalGetInt(src, "LogChangedProtectionRetention", &g->LogChangedProtectionRetention, 0);
  DbgPlain(20, "%s", "\nLimits\n--------------");
  n += GlobalGetIntRange(src, "MaxSessions", &g->MaxSessions, 1000, 25, 1000);
  {
    // Needs MaxSessions from the line before. If that is 200, both the default and the upper limit
    // here are 200, so a given 300 is stored as 200. With 1000 the default is 500 and the limit
    // 1000. MaxSessions is at least 25, so the upper limit cannot fall below the lower limit of 1.
    int32_t limit = std::min(g->MaxSessions, 1000);
    n += GlobalGetIntRange(src, "MaxBSessions", &g->MaxBSessions, std::min(g->MaxSessions, 500), 1, limit);
  }
  n += GlobalGetIntRange(src, "MaxMaPerSm", &g->MaxMaPerSm, 100, 1, 1024);
  n += GlobalGetIntRange(src, "MaxDaPerMa", &g->MaxDaPerMa, 32, 1, 32);
  n += GlobalGetInt(src, "MaxNumberOfMirrors", &g->MaxNumberOfMirrors, 0);
  n += GlobalGetIntRange(src, "MaxSessionsPerDay", &g->MaxSessionsPerDay, 100000, 1, 99999999);
  DbgPlain(20, "%s", "\nCell Server\n--------------");
  // Called for its effect: the port is looked up and kept in glInetPort. It does not come from the
  // source, so the result is not added to the count.
  CmnGetInetPort();
  n += GlobalGetInt(src, "CrsPort", &g->CrsPort, -1);
  n += ReadSwitch(src, "CheckVersions", &g->CheckVersions);
  n += GlobalGetIntRange(src, "MaxWaitForSm", &g->MaxWaitForSm, 120, 10, 3600);
  n += GlobalGetInt(src, "SchedulerGranularity", &g->SchedulerGranularity, 1);
  // Only 1 and 15 are accepted, which a range cannot express, so the check follows the read. A
  // value such as 5 is replaced by 1 but has already been counted as taken.
  if (g->SchedulerGranularity != 1 && g->SchedulerGranularity != 15) {
    DbgPlain(10, "Wrong SchedulerGranularity setting (%d), resetting it to default (%d)...", g->SchedulerGranularity,
             1);
    g->SchedulerGranularity = 1;
  }
  n += ReadText(src, "DailyDeleteUnprotectedMediaBaseTime", g->DailyDeleteUnprotectedMediaBaseTime, "12:00");
  n += ReadText(src, "DailyMaintenanceTime", g->DailyMaintenanceTime, "12:00");
  n += ReadText(src, "DailyTelemetryTime", g->DailyTelemetryTime, "02:00");
  n += ReadText(src, "DailyCheckTime", g->DailyCheckTime, "12:30");
  n += ReadSwitch(src, "DbPurgeArchiveLogCheck", &g->DbPurgeArchiveLogCheck);
  n += ReadSwitch(src, "DbPurgeSchedulerLogCheck", &g->DbPurgeSchedulerLogCheck);
  n += ReadSwitch(src, "DbFreeUnusedSpaceCheck", &g->DbFreeUnusedSpaceCheck);
  n += ReadSwitch(src, "DbIdbLimitsCheck", &g->DbIdbLimitsCheck);
  n += ReadSwitch(src, "DbIdbBackupCheck", &g->DbIdbBackupCheck);
  n += GlobalGetIntRange(src, "DaysOfNoIdbBackup", &g->DaysOfNoIdbBackup, 7, 1, 90);
  n += ReadSwitch(src, "DbQuickSetScan", &g->DbQuickSetScan);
  n += GlobalGetIntRange(src, "CrsThreads", &g->CrsThreads, 16, 1, 128);
  n += GlobalGetIntRange(src, "MaxCrsConnections", &g->MaxCrsConnections, 65536, 10, 65536);
  n += ReadSwitch(src, "DisableUiProxy", &g->DisableUiProxy);
  n += ReadSwitch(src, "EnableCommonKeyEntity", &g->EnableCommonKeyEntity);
  n += GlobalGetInt(src, "KeyEntity", &g->KeyEntity, 0);
  n += ReadText(src, "SMTPServer", g->SMTPServer, cmnGlobal != nullptr ? cmnGlobal->cellManager : "");
  // The default is composed as user@host, from at most 255 and 64 characters, which makes up to
  // 320 with the sign between them; snprintf cuts it if the field is smaller. It has to be in
  // place before GlobalGetString, which writes only when the key is given. Without a cmnGlobal the
  // default is just "@".
  snprintf(g->SMTPSenderAddress, sizeof g->SMTPSenderAddress, "%.*s@%.*s", 255,
           cmnGlobal != nullptr ? cmnGlobal->userName : "", 64, cmnGlobal != nullptr ? cmnGlobal->hostName : "");
  n += GlobalGetString(src, "SMTPSenderAddress", g->SMTPSenderAddress, sizeof g->SMTPSenderAddress - 1);
  DbgPlain(20, "%s", "\nMedia Management\n--------------");
  n += GlobalGetMinutes(src, "MmdLockTimeout", &g->MmdLockTimeout, 3600);
  n += GlobalGetInt(src, "MmdReservationTimeout", &g->MmdReservationTimeout, 0);
  n += ReadSwitch(src, "InitOnLoosePolicy", &g->InitOnLoosePolicy);
  n += ReadSwitch(src, "ReformatFreePoolMedia", &g->ReformatFreePoolMedia);
  n += GlobalGetIntRange(src, "MmFairLimit", &g->MmFairLimit, 95, 0, 100);
  // The default of 2048 MB gives the file class a default size of 2097152 KB. The product is
  // formed in 64 bits because a 32-bit one could overflow; a negative capacity gives 0. This must
  // stay ahead of ReadMediaClasses, whose own entry for the class then replaces the size set here.
  n += GlobalGetInt(src, "FileMediumCapacity", &g->FileMediumCapacity, 2048);
  // The capacity is in MB; a value beyond what the KB size can hold is capped.
  mediaClasses[MmMediaClassIndex(MEDIA_CLASS_FILE)].defaultSize =
      (uint32_t)std::clamp<int64_t>((int64_t)g->FileMediumCapacity * 1024, 0, UINT32_MAX);
  n += ReadQuoted(src, "NonResidentLocation", g->NonResidentLocation, "");
  n += ReadText(src, "ClnTapeBCPrefix", g->ClnTapeBCPrefix, "CLN");
  n += ReadText(src, "DevDetectTree", g->DevDetectTree, "/dev");
  n += GlobalGetMinutes(src, "MountDelay", &g->MountDelay, 5400);
  n += ReadText(src, "MountScript", g->MountScript, "");
  n += GlobalGetInt(src, "FreePoolDeallocFreq", &g->FreePoolDeallocFreq, 0);
  n += ReadSwitch(src, "EnableSCSIReserveRelease", &g->EnableSCSIReserveRelease);
  n += ReadSwitch(src, "EnableVolSafeSupport", &g->EnableVolSafeSupport);
  n += ReadSwitch(src, "EnableMCFCompression", &g->EnableMCFCompression);
  n += ReadSwitch(src, "CheckNdmpDataFormatType", &g->CheckNdmpDataFormatType);
  n += GlobalGetInt(src, "MmdDumpContextPeriod", &g->MmdDumpContextPeriod, 0);
  DbgPlain(20, "%s", "\nData prot & security\n--------------");
  n += ReadSwitch(src, "OnlyValidObj", &g->OnlyValidObj);
  n += ReadSwitch(src, "StrictPrivacyCheck", &g->StrictPrivacyCheck);
  n += ReadSwitch(src, "HidePrivateObj", &g->HidePrivateObj);
  n += ReadSwitch(src, "IncrOnProtected", &g->IncrOnProtected);
  n += ReadSwitch(src, "UpgradeIncrToFull", &g->UpgradeIncrToFull);
  n += ReadDays(src, "EnhIncrMaximumTimeSpan", &g->EnhIncrMaximumTimeSpan, 0);
  n += ReadSwitch(src, "ForceFull", &g->ForceFull);
  n += ReadSwitch(src, "BackupCatalogProtectionEqualToObject", &g->BackupCatalogProtectionEqualToObject);
  n += GlobalGetInt(src, "ExternalScriptMode", &g->ExternalScriptMode, 0);
  n += GlobalGetInt(src, "StrictSecurityFlags", &g->StrictSecurityFlags, 0);
  n += ReadSwitch(src, "StrictSecurityContingencyACL", &g->StrictSecurityContingencyACL);
  n += ReadSwitch(src, "DbPurgeExpiredOvers", &g->DbPurgeExpiredOvers);
  n += ReadSwitch(src, "CopyDataProtectionEndtimeEqualToBackup", &g->CopyDataProtectionEndtimeEqualToBackup);
  n += ReadSwitch(src, "SaveScheduleAllowed", &g->SaveScheduleAllowed);
  n += ReadSwitch(src, "RecalculateMediumProtection", &g->RecalculateMediumProtection);
  n += ReadSwitch(src, "ClearAbortedObjectsProtectionAfterBackup", &g->ClearAbortedObjectsProtectionAfterBackup);
  n += ReadSwitch(src, "SetInitialMediumProtection", &g->SetInitialMediumProtection);
  n += ReadSwitch(src, "DoNotClearFailedObjectsProtection", &g->DoNotClearFailedObjectsProtection);
  n += ReadSwitch(src, "CheckAdditionalUserRestrictions", &g->CheckAdditionalUserRestrictions);
  n += ReadSwitch(src, "DoNotScratchMedium", &g->DoNotScratchMedium);
  DbgPlain(20, "%s", "\nSession Managers\n--------------");
  n += GlobalGetInt(src, "SmFirstConn", &g->SmFirstConn, 0);
  n += GlobalGetInt(src, "SmPeerId", &g->SmPeerId, 0);
  n += GlobalGetInt(src, "SmMaxAgentStartupRetries", &g->SmMaxAgentStartupRetries, 0);
  n += GlobalGetInt(src, "MinDelayForConnectionRetry", &g->MinDelayForConnectionRetry, 0);
  // This general wait is read before the backup and restore variants below, which use it as their
  // default in seconds. Setting only SmWaitForNewClient to 2 thus gives 120 seconds to all three
  // fields. The waits for the first client are chained in the same way.
  n += ReadSecondsThenMinutes(src, "SmWaitForNewClientSec", "SmWaitForNewClient", &g->SmWaitForNewClient, 30);
  n += ReadSecondsThenMinutes(src, "SmWaitForNewBackupClientSec", "SmWaitForNewBackupClient",
                              &g->SmWaitForNewBackupClient, g->SmWaitForNewClient);
  n += ReadSecondsThenMinutes(src, "SmWaitForNewRestoreClientSec", "SmWaitForNewRestoreClient",
                              &g->SmWaitForNewRestoreClient, g->SmWaitForNewClient);
  n += ReadSecondsThenMinutes(src, "SmWaitForFirstClientSec", "SmWaitForFirstClient", &g->SmWaitForFirstClient, 600);
  n += ReadSecondsThenMinutes(src, "SmWaitForFirstBackupClientSec", "SmWaitForFirstBackupClient",
                              &g->SmWaitForFirstBackupClient, g->SmWaitForFirstClient);
  n += ReadSecondsThenMinutes(src, "SmWaitForFirstRestoreClientSec", "SmWaitForFirstRestoreClient",
                              &g->SmWaitForFirstRestoreClient, g->SmWaitForFirstClient);
  n += ReadSecondsThenMinutes(src, "SmWaitForNextRestoreClientSec", "SmWaitForNextRestoreClient",
                              &g->SmWaitForNextRestoreClient, 0);
  n += GlobalGetInt(src, "SmWaitForDevice", &g->SmWaitForDevice, 0);
  n += ReadSecondsThenMinutes(src, "SmWaitForNegotiationSec", "SmWaitForNegotiation", &g->SmWaitForNegotiation, 0);
  n += GlobalGetInt(src, "SmWaitForDB", &g->SmWaitForDB, 0);
  n += GlobalGetMinutes(src, "SmIdleTimeout", &g->SmIdleTimeout, 7200);
  // The default 0 lies below the range on purpose of the call: an absent key leaves 0, while any
  // number given ends up between 10 and 50, so a given "0" becomes 10.
  n += GlobalGetIntRange(src, "SmInetReconnectTimeout", &g->SmInetReconnectTimeout, 0, 10, 50);
  // This key and the next write the field that SmIdleTimeout has just set, with its current
  // content as default, so the last usable key wins. With SmIdleTimeout at 30 and SmDaIdleTimeout
  // at 10 the field goes from 1800 to 600 seconds. If neither of the two is given it stays at
  // 1800.
  n += GlobalGetMinutes(src, "SmConnIdleTimeout", &g->SmIdleTimeout, g->SmIdleTimeout);
  n += GlobalGetMinutes(src, "SmDaIdleTimeout", &g->SmIdleTimeout, g->SmIdleTimeout);
  n += GlobalGetInt(src, "SmMaIdleTimeout", &g->SmMaIdleTimeout, 0);
  n += GlobalGetInt(src, "CrsSendReceiveTimeout", &g->CrsSendReceiveTimeout, 0);
  n += GlobalGetInt(src, "SmSendReceiveTimeout", &g->SmSendReceiveTimeout, 0);
  n += GlobalGetInt(src, "SmSendReceiveMonitorTimeout", &g->SmSendReceiveMonitorTimeout, 0);
  n += GlobalGetInt(src, "SmMaxAgentMessages", &g->SmMaxAgentMessages, 0);
  n += GlobalGetInt(src, "SmMaxMessagesPerSession", &g->SmMaxMessagesPerSession, 0);
  n += ReadSwitch(src, "SmAlwaysLockMinDevices", &g->SmAlwaysLockMinDevices);
  n += ReadSwitch(src, "AbortIfMINgtDevices", &g->AbortIfMINgtDevices);
  n += GlobalGetInt(src, "DeviceFilterMatch", &g->DeviceFilterMatch, 0);
  n += GlobalGetInt(src, "SmDeviceErrorThreshold", &g->SmDeviceErrorThreshold, 0);
  n += ReadSwitch(src, "ExecScriptOnPreview", &g->ExecScriptOnPreview);
  n += ReadSwitch(src, "BackupPreexecBeforeDevLock", &g->BackupPreexecBeforeDevLock);
  n += ReadSwitch(src, "PrePostExecOnEveryVolumeForHostBackup", &g->PrePostExecOnEveryVolumeForHostBackup);
  n += ReadSwitch(src, "PostExecOnAbortHostBackup", &g->PostExecOnAbortHostBackup);
  n += GlobalGetMinutes(src, "ScriptOutputTimeout", &g->ScriptOutputTimeout, 900);
  n += ReadSwitch(src, "SmDisableScript", &g->SmDisableScript);
  n += ReadSwitch(src, "UsePanScripts", &g->UsePanScripts);
  n += ReadText(src, "ScriptUser", g->ScriptUser, "torvane");
  n += ReadSwitch(src, "TreatScriptReturnAsNormal", &g->TreatScriptReturnAsNormal);
  // The two key names differ by one letter and are both looked up. If a source holds both, the
  // spelling given first here decides.
  n += ReadSwitchEither(src, "SessSucessfulWhenNoObjectsBackedUp", "SessSuccessfulWhenNoObjectsBackedUp",
                        &g->SessSuccessfulWhenNoObjectsBackedUp);
  n += ReadSwitch(src, "SessSuccessfulWhenNoObjectsToCopyOrConsolidate",
                  &g->SessSuccessfulWhenNoObjectsToCopyOrConsolidate);
  // The switch read just before supplies the default, 0 or 1, for this status and for the
  // consolidation one. The value 2 can be reached only through these keys themselves. Moving them
  // above the switch would make them use its old content.
  n += GlobalGetIntRange(src, "SessionStatusWhenNoObjectToCopy", &g->SessionStatusWhenNoObjectToCopy,
                         g->SessSuccessfulWhenNoObjectsToCopyOrConsolidate, 0, 2);
  n += GlobalGetIntRange(src, "SessionStatusWhenNoObjectToConsolidate", &g->SessionStatusWhenNoObjectToConsolidate,
                         g->SessSuccessfulWhenNoObjectsToCopyOrConsolidate, 0, 2);
  n += GlobalGetIntRange(src, "SessionStatusWhenNoObjectToVerify", &g->SessionStatusWhenNoObjectToVerify, 0, 0, 2);
  n += ReadSwitch(src, "PreventDuplicateCopySession", &g->PreventDuplicateCopySession);
  n += GlobalGetInt(src, "BackupDeviceIdle", &g->BackupDeviceIdle, 0);
  n += ReadSwitch(src, "UseMaxConc", &g->UseMaxConc);
  n += ReadSwitch(src, "ALIGNEDDEFAULT", &g->ALIGNEDDEFAULT);
  n += ReadSwitch(src, "Zr4TapeStatistics", &g->Zr4TapeStatistics);
  n += ReadSwitch(src, "Zr4HeaderCheck", &g->Zr4HeaderCheck);
  n += ReadSwitch(src, "HostBackupExcludesApplyToSingleVolume", &g->HostBackupExcludesApplyToSingleVolume);
  n += ReadSwitch(src, "HostBackupIncludesApplyToSingleVolume", &g->HostBackupIncludesApplyToSingleVolume);
  n += ReadSwitch(src, "DisableTestLockonEjectEnter", &g->DisableTestLockonEjectEnter);
  n += ReadSwitch(src, "EnableTestingSessionMessages", &g->EnableTestingSessionMessages);
  n += ReadSwitch(src, "EnhIncrPromoteToFullIfNoEnhFull", &g->EnhIncrPromoteToFullIfNoEnhFull);
  n += GlobalGetInt(src, "CopyAutomatedMaxObjects", &g->CopyAutomatedMaxObjects, 0);
  n += ReadSwitch(src, "AbortOnObjectsMoreThanCopyAutomatedMaxObjects",
                  &g->AbortOnObjectsMoreThanCopyAutomatedMaxObjects);
  n += GlobalGetInt(src, "ConsolidationAutomatedMaxObjects", &g->ConsolidationAutomatedMaxObjects, 0);
  n += GlobalGetInt(src, "CopyLockDevicesDelay", &g->CopyLockDevicesDelay, 0);
  n += ReadSwitch(src, "CopyStartPostBackupOnAbortedSession", &g->CopyStartPostBackupOnAbortedSession);
  n += ReadSwitch(src, "CopyDisableBlockRepackaging", &g->CopyDisableBlockRepackaging);
  n +=
      ReadSwitch(src, "ConsolidationStartPostBackupOnAbortedSession", &g->ConsolidationStartPostBackupOnAbortedSession);
  n += GlobalGetInt(src, "AutomaticDeviceSelectionOrder", &g->AutomaticDeviceSelectionOrder, 0);
  n += ReadSwitch(src, "EnableRestoreReportStats", &g->EnableRestoreReportStats);
  n += ReadSwitch(src, "EnableXJAforVM", &g->EnableXJAforVM);
  n += ReadSwitch(src, "EnableDeviceFilters", &g->EnableDeviceFilters);
  n += ReadSwitch(src, "AutoConsolidationFilterOutAllButLatestPointInTime",
                  &g->AutoConsolidationFilterOutAllButLatestPointInTime);
  n += ReadSwitch(src, "ResumableRestoreDefault", &g->ResumableRestoreDefault);
  n += ReadSwitch(src, "SkipSlotEnumeration", &g->SkipSlotEnumeration);
  n += ReadSwitch(src, "IgnoreMissingFullWhileRestore", &g->IgnoreMissingFullWhileRestore);
  n += GlobalGetInt(src, "SmFirstSessionOfDay", &g->SmFirstSessionOfDay, 0);
  n += ReadSwitch(src, "IgnoreObjectLocalityForDeviceSelection", &g->IgnoreObjectLocalityForDeviceSelection);
  n += ReadSwitch(src, "ForceUnlockOfUnusedDevices", &g->ForceUnlockOfUnusedDevices);
  n += ReadSwitch(src, "SkipBackupHostPath", &g->SkipBackupHostPath);
  n += GlobalGetInt(src, "MaxObjectsPerBackupSession", &g->MaxObjectsPerBackupSession, 0);
  n += ReadSwitch(src, "LANfree", &g->LANfree);
  n += ReadSwitch(src, "LimitInitGatewayExpansion", &g->LimitInitGatewayExpansion);
  n += ReadSwitch(src, "ReloadMomCellInfoFilesOnlyWhenModified", &g->ReloadMomCellInfoFilesOnlyWhenModified);
  n += GlobalGetInt(src, "ReloadMomCellInfoFilesPeriod", &g->ReloadMomCellInfoFilesPeriod, 0);
  DbgPlain(20, "%s", "\nInternal Database\n--------------");
  n += GlobalGetInt(src, "DbRecoveryTimeout", &g->DbRecoveryTimeout, 0);
  n += GlobalGetInt(src, "DbLoginRetries", &g->DbLoginRetries, 0);
  n += GlobalGetInt(src, "DbMaxFilesFound", &g->DbMaxFilesFound, 0);
  n += GlobalGetInt(src, "DbFreeDiskSpace", &g->DbFreeDiskSpace, 0);
  n += GlobalGetInt(src, "DbFreeExtFileSpace", &g->DbFreeExtFileSpace, 0);
  n += GlobalGetInt(src, "DbIdleTimeout", &g->DbIdleTimeout, 0);
  n += GlobalGetInt(src, "DbLockTries", &g->DbLockTries, 0);
  n += GlobalGetIntRange(src, "DbLockTimeout", &g->DbLockTimeout, 1800, 120, 7200);
  n += GlobalGetInt(src, "DbGraceLockDuration", &g->DbGraceLockDuration, 0);
  n += GlobalGetInt(src, "CellResourceTimeout", &g->CellResourceTimeout, 0);
  n += ReadSwitch(src, "DbForceImportIfPositionsExist", &g->DbForceImportIfPositionsExist);
  n += GlobalGetInt(src, "PurgeBufferSize", &g->PurgeBufferSize, 0);
  n += GlobalGetInt(src, "ReadRate", &g->ReadRate, 0);
  n += GlobalGetInt(src, "DeleteRate", &g->DeleteRate, 0);
  n += GlobalGetInt(src, "FilenamePurgeLimitPerHost", &g->FilenamePurgeLimitPerHost, 0);
  n += GlobalGetInt(src, "FilenamePurgeLimitTotal", &g->FilenamePurgeLimitTotal, 0);
  n += ReadSwitch(src, "ConvertFilenamesInIDBDuringBackup", &g->ConvertFilenamesInIDBDuringBackup);
  n += ReadSwitch(src, "DbIgnoreCorruptedMaCatalog", &g->DbIgnoreCorruptedMaCatalog);
  // Unlike the ReadText calls around it, no default is written first. Without the key the record
  // keeps the directory it already held, so the field must contain a terminated string before the
  // dispatch.
  n += GlobalGetString(src, "RecoveryIndexDir", g->RecoveryIndexDir, sizeof g->RecoveryIndexDir - 1);
  n += ReadText(src, "SessionMessagesDir", g->SessionMessagesDir, cmnPanSessMsg);
  n += GlobalGetInt(src, "DbCtmpDatLimit", &g->DbCtmpDatLimit, 0);
  n += GlobalGetInt(src, "DbCtmpExtLimit", &g->DbCtmpExtLimit, 0);
  n += GlobalGetInt(src, "DbDirsDatLimit", &g->DbDirsDatLimit, 0);
  // For these limits -1 marks a key that is absent or unreadable. It cannot be set from the
  // source, since a given "-1" is raised to 0.
  n += GlobalGetIntRange(src, "DbFn1ExtLimit", &g->DbFn1ExtLimit, -1, 0, 32);
  n += GlobalGetIntRange(src, "DbFn2ExtLimit", &g->DbFn2ExtLimit, -1, 0, 32);
  n += GlobalGetIntRange(src, "DbFn3ExtLimit", &g->DbFn3ExtLimit, -1, 0, 32);
  n += GlobalGetIntRange(src, "DbFn4ExtLimit", &g->DbFn4ExtLimit, -1, 0, 32);
  n += GlobalGetInt(src, "DbFnamesDatLimit", &g->DbFnamesDatLimit, 0);
  n += GlobalGetInt(src, "DbMbfconfDatLimit", &g->DbMbfconfDatLimit, 0);
  n += GlobalGetInt(src, "DbObjExtLimit", &g->DbObjExtLimit, 0);
  n += GlobalGetInt(src, "DbObjectsDatLimit", &g->DbObjectsDatLimit, 0);
  n += GlobalGetInt(src, "DbOvExtLimit", &g->DbOvExtLimit, 0);
  n += GlobalGetInt(src, "DbOversDatLimit", &g->DbOversDatLimit, 0);
  n += GlobalGetInt(src, "DbPosDatLimit", &g->DbPosDatLimit, 0);
  n += GlobalGetInt(src, "DbSesExtLimit", &g->DbSesExtLimit, 0);
  n += GlobalGetInt(src, "DbSessionsDatLimit", &g->DbSessionsDatLimit, 0);
  n += GlobalGetInt(src, "DbCartDatLimit", &g->DbCartDatLimit, 0);
  n += GlobalGetInt(src, "DbCompDatLimit", &g->DbCompDatLimit, 0);
  n += GlobalGetInt(src, "DbDevicesDatLimit", &g->DbDevicesDatLimit, 0);
  n += GlobalGetInt(src, "DbDevicesExtLimit", &g->DbDevicesExtLimit, 0);
  n += GlobalGetInt(src, "DbMediaDatLimit", &g->DbMediaDatLimit, 0);
  n += GlobalGetIntRange(src, "DbMtoptDatLimit", &g->DbMtoptDatLimit, -1, 0, 2);
  n += GlobalGetIntRange(src, "DbMtoptExtLimit", &g->DbMtoptExtLimit, -1, 0, 2);
  n += GlobalGetIntRange(src, "DbPoolsDatLimit", &g->DbPoolsDatLimit, -1, 0, 2);
  n += GlobalGetIntRange(src, "DbStoresDatLimit", &g->DbStoresDatLimit, -1, 0, 2);
  n += GlobalGetInt(src, "DbStoresExtLimit", &g->DbStoresExtLimit, 0);
  n += GlobalGetInt(src, "DbKeyLimit", &g->DbKeyLimit, 0);
  n += ReadText(src, "DbScriptPath", g->DbScriptPath, "");
  n += ReadSwitch(src, "DcLeaveListCatalogFile", &g->DcLeaveListCatalogFile);
  n += ReadSwitch(src, "DcEnablePerformanceLog", &g->DcEnablePerformanceLog);
  n += ReadDays(src, "BrowseHistoryStart", &g->BrowseHistoryStart, 0);
  n += ReadSwitch(src, "BrowseMPosCache", &g->BrowseMPosCache);
  n += GlobalGetInt(src, "DCDirAllocation", &g->DCDirAllocation, 0);
  n += ReadSwitch(src, "RepositionWithinRestoredObject", &g->RepositionWithinRestoredObject);
  n += GlobalGetInt(src, "MaxDCDirs", &g->MaxDCDirs, 0);
  n += GlobalGetIntRange(src, "MaxDCFilesADir", &g->MaxDCFilesADir, 100000, 10000, 500000);
  n += GlobalGetInt(src, "defaultDCDirsNum", &g->defaultDCDirsNum, 0);
  n += GlobalGetInt(src, "DcFbCdCacheTreshold", &g->DcFbCdCacheTreshold, 0);
  n += GlobalGetInt(src, "DcFbCdCacheMaxHoleSize", &g->DcFbCdCacheMaxHoleSize, 0);
  n += GlobalGetInt(src, "KeepObsoleteSessions", &g->KeepObsoleteSessions, 0);
  n += GlobalGetInt(src, "KeepMessages", &g->KeepMessages, 0);
  n += GlobalGetInt(src, "KeepDiskonlySessions", &g->KeepDiskonlySessions, 0);
  n += ReadSwitch(src, "PurgeDcbfOfMediumWithCopies", &g->PurgeDcbfOfMediumWithCopies);
  DbgPlain(20, "%s", "\nMiscellaneous\n--------------");
  n += ReadSwitch(src, "SAPfastBrowse", &g->SAPfastBrowse);
  n += ReadSwitch(src, "SwitchoffAuth", &g->SwitchoffAuth);
  n += ReadSwitch(src, "QuickMediaFormat", &g->QuickMediaFormat);
  n += GlobalGetInt(src, "FormatOversPerTransaction", &g->FormatOversPerTransaction, 0);
  n += GlobalGetInt(src, "SLEEPControl", &g->SLEEPControl, 0);
  n += ReadSwitch(src, "ReplaceNonCharacter", &g->ReplaceNonCharacter);
  n += ReadSwitch(src, "BrowseDuplicateRecords", &g->BrowseDuplicateRecords);
  n += GlobalGetInt(src, "ZeltsvStatusSleep", &g->ZeltsvStatusSleep, 0);
  n += GlobalGetInt(src, "ZeltsvStatusRetry", &g->ZeltsvStatusRetry, 0);
  n += GlobalGetInt(src, "ZeltsvStatusSleepInMonitor", &g->ZeltsvStatusSleepInMonitor, 0);
  n += GlobalGetInt(src, "ZeltsvSelectTimeout", &g->ZeltsvSelectTimeout, 0);
  // Here -1 is both the default and inside the range, so it can be given explicitly as well as
  // result from an absent key.
  n += GlobalGetIntRange(src, "EnableSANDynamicAddressing", &g->EnableSANDynamicAddressing, -1, -1, 1);
  n += GlobalGetInt(src, "MaintenanceModeGracefulTime", &g->MaintenanceModeGracefulTime, 0);
  n += GlobalGetInt(src, "MaintenanceModeShutdownTime", &g->MaintenanceModeShutdownTime, 0);
  n += GlobalGetInt(src, "ExceededVariableLoggingType", &g->ExceededVariableLoggingType, 0);
  n += ReadSwitch(src, "UpdateSapRmanChannels", &g->UpdateSapRmanChannels);
  // The default lies below the server configuration; a path that does not
  // fit is cut like any other text of the record.
  std::string imagePath = std::string(cmnPanConfig) + "/dr/p1s";
  // The default goes in before GlobalGetString, which leaves it alone unless the key is present.
  StrCopy(g->KRVXImagePath, imagePath.c_str(), sizeof g->KRVXImagePath - 1);
  n += GlobalGetString(src, "KRVXImagePath", g->KRVXImagePath, sizeof g->KRVXImagePath - 1);
  n += ReadSwitch(src, "SUPPRESSECHO", &g->SUPPRESSECHO);
  n += ReadSwitch(src, "ShowAllMsgs", &g->ShowAllMsgs);
  n += ReadSwitch(src, "ShowOrpDspMsg", &g->ShowOrpDspMsg);
  n += ReadSwitch(src, "HideMethodsPerClient", &g->HideMethodsPerClient);
  n += ReadSwitchEither(src, "RptShowPhysicalDeviceInDeviceFlowReport", "RptDisplayPhysicalPath",
                        &g->RptShowPhysicalDeviceInDeviceFlowReport);
  n += ReadSwitch(src, "RptDlClientsOnlyInFSNotConfigReport", &g->RptDlClientsOnlyInFSNotConfigReport);
  n += ReadSwitch(src, "UsedMedAllSess", &g->UsedMedAllSess);
  n += ReadText(src, "StorageOptServer", g->StorageOptServer, "");
  n += ReadSwitch(src, "NoGUIRMANScriptParsing", &g->NoGUIRMANScriptParsing);
  n += ReadSwitch(src, "UserSpecifiedMediaPriorityHasHigherImportance",
                  &g->UserSpecifiedMediaPriorityHasHigherImportance);
  n += ReadSwitch(src, "StrlenValidationForUnixCM", &g->StrlenValidationForUnixCM);
  n += GlobalGetIntRange(src, "BindTimeout", &g->BindTimeout, 15, 1, 3600);
  n += ReadSwitch(src, "EnableOstrelBackupToTapeForOracle", &g->EnableOstrelBackupToTapeForOracle);
  DbgPlain(20, "%s", "\nGUI\n--------------");
  // The column lists of this group contain spaces and are taken only when the value starts with a
  // double quote. An unquoted or empty list keeps the default shown here.
  n += ReadQuoted(src, "MonBackupObj", g->MonBackupObj,
                  "status type name source device size done donepercent errors warnings description");
  n += ReadQuoted(src, "MonRestoreObj", g->MonRestoreObj,
                  "status type name source label session device done errors warnings");
  n += ReadQuoted(src, "MonDeviceObj", g->MonDeviceObj, "status name host total label");
  n += ReadQuoted(src, "MonVrestoreObj", g->MonVrestoreObj, "vmname");
  n += ReadQuoted(src, "MediaView", g->MediaView, "Quality Protection Label UsedSpace Location AllocOrder");
  n += ReadQuoted(src, "MagazineView", g->MagazineView, "Quality Protection Label UsedSpace Location");
  n += ReadQuoted(src, "SCSIView", g->SCSIView, "Quality Location Owner Protection UsedSpace Pool Label");
  n += ReadQuoted(src, "JukeboxView", g->JukeboxView, "Quality Location Owner Protection UsedSpace Pool Label");
  n += ReadQuoted(src, "FileLibraryView", g->FileLibraryView, "Id Space Protection Pool Label");
  n += ReadQuoted(src, "ExternView", g->ExternView, "Quality Location Owner Protection UsedSpace Pool Label");
  n += ReadQuoted(src, "ACSView", g->ACSView, "Quality Volser Owner Protection UsedSpace Pool Label");
  n += ReadQuoted(src, "DASView", g->DASView, "Quality Volser Owner Protection UsedSpace Pool Label");
  n += GlobalGetInt(src, "MaxDisplayedObjects", &g->MaxDisplayedObjects, 0);
  n += GlobalGetInt(src, "ZombieSessionTimeout", &g->ZombieSessionTimeout, 0);
  n += ReadSwitch(src, "AllowExcludesForLV", &g->AllowExcludesForLV);
  DbgPlain(20, "%s", "\nJGUI/UIPROXY specific\n--------------");
  n += GlobalGetInt(src, "ApplicationServerPort", &g->ApplicationServerPort, 7115);
  n += GlobalGetInt(src, "ApplicationServerSecurePort", &g->ApplicationServerSecurePort, 7116);
  n += ReadSwitch(src, "ApplicationServerEnableSecure", &g->ApplicationServerEnableSecure);
  n += ReadSwitch(src, "UseJCEForRestartResume", &g->UseJCEForRestartResume);
  DbgPlain(20, "%s", "\nRDBMS (Velocis replacement)\n-----------------");
  n += GlobalGetInt(src, "IdbRestoreSessionTimeout", &g->IdbRestoreSessionTimeout, 0);
  n += ReadSwitch(src, "AccessViolationOnAssert", &g->AccessViolationOnAssert);
  n += ReadSwitch(src, "SupportOldDCBF", &g->SupportOldDCBF);
  n += GlobalGetInt(src, "SupportOldDCBFCacheSize", &g->SupportOldDCBFCacheSize, 0);
  n += GlobalGetInt(src, "DeleteUnprotectedMediaFreq", &g->DeleteUnprotectedMediaFreq, 0);
  // The upper limit is the largest 32-bit number, so only the lower one has an effect: negative
  // values become 0.
  n += GlobalGetIntRange(src, "DeleteUnprotectedMediaMinimumAge", &g->DeleteUnprotectedMediaMinimumAge, 86400, 0,
                         2147483647);
  n += ReadSwitch(src, "DeleteUnprotectedMediaForce", &g->DeleteUnprotectedMediaForce);
  n +=
      ReadSwitch(src, "DeleteUnprotectedMediaSynchronizeAfterExport", &g->DeleteUnprotectedMediaSynchronizeAfterExport);
  n += GlobalGetInt(src, "DeleteUnprotectedMediaParallelism", &g->DeleteUnprotectedMediaParallelism, 0);
  n += GlobalGetInt(src, "DeleteUnprotectedMediaBatchSize", &g->DeleteUnprotectedMediaBatchSize, 0);
  n += ReadSwitch(src, "DeleteUnprotectedMediaAndUnusedSlots", &g->DeleteUnprotectedMediaAndUnusedSlots);
  n += GlobalGetInt(src, "ReplicationDuration", &g->ReplicationDuration, 0);
  DbgPlain(20, "%s", "\nIncubator internal tests\n-----------------");
  n += ReadSwitch(src, "TestDynamicSessions", &g->TestDynamicSessions);
  n += ReadSwitch(src, "capability.hyplink.hyperv.incremental", &g->capabilityHyplinkHypervIncremental);
  n += ReadSwitch(src, "capability.hyplink.vcd", &g->capabilityHyplinkVcd);
  n += ReadSwitch(src, "capability.hyplink.vmware.browse.json", &g->capabilityHyplinkVmwareBrowseJson);
  n += GlobalGetInt(src, "WebserviceAuthorization", &g->WebserviceAuthorization, 0);
  n += ReadSwitch(src, "FacadePrefilterMediaAllocationCandidates", &g->FacadePrefilterMediaAllocationCandidates);
  n += ReadSwitch(src, "FacadeSortAllocationUnits", &g->FacadeSortAllocationUnits);
  n += GlobalGetInt(src, "FacadeRequestBatchSizeLimit", &g->FacadeRequestBatchSizeLimit, 0);
  n += GlobalGetInt(src, "IdbJobPeriod", &g->IdbJobPeriod, 0);
  n += ReadSwitch(src, "CheckDcLockMedia", &g->CheckDcLockMedia);
  n += ReadSwitch(src, "PurgeDcLockMedia", &g->PurgeDcLockMedia);
  n += ReadSwitch(src, "DisablePeriodicDbReorgCheck", &g->DisablePeriodicDbReorgCheck);
  return n;
}

// A table takes precedence, and the text is then not parsed. If there is no table and the text is
// null or not a maintenance message, the source stays null: the options go to their defaults and
// the result is 0. The table remains the caller's and is not freed here.
int GlobalDispatch(const char* text, hash_t* table) {
  DbgFcnIn(rcsid, __LINE__, "GlobalDispatch", 20, "text:%p, table:%p", (const void*)text, (void*)table);
  GlobalOptions* g = CmnGlobalOptionsEnsure();
  hash_t built{};
  StrMsg msg;
  // Done before the parse and regardless of whether there is one, because StrMsgFreeBuffersL at
  // the end runs on each path.
  StrMsgInitL(&msg);
  hash_t* src = table;
  // Remembers whether the local table was really initialised; only then may it be used as source
  // and freed below.
  bool haveBuilt = src == nullptr && text != nullptr && SourceFromMessage(text, &msg, &built) == 1;
  if (haveBuilt) src = &built;
  int n = ReadAllOptions(src, g);
  // Runs after the options, so that an entry for the file class overrides the size derived from
  // FileMediumCapacity.
  n += ReadMediaClasses(src);
  n += ReadDevPolicies(src);
  DbgMessageM(rcsid, __LINE__, 20, "Globals updated!");
  // The keys and values point into buffers held by msg, so the table goes first and the message
  // buffers after it.
  if (haveBuilt) hash_free(&built);
  StrMsgFreeBuffersL(&msg);
  DbgFcnOut(rcsid, __LINE__, "GlobalDispatch", 20, "(int) %d", n);
  return n;
}

// A null table is accepted and resets the options to their defaults.
int GlobalDispatchTable(hash_t* table) { return GlobalDispatch(nullptr, table); }

// The text is needed only during the call, since string options are copied into the record. A text
// of another message type is not reported as an error: it has the same effect as a null table.
int GlobalDispatchMessage(const char* text) { return GlobalDispatch(text, nullptr); }
