// The reader's checks: a sound block with one record of every kind passes
// and reads back; a table of damaged blocks and records is refused with the
// internal error marked, and a few unusual but sound records still pass.
#include "zr4df/dacheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmn/report/erh.h"
#include "zr4df/dablk.h"
#include "zr4df/dabyte.h"
#include "zr4df/dacvt.h"
#include "zr4df/dalayout.h"
#include "zr4df/darec.h"

namespace {

const char kTag[] = "$Id: /src/lib/zr4df/dacheck_test.cpp#1 $";
// The thirteen records and the header fill 1272 of these 4096 bytes. A case that states or moves a
// few bytes past the used end therefore still works on memory the vector owns.
const uint32_t kBlkSize = 4096;

// A block in stream order holding one record of each kind, written the way
// a backup agent writes them: built in host order, then converted.
struct TestBlock {
  // Nothing resizes this vector after construction, so the pointers handed out by Begin and Rec
  // stay usable while a record is being filled. The zero fill also supplies the padding between
  // records.
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBlkSize, 0);
  std::map<std::string, uint32_t> at;  // record name -> block offset
  // Doubles as the sequence counter: Begin derives each record's number from its size.
  std::vector<uint32_t> types;         // record types in stream order
  // Starts behind the block header, which MakeBlock can write only at the end, when the final
  // value is known.
  uint32_t used = DA_BLK_HDR_SIZE;

  // Writes a host-order header at the current end but does not advance `used`. The caller fills
  // the body and must call Commit before the next Begin, or the next record would land on top of
  // this one.
  unsigned char* Begin(const std::string& name, uint32_t type, uint32_t sub, uint32_t length) {
    at[name] = used;
    types.push_back(type);
    unsigned char* rec = bytes.data() + used;
    DaRecHeader h;
    // The type has already been pushed, so size minus one numbers the records from 0, which is
    // what the read-back test compares with its own count.
    DaRecHeaderInit(&h, type, sub, (uint32_t)types.size() - 1, length);
    DaRecHeaderPut(rec, &h);
    return rec;
  }
  void Commit(unsigned char* rec) {
    // The length has to be fetched before HostNetRec, which turns header words 0 to 5 into stream
    // order.
    uint32_t length = DaGetHost32(rec + 20);
    HostNetRec(rec);
    // The stated length excludes the padding, but the next record starts on a multiple of 8. The
    // attribute record at 200 states 158 bytes and takes up 160, so the ACL record begins at 360.
    used += (uint32_t)DaAlign8(length);
  }
  // An unknown name throws here, while the tests' own `t.at[...]` would quietly insert offset 0.
  // The table loops call Rec first, so a misspelt record name fails loudly.
  unsigned char* Rec(const std::string& name) { return bytes.data() + at.at(name); }
};

