// Media classes and device policies of the cell.
//
// Two exported static tables, each searched from its first row and ended by a
// row with id 0 named "UNKNOWN".  The cell's global options may refine them
// (keys "MC_<id>" and "DP_<id>", and the "File" class size), so the rows are
// writable; nothing else changes them.  Beside them: the state of a medium
// from its age and overwrites, and the format code of a medium's header label.
#pragma once

#include <cstdint>

struct MediaClass {
  int32_t id;
  const char* name;
  int32_t visible;
  int32_t ageLimit;  // seconds
  int32_t overwritesLimit;
  uint32_t defaultSize;  // KB
  int32_t classParams;   // further class parameters, read by nothing here
  int32_t defaultConc;   // default concurrency, 1..32 once options were read
};

struct DevPolicy {
  int32_t id;
  const char* name;
  int32_t visible;
  uint32_t mediaClasses;  // bit n set: media class n is supported
  int32_t policyParam;    // further parameter, read by nothing here
};

extern MediaClass mediaClasses[];
extern DevPolicy devPolicies[];

// Medium states returned by MmMediumState.
#define MM_MEDIUM_POOR 0
#define MM_MEDIUM_FAIR 1
#define MM_MEDIUM_GOOD 2

// Seconds in one month of media age limits.
#define MM_SECONDS_PER_MONTH 2592000

// The index in mediaClasses of the row with this id; the index of the end row
// ("UNKNOWN") when no row has it.  Always a valid index.
int MmMediaClassIndex(int32_t id);

// POOR with errors on the medium, at or past the age limit, or at or past the
// overwrites limit; FAIR at or past the fair share ("MmFairLimit" percent) of
// either limit; GOOD otherwise.  Times in seconds.
int MmMediumState(int64_t now, int errors, int64_t creationTime, int32_t overwrites, int32_t ageLimit,
                  int32_t overwritesLimit);

// The format code of a medium: 10 when the barcode starts with the cleaning
// tape prefix ("ClnTapeBCPrefix", when not empty); otherwise from the header
// label: 0 empty, 1 not starting with '-', 2..13 for the known labels, 7 for
// any other label starting with '-'.  NULL texts count as empty.
int MmMediumLabelFormat(const char* label, const char* barcode);
