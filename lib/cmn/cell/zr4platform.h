// Platforms the product knows: the platform table and the checks that
// classify an OS description "<vendor> <hardware> <os>-<version>".
#pragma once

#include <cstdint>

// OS families and processor families tested by the checks below.
enum Zr4OsFamily { ZR4_OS_AIX = 2, ZR4_OS_LINUX = 4, ZR4_OS_QZUX = 14, ZR4_OS_SOLARIS = 15, ZR4_OS_WINNT = 16 };
enum Zr4CpuFamily { ZR4_CPU_SPARC = 1, ZR4_CPU_I386 = 2, ZR4_CPU_X86_64 = 9, ZR4_CPU_IA64 = 10 };

// One row of the platform table; the table ends with a row whose vendor is
// NULL.
struct Zr4Platform {
  const char* vendor;
  const char* hardware;
  const char* os;
  int32_t platformId;
  const char* versions;  // accepted OS version prefixes, blank-separated
  char platformClass;
  int32_t cpuFamily;
  int32_t osFamily;
};

extern const Zr4Platform* zr4Platforms;

// What an OS description says about its platform.
struct Zr4PlatformRec {
  char platformClass;
  int32_t cpuFamily;
  int32_t osFamily;
  char versionLetter;     // the letter after "-" behind major.minor, or 0
  uint32_t major;
  uint32_t minor;
  uint32_t versionNumber;  // major x 100 + minor
  char versionText[256];   // the description after "<vendor> <hardware> <os>-"
};

// The platform id of the first row whose "<vendor> <hardware> <os>-" starts
// the description and one of whose version prefixes starts the rest; -1
// when none matches, or when `record` is given and no "%u.%u-%c" could be
// read from the version.  With `record` the record is cleared and filled.
int ZR4PlatformFromOsInfo(Zr4PlatformRec* record, const char* osInfo);

// ZR4PlatformFromOsInfo without a record.
int ZR4PlatformIdFromOsInfo(const char* osInfo);

// Row index of `platformId`; an id not in the table is a fatal assertion
// ("PlatOff").
int ZR4PlatformIndex(int platformId);

// 6 for the Windows ids 100, 101 and 110, 8 for the NetWare ids 50 and 51,
// 2 for any other id.
int ProductPlatformFamily(int platformId);

// 1 for the platform classes 'n', 'd' and 'e', else 0.
int ProductPlatformClass(char platformClass);

// Which solid-state-device features the platform supports: 7 for Linux or
// Windows NT (6.0 server and later) on i386, x86_64 or IA-64; 6 for the
// maker's UNIX on IA-64, AIX, and Solaris on SPARC; 0 otherwise.
int IsProductSSDSupported(const char* osInfo);

// 1 when `productVersion` is A.09.00 or later and the platform is x86_64
// Linux or x86_64 Windows NT 6.0 server or later; else 0.
int IsProductCloudDeviceSupported(const char* osInfo, const char* productVersion);