// The damage tables patch fixed byte offsets and count on the sizes chosen here, most areas ending
// exactly at their record's end. Changing a length or offset can make a case fail for another rule
// than the one it names.
TestBlock MakeBlock() {
  TestBlock t;
  unsigned char* r = t.Begin("start", DA_REC_START, DA_SUB_START, 131);
  // The last eight values are size and offset pairs laid end to end: 7 at 116, 2 at 123, 5 at 125
  // and 1 at 130, which ends at the record length 131. Each size counts the closing NUL.
  DaStartRecord s = {1, 2, 0, 0, 0, 0, 0, 100, 0, 7, 116, 2, 123, 5, 125, 1, 130};
  DaStartRecPut(r, &s);
  memcpy(r + 116, "host:/\0d\0fsbk\0\0", 15);
  t.Commit(r);

  r = t.Begin("attr", DA_REC_OBJ_ATTR, DA_SUB_OBJ_ATTR, 158);
  DaObjAttrRecord a = {};
  a.objId = 5;
  a.objType = 2;
  a.nameSize = 6;
  a.nameOff = 152;
  DaObjAttrRecPut(r, &a);
  // Five characters and the NUL make the 6 bytes stated above, and 152 + 6 is the record length
  // 158.
  memcpy(r + 152, "dir/f", 6);
  t.Commit(r);

  r = t.Begin("acl", DA_REC_OBJ_SYS, DA_SUB_SYS_ACL, 68);
  // Type 2 bodies go through the converter without fields, so Commit leaves these values as they
  // were put. That is why the damage cases patch ACL and attribute records with DaPutLe32 and not
  // with the big-endian calls.
  DaSysAclRecord acl = {5, 0xEF53, DA_ACL_ACCESS, 4, 64};
  DaSysAclRecPut(r, &acl);
  memcpy(r + 64, "ACL!", 4);
  t.Commit(r);

  r = t.Begin("xattr", DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR, 82);
  // The name takes 7 bytes at 72 with its NUL, and the value follows at 79 with 3 bytes and no
  // NUL, ending at 82.
  DaSysXattrRecord x = {5, 7, 72, 3, 79};
  DaSysXattrRecPut(r, &x);
  memcpy(r + 72, "user.x\0abc", 10);
  t.Commit(r);

  r = t.Begin("data", DA_REC_OBJ_DATA, DA_SUB_OBJ_DATA, 98);
  // The low half of the data size is 10 and the data starts at 88, so it ends at the record length
  // 98 and one more byte is already too many.
  DaObjDataRecord d = {5, 0, 0, 10, 88, 0, 0, 0, 0};
  DaObjDataRecPut(r, &d);
  memcpy(r + 88, "0123456789", 10);
  t.Commit(r);

  r = t.Begin("list", DA_REC_OBJ_DATA, DA_SUB_DIR_LIST, 94);  // two names and a 2-bit map
  // The names take 5 bytes from 88 to 92. The 2-bit map needs one byte at 93, which is not part of
  // the data size but must still fit into the 94 bytes.
  DaObjDataRecord l = {6, 0, 0, 5, 88, 0, 0, 0, 2};
  DaObjDataRecPut(r, &l);
  memcpy(r + 88, "a\0bb\0\x02", 6);
  t.Commit(r);

  r = t.Begin("err", DA_REC_OBJ_ERR, DA_SUB_OBJ_ERR, 69);
  DaObjErrRecord e = {7, 13, 5, 64};
  DaObjErrRecPut(r, &e);
  memcpy(r + 64, "/x/y", 5);
  t.Commit(r);

  r = t.Begin("objend", DA_REC_OBJ_END, DA_SUB_OBJ_END, 64);
  DaObjEndRecord oe = {5, 0};
  DaObjEndRecPut(r, &oe);
  t.Commit(r);

  r = t.Begin("enc", DA_REC_ENCRYPT, DA_SUB_ENCRYPT, 144);
  // Three items of 16 bytes lie at 96, 112 and 128 and fill the record up to 144.
  DaEncryptRecord enc = {3, 1, 96, 16, 112, 16, 128, 16, 0x1234};
  DaEncryptRecPut(r, &enc);
  t.Commit(r);

  r = t.Begin("wide", DA_REC_TYPE8, 0, 112);
  DaWideAttrRecord w = {};
  w.halves[DA_WIDE_NAMEOFF] = 108;
  DaWideAttrRecPut(r, &w);
  memcpy(r + 108, "A\0\0\0", 4);
  t.Commit(r);

  r = t.Begin("other", DA_REC_OBJ_SYS, 20, 40);  // another platform's subtype
  // These bytes would be wild sizes and offsets if they were read as an ACL or attribute body. The
  // record must pass because its subtype has no areas that the check knows.
  memset(r + 32, 0xFF, 8);
  t.Commit(r);

  r = t.Begin("pad", DA_REC_PAD, DA_SUB_PAD, 40);
  memset(r + 32, 'x', 8);
  t.Commit(r);

  r = t.Begin("end", DA_REC_END, DA_SUB_END, 80);
  DaEndRecord end = {1, 100, 200, 0, 0};
  DaEndRecPut(r, &end);
  t.Commit(r);

  DaBlockHeader h;
  // `used` is final only now, after the last Commit; at this point it is 1272.
  DaBlockHeaderInit(&h, 1, 0, kBlkSize, t.used);
  DaBlockHeaderPut(t.bytes.data(), &h);
  DaBlkHeaderToNet(t.bytes.data());
  return t;
}

