// Tracked memory: allocation, counters, memory tracing, range checks and the allocation-failure exit.
#include "cmn/core/safemem.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "cmn/core/ctx.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Exercises the tracked allocator through its visible effects: returned pointers, trace and log
// text, exit codes and signals. Tests that alter the tracing decision, the counters or the failure
// handlers do so in a child process and hand their result back through its exit code or output.
// Environment variables are set before the child body's first tracked operation, since that
// operation settles tracing. Fixed line numbers such as 4711 replace __LINE__ where the expected
// text has to name the place.
const char kTag[] = "$Id: /src/lib/cmn/safemem_test.cpp#1 $";

TEST(SafememTest, ReallocOfZeroFreesAndOfNullAllocates) {
  void* p = safe_realloc(nullptr, 16, kTag, __LINE__);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(safe_realloc(p, 0, kTag, __LINE__), nullptr);  // freed: the sanitizer sees no leak
  safe_free(nullptr, kTag, __LINE__);
}

TEST(SafememTest, CallocZeroesAndReallocKeepsContent) {
  char* p = static_cast<char*>(safe_calloc(4, 8, kTag, __LINE__));
  for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], 0);
  p[0] = 'x';
  // Growing from 32 to 4096 bytes may move the block, so p takes the result and the old address
  // must not be used again.
  p = static_cast<char*>(safe_realloc(p, 4096, kTag, __LINE__));
  EXPECT_EQ(p[0], 'x');
  safe_free(p, kTag, __LINE__);
}

TEST(SafememTest, ReallocTUpdatesHolderAndSizeZeroClearsIt) {
  char* holder = nullptr;
  // A holder of NULL is valid and leads to a first allocation; only a NULL pointer to the holder
  // is fatal.
  EXPECT_EQ(safe_realloct(&holder, 10, kTag, __LINE__), 1);
  ASSERT_NE(holder, nullptr);
  holder[9] = 1;
  EXPECT_EQ(safe_realloct(&holder, 100, kTag, __LINE__), 1);
  EXPECT_EQ(holder[9], 1);
  // The 0 here means that no block came back, not that the call failed; the cleared holder keeps
  // the caller from using the freed address.
  EXPECT_EQ(safe_realloct(&holder, 0, kTag, __LINE__), 0);
  EXPECT_EQ(holder, nullptr);
}

TEST(SafememTest, DumpLineShowsEachCounter) {
  auto r = zt::RunTraced([] {
    SafememTraceEnd();  // counters from 0, tracing off
    void* a = safe_malloc(1, kTag, __LINE__);
    void* b = safe_malloc(2, kTag, __LINE__);
    void* c = safe_calloc(1, 3, kTag, __LINE__);
    c = safe_realloc(c, 30, kTag, __LINE__);
    safe_free(a, kTag, __LINE__);
    safe_free(b, kTag, __LINE__);
    safe_free(c, kTag, __LINE__);
    safe_free(nullptr, kTag, __LINE__);  // not counted
    safemem_trace_dump();
    return 0;
  });
  // The realloc counts once under its own kind and adds nothing to malloc or free; the three frees
  // are a, b and c. The newlines in the pattern pin the whole line.
  EXPECT_NE(r.trace.find("\n[safemem_trace_dump] malloc:2, calloc:1, realloc:1, free:3\n"), std::string::npos)
      << r.trace;
}

TEST(SafememTest, TracingNeedsAPositiveNumber) {
  for (const char* value : {"yes", "0", "-3"}) {
    // A new folder for each value keeps a log written for one value from being taken for that of
    // the next.
    zt::TempDir dir;
    std::string base = dir.file("m");
    auto r = zt::RunInChild([&] {
      setenv("ZR4MEMORYTRACING", value, 1);
      // The log base is set although tracing should stay off: without it no file would appear in
      // either case and the check would prove nothing.
      setenv("ZR4MEMORYTRACINGLOGFILE", base.c_str(), 1);
      safe_free(safe_malloc(8, kTag, __LINE__), kTag, __LINE__);
      return access((base + "_memtrace_" + std::to_string(getpid()) + ".log").c_str(), F_OK) == 0 ? 1 : 0;
    });
    EXPECT_EQ(r.exitCode, 0) << "tracing started for " << value;
  }
}

