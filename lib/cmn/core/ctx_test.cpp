// Context slots: creation on first use, release, hooks, inheritance and the sweep of a forked child.
#include "cmn/core/ctx.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "testsupport.h"

namespace {

// Each test runs on a context record of its own so that the process's real
// module records stay untouched.
class CtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CmnGetGlobal();
    // The copy keeps recordSize, so CmnSetGlobal accepts it; only the slot table and the flags are
    // replaced.
    rec_ = *saved_;
    for (auto& s : slots_) s = {nullptr, nullptr};
    rec_.slots = slots_;
    rec_.flags = 0;
    CmnSetGlobal(&rec_);
    // The list is static and outlives each fixture, so the events of the former test must go.
    events.clear();
  }
  void TearDown() override {
    // Must come before the switch back: CmnCtxFreeAll works on the current context and would
    // otherwise release the process's real records.
    CmnCtxFreeAll();
    CmnSetGlobal(saved_);
  }

 public:
  // Static and public because the hooks are plain functions without a fixture object to reach it
  // through.
  static std::vector<std::string> events;

 private:
  CmnGlobalRec* saved_ = nullptr;
  CmnGlobalRec rec_{};
  CmnSlot slots_[CMN_SLOT_COUNT];
};
std::vector<std::string> CtxTest::events;

struct Rec {
  int value;
  int initCount;
};

Rec staticBlock;

// Counts up instead of storing 1, so an initCount of 1 shows both that the record was zeroed and
// that init ran once since then.
void RecInit(void* p) {
  static_cast<Rec*>(p)->initCount++;
  CtxTest::events.push_back("init");
}

// The three descriptors take the three ways through CmnCtxGet: a static block, a calloc of
// sizeof(Rec) bytes, and the shared static byte for size 0.
const PtdDescriptor staticDesc = {"TestStatic", &staticBlock, sizeof(Rec), RecInit, nullptr, nullptr, nullptr};
const PtdDescriptor heapDesc = {"TestHeap", nullptr, sizeof(Rec), RecInit, nullptr, nullptr, nullptr};
const PtdDescriptor zeroDesc = {"TestZero", nullptr, 0, nullptr, nullptr, nullptr, nullptr};

TEST_F(CtxTest, SecondGetReturnsSameInstanceAndInitRunsOnce) {
  for (const PtdDescriptor* d : {&staticDesc, &heapDesc}) {
    events.clear();
    Rec* a = static_cast<Rec*>(CmnCtxGet(d, 20));
    Rec* b = static_cast<Rec*>(CmnCtxGet(d, 20));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->initCount, 1);
    EXPECT_EQ(events.size(), 1u);
    // Empties slot 20 for the next round; otherwise heapDesc would be handed the static record
    // that is still there.
    CmnCtxFreeSlot(CmnGetGlobal()->slots, 20);
  }
}

TEST_F(CtxTest, StaticRecordIsZeroedAndReinitialisedAfterRelease) {
  Rec* a = static_cast<Rec*>(CmnCtxGet(&staticDesc, 21));
  EXPECT_EQ(a, &staticBlock);
  // A mark that has to be gone after the release and the second creation.
  a->value = 42;
  CmnCtxFreeSlot(CmnGetGlobal()->slots, 21);
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 21), nullptr);
  EXPECT_EQ(CmnGetGlobal()->slots[21].descriptor, &staticDesc);  // descriptor stays recorded
  Rec* b = static_cast<Rec*>(CmnCtxGet(&staticDesc, 21));
  EXPECT_EQ(b->value, 0);
  // The block was cleared before init ran again, so the count is 1 and not 2.
  EXPECT_EQ(b->initCount, 1);
}