class DaCheck : public ::testing::Test {
 protected:
  // The error state outlives a single test, so a mark left by an earlier refusal would otherwise
  // break the comparisons with 0.
  void SetUp() override { ErhClear(kTag, __LINE__); }
  void TearDown() override { ErhClear(kTag, __LINE__); }
};

// Reads the block the way the restore buffer manager does.
TEST_F(DaCheck, SoundBlockPassesAndReadsBack) {
  TestBlock t = MakeBlock();
  unsigned char* blk = t.bytes.data();
  // The check expects the magic and the bytes-used word in stream order, so it has to run before
  // DaBlkHeaderToHost.
  ASSERT_EQ(DaCheckNetBlock(blk, kBlkSize), 1);
  DaBlkHeaderToHost(blk);
  DaBlockHeader h;
  DaBlockHeaderGet(blk, &h);
  ASSERT_EQ(h.bytesUsed, t.used);
  std::vector<uint32_t> seen;
  uint32_t idx = DA_BLK_HDR_SIZE;
  while (idx < h.bytesUsed) {
    // Each record is checked while still in stream order and converted only afterwards. NetHostRec
    // ends the process on a type without a converter, and it trusts the stated length.
    ASSERT_EQ(DaCheckNetRec(blk, h.bytesUsed, idx), 1) << "record at " << idx;
    NetHostRec(blk + idx);
    DaRecHeader rh;
    DaRecHeaderGet(blk + idx, &rh);
    EXPECT_EQ(rh.magic, DA_REC_MAGIC);
    EXPECT_EQ(rh.seqNo, seen.size());
    seen.push_back(rh.type);
    // The length is readable in host order only after NetHostRec. Rounding it up repeats the step
    // Commit made, so the walk ends exactly at the used bytes.
    idx += (uint32_t)DaAlign8(rh.length);
  }
  EXPECT_EQ(seen, t.types);
  EXPECT_EQ(ErhGetError(), 0);

  DaObjAttrRecord a;
  DaObjAttrRecGet(t.Rec("attr"), &a);
  EXPECT_STREQ(reinterpret_cast<const char*>(t.Rec("attr") + a.nameOff), "dir/f");
  EXPECT_EQ(t.at["attr"] + 160, t.at["acl"]);  // 158 bytes, next record 8-aligned
}

struct RecCase {
  const char* what;
  const char* record;
  // Runs on a record that is already in stream order, so converted fields are patched with the
  // big-endian calls.
  std::function<void(unsigned char* rec)> damage;
  int offsetShift = 0;  // added to the record's offset
  // Added to an unsigned value, a negative shift wraps round to a subtraction: 1272 with -70 gives
  // 1202, which leaves 10 bytes of the end record that starts at 1192.
  int usedShift = 0;    // added to the bytes used passed to the check (negative: fewer)
};

