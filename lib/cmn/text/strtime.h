// Time stamps as text (module strtime).  Time values are Unix times in
// seconds and are shown in local time, except for format type 8 (UTC).
#pragma once

#include <cstddef>
#include <ctime>

// Replacement formatter a host program may install; when set, StrFromTimeEx
// calls it with its own arguments and returns its result.  NULL by default.
typedef int (*StrFromTimeExHookFn)(char* buf, size_t size, int type, time_t t);
extern StrFromTimeExHookFn strFromTimeExHook;

// Writes `t` into `buf` (at most `size` bytes, at least 2) by format type:
// 0 (and above 8) "%x %X", 1 and 5 "%c", 2 "%m/%d/%Y %H:%M:%S",
// 3 "%Y-%m-%d %H:%M:%S", 4 "%x %H:%M", 6 "%m/%d/%y %H:%M:%S",
// 7 "%Y-%m-%d %H:%M", 8 "%Y-%m-%d %H:%M:%SZ" in UTC.  Returns the length;
// t = 0 or a formatting failure (traced at level -2) leaves "-" and returns 0.
int StrFromTimeEx(char* buf, size_t size, int type, time_t t);

// Type 1 / `type` / 6 / 0 into the context's 256-byte time-text buffer, valid
// until the next of these calls.
char* StrFromTime(time_t t);
char* StrFromTimeType(time_t t, int type);
char* StrFromTimeShort(time_t t);
char* StrFromTimeDefault(time_t t);

// asctime of the local time without its line end, in a rotating scratch
// string (sixteen in turn); "" when the time cannot be shown.
char* StrFromTimeAsc(time_t t);

// The Unix time of 00:00:00 local time on the day of `t`.
time_t StrDayStart(time_t t);

// The Unix time at which the local clock shows the date ("y-m-d", '-' or '/')
// with an optional time of day (" H:M:S", ' ', '.' or 'T' before it, ':' or
// '.' between).  Years 0..68 mean 2000..2068, 70..99 mean 1970..1999; the year
// must then lie in 1970..2037.  0 when the text is not accepted.
time_t StrToTime(const char* text);