// Runs `body` with memory tracing on and returns the memory-trace log.
std::string TracedLog(const std::function<void()>& body) {
  zt::TempDir dir;
  std::string base = dir.file("m");
  auto r = zt::RunInChild([&] {
    setenv("ZR4MEMORYTRACING", "1", 1);
    setenv("ZR4MEMORYTRACINGLOGFILE", base.c_str(), 1);
    body();
    // Expectations that fail in the child are recorded in the child's memory only, so the exit
    // code has to carry them to the parent.
    return ::testing::Test::HasFailure() ? 1 : 0;  // failures inside the child
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The child's pid is not known here: take the one log file in the folder.
  std::string log;
  DIR* d = opendir(dir.path().c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("m_memtrace_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") {
        log = zt::ReadFile(dir.file(n));
      }
    }
    closedir(d);
  }
  // Stays empty when the folder holds no matching log, so a caller's search for expected text then
  // fails.
  return log;
}

TEST(SafememTest, TracedOperationsAreLoggedWithTheirPlace) {
  std::string log = TracedLog([] {
    void* p = safe_malloc(24, kTag, 4711);
    p = safe_realloc(p, 48, kTag, 4712);
    safemem_trace_dump();
    safe_free(p, kTag, 4713);
  });
  EXPECT_NE(log.find("Tracing started."), std::string::npos) << log;
  EXPECT_NE(log.find("MEMTAB ADD NEW ENTRY: ptr="), std::string::npos);
  EXPECT_NE(log.find("; size=24; name=" + std::string(kTag) + "; line=4711; fcn:"), std::string::npos) << log;
  EXPECT_NE(log.find("MEMTAB REMOVE OLD ENTRY"), std::string::npos);
  EXPECT_NE(log.find("MEMTAB DUMP: safemem_trace.max=1"), std::string::npos);
  EXPECT_NE(log.find("size=48; name=" + std::string(kTag) + "; line=4712"), std::string::npos) << log;
  EXPECT_NE(log.find("MEMTAB DUMP: current usage=1"), std::string::npos);
}

TEST(SafememTest, BlockBeyondTheTableIsNotTracked) {
  std::string log = TracedLog([] {
    static void* blocks[SAFEMEM_TABLE_SIZE + 1];
    // Blocks 0 to 9999 fill the 10000 entries; the block at index 10000 finds no free one but is
    // still allocated and usable.
    for (auto& b : blocks) b = safe_malloc(1, kTag, 1);
    for (auto& b : blocks) safe_free(b, kTag, 2);
  });
  EXPECT_NE(log.find("{i=10000} MEMTAB FAILURE ALLOCATION: oldptr=(nil)"), std::string::npos);
  // The untracked block's free finds no entry either.
  EXPECT_EQ(zt::CountOf(log, "MEMTAB FAILURE ALLOCATION"), 2);
}

TEST(SafememTest, RangeChecksFindLeaksAndStrayBuffers) {
  std::string log = TracedLog([] {
    char* p = static_cast<char*>(safe_malloc(16, kTag, 10));
    char stackBuffer[32] = {};
    EXPECT_EQ(SafememCheckRange(p + 4, 8, "inside", 1), 0);
    // The range covers bytes 8 to 23 of a 16-byte block. Its start lies inside, so entry 0 is
    // still returned, and the overrun shows only in the log.
    EXPECT_EQ(SafememCheckRange(p + 8, 16, "past", 2), 0);
    EXPECT_EQ(SafememCheckRange(stackBuffer, 8, "stray", 3), -1);
    // Size 0 gives -2 even though a table exists here, so -2 alone does not tell that tracing is
    // off.
    EXPECT_EQ(SafememCheckRange(p, 0, "empty", 4), -2);
    EXPECT_EQ(safe_memcpy(p, stackBuffer, 16, "copy", 5), p);
    EXPECT_EQ(safe_memset(p, 'a', 16, "set", 6), p);
    EXPECT_EQ(p[15], 'a');
    EXPECT_EQ(safe_memset(nullptr, 0, 1, "null", 7), nullptr);
    safe_free(p, kTag, 11);
  });
  EXPECT_NE(log.find("MEMTAB MEMORY CHECK -  MEMORY LEAK! ptr="), std::string::npos) << log;
  EXPECT_NE(log.find("; size=16; name=past; line=2; fcn="), std::string::npos);
  EXPECT_NE(log.find("MEMTAB MEMORY CHECK -  BUFFER WITHOUT MALLOC! ptr="), std::string::npos);
  EXPECT_NE(log.find("MEMTAB DUMP: current usage=1"), std::string::npos);  // the full dump of a leak
}

TEST(SafememTest, WithoutTracingNoTableExists) {
  auto r = zt::RunInChild([] {
    unsetenv("ZR4MEMORYTRACING");
    void* p = safe_malloc(8, kTag, __LINE__);
    // The range is valid and not empty, so -2 can only come from the absent table.
    int rc = SafememCheckRange(p, 4, "x", 1) == -2 ? 0 : 1;
    safe_free(p, kTag, __LINE__);
    return rc;
  });
  EXPECT_EQ(r.exitCode, 0);
}

// 2^62 bytes is more than a 64-bit process can map, so malloc fails without using memory. Times 4
// it is 2^64, which wraps to 0 in a 64-bit size_t, so calloc has to detect the overflow instead of
// returning a tiny block.
const size_t kHuge = (size_t)1 << 62;

TEST(SafememDeathTest, AllocationFailureExitsWithThree) {
  // The failure of malloc is traced at level -2, that of calloc at its own
  // level; that of realloc is written to debug.log.
  auto m = zt::RunTraced([] {
    safe_malloc(kHuge, kTag, 77);
    return 0;
  });
  EXPECT_EQ(m.exitCode, 3);
  EXPECT_NE(zt::Unexpected(m).find("MALLOC failed Size=4611686018427387904"), std::string::npos) << m.trace;
  auto c = zt::RunTraced(
      [] {
        safe_calloc(kHuge, 4, kTag, 78);
        return 0;
      },
      "504");
  EXPECT_EQ(c.exitCode, 3);
  EXPECT_NE(c.trace.find("[504] CALLOC failed nelem="), std::string::npos) << c.trace;
  // The child's realloc works on its own copy of this block, so the parent still owns p and frees
  // it below.
  void* p = malloc(1);
  auto re = zt::RunTraced([&] {
    safe_realloc(p, kHuge, kTag, 79);
    return 0;
  });
  free(p);
  EXPECT_EQ(re.exitCode, 3);
  EXPECT_NE(re.debugLog.find("REALLOC failed Size="), std::string::npos) << re.debugLog;
}

// malloc and calloc put the caller's place into the mark; realloc puts it into
// the report place and the mark keeps the allocator's own.
TEST(SafememDeathTest, FailureMarksTheCallersPlace) {
  struct Case {
    int kind;  // 0 malloc, 1 calloc, 2 realloc
    const char* expect;
  } cases[] = {
      {0, "code=1024 fcn=MALLOC CALL line=77 src=/lib/cmn/safemem_test.cpp"},
      {1, "code=1024 fcn=CALLOC CALL line=77 src=/lib/cmn/safemem_test.cpp"},
      {2, "report=REALLOC CALL line=77 src=/lib/cmn/safemem_test.cpp mark=safe_realloc"},
  };
  for (const auto& c : cases) {
    auto r = zt::RunInChild([&] {
      // The first handler serves malloc and calloc, the second realloc. Both leave with 5, which
      // tells them apart from the default handler's 3 and from the 0 of a call that returned.
      SafememSetFailureHandlers(
          +[] {
            ErhPtd* e = ErhGetErrorPtr();
            fprintf(stderr, "code=%d fcn=%s line=%d src=%s\n", e->code, e->markFunction, e->markLine, e->markSource);
            exit(5);
          },
          +[] {
            ErhPtd* e = ErhGetErrorPtr();
            fprintf(stderr, "report=%s line=%d src=%s mark=%s\n", e->reportFunction, e->reportLine, e->reportSource,
                    e->markFunction);
            exit(5);
          });
      if (c.kind == 0) safe_malloc(kHuge, kTag, 77);
      if (c.kind == 1) safe_calloc(kHuge, 4, kTag, 77);
      if (c.kind == 2) {
        void* p = malloc(1);
        safe_realloc(p, kHuge, kTag, 77);
      }
      return 0;
    });
    EXPECT_EQ(r.exitCode, 5) << c.kind;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.kind << ": " << r.err;
  }
}

TEST(SafememDeathTest, HandlerThatReturnsEndsInAssertion) {
  auto r = zt::RunTraced([] {
    // An empty handler returns to safe_malloc, which may not hand out NULL and therefore has to
    // abort. The NULL second argument leaves realloc on its default.
    SafememSetFailureHandlers(+[] {}, nullptr);
    safe_malloc(kHuge, kTag, 1);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.exitCode;
  EXPECT_NE(zt::Unexpected(r).find("ErhAssert in safe_malloc"), std::string::npos) << r.trace;
}

TEST(SafememDeathTest, FailureInsideTheFailurePathExitsAtOnce) {
  // The handler itself fails to allocate. Running it again for that second failure would recurse
  // without end, so the process has to exit with 3 directly.
  EXPECT_EXIT(
      {
        SafememSetFailureHandlers(+[] { safe_malloc(kHuge, kTag, 2); }, nullptr);
        safe_malloc(kHuge, kTag, 1);
      },
      ::testing::ExitedWithCode(3), "allocation failed while reporting an allocation failure");
}

TEST(SafememDeathTest, NullHolderIsAnAssertion) {
  auto r = zt::RunTraced([] {
    // The size is positive, so the assertion comes from the NULL holder alone: there is no place
    // to read the old address from or store the new one.
    safe_realloct(static_cast<void**>(nullptr), 8, kTag, 1);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.exitCode;
  EXPECT_NE(zt::Unexpected(r).find("ErhAssert in safe_realloct"), std::string::npos) << r.trace;
}

}  // namespace

// The sanitizer must let malloc fail instead of ending the test itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