// Each case breaks a rule by a small step or by a value that would overflow careless arithmetic.
// The attribute record at 200 with length 0xFFFFFFF8 would end at 192 in 32 bits, seemingly inside
// the block. A listing of 9 bits needs 2 map bytes from 93, ending at 95 in a record of 94.
const RecCase kRefused[] = {
    {"bad record magic", "attr", [](unsigned char* r) { r[0] ^= 0x01; }},
    {"zeroed header", "attr", [](unsigned char* r) { memset(r, 0, 32); }},
    {"unknown type 13", "attr", [](unsigned char* r) { DaPutBe32(r + 4, 13); }},
    {"type -1 of the end row", "attr", [](unsigned char* r) { DaPutBe32(r + 4, 0xFFFFFFFF); }},
    {"length past the used bytes", "end", [](unsigned char* r) { DaPutBe32(r + 20, 88); }},
    {"length past the block", "attr", [](unsigned char* r) { DaPutBe32(r + 20, 0x7FFFFFFF); }},
    {"length that would wrap", "attr", [](unsigned char* r) { DaPutBe32(r + 20, 0xFFFFFFF8); }},
    {"header past the used bytes", "end", [](unsigned char*) {}, 0, -70},
    {"too small for object attributes", "attr", [](unsigned char* r) { DaPutBe32(r + 20, 100); }},
    {"too small for a start record", "start", [](unsigned char* r) { DaPutBe32(r + 20, 115); }},
    {"too small for object data", "data", [](unsigned char* r) { DaPutBe32(r + 20, 87); }},
    {"too small for an error record", "err", [](unsigned char* r) { DaPutBe32(r + 20, 63); }},
    {"too small for an object end", "objend", [](unsigned char* r) { DaPutBe32(r + 20, 63); }},
    {"too small for an end record", "end", [](unsigned char* r) { DaPutBe32(r + 20, 79); }},
    {"too small for an encryption record", "enc", [](unsigned char* r) { DaPutBe32(r + 20, 143); }},
    {"too small for type 8", "wide", [](unsigned char* r) { DaPutBe32(r + 20, 107); }},
    {"too small for an ACL record", "acl", [](unsigned char* r) { DaPutBe32(r + 20, 63); }},
    {"too small for an attribute record", "xattr", [](unsigned char* r) { DaPutBe32(r + 20, 71); }},
    {"too small for a header", "pad", [](unsigned char* r) { DaPutBe32(r + 20, 31); }},
    {"misaligned record", "attr", [](unsigned char*) {}, 4},
    // The end record moved 4 bytes on, whole: right magic, right length, used
    // bytes grown with it; only its place is wrong.
    {"record that is only misaligned", "end", [](unsigned char* r) { memmove(r + 4, r, 80); }, 4, 4},
    {"record inside the block header", "start", [](unsigned char*) {}, -64},
    {"start text past the record", "start", [](unsigned char* r) { DaPutBe16(r + 74, 200); }},
    {"start text size past the record", "start", [](unsigned char* r) { DaPutBe16(r + 68, 0xFFFF); }},
    {"start text without its NUL", "start", [](unsigned char* r) { DaPutBe16(r + 76, 4); }},
    {"start text over the converted fields", "start", [](unsigned char* r) { DaPutBe16(r + 74, 66); }},
    {"name over the converted fields", "attr", [](unsigned char* r) { DaPutBe16(r + 78, 90); }},
    {"name past the record", "attr", [](unsigned char* r) { DaPutBe16(r + 76, 0x100); }},
    {"name without its NUL", "attr", [](unsigned char* r) { DaPutBe16(r + 76, 5); }},
    {"data length past the record", "data", [](unsigned char* r) { DaPutBe16(r + 56, 1); }},
    {"data offset past the record", "data", [](unsigned char* r) { DaPutBe16(r + 46, 0xFFFF); }},
    {"listing bit map past the record", "list", [](unsigned char* r) { DaPutBe16(r + 58, 16); }},
    {"listing of 9 bits needs a 2-byte map", "list", [](unsigned char* r) { DaPutBe16(r + 58, 9); }},
    {"error path without its NUL", "err", [](unsigned char* r) { DaPutBe16(r + 40, 4); }},
    {"error path past the record", "err", [](unsigned char* r) { DaPutBe16(r + 42, 66); }},
    {"ACL bytes past the record", "acl", [](unsigned char* r) { DaPutLe32(r + 44, 5); }},
    {"ACL offset that would wrap", "acl", [](unsigned char* r) { DaPutLe32(r + 48, 0xFFFFFFFF); }},
    {"attribute name past the record", "xattr", [](unsigned char* r) { DaPutLe32(r + 40, 0xFFFFFFFF); }},
    {"attribute name without its NUL", "xattr", [](unsigned char* r) { DaPutLe32(r + 36, 6); }},
    {"attribute value past the record", "xattr", [](unsigned char* r) { DaPutLe32(r + 44, 4); }},
    {"encryption item past the record", "enc", [](unsigned char* r) { DaPutBe32(r + 44, 140); }},
    {"third encryption item past the record", "enc", [](unsigned char* r) { DaPutBe32(r + 56, 17); }},
    {"type 8 name offset inside the fixed part", "wide", [](unsigned char* r) { DaPutBe16(r + 102, 100); }},
    {"data over the converted fields", "data", [](unsigned char* r) { DaPutBe16(r + 46, 40); }},
    {"type 8 name offset past the record", "wide", [](unsigned char* r) { DaPutBe16(r + 102, 113); }},
    // The low half is what a version 1001 reader uses, and it is checked.
    {"version 1001 data length past the record", "data",
     [](unsigned char* r) {
       DaPutBe32(r + 12, 1001);
       // With only the low half counting, the data would end at 88 + 11 = 99, one byte past the
       // record.
       DaPutBe16(r + 44, 11);
     }},
};