TEST_F(CtxTest, HeapRecordIsFreshAfterRelease) {
  Rec* a = static_cast<Rec*>(CmnCtxGet(&heapDesc, 22));
  a->value = 7;
  CmnCtxFreeSlot(CmnGetGlobal()->slots, 22);  // freed: the sanitizer checks it is not leaked
  Rec* b = static_cast<Rec*>(CmnCtxGet(&heapDesc, 22));
  // The allocator may hand out the same address again, so the test checks the contents and not the
  // pointer.
  EXPECT_EQ(b->value, 0);
  EXPECT_EQ(b->initCount, 1);
}

TEST_F(CtxTest, ZeroSizedHeapRecordIsUsableAndNeverFreed) {
  void* a = CmnCtxGet(&zeroDesc, 23);
  EXPECT_NE(a, nullptr);
  CmnCtxFreeSlot(CmnGetGlobal()->slots, 23);  // a free() of it would be caught by the sanitizer
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 23), nullptr);
}

TEST_F(CtxTest, SetSlotAndSlotData) {
  int x = 5;
  // zeroDesc suits a local variable: with size 0 and no destroy hook, a release would never pass
  // &x to free().
  EXPECT_EQ(CmnCtxSetSlot(&zeroDesc, 24, &x), &x);
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 24), &x);
  EXPECT_EQ(CmnCtxGet(&heapDesc, 24), &x);  // a set slot is returned, whatever the descriptor
  // Takes the address of x out of the slot before x goes out of scope; the sweep in TearDown then
  // skips the slot.
  CmnCtxSetSlot(&zeroDesc, 24, nullptr);
  EXPECT_EQ(CmnCtxSlotData(nullptr, 24), nullptr);
}

// Hooks that record their order; slot 25's destroy hook re-creates slot 27,
// which sits above it and so is released only by the second pass.
void ExitHook(void* p) { CtxTest::events.push_back("exit" + std::to_string(*static_cast<int*>(p))); }
void DestroyHook(void*, int slot) { CtxTest::events.push_back("destroy" + std::to_string(slot)); }
int reCreated;
const PtdDescriptor lateDesc = {"TestLate", nullptr, sizeof(int), nullptr, nullptr, DestroyHook, nullptr};
void DestroyRecreating(void* p, int slot) {
  DestroyHook(p, slot);
  reCreated++;
  CmnCtxGet(&lateDesc, 27);
}

void SetIdent(void* p, int v) { *static_cast<int*>(p) = v; }

TEST_F(CtxTest, ExitHooksRunUpwardAndDestroyHooksDownward) {
  const PtdDescriptor d = {"TestOrder", nullptr, sizeof(int), nullptr, ExitHook, DestroyHook, nullptr};
  // Created out of numeric order, so the expected sequence can only come from the slot numbers and
  // not from the order of creation.
  for (int slot : {14, 26, 19}) SetIdent(CmnCtxGet(&d, slot), slot);
  CmnCtxExit();
  std::vector<std::string> want = {"exit14", "exit19", "exit26", "destroy26", "destroy19", "destroy14"};
  EXPECT_EQ(events, want);
  EXPECT_NE(CmnGetGlobal()->flags & CMN_FLAG_FORKED_CHILD, 0u);
  for (int slot : {14, 19, 26}) EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, slot), nullptr);
}

TEST_F(CtxTest, RecordRecreatedByDestroyHookIsReleasedBySecondPass) {
  const PtdDescriptor d = {"TestRecreate", nullptr, sizeof(int), nullptr, nullptr, DestroyRecreating, nullptr};
  reCreated = 0;
  CmnCtxGet(&d, 25);
  CmnCtxFreeAll();
  // Slot 25 is already empty in the second pass, so its hook does not run again and slot 27 is not
  // created once more.
  EXPECT_EQ(reCreated, 1);
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 27), nullptr);  // and not leaked
  std::vector<std::string> want = {"destroy25", "destroy27"};
  EXPECT_EQ(events, want);
}

