// The platform table and its checks.  Rows are matched in table order, so
// more specific rows come before general ones of the same prefix.  Every
// accepted version prefix starts with the major number, so that a matching
// description always yields "major.minor" for the platform record.
#include "cmn/cell/zr4platform.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/product.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Passed with __LINE__ to the assertion and the function traces below to identify the source
// position.
static const char rcsid[] = "$Id: /src/lib/cmn/zr4platform.cpp#1 $";

// Processor families without a check of their own.
enum { CPU_PARISC = 3, CPU_POWER = 4, CPU_S390 = 5, CPU_ALPHA = 6, CPU_MIPS = 7, CPU_ARM = 8, CPU_OTHER = 0 };
// OS families without a check of their own.
enum { OS_NETWARE = 5, OS_BSD = 6, OS_IRIX = 7, OS_TRU64 = 8, OS_SCO = 9, OS_WIN9X = 17, OS_CLUSTER = 0 };

// Versions are compared as plain text prefixes. A trailing dot fixes the whole major number: "4."
// accepts 4.18 but not 40.1, while "5.1" without one also accepts 5.10. The loops below stop at
// the null vendor, so that row must stay last.
static const Zr4Platform kPlatforms[] = {
    {"qz", "s800", "qz-ux", 1, "11.00 11.11 11.23 11.31", 'u', CPU_PARISC, ZR4_OS_QZUX},
    {"qz", "ia64", "qz-ux", 2, "11.22 11.23 11.31", 'u', ZR4_CPU_IA64, ZR4_OS_QZUX},
    {"qz", "s700", "qz-ux", 3, "10.20 11.00 11.11", 'u', CPU_PARISC, ZR4_OS_QZUX},
    {"qz", "alpha", "tru64", 4, "4. 5.", 'u', CPU_ALPHA, OS_TRU64},
    {"qz", "mpe", "mpe-ix", 5, "6.0 6.5 7.0 7.5", 'm', CPU_PARISC, OS_CLUSTER},
    {"sun", "sun4", "solaris", 10, "2.6 2.7 2.8 5.8 5.9 5.10 5.11", 'u', ZR4_CPU_SPARC, ZR4_OS_SOLARIS},
    {"sun", "sparc", "solaris", 11, "5.10 5.11", 'u', ZR4_CPU_SPARC, ZR4_OS_SOLARIS},
    {"sun", "i86pc", "solaris", 12, "5.9 5.10 5.11", 'u', ZR4_CPU_I386, ZR4_OS_SOLARIS},
    {"sun", "x86_64", "solaris", 13, "5.10 5.11", 'u', ZR4_CPU_X86_64, ZR4_OS_SOLARIS},
    {"ibm", "rs6000", "aix", 20, "4.3 5.1 5.2 5.3 6.1 7.1 7.2 7.3", 'u', CPU_POWER, ZR4_OS_AIX},
    {"ibm", "ppc64", "aix", 21, "5.3 6.1 7.1 7.2 7.3", 'u', CPU_POWER, ZR4_OS_AIX},
    {"ibm", "s390", "linux", 22, "2.4 2.6 3. 4. 5.", 'u', CPU_S390, ZR4_OS_LINUX},
    {"ibm", "s390x", "linux", 23, "2.6 3. 4. 5. 6.", 'u', CPU_S390, ZR4_OS_LINUX},
    {"ibm", "ppc64le", "linux", 24, "3. 4. 5. 6.", 'u', CPU_POWER, ZR4_OS_LINUX},
    {"sgi", "mips", "irix", 30, "6.2 6.4 6.5", 'u', CPU_MIPS, OS_IRIX},
    {"sco", "i386", "unixware", 31, "7.", 'u', ZR4_CPU_I386, OS_SCO},
    {"sco", "i386", "openserver", 32, "5. 6.", 'u', ZR4_CPU_I386, OS_SCO},
    {"gpl", "i386", "linux", 40, "2.2 2.4 2.6 3. 4. 5. 6.", 'u', ZR4_CPU_I386, ZR4_OS_LINUX},
    {"gpl", "i686", "linux", 41, "2.4 2.6 3. 4. 5. 6.", 'u', ZR4_CPU_I386, ZR4_OS_LINUX},
    {"gpl", "x86_64", "linux", 42, "2.6 3. 4. 5. 6.", 'u', ZR4_CPU_X86_64, ZR4_OS_LINUX},
    {"gpl", "ia64", "linux", 43, "2.4 2.6 3.", 'u', ZR4_CPU_IA64, ZR4_OS_LINUX},
    {"gpl", "aarch64", "linux", 44, "4. 5. 6.", 'u', CPU_ARM, ZR4_OS_LINUX},
    {"gpl", "ppc64", "linux", 45, "2.6 3. 4.", 'u', CPU_POWER, ZR4_OS_LINUX},
    {"novell", "i386", "netware", 50, "4.1 4.2 5.0 5.1", 'n', ZR4_CPU_I386, OS_NETWARE},
    {"novell", "i386", "nw-oes", 51, "6.0 6.5", 'n', ZR4_CPU_I386, OS_NETWARE},
    {"bsd", "i386", "freebsd", 60, "4. 5. 6. 7. 8.", 'u', ZR4_CPU_I386, OS_BSD},
    {"bsd", "amd64", "freebsd", 61, "7. 8. 9. 10. 11. 12. 13.", 'u', ZR4_CPU_X86_64, OS_BSD},
    {"bsd", "i386", "openbsd", 62, "4. 5. 6. 7.", 'u', ZR4_CPU_I386, OS_BSD},
    {"bsd", "amd64", "openbsd", 63, "5. 6. 7.", 'u', ZR4_CPU_X86_64, OS_BSD},
    {"bsd", "i386", "netbsd", 64, "5. 6. 7. 8. 9.", 'u', ZR4_CPU_I386, OS_BSD},
    {"apple", "ppc", "darwin", 70, "7. 8. 9.", 'u', CPU_POWER, OS_BSD},
    {"apple", "i386", "darwin", 71, "8. 9. 10. 11.", 'u', ZR4_CPU_I386, OS_BSD},
    {"apple", "x86_64", "darwin", 72, "10. 11. 12. 13. 14. 15. 16. 17. 18. 19. 20.", 'u', ZR4_CPU_X86_64, OS_BSD},
    {"apple", "arm64", "darwin", 73, "20. 21. 22. 23.", 'u', CPU_ARM, OS_BSD},
    {"dec", "vax", "openvms", 80, "6. 7.", 'v', CPU_OTHER, OS_CLUSTER},
    {"dec", "alpha", "openvms", 81, "7. 8.", 'v', CPU_ALPHA, OS_CLUSTER},
    {"qz", "ia64", "openvms", 82, "8.", 'v', ZR4_CPU_IA64, OS_CLUSTER},
    {"microsoft", "i386", "w9x", 90, "4.0 4.10 4.90", 'd', ZR4_CPU_I386, OS_WIN9X},
    {"microsoft", "i386", "wNT", 100, "4.0 5.0 5.1 5.2 6.0 6.1 6.2 6.3 10.0", 'e', ZR4_CPU_I386, ZR4_OS_WINNT},
    {"microsoft", "x86_64", "wNT", 101, "5.2 6.0 6.1 6.2 6.3 10.0", 'e', ZR4_CPU_X86_64, ZR4_OS_WINNT},
    {"microsoft", "ia64", "wNT", 110, "5.1 5.2 6.0 6.1", 'e', ZR4_CPU_IA64, ZR4_OS_WINNT},
    {"microsoft", "arm64", "wNT", 111, "10.0", 'e', CPU_ARM, ZR4_OS_WINNT},
    {"siemens", "mips", "sinix", 120, "5.4 5.45", 'u', CPU_MIPS, OS_CLUSTER},
    {"siemens", "i386", "reliant", 121, "5.45", 'u', ZR4_CPU_I386, OS_CLUSTER},
    {"ncr", "i386", "mp-ras", 122, "3.0 3.01 3.02", 'u', ZR4_CPU_I386, OS_CLUSTER},
    {"cluster", "virtual", "host", 200, "1 2 3 4 5 6 7 8 9", 'c', CPU_OTHER, OS_CLUSTER},
    {nullptr, nullptr, nullptr, -1, nullptr, 0, 0, 0},
};