TEST_F(DaCheck, DamagedRecordsAreRefused) {
  for (const RecCase& c : kRefused) {
    SCOPED_TRACE(c.what);
    ErhClear(kTag, __LINE__);
    TestBlock t = MakeBlock();
    c.damage(t.Rec(c.record));
    // Taken after the damage, so the comparison below shows that a refusing check wrote nothing
    // into the block.
    std::vector<unsigned char> before = t.bytes;
    EXPECT_EQ(DaCheckNetRec(t.bytes.data(), t.used + c.usedShift, t.at[c.record] + c.offsetShift), 0);
    EXPECT_EQ(ErhGetError(), ERH_INTERNAL);
    EXPECT_EQ(ErhGetErrorPtr()->severity, ERH_SEV_CRITICAL);
    EXPECT_EQ(t.bytes, before);
  }
}

const RecCase kAccepted[] = {
    {"length 0 ends the block's records", "attr", [](unsigned char* r) { DaPutBe32(r + 20, 0); }},
    {"third encryption item absent", "enc",
     [](unsigned char* r) {
       // With the word at 34 zero the third item counts as absent, so its offset must not be
       // looked at, however wild it is.
       DaPutBe16(r + 34, 0);
       DaPutBe32(r + 52, 0xFFFFFFFF);
     }},
    {"bit count of plain object data is no bit map", "data", [](unsigned char* r) { DaPutBe16(r + 58, 0xFFFF); }},
    {"record ending exactly at the used bytes", "end", [](unsigned char*) {}},
    {"empty name at offset 0", "attr",
     [](unsigned char* r) {
       // An empty text has no bytes to bound and no NUL to find, so offset 0 passes although it
       // points at the record header.
       DaPutBe16(r + 76, 0);
       DaPutBe16(r + 78, 0);
     }},
    {"listing of 8 bits fits its 1-byte map", "list", [](unsigned char* r) { DaPutBe16(r + 58, 8); }},
    {"newer record version is left to the reader", "pad", [](unsigned char* r) { DaPutBe32(r + 12, 1003); }},
    // Version 1001 data lengths are their low half: a high half is not read.
    {"high half of a version 1001 data length", "data",
     [](unsigned char* r) {
       // The same high half is refused in a newer record, where it makes the size 65536 + 10. At
       // version 1001 the size stays 10 and fits.
       DaPutBe32(r + 12, 1001);
       DaPutBe16(r + 56, 1);
     }},
};

