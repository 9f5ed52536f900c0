// The converter table, round trips host -> stream -> host for every type,
// and the internal error for a type without a row.
#include "zr4df/dacvt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "cmn/testing/cmntest.h"
#include "zr4df/dabyte.h"
#include "zr4df/darec.h"

namespace {

TEST(DaCvt, TableRowsInOrderWithSharedConverters) {
  const int32_t order[] = {3, 1, 12, 8, 10, 9, 5, 2, 4, 0, 6, 7, 11, -1};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; i++) EXPECT_EQ(cvtTypeTbl[i].type, order[i]) << i;
  EXPECT_EQ(cvtTypeTbl[13].hostToNet, nullptr);
  EXPECT_EQ(cvtTypeTbl[13].netToHost, nullptr);
  auto row = [](int32_t t) {
    for (const DaCvtRow* r = cvtTypeTbl; r->type != -1; r++)
      if (r->type == t) return r;
    return static_cast<const DaCvtRow*>(nullptr);
  };
  EXPECT_EQ(row(3)->hostToNet, row(9)->hostToNet);
  EXPECT_EQ(row(3)->netToHost, row(9)->netToHost);
  EXPECT_EQ(row(1)->hostToNet, row(12)->hostToNet);
  EXPECT_EQ(row(8)->netToHost, row(10)->netToHost);
  EXPECT_EQ(row(2)->hostToNet, row(7)->hostToNet);  // the converter that does nothing
}

TEST(DaCvt, LookupSucceedsForEveryKnownTypeOnly) {
  for (int32_t t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
    EXPECT_NE(DaCvtFind(t, DA_CVT_TO_NET), nullptr) << t;
    EXPECT_NE(DaCvtFind(t, DA_CVT_TO_HOST), nullptr) << t;
  }
  for (int32_t t : {13, 14, 100, -1, -2, 0x7FFFFFFF}) {
    EXPECT_EQ(DaCvtFind(t, DA_CVT_TO_NET), nullptr) << t;
    EXPECT_EQ(DaCvtFind(t, DA_CVT_TO_HOST), nullptr) << t;
  }
}

// A record of `length` bytes of type `type` whose bytes behind the header
// are all different, so that any stray or missing swap shows.
std::vector<unsigned char> Record(uint32_t type, uint32_t length) {
  std::vector<unsigned char> rec(length);
  for (uint32_t i = 0; i < length; i++) rec[i] = (unsigned char)(i * 13 + 5);
  DaRecHeader h;
  DaRecHeaderInit(&h, type, 7, 99, length);
  DaRecHeaderPut(rec.data(), &h);
  return rec;
}

TEST(DaCvt, RoundTripRestoresEveryType) {
  for (uint32_t t = 0; t <= 12; t++) {
    SCOPED_TRACE(t);
    std::vector<unsigned char> rec = Record(t, 200), host = rec;
    HostNetRec(rec.data());
    EXPECT_EQ(DaGetBe32(rec.data() + 4), t);
    EXPECT_EQ(DaGetBe32(rec.data() + 20), 200u);
    NetHostRec(rec.data());
    EXPECT_EQ(rec, host);
  }
}

TEST(DaCvt, BodiesOfTypesTwoAndSevenAreNeverTouched) {
  for (uint32_t t : {2u, 7u}) {
    std::vector<unsigned char> rec = Record(t, 96), host = rec;
    HostNetRec(rec.data());
    EXPECT_TRUE(std::equal(rec.begin() + 24, rec.end(), host.begin() + 24)) << t;
    NetHostRec(rec.data());
    EXPECT_EQ(rec, host);
  }
}

// A body converter only swaps fields inside the stated length: a record of
// length 0 or of a short length gets its header converted and nothing else.
TEST(DaCvt, FieldsPastTheStatedLengthAreLeftAlone) {
  // Stream order: a header with the given stated length in front of 160 bytes.
  auto streamRecord = [](uint32_t type, uint32_t stated) {
    std::vector<unsigned char> rec = Record(type, 160);
    DaPutBe32(rec.data(), DA_REC_MAGIC);
    DaPutBe32(rec.data() + 4, type);
    DaPutBe32(rec.data() + 20, stated);
    return rec;
  };
  std::vector<unsigned char> rec = streamRecord(DA_REC_OBJ_ATTR, 0), orig = rec;
  NetHostRec(rec.data());
  EXPECT_EQ(DaGetHost32(rec.data() + 4), (uint32_t)DA_REC_OBJ_ATTR);
  EXPECT_TRUE(std::equal(rec.begin() + 24, rec.end(), orig.begin() + 24));

  rec = orig = streamRecord(DA_REC_OBJ_DATA, 46);  // only the fields up to offset 45 fit
  NetHostRec(rec.data());
  EXPECT_EQ(DaGetHost32(rec.data() + 32), DaGetBe32(orig.data() + 32));
  EXPECT_EQ(DaGetHost32(rec.data() + 40), DaGetBe32(orig.data() + 40));
  EXPECT_EQ(DaGetHost16(rec.data() + 44), DaGetBe16(orig.data() + 44));
  EXPECT_TRUE(std::equal(rec.begin() + 46, rec.end(), orig.begin() + 46));

  // The 32-bit field at 40 ends exactly at a stated length of 44: it is
  // swapped, the 16-bit field behind it is not.
  rec = orig = streamRecord(DA_REC_OBJ_DATA, 44);
  NetHostRec(rec.data());
  EXPECT_EQ(DaGetHost32(rec.data() + 40), DaGetBe32(orig.data() + 40));
  EXPECT_TRUE(std::equal(rec.begin() + 44, rec.end(), orig.begin() + 44));
}

TEST(DaCvtDeathTest, TypeWithoutRowIsRefusedInBothDirections) {
  for (uint32_t t : {13u, 0xFFFFFFFFu}) {
    std::vector<unsigned char> rec = Record(t, 64);
    auto r = zt::RunTraced([&] {
      HostNetRec(rec.data());
      return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT) << t;
    EXPECT_NE(zt::Unexpected(r).find("ErhAssert in HostNetRec"), std::string::npos) << r.trace;
    std::vector<unsigned char> net = rec;
    DaPutBe32(net.data() + 4, t);
    r = zt::RunTraced([&] {
      NetHostRec(net.data());
      return 0;
    });
    EXPECT_EQ(r.signal, SIGABRT) << t;
    EXPECT_NE(zt::Unexpected(r).find("ErhAssert in NetHostRec"), std::string::npos) << r.trace;
  }
}

}  // namespace
