// Cost of the catalogue per file, beside the cost of one lstat.
//
// Builds a catalogue of 100,000 files in 1,000 directories through the
// library's exported interface and measures per file:
//   put        IXCATCreateDirectoryRecord + IXCATPutFileInfo per file +
//              IXCATPutDirectoryRecord, then the write-back at IXCATExit
//              (one transaction, 1,000 inserted rows);
//   update     the same on the existing catalogue (1,000 updated rows);
//   cold       IXCATGetDirectoryRecord (row read, blob parsed) and
//              IXCATGetFileInfo per file on an empty cache;
//   warm       IXCATGetFileInfo per file with every directory cached;
// and one lstat of an existing file (dentry and inode cached).
// Each figure is the median of several rounds.  A plain timing program:
//   ixcat_bench [rounds]
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enhincrdb/ixcat.h"

namespace {

const int kDirs = 1000;
const int kFilesPerDir = 100;
const int kFiles = kDirs * kFilesPerDir;

// The agent's trace entry returns at once when the level is off; so does
// this one.
int traceLevelOn = 0;
void Trace(int level, const char* format, ...) {
  if (level != -2 && !traceLevelOn) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
void TraceHeader(const char*, int, int, const char*) {}
void* Malloc(size_t size, const char*, int) {
  void* p = malloc(size);
  if (p == nullptr) abort();
  return p;
}
void Free(void* p, const char*, int) { free(p); }
size_t StrLen(const char* s) { return s == nullptr ? 0 : strlen(s); }

// CRC-32, reflected polynomial 0xEDB88320, start 0, no final inversion.
uint32_t Crc(const void* data, size_t length) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t crc = 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; i++) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

using Clock = std::chrono::steady_clock;
double NsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Tree {
  std::vector<std::string> dirs;
  std::vector<std::string> files;  // names, shared by every directory
};

daZeltrcRec Settings() {
  daZeltrcRec s = {};
  s.deleteThreshold = 30 * 86400;
  s.deleteInterval = 30 * 86400;
  s.lockTimeout = 60;
  s.maxRows = 10000;
  s.memoryLimit = 100ull << 20;
  s.traceHeaderFn = TraceHeader;
  s.traceFn = Trace;
  s.mallocFn = Malloc;
  s.freeFn = Free;
  s.strLenFn = StrLen;
  s.crcFn = Crc;
  return s;
}

void Check(int rc, int want, const char* what) {
  if (rc != want) {
    fprintf(stderr, "%s returned %d, expected %d\n", what, rc, want);
    exit(1);
  }
}

// Puts every directory and file; returns ns per file for the puts and for
// the write-back at exit.
void PutAll(const std::string& db, const Tree& t, bool existing, uint32_t stamp, double* putNs, double* writeNs) {
  daZeltrcRec s = Settings();
  Check(IXCATInit(db.c_str(), &s, 1700000000), IXCAT_SUCCESS, "IXCATInit");
  auto start = Clock::now();
  for (int d = 0; d < kDirs; d++) {
    SToken key;
    SDirectoryRecord dr;
    if (existing) {
      Check(IXCATGetDirectoryRecord(t.dirs[d].c_str(), &dr, &key), IXCAT_SUCCESS, "IXCATGetDirectoryRecord");
    } else {
      Check(IXCATCreateDirectoryRecord(t.dirs[d].c_str(), &key), IXCAT_SUCCESS, "IXCATCreateDirectoryRecord");
    }
    for (int f = 0; f < kFilesPerDir; f++) {
      SFileRecord r = {stamp, uint32_t(d * 131 + f), stamp - 10, uint32_t(d * kFilesPerDir + f)};
      Check(IXCATPutFileInfo(key, t.files[f].c_str(), &r, 0), IXCAT_SUCCESS, "IXCATPutFileInfo");
    }
    dr = SDirectoryRecord{stamp, uint32_t(d), stamp - 10, uint32_t(d)};
    Check(IXCATPutDirectoryRecord(key, &dr), IXCAT_SUCCESS, "IXCATPutDirectoryRecord");
    IXCATDirectoryTraversalComplete(key);
  }
  *putNs = NsSince(start) / kFiles;
  start = Clock::now();
  Check(IXCATExit(), IXCAT_SUCCESS, "IXCATExit");
  *writeNs = NsSince(start) / kFiles;
}

// Cold pass (directory lookups and file lookups on an empty cache), then a
// warm pass of file lookups; ns per file each.
void GetAll(const std::string& db, const Tree& t, double* coldNs, double* warmNs) {
  daZeltrcRec s = Settings();
  Check(IXCATInit(db.c_str(), &s, 1700000000), IXCAT_SUCCESS, "IXCATInit");
  std::vector<SToken> keys(kDirs);
  auto start = Clock::now();
  for (int d = 0; d < kDirs; d++) {
    SDirectoryRecord dr;
    Check(IXCATGetDirectoryRecord(t.dirs[d].c_str(), &dr, &keys[d]), IXCAT_SUCCESS, "IXCATGetDirectoryRecord");
    for (int f = 0; f < kFilesPerDir; f++) {
      SFileRecord r;
      Check(IXCATGetFileInfo(keys[d], t.files[f].c_str(), &r), IXCAT_SUCCESS, "IXCATGetFileInfo");
    }
  }
  *coldNs = NsSince(start) / kFiles;
  start = Clock::now();
  for (int d = 0; d < kDirs; d++) {
    for (int f = 0; f < kFilesPerDir; f++) {
      SFileRecord r;
      Check(IXCATGetFileInfo(keys[d], t.files[f].c_str(), &r), IXCAT_SUCCESS, "IXCATGetFileInfo");
    }
  }
  *warmNs = NsSince(start) / kFiles;
  Check(IXCATExit(), IXCAT_SUCCESS, "IXCATExit");
}

// ns per lstat of existing files (100 directories of 100 files).
double LstatCost(const std::string& root, int rounds) {
  std::vector<std::string> paths;
  for (int d = 0; d < 100; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 100; f++) {
      std::string p = dir + "/file_" + std::to_string(f) + ".dat";
      FILE* fp = fopen(p.c_str(), "w");
      if (fp != nullptr) fclose(fp);
      paths.push_back(p);
    }
  }
  std::vector<double> v;
  for (int r = 0; r < rounds + 1; r++) {
    struct stat st;
    auto start = Clock::now();
    for (const auto& p : paths) {
      if (lstat(p.c_str(), &st) != 0) abort();
    }
    if (r > 0) v.push_back(NsSince(start) / paths.size());  // the first round only warms the caches
  }
  return Median(v);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/ixcat_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  Tree t;
  for (int d = 0; d < kDirs; d++) {
    char buf[128];
    snprintf(buf, sizeof buf, "/data/projects/group%02d/user%03d/dir%04d", d % 10, d % 100, d);
    t.dirs.push_back(buf);
  }
  for (int f = 0; f < kFilesPerDir; f++) {
    char buf[64];
    snprintf(buf, sizeof buf, "document_%05d.dat", f);
    t.files.push_back(buf);
  }