// An area that begins inside the fixed part of its record, in reserved
// bytes or a field that is never converted, would hand those bytes out as
// data (a file would silently get them): refused for every layout with
// areas.  Each area is otherwise sound (inside the record, a text of one NUL
// on zeroed reserved bytes).
const RecCase kInsideTheFixedPart[] = {
    {"data in the data record's reserved bytes", "data", [](unsigned char* r) { DaPutBe16(r + 46, 60); }},
    {"a listing in the data record's reserved bytes", "list", [](unsigned char* r) { DaPutBe16(r + 46, 80); }},
    {"start text in the start record's reserved bytes", "start",
     [](unsigned char* r) {
       // One zero byte at 100 is a well-formed empty text inside the record. Only the rule that
       // areas start at or after the end of the fixed part, here 116, can refuse it.
       DaPutBe16(r + 72, 1);
       DaPutBe16(r + 74, 100);
     }},
    {"name in the attributes' system area", "attr",
     [](unsigned char* r) {
       DaPutBe16(r + 76, 1);
       DaPutBe16(r + 78, 120);
     }},
    {"name in the attributes' reserved bytes", "attr",
     [](unsigned char* r) {
       DaPutBe16(r + 76, 1);
       DaPutBe16(r + 78, 100);
     }},
    {"ACL bytes among the ACL record's fields", "acl", [](unsigned char* r) { DaPutLe32(r + 48, 40); }},
    {"ACL bytes in the ACL record's reserved bytes", "acl", [](unsigned char* r) { DaPutLe32(r + 48, 56); }},
    {"attribute name in the attribute record's reserved bytes", "xattr",
     [](unsigned char* r) {
       // The name becomes a single zero byte at 60, below the 72 bytes of the fixed part.
       DaPutLe32(r + 36, 1);
       DaPutLe32(r + 40, 60);
     }},
    {"attribute value in the attribute record's reserved bytes", "xattr",
     [](unsigned char* r) { DaPutLe32(r + 48, 56); }},
    {"error path in the error record's reserved bytes", "err",
     [](unsigned char* r) {
       // The path becomes a single zero byte at 48, below the 64 bytes of the fixed part.
       DaPutBe16(r + 40, 1);
       DaPutBe16(r + 42, 48);
     }},
    {"encryption item before the items' space", "enc", [](unsigned char* r) { DaPutBe32(r + 36, 64); }},
};

TEST_F(DaCheck, AnAreaInsideItsRecordsFixedPartIsRefused) {
  for (const RecCase& c : kInsideTheFixedPart) {
    SCOPED_TRACE(c.what);
    ErhClear(kTag, __LINE__);
    TestBlock t = MakeBlock();
    c.damage(t.Rec(c.record));
    std::vector<unsigned char> before = t.bytes;
    EXPECT_EQ(DaCheckNetRec(t.bytes.data(), t.used, t.at[c.record]), 0);
    EXPECT_EQ(ErhGetError(), ERH_INTERNAL);
    EXPECT_EQ(t.bytes, before);
  }
  // Every layout with areas has a case above: what the check takes as the
  // areas' start is the end of its fixed part, or its item space.
  EXPECT_EQ(daObjDataLayout.areasFrom, DA_OBJDATA_FIXED);
  EXPECT_EQ(daStartLayout.areasFrom, DA_START_FIXED);
  EXPECT_EQ(daObjAttrLayout.areasFrom, DA_OBJATTR_FIXED);
  EXPECT_EQ(daSysAclLayout.areasFrom, DA_SYSACL_FIXED);
  EXPECT_EQ(daSysXattrLayout.areasFrom, DA_SYSXATTR_FIXED);
  EXPECT_EQ(daObjErrLayout.areasFrom, DA_OBJERR_FIXED);
  // This record must be at least 144 bytes long, yet its items live inside that length from 96 on.
  // Its area start is therefore the item space and not the end of the fixed part.
  EXPECT_EQ(daEncryptLayout.areasFrom, 96u);
  EXPECT_EQ(daWideAttrLayout.areasFrom, DA_WIDEATTR_FIXED);
}

TEST_F(DaCheck, UnusualButSoundRecordsPass) {
  for (const RecCase& c : kAccepted) {
    SCOPED_TRACE(c.what);
    TestBlock t = MakeBlock();
    c.damage(t.Rec(c.record));
    EXPECT_EQ(DaCheckNetRec(t.bytes.data(), t.used + c.usedShift, t.at[c.record] + c.offsetShift), 1);
    // A passing check leaves the error state at the 0 that SetUp established.
    EXPECT_EQ(ErhGetError(), 0);
  }
}

