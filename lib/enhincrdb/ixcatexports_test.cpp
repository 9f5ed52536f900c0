// The shared library as the backup agent loads it: exactly the catalogue
// interface is exported, and a catalogue round trip works through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "enhincrdb/ixcat.h"
#include "enhincrdb/ixcat_testenv.h"

namespace {

// Both tests of the symbol table use this list: one compares it as a set with what nm prints, the
// other looks up each name with dlsym. An export added or removed has to be changed here too.
const std::set<std::string> kExports = {
    "IXCATInit",        "IXCATPurgeIXCAT",        "IXCATGetDBErrorMsg",
    "IXCATGetDirectoryRecord", "IXCATCreateDirectoryRecord", "IXCATPutDirectoryRecord",
    "IXCATGetFileInfo", "IXCATPutFileInfo",       "IXCATDirectoryTraversalComplete",
    "FlushCacheToDisk", "IXCATExit",              "libVersionNumber",
};

TEST(IxcatExportsTest, DynamicSymbolTableHoldsExactlyTheInterface) {
  // --defined-only leaves out the symbols the library merely imports, which would otherwise break
  // the exact comparison.
  FILE* p = popen("nm -D --defined-only " IXCAT_SO_PATH " 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[400];
    // Each width is one less than its buffer, leaving room for the terminating zero. Lines without
    // all three fields are skipped.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  int status = pclose(p);
  // popen starts a shell, so it succeeds even without nm; the missing tool shows only as a
  // non-zero exit status with no names read.
  if (status != 0 && names.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(names, kExports);
}

class IxcatSharedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not a later
    // call.
    handle = dlopen(IXCAT_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when handle is still null.
    if (handle != nullptr) dlclose(handle);
  }
  // dlsym carries no type information, so F must match the exported declaration exactly; the
  // compiler cannot check it.
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void* handle = nullptr;
};

TEST_F(IxcatSharedLibraryTest, InternalsAreHidden) {
  for (const auto& name : kExports) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
  // The _Z names are the mangled C++ forms, e.g. _Z6OpenDBPKc for OpenDB(const char*); the plain
  // names would catch variables and C linkage.
  for (const char* name : {"OpenDB", "InsertRecord", "Generate64bitHashValue", "ixcatSettings", "ixcatDirHashSeam",
                           "ixcatClock", "ixcatSys", "_Z6OpenDBPKc", "_Z22Generate64bitHashValuePKvm", "_Z11IxRealClockv",
                           "_Z9IxRealSysv"}) {
    EXPECT_EQ(dlsym(handle, name), nullptr) << name;
  }
  auto version = Get<const uint32_t*>("libVersionNumber");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(*version, 1u);
}

TEST_F(IxcatSharedLibraryTest, CatalogueRoundTrip) {
  auto init = Get<int (*)(const char*, daZeltrcRec*, int64_t)>("IXCATInit");
  auto purge = Get<int (*)(int64_t)>("IXCATPurgeIXCAT");
  auto create = Get<int (*)(const char*, SToken*)>("IXCATCreateDirectoryRecord");
  auto getDir = Get<int (*)(const char*, SDirectoryRecord*, SToken*)>("IXCATGetDirectoryRecord");
  auto putDir = Get<int (*)(SToken, SDirectoryRecord*)>("IXCATPutDirectoryRecord");
  auto getFile = Get<int (*)(SToken, const char*, SFileRecord*)>("IXCATGetFileInfo");
  auto putFile = Get<int (*)(SToken, const char*, SFileRecord*, int)>("IXCATPutFileInfo");
  auto done = Get<void (*)(SToken)>("IXCATDirectoryTraversalComplete");
  auto exitFn = Get<int (*)()>("IXCATExit");

  zt::TempDir dir;
  std::string path = dir.file("EnhInc_.db");
  daZeltrcRec settings = ixt::Settings();
  static_assert(sizeof settings == 80);
  ASSERT_EQ(init(path.c_str(), &settings, 1700000000), IXCAT_SUCCESS);
  // The purge is not due while last purge time plus interval is at least now.
  EXPECT_EQ(purge(1700000000), IXCAT_PURGE_NOT_DUE);
  SDirectoryRecord d = {};
  SToken key = {};
  ASSERT_EQ(getDir("/", &d, &key), IXCAT_NOT_FOUND);
  ASSERT_EQ(create("/", &key), IXCAT_SUCCESS);
  SFileRecord r = {1, 2, 3, 4};
  ASSERT_EQ(putFile(key, "etc", &r, 0), IXCAT_SUCCESS);
  d = {1700000000, 5, 6, 7};
  ASSERT_EQ(putDir(key, &d), IXCAT_SUCCESS);
  done(key);
  ASSERT_EQ(exitFn(), IXCAT_SUCCESS);

  // Reopening the same path after the exit makes the reads below depend on what reached the
  // database file.
  ASSERT_EQ(init(path.c_str(), &settings, 1700000100), IXCAT_SUCCESS);
  ASSERT_EQ(getDir("/", &d, &key), IXCAT_SUCCESS);
  EXPECT_EQ(d.backupTime, 1700000000u);
  // Zeroed first, so the inode 4 can only come from the stored record.
  SFileRecord out = {};
  ASSERT_EQ(getFile(key, "etc", &out), IXCAT_SUCCESS);
  EXPECT_EQ(out.inode, 4u);
  EXPECT_EQ(exitFn(), IXCAT_SUCCESS);
}

}  // namespace
