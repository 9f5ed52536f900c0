// Test environment of the catalogue library: the caller's callbacks (trace
// into a string, malloc with a failure switch, strlen, zlib's CRC-32 with
// per-text overrides), a settings record, a simulated clock for the lock
// waits, a fixture with a database in a temporary directory, and direct
// SQLite access for reading results back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enhincrdb/ixcat.h"
#include "enhincrdb/ixcatcache.h"
#include "enhincrdb/ixcatdb.h"
#include "enhincrdb/ixcatsys.h"
#include "enhincrdb/ixcattime.h"
#include "enhincrdb/ixcattrc.h"
#include "testsupport.h"

namespace ixt {

inline std::string traceLog;              // every trace line and header
inline int failAllocsAfter = -1;          // allocations left before they fail; -1 never
inline std::map<std::string, uint32_t> crcOverride;  // text -> CRC to return

inline void TraceHeader(const char* source, int line, int level, const char* text) {
  traceLog += "[header " + std::to_string(level) + " " + source + ":" + std::to_string(line) + "]" + text + "\n";
}

inline void Trace(int level, const char* format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  traceLog += "[" + std::to_string(level) + "] " + buf;
  if (traceLog.size() > (1u << 22)) traceLog.erase(0, traceLog.size() - (1u << 20));
}

inline void* Malloc(size_t size, const char*, int) {
  if (failAllocsAfter == 0) return nullptr;
  if (failAllocsAfter > 0) failAllocsAfter--;
  return malloc(size);
}

inline void Free(void* block, const char*, int) { free(block); }

inline size_t StrLen(const char* text) { return text == nullptr ? 0 : strlen(text); }

inline uint32_t Crc(const void* data, size_t length) {
  auto it = crcOverride.find(std::string(static_cast<const char*>(data), length));
  if (it != crcOverride.end()) return it->second;
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

inline daZeltrcRec Settings() {
  daZeltrcRec s = {};
  s.deleteThreshold = 30 * 86400;
  s.deleteInterval = 30 * 86400;
  s.lockTimeout = 1;
  s.maxRows = 10000;
  s.memoryLimit = 100u << 20;
  s.traceHeaderFn = TraceHeader;
  s.traceFn = Trace;
  s.mallocFn = Malloc;
  s.freeFn = Free;
  s.strLenFn = StrLen;
  s.crcFn = Crc;
  return s;
}

// The simulated clock of the lock waits: a sleep advances `now` at once and
// then runs `onSleep` (where a test may, say, release a lock at a chosen
// time).  Install puts it in place of the real clock, Restore puts the real
// one back.
struct FakeClock {
  inline static int64_t now = 0;
  inline static int sleeps = 0;
  inline static std::function<void()> onSleep;

  static int64_t Now() { return now; }
  static void Sleep(int64_t ms) {
    sleeps++;
    if (ms > 0) now += ms;
    if (onSleep) onSleep();
  }
  static void Install() {
    now = 0;
    sleeps = 0;
    onSleep = nullptr;
    ixcatClock = IxClock{Now, Sleep};
  }
  static void Restore() {
    ixcatClock = IxRealClock();
    onSleep = nullptr;
  }
};

// A second connection to a database file, for reading back and locking.
class Db {
 public:
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return db_; }

  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Every row of a query, each column as text ("NULL" for NULL, "x'..'" hex
  // for blobs).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row.push_back("NULL"); break;
          case SQLITE_BLOB: {
            const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
            std::string hex = "x'";
            char b[3];
            for (int k = 0; k < sqlite3_column_bytes(st, i); k++) {
              snprintf(b, sizeof b, "%02x", p[k]);
              hex += b;
            }
            row.push_back(hex + "'");
            break;
          }
          default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

  // The single value of a query, "" when it gave no row.
  std::string Value(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A catalogue database in a fresh temporary directory, lock waits on the
// simulated clock; whatever a case left open is closed at the end, and the
// library's system calls are the real ones again.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traceLog.clear();
    failAllocsAfter = -1;
    crcOverride.clear();
    ixcatDirHashSeam = nullptr;
    FakeClock::Install();
    settings = Settings();
    ixcatSettings = settings;
    path = dir.file("EnhInc_data.db");
  }

  void TearDown() override {
    failAllocsAfter = -1;
    if (IxDatabase() != nullptr) IXCATExit();
    DirectoryContainer::DropInstance();
    FreeBlobBuffer();
    ixcatDirHashSeam = nullptr;
    ixcatSys = IxRealSys();
    FakeClock::Restore();
  }

  int Init(int64_t now = kNow) { return IXCATInit(path.c_str(), &settings, now); }

  static constexpr int64_t kNow = 1700000000;
  zt::TempDir dir;
  std::string path;
  daZeltrcRec settings;
};

}  // namespace ixt