// A record of length 0 converts only its header; the rest of the block is
// left as it was.
TEST_F(DaCheck, ZeroLengthRecordConvertsOnlyItsHeader) {
  TestBlock t = MakeBlock();
  unsigned char* r = t.Rec("attr");
  DaPutBe32(r + 20, 0);
  std::vector<unsigned char> before = t.bytes;
  ASSERT_EQ(DaCheckNetRec(t.bytes.data(), t.used, t.at["attr"]), 1);
  // The type is still known, so a converter is found and called with length 0, and no body field
  // lies inside that length.
  NetHostRec(r);
  EXPECT_EQ(DaGetHost32(r + 20), 0u);
  // Header words 0 to 5 cover 24 bytes, so everything from there to the end of the block must be
  // unchanged.
  EXPECT_TRUE(std::equal(t.bytes.begin() + t.at["attr"] + 24, t.bytes.end(), before.begin() + t.at["attr"] + 24));
}

// The reader's form: a wrong magic and an unknown type are handed to the
// caller when it accepts them, every bound still holds.
struct ExCase {
  const char* what;
  const char* record;
  std::function<void(unsigned char* rec)> damage;
  // The DA_CHECK_ bits that the caller takes over.
  uint32_t accept;
  int expected;
  // What must be noted even when the record is refused: an accepted fault stays in place if a
  // later check fails, while a fault that was not accepted is not noted.
  uint32_t found;
};

TEST_F(DaCheck, TheReadersFormReportsAcceptedFaults) {
  const uint32_t both = DA_CHECK_MAGIC | DA_CHECK_UNKNOWN_TYPE;
  const ExCase cases[] = {
      {"sound record", "attr", [](unsigned char*) {}, both, 1, 0},
      {"bad magic accepted", "attr", [](unsigned char* r) { r[0] ^= 1; }, DA_CHECK_MAGIC, 1, DA_CHECK_MAGIC},
      {"bad magic not accepted", "attr", [](unsigned char* r) { r[0] ^= 1; }, DA_CHECK_UNKNOWN_TYPE, 0, 0},
      {"bad magic, body still checked", "attr",
       [](unsigned char* r) {
         r[0] ^= 1;
         // Cuts the name to 5 bytes, so its last byte is the f and not the NUL. Accepting the
         // wrong magic must not skip this check.
         DaPutBe16(r + 76, 5);
       },
       both, 0, DA_CHECK_MAGIC},
      {"type 13 accepted", "attr", [](unsigned char* r) { DaPutBe32(r + 4, 13); }, DA_CHECK_UNKNOWN_TYPE, 1,
       DA_CHECK_UNKNOWN_TYPE},
      {"type 13 not accepted", "attr", [](unsigned char* r) { DaPutBe32(r + 4, 13); }, DA_CHECK_MAGIC, 0, 0},
      {"type 13 of length 0", "attr",
       [](unsigned char* r) {
         DaPutBe32(r + 4, 13);
         DaPutBe32(r + 20, 0);
       },
       both, 1, DA_CHECK_UNKNOWN_TYPE},
      {"type 13 shorter than a header", "attr",
       [](unsigned char* r) {
         DaPutBe32(r + 4, 13);
         // One byte less than the 32-byte header, the smallest length other than 0 that an unknown
         // type may state.
         DaPutBe32(r + 20, 31);
       },
       both, 0, DA_CHECK_UNKNOWN_TYPE},
      {"type 13 past the used bytes", "end",
       [](unsigned char* r) {
         DaPutBe32(r + 4, 0x7FFFFFFF);
         // The record starts at 1192, so 88 bytes would end at 1280, past the 1272 used bytes. An
         // unknown type is still held to that bound.
         DaPutBe32(r + 20, 88);
       },
       both, 0, DA_CHECK_UNKNOWN_TYPE},
      {"type 13 with a bad magic", "attr",
       [](unsigned char* r) {
         // Both faults in one record must be noted together, so the first one found may not end
         // the check.
         DaPutBe32(r + 4, 99);
         r[1] = 0;
       },
       both, 1, both},
  };
  for (const ExCase& c : cases) {
    SCOPED_TRACE(c.what);
    ErhClear(kTag, __LINE__);
    TestBlock t = MakeBlock();
    c.damage(t.Rec(c.record));
    // Starts with stray bits, so the cases that expect 0 prove that the check clears the variable
    // itself.
    uint32_t found = 0xFF;
    EXPECT_EQ(DaCheckNetRecEx(t.bytes.data(), t.used, t.at[c.record], c.accept, &found), c.expected);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(ErhGetError(), c.expected == 1 ? 0 : ERH_INTERNAL);
  }
  // Blocks: a bad magic accepted, bytes used still bounded.
  TestBlock t = MakeBlock();
  t.bytes[0] = 0;
  uint32_t found = 0;
  ErhClear(kTag, __LINE__);
  EXPECT_EQ(DaCheckNetBlockEx(t.bytes.data(), kBlkSize, DA_CHECK_MAGIC, &found), 1);
  EXPECT_EQ(found, DA_CHECK_MAGIC);
  // The same block is refused once the magic is no longer accepted. `found` still holds the bit
  // from the call before, so the 0 expected next shows that it was cleared.
  EXPECT_EQ(DaCheckNetBlockEx(t.bytes.data(), kBlkSize, 0, &found), 0);
  EXPECT_EQ(found, 0u);
  ErhClear(kTag, __LINE__);
  // 4104 bytes used in a block of 4096. The call must refuse this and still report the accepted
  // magic.
  DaPutBe32(t.bytes.data() + 32, kBlkSize + 8);
  EXPECT_EQ(DaCheckNetBlockEx(t.bytes.data(), kBlkSize, DA_CHECK_MAGIC, &found), 0);
  EXPECT_EQ(found, DA_CHECK_MAGIC);
}