// Exported view of the table; an index from ZR4PlatformIndex is valid here because both use the
// same rows.
const Zr4Platform* zr4Platforms = kPlatforms;

// True when one of the blank-separated prefixes starts `text`.
static bool StartsWithOneOf(const char* text, const char* prefixes) {
  // Walks the list in place without copying it; each token is compared over its own length only,
  // so whatever follows it in `text` is ignored.
  const char* p = prefixes;
  while (*p != '\0') {
    while (*p == ' ') p++;
    size_t n = strcspn(p, " ");
    // Blanks at the end of the list leave an empty token, which would match any text; n > 0 rules
    // that out.
    if (n > 0 && strncmp(text, p, n) == 0) return true;
    p += n;
  }
  return false;
}

// The first row that matches both the name part and a version decides the result. With a record,
// the version is also parsed, and a failure there returns -1 after the record has been partly
// filled, so callers must check the result before reading it.
int ZR4PlatformFromOsInfo(Zr4PlatformRec* record, const char* osInfo) {
  if (osInfo == nullptr) return -1;
  for (const Zr4Platform* row = kPlatforms; row->vendor != nullptr; row++) {
    // The blanks and the final "-" delimit the names: "ibm s390 linux-" does not match a
    // description starting "ibm s390x linux-".
    std::string prefix = std::string(row->vendor) + " " + row->hardware + " " + row->os + "-";
    if (strncmp(osInfo, prefix.c_str(), prefix.size()) != 0) continue;
    const char* rest = osInfo + prefix.size();
    if (!StartsWithOneOf(rest, row->versions)) continue;
    if (record != nullptr) {
      memset(record, 0, sizeof *record);
      record->platformClass = row->platformClass;
      record->cpuFamily = row->cpuFamily;
      record->osFamily = row->osFamily;
      // A version text longer than 255 characters is cut to fit, and the numbers are parsed from
      // the cut copy.
      snprintf(record->versionText, sizeof record->versionText, "%s", rest);
      unsigned major = 0, minor = 0;
      char letter = 0;
      // One converted number is enough. "6.1-S" gives 6, 1 and 'S'; a bare "1", as the cluster row
      // accepts, leaves minor and letter at 0.
      if (sscanf(record->versionText, "%u.%u-%c", &major, &minor, &letter) < 1) return -1;
      record->major = major;
      record->minor = minor;
      record->versionLetter = letter;
      // Two digits are reserved for the minor number so that versions compare as integers: 5.9
      // becomes 509 and 5.10 becomes 510. A minor number of 100 or more would run into the next
      // major.
      record->versionNumber = major * 100 + minor;
    }
    return row->platformId;
  }
  return -1;
}

