// Media classes, device policies, medium state and label format.
//
// The tables are searched linearly from the first row; the row with id 0
// ("UNKNOWN") ends each and is what a failed media-class lookup yields.  The
// global options (fair limit, cleaning-tape prefix) are read through the
// context's options record, so an agent that never read options sees them 0
// and empty.
#include "cmn/cell/mediatab.h"

#include <cstring>

#include "cmn/cell/globalopt.h"
#include "cmn/trace/dbg.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/cmn/mediatab.cpp#1 $";

// Ages are kept in seconds; the rows state them in months of 30 days.
#define MONTHS(m) ((m) * MM_SECONDS_PER_MONTH)

MediaClass mediaClasses[] = {
    {1, "DDS", 1, MONTHS(36), 100, 2097152, 0, 2},
    {2, "QIC", 1, MONTHS(36), 250, 4194304, 0, 2},
    {3, "Exabyte", 1, MONTHS(36), 250, 5242880, 0, 2},
    {4, "AIT", 1, MONTHS(36), 250, 26214400, 0, 4},
    {18, "SAIT", 1, MONTHS(36), 250, 26214400, 0, 4},
    {5, "T3480/T4890/T9490", 1, MONTHS(36), 250, 262144, 0, 3},
    {6, "Optical", 1, MONTHS(36), 250, 332800, 0, 2},
    {7, "File", 1, MONTHS(36), 250, 102400, 0, 3},
    {8, "T9840", 1, MONTHS(36), 250, 41943040, 0, 4},
    {9, "Tape", 1, MONTHS(36), 250, 512000, 0, 3},
    {10, "DLT", 1, MONTHS(36), 250, 20971520, 0, 4},
    {11, "SD-3", 1, MONTHS(36), 250, 26214400, 0, 4},
    {12, "T3590", 1, MONTHS(36), 250, 10485760, 0, 4},
    {19, "T3592", 1, MONTHS(36), 250, 10485760, 0, 4},
    {13, "LTO-Ultrium", 1, MONTHS(36), 250, 104857600, 0, 4},
    {14, "SuperDLT", 1, MONTHS(36), 250, 104857600, 0, 4},
    {16, "DTF", 1, MONTHS(36), 250, 209715200, 0, 4},
    {17, "T9940", 1, MONTHS(36), 250, 62914560, 0, 4},
    {20, "WEMB", 1, 0, 0, 0, 0, 3},
    {22, "T10000", 1, MONTHS(36), 250, 524288000, 0, 4},
    {23, "ObjectStore", 1, MONTHS(36), 250, 524288000, 0, 1},
    {24, "DataDomainBoost", 1, MONTHS(36), 250, 524288000, 0, 1},
    {30, "CloudAzure", 1, MONTHS(36), 250, 524288000, 0, 1},
    {0, "UNKNOWN", 0, 0, 0, 0, 0, 0},
};

DevPolicy devPolicies[] = {
    {1, "Standalone", 1, 0x004FFFFEu, 0},
    {14, "BackupToDisk", 1, 0x7F800000u, 0},
    {3, "Stacker", 1, 0x0000C43Au, 0},
    {10, "SCSI-II", 1, 0x004FF77Au, 0},
    {5, "Jukebox", 1, 0x000000C0u, 0},
    {2, "Filelibrary", 1, 0x00000080u, 0},
    {6, "External", 1, 0x004FF5FAu, 0},
    {8, "DAS", 1, 0x000C757Au, 0},
    {9, "ACS", 1, 0x004A7D20u, 0},
    {12, "WEMB", 1, 0x00100000u, 0},
    {13, "Automigration", 0, 0x00006400u, 0},
    {0, "UNKNOWN", 0, 0, 0},
};

int MmMediaClassIndex(int32_t id) {
  int i = 0;
  while (mediaClasses[i].id != 0 && mediaClasses[i].id != id) i++;
  return i;
}

int MmMediumState(int64_t now, int errors, int64_t creationTime, int32_t overwrites, int32_t ageLimit,
                  int32_t overwritesLimit) {
  static const char fcn[] = "MmMediumState";
  int64_t age = now - creationTime;
  if (errors) {
    DbgPlain(130, "[%s] Errors on medium => POOR", fcn);
    return MM_MEDIUM_POOR;
  }
  if (age >= ageLimit) {
    DbgPlain(130, "[%s] Medium too old (now=%lld - medCrTime=%lld >= ageLimit=%d => POOR", fcn, (long long)now,
             (long long)creationTime, ageLimit);
    return MM_MEDIUM_POOR;
  }
  if (overwrites >= overwritesLimit) {
    DbgPlain(130, "[%s] Overwrites limit reached (medNrOver=%d >= overLimit=%d) => POOR", fcn, overwrites,
             overwritesLimit);
    return MM_MEDIUM_POOR;
  }
  // limit x percent / 100 in that order: a share taken first (0.14 and the
  // like) is not exact in binary and would move a threshold that is a whole
  // number just above it.
  double percent = CmnGlobalOptionsEnsure()->MmFairLimit;
  if ((double)age >= (double)ageLimit * percent / 100.0 ||
      (double)overwrites >= (double)overwritesLimit * percent / 100.0) {
    return MM_MEDIUM_FAIR;
  }
  return MM_MEDIUM_GOOD;
}

int MmMediumLabelFormat(const char* label, const char* barcode) {
  static const struct {
    const char* label;
    int format;
  } known[] = {
      {"-tar", 2},           {"-cpio", 3},     {"-ZeltStorage", 4},    {"-FileSystem", 5},
      {"-Torvane I", 6},     {"-ansi", 8},     {"-qbackup", 9},        {"-Cleaning Tape", 10},
      {"-UNKNOWN", 12},      {"-foreign application", 13},
  };
  const char* prefix = CmnGlobalOptionsEnsure()->ClnTapeBCPrefix;
  size_t prefixLength = strlen(prefix);
  if (prefixLength > 0 && barcode != nullptr && strncmp(barcode, prefix, prefixLength) == 0) return 10;
  if (label == nullptr || label[0] == '\0') return 0;
  if (label[0] != '-') return 1;
  for (const auto& k : known) {
    if (strcmp(label, k.label) == 0) return k.format;
  }
  return 7;
}