int inheritCalls;
// Adds 1 so that the result differs from the source: 41 must arrive as 42, which neither a zeroed
// record nor a plain copy would give.
void InheritHook(void* src, void* dst, const PtdDescriptor*) {
  inheritCalls++;
  *static_cast<int*>(dst) = *static_cast<int*>(src) + 1;
}

TEST_F(CtxTest, InheritCopiesFromAnotherContext) {
  const PtdDescriptor d = {"TestInherit", nullptr, sizeof(int), nullptr, nullptr, nullptr, InheritHook};
  // Only the source side of the call. This table is never swept, so the address of a local
  // variable can stand in it.
  CmnSlot other[CMN_SLOT_COUNT] = {};
  int source = 41;
  other[28] = {&d, &source};
  other[29] = {&zeroDesc, &source};  // no inherit hook: skipped
  inheritCalls = 0;
  CmnCtxInherit(other);
  EXPECT_EQ(inheritCalls, 1);
  EXPECT_EQ(*static_cast<int*>(CmnCtxSlotData(CmnGetGlobal()->slots, 28)), 42);
  // Without an inherit hook the slot is passed over before CmnCtxGet, so no empty record is
  // created for it either.
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 29), nullptr);
}

TEST_F(CtxTest, WithoutSlotTableEverythingIsANoOp) {
  CmnSlot* table = CmnGetGlobal()->slots;
  // The context itself stays current and only its table is missing, which is the second half of
  // the guard in the slot functions.
  CmnGetGlobal()->slots = nullptr;
  EXPECT_EQ(CmnCtxGet(&heapDesc, 20), nullptr);
  EXPECT_EQ(CmnCtxSlotData(CmnGetGlobal()->slots, 20), nullptr);
  int x = 0;
  EXPECT_EQ(CmnCtxSetSlot(&zeroDesc, 20, &x), nullptr);
  CmnCtxExit();
  // CmnCtxExit returns before it touches the flags when there is no table.
  EXPECT_EQ(CmnGetGlobal()->flags & CMN_FLAG_FORKED_CHILD, 0u);
  // Puts the table back so that the fixture ends with the context it set up.
  CmnGetGlobal()->slots = table;
}

TEST_F(CtxTest, SetGlobalFlagsReturnsFormerWord) {
  // SetUp cleared the word, so the first call returns 0; the second returns 0x2 and leaves 0x2 |
  // 0x40 = 0x42.
  EXPECT_EQ(CmnSetGlobalFlags(0x2), 0u);
  EXPECT_EQ(CmnSetGlobalFlags(0x40), 0x2u);
  EXPECT_EQ(CmnGetGlobal()->flags, 0x42u);
}

TEST(CtxDeathTest, SetGlobalWithOtherRecordSizeAborts) {
  CmnGlobalRec other = *CmnGetGlobal();
  // Any value other than sizeof(CmnGlobalRec) will do; both pointers are non-NULL, so the size
  // comparison is reached.
  other.recordSize = 12;
  // The assertion's level -2 line is in the trace of the dying child.
  auto r = zt::RunTraced([&] {
    CmnSetGlobal(&other);
    // Reached only if the assertion lets the call return; the signal check below would then fail.
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.exitCode;
  EXPECT_NE(zt::Unexpected(r).find("ErhAssert in CmnSetGlobal"), std::string::npos) << r.trace;
}

TEST(CtxDeathTest, UnallocatableHeapRecordTakesAllocationFailurePath) {
  // 2^62 bytes are more than calloc can provide, so it returns NULL. RecInit would write through
  // that pointer if it were called, so an exit code of 3 also shows that init was not reached.
  const PtdDescriptor huge = {"TestHuge", nullptr, (size_t)1 << 62, RecInit, nullptr, nullptr, nullptr};
  auto r = zt::RunTraced([&] {
    CmnCtxGet(&huge, 20);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(zt::Unexpected(r).find("MALLOC failed"), std::string::npos) << r.trace;
}

}  // namespace

// The sanitizer must let calloc fail instead of ending the test itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