// Without a record the version is only matched against the prefixes, not parsed into numbers.
int ZR4PlatformIdFromOsInfo(const char* osInfo) { return ZR4PlatformFromOsInfo(nullptr, osInfo); }

// Ids have gaps, so index and id differ: id 10 is at index 5.
int ZR4PlatformIndex(int platformId) {
  for (int i = 0; kPlatforms[i].vendor != nullptr; i++) {
    if (kPlatforms[i].platformId == platformId) return i;
  }
  // The end row is not compared, so -1 from a failed lookup also lands here; check the id before
  // calling. No return follows, as this call is not expected to come back.
  ErhAssert("PlatOff", rcsid, __LINE__);
}

int ProductPlatformFamily(int platformId) {
  // Ids are not checked against the table, so -1 from a failed lookup gets the default 2 like any
  // unlisted id.
  if (platformId == 100 || platformId == 101 || platformId == 110) return 6;
  if (platformId == 50 || platformId == 51) return 8;
  return 2;
}

int ProductPlatformClass(char platformClass) {
  // In the table these classes belong to the NetWare, w9x and wNT rows.
  return platformClass == 'n' || platformClass == 'd' || platformClass == 'e' ? 1 : 0;
}

static bool IsServerNt(const Zr4PlatformRec& rec) {
  // "10.0-S" gives 1000 and 'S' and passes; "5.2-S" gives 502 and fails, and so does a version
  // without a letter, whose field is 0.
  return rec.osFamily == ZR4_OS_WINNT && rec.versionNumber >= 600 && rec.versionLetter == 'S';
}

int IsProductSSDSupported(const char* osInfo) {
  // A null pointer must not reach %s, so it is traced as an empty text; the lookup below then
  // rejects it with -1.
  DbgPlain(160, "[%s] osinfo value = '%s'", "IsProductSSDSupported", osInfo != nullptr ? osInfo : "");
  Zr4PlatformRec rec;
  if (ZR4PlatformFromOsInfo(&rec, osInfo) < 0) {
    DbgPlain(160, "[%s] Can not retrieve platform information!", "IsProductSSDSupported");
    return 0;
  }
  // Non-server Windows must leave here, because the test for 7 below checks only the OS and
  // processor families.
  if (rec.osFamily == ZR4_OS_WINNT && !IsServerNt(rec)) return 0;
  // Linux on other processors, such as aarch64 or s390x, fails this test and ends at 0.
  bool pc = rec.cpuFamily == ZR4_CPU_I386 || rec.cpuFamily == ZR4_CPU_X86_64 || rec.cpuFamily == ZR4_CPU_IA64;
  if ((rec.osFamily == ZR4_OS_LINUX || rec.osFamily == ZR4_OS_WINNT) && pc) return 7;
  if (rec.osFamily == ZR4_OS_QZUX && rec.cpuFamily == ZR4_CPU_IA64) return 6;
  // AIX needs no processor test, unlike the two systems around it, which also run on processors
  // that get 0.
  if (rec.osFamily == ZR4_OS_AIX) return 6;
  if (rec.osFamily == ZR4_OS_SOLARIS && rec.cpuFamily == ZR4_CPU_SPARC) return 6;
  return 0;
}

int IsProductCloudDeviceSupported(const char* osInfo, const char* productVersion) {
  DbgFcnIn(rcsid, __LINE__, "IsProductCloudDeviceSupported", 99, "osInfo:%s, version:%s",
           osInfo != nullptr ? osInfo : "", productVersion != nullptr ? productVersion : "");
  Zr4PlatformRec rec;
  // The order matters: `rec` is uninitialised until the lookup succeeds, and && keeps its fields
  // from being read before that. A product version that is too old skips the lookup altogether.
  bool ok = CmnCompareVersions(productVersion, "A.09.00") >= 0 && ZR4PlatformFromOsInfo(&rec, osInfo) >= 0 &&
            rec.cpuFamily == ZR4_CPU_X86_64 && (rec.osFamily == ZR4_OS_LINUX || IsServerNt(rec));
  // The single exit pairs this trace with DbgFcnIn above; an early return would leave the entry
  // without its exit.
  DbgFcnOut(rcsid, __LINE__, "IsProductCloudDeviceSupported", 99, "(bool) %s", ok ? "TRUE" : "FALSE");
  return ok ? 1 : 0;
}