// A null block must be turned down before a byte is read, and it is marked like any other refusal.
TEST_F(DaCheck, NoBlockIsRefused) {
  EXPECT_EQ(DaCheckNetRec(nullptr, 1000, 64), 0);
  EXPECT_EQ(ErhGetError(), ERH_INTERNAL);
  ErhClear(kTag, __LINE__);
  EXPECT_EQ(DaCheckNetBlock(nullptr, 1000), 0);
  EXPECT_EQ(ErhGetError(), ERH_INTERNAL);
}

struct BlkCase {
  const char* what;
  std::function<void(unsigned char* blk)> damage;
  // The readable size told to the check, which may be smaller than the block really built: with
  // 512 the 1272 used bytes no longer fit, and with 63 there is no room for the header.
  uint32_t blkSize;
  int expected;
};

// The bounds are tried from both sides: 0 and 4096 bytes used pass, 10 and 4104 do not. The value
// 0x80000100 would be negative as a signed number and slip under an upper bound compared that way.
TEST_F(DaCheck, BlockHeaders) {
  const BlkCase cases[] = {
      {"sound block", [](unsigned char*) {}, kBlkSize, 1},
      {"empty block", [](unsigned char* b) { DaPutBe32(b + 32, 0); }, kBlkSize, 1},
      {"block used to its last byte", [](unsigned char* b) { DaPutBe32(b + 32, kBlkSize); }, kBlkSize, 1},
      {"bad block magic", [](unsigned char* b) { b[3] = 0xBA; }, kBlkSize, 0},
      {"bytes used past the block", [](unsigned char* b) { DaPutBe32(b + 32, kBlkSize + 8); }, kBlkSize, 0},
      {"bytes used with the top bit set", [](unsigned char* b) { DaPutBe32(b + 32, 0x80000100); }, kBlkSize, 0},
      {"bytes used inside the header", [](unsigned char* b) { DaPutBe32(b + 32, 10); }, kBlkSize, 0},
      {"block smaller than its header", [](unsigned char*) {}, 63, 0},
      {"used bytes beyond a smaller real block", [](unsigned char*) {}, 512, 0},
  };
  for (const BlkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ErhClear(kTag, __LINE__);
    TestBlock t = MakeBlock();
    c.damage(t.bytes.data());
    EXPECT_EQ(DaCheckNetBlock(t.bytes.data(), c.blkSize), c.expected);
    // A refusal has to leave the internal error behind, and a pass must leave no mark at all.
    EXPECT_EQ(ErhGetError(), c.expected == 1 ? 0 : ERH_INTERNAL);
  }
}

}  // namespace
