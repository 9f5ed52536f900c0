// Period texts from catalogue messages (module cliperiod).
#pragma once

#include <cstdint>
#include <ctime>

// A period description for CliPeriodTextRec.
struct CliPeriodRec {
  int32_t set;            // catalogue set of the messages
  int32_t base;           // base message number
  int32_t type;           // 0..3, see CliPeriodText
  int64_t seconds;        // the period (type 2) or time (type 1)
  const char* text1;
  const char* text2;
  time_t startTime;       // 0: none
  int32_t flag;           // append catalogue text 30:37
  int32_t countOverride;  // type 2: >= 0 selects message base - 4 with this count
  const char* text3;      // type 2: selects message base - 3 (with text4: base - 1)
  const char* text4;      // type 2: selects message base - 2
};

// A period text from catalogue messages of `set` around `base` (type 0: the
// texts; 1: the texts and a time; 2: the texts and the period in days or
// weeks; 3: the two texts).  The text is in a context buffer (255
// characters) valid until the next call; another type returns that buffer as
// it stands.
char* CliPeriodText(int set, int base, int type, int64_t seconds, const char* text1, const char* text2,
                    time_t startTime, int flag);

// CliPeriodText from a record (type 3 uses base + 3; type 2 also knows the
// count override and texts 3 and 4).
char* CliPeriodTextRec(CliPeriodRec rec);

// Sets set and base to 0, type, seconds and the override to -1, the texts to
// "", start time and flag to 0.
void CliPeriodRecInit(CliPeriodRec* rec);