  std::vector<double> put, putWrite, upd, updWrite, cold, warm;
  std::uintmax_t dbSize = 0;
  for (int r = 0; r < rounds; r++) {
    std::string db = root + "/EnhInc_round" + std::to_string(r) + ".db";
    double a, b;
    PutAll(db, t, false, 1700000000, &a, &b);
    put.push_back(a);
    putWrite.push_back(b);
    GetAll(db, t, &a, &b);
    cold.push_back(a);
    warm.push_back(b);
    PutAll(db, t, true, 1700086400, &a, &b);
    upd.push_back(a);
    updWrite.push_back(b);
    dbSize = std::filesystem::file_size(db);
    std::filesystem::remove(db);
  }
  double lstatNs = LstatCost(root + "/tree", rounds);
  std::filesystem::remove_all(root);

  printf("catalogue of %d files in %d directories, median of %d rounds (ns per file)\n", kFiles, kDirs, rounds);
  printf("  %-52s %9.0f\n", "IXCATGetFileInfo, warm cache", Median(warm));
  printf("  %-52s %9.0f\n", "IXCATGetFileInfo, cold cache (incl. directory load)", Median(cold));
  printf("  %-52s %9.0f\n", "IXCATPutFileInfo, new catalogue (cache only)", Median(put));
  printf("  %-52s %9.0f\n", "  + write-back of 1,000 new rows at exit", Median(putWrite));
  printf("  %-52s %9.0f\n", "IXCATPutFileInfo, existing catalogue (incl. load)", Median(upd));
  printf("  %-52s %9.0f\n", "  + write-back of 1,000 updated rows at exit", Median(updWrite));
  printf("  %-52s %9.0f\n", "lstat of one file (cached)", lstatNs);
  printf("database size: %ju bytes\n", dbSize);
  return 0;
}
