// Tests of the record writer: golden bytes of the start, attribute, data,
// error, end, filler and encryption records as they stand in the block
// (stream order), their lengths, offsets and 8-byte alignment, the record
// numbering (restart at the start record, no number used by a failed
// reservation) and the refusal of texts whose size or offset does not fit a
// 16-bit field.
#include "dacmn/bdarec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/codes.h"
#include "cmn/report/erh.h"
#include "cmn/testing/cmntest.h"
#include "cmn/text/crc.h"
#include "cmn/text/strmode.h"
#include "dacmn/bdatest.h"
#include "dacmn/dacmntest.h"
#include "dcdedae.h"
#include "ipc/ipcinst.h"
#include "testsupport.h"
#include "zr4df/darec.h"

namespace {

static const char src[] = "$Id: /src/da/dacmn/bdarec_test.cpp#1 $";

const std::vector<zt::CatEntry> kMessages = {
    {80, 1005, "A record of %d bytes never fits a block of %d bytes"},
};

class RecordWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhClear(src, __LINE__);
    ASSERT_EQ(IpcInit(0), 0);
    dt::CaptureReports(dir_.file("nls"), kMessages);
  }
  void TearDown() override {
    seg_.reset();
    IpcTerminate();
    ErhClear(src, __LINE__);
  }

  // The manager on `bufNum` buffers of `bufSize` bytes filled with 0xEE.
  dt::MemSegment& Segment(int bufNum, int bufSize, int bufOffset = 0) {
    seg_ = std::make_unique<dt::MemSegment>(bufNum, bufSize, bufOffset);
    EXPECT_TRUE(seg_->opened());
    return *seg_;
  }

  // The current block and the offset of the next record in it.
  unsigned char* Block() { return BdaGetPtd()->blkPtr; }
  int Index() { return BdaGetPtd()->blkIndex; }
  std::string At(int offset, size_t n) { return dt::Hex(Block() + offset, n); }

  SysObj Object(const char* path) {
    SysObj o;
    memset(&o, 0, sizeof o);
    o.path = path;
    return o;
  }

  zt::TempDir dir_;
  std::unique_ptr<dt::MemSegment> seg_;
};

TEST_F(RecordWriter, StartRecordGoldenBytes) {
  Segment(2, 4096);
  ASSERT_EQ(RmWriteStart(0x01020304, 0x11223344, 0x55667788, 2, 1, 3, 4, 5, 6, "bo", "desc", "fsbk", "app"), 1);
  // 116 + 3 + 5 + 5 + 4 = 133 bytes; the next record at 64 + 136.
  EXPECT_EQ(Index(), 64 + 136);
  EXPECT_EQ(At(64, 133), dt::H("aaaaaaaa 00000000 00000007 000003ea 00000000 00000085 eeeeeeeeeeeeeeee"
                               "01020304 00000002 00000001 00000003 00000004 00000005 00000006 11223344 55667788"
                               "0003 0074 0005 0077 0005 007c 0004 0081" +
                               std::string(64, 'e') + "626f00 6465736300 6673626b00 61707000"));
}

TEST_F(RecordWriter, StartRecordWithEmptyTextsIs120Bytes) {
  Segment(2, 4096);
  ASSERT_EQ(RmWriteStart(1, 2, 3, 4, 5, 6, 7, 8, 9, "", nullptr, "", ""), 1);
  EXPECT_EQ(At(64 + 20, 4), "00000078");
  EXPECT_EQ(At(64 + 68, 16), dt::H("0001 0074 0001 0075 0001 0076 0001 0077"));
  EXPECT_EQ(At(64 + 116, 4), "00000000");
  EXPECT_EQ(Index(), 64 + 120);
}

TEST_F(RecordWriter, TracesOfTheStartAndErrorRecords) {
  static const char name[] = "bo";
  auto r = zt::RunTraced(
      [&] {
        dt::MemSegment s(2, 4096);
        if (RmWriteStart(1, 2, 3, 4, 5, 6, 7, 8, 9, name, "desc", "", "app") != 1) return 2;
        SysObj o = Object("/x/y");
        return RmWriteObjErr(&o, 2) == 1 ? 0 : 3;
      },
      "23");
  ASSERT_EQ(r.exitCode, 0);
  char line[128];
  snprintf(line, sizeof line, "[RmWriteStart] boName  (addr) = %p, boNameSize  = 3", (const void*)name);
  EXPECT_NE(r.trace.find("[RmWriteStart] boDesc  (addr) = "), std::string::npos) << r.trace;
  EXPECT_NE(r.trace.find(", boDescSize  = 5"), std::string::npos);
  EXPECT_NE(r.trace.find(", appNameSize = 1"), std::string::npos);
  EXPECT_NE(r.trace.find(", appDescSize = 4"), std::string::npos);
  EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  // Always written, also to debug.log.
  EXPECT_NE(r.unexpected.find("][RmWriteObjErr] DA_REC_OBJ_ERR has been generated for [/x/y]!"), std::string::npos)
      << r.unexpected;
  EXPECT_NE(r.debugLog.find("DA_REC_OBJ_ERR has been generated for [/x/y]!"), std::string::npos);
}

TEST_F(RecordWriter, AttributeRecordGoldenBytes) {
  Segment(2, 4096);
  SysObj o = Object("a/b/c");
  o.objID = 42;
  o.type = OBJ_FILE;
  o.objFlags = 0x8;
  o.uid = 0x12345678;
  o.gid = 0x9ABCDEF0;
  o.mode = 0100644;
  o.size = 0x123456789LL;
  o.allocSize = 0x200000000LL;
  o.ctime = 0x100000005LL;  // cut to 32 bits
  o.mtime = 6;
  o.atime = 7;
  o.rdev = 0x801;
  for (int i = 0; i < SYS_SPECIFIC_SIZE; i++) o.sysArea[i] = (unsigned char)i;
  ASSERT_EQ(RmWriteObjAttr(&o), 1);
  // 152 + 6 = 158 bytes; the next record at +160.
  EXPECT_EQ(Index(), 64 + 160);
  EXPECT_EQ(At(64, 158), dt::H("aaaaaaaa 00000001 0000000a 000003ea 00000000 0000009e eeeeeeeeeeeeeeee"
                               "0000002a 00000002 00000008 5678 def0 81a4 eeee"
                               "00000000 00000005 00000006 00000007 23456789 00000000 0006 0098 00000801"
                               "1234 9abc 00000001 00000002" +
                               std::string(40, 'e') +
                               "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223"
                               "612f622f6300"));
}

TEST_F(RecordWriter, AttributeRecordCarriesTheAlternativeName) {
  Segment(2, 4096);
  SysObj o = Object("/real/path");
  o.fakePath = "/CONFIGURATION/x";
  ASSERT_EQ(RmWriteObjAttribute(DA_REC_TYPE12, &o), 1);
  EXPECT_EQ(At(64 + 4, 4), "0000000c");
  EXPECT_EQ(At(64 + 76, 4), "00110098");
  EXPECT_EQ(std::string((char*)Block() + 64 + 152), "/CONFIGURATION/x");
}

TEST_F(RecordWriter, ErrorEndAndObjectEndRecords) {
  Segment(2, 4096);
  SysObj o = Object("/x/y");
  o.objID = 0xA1B2C3D4;
  ASSERT_EQ(RmWriteObjErr(&o, 13), 1);
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  ASSERT_EQ(RmWriteEnd(9, 100, 200, 0, 0x3F), 1);
  // Error record: 64 + 5 = 69 bytes at 64; object end at 64 + 72; end at 64 + 72 + 64.
  EXPECT_EQ(At(64, 69), dt::H("aaaaaaaa 00000004 00000007 000003ea 00000000 00000045 eeeeeeeeeeeeeeee"
                              "a1b2c3d4 0000000d 0005 0040" +
                              std::string(40, 'e') + "2f782f7900"));
  EXPECT_EQ(At(136, 64), dt::H("aaaaaaaa 00000005 00000007 000003ea 00000001 00000040 eeeeeeeeeeeeeeee"
                               "a1b2c3d4 00000000" +
                               std::string(48, 'e')));
  EXPECT_EQ(At(200, 80), dt::H("aaaaaaaa 00000006 0000000a 000003ea 00000002 00000050 eeeeeeeeeeeeeeee"
                               "00000009 00000064 000000c8 00000000 0000003f" +
                               std::string(56, 'e')));
  EXPECT_EQ(Index(), 280);
}

TEST_F(RecordWriter, DataRecordSplitsItsLengthIntoTwoHalves) {
  Segment(2, 80000);
  int room = 0;
  unsigned char* data = RmAllocObjData(70000, &room);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(room, 70000);
  EXPECT_EQ(data, Block() + 64 + 88);
  memset(data, 'd', 70000);
  ASSERT_EQ(RmWriteObjData(data, 77, 70000, 0x10, 0x2, 0xC0, 0x3), 1);
  // 88 + 70000 = 70088 = 0x111c8; 70000 = 0x11170: 0x1170 (4464) low, 1 high.
  EXPECT_EQ(At(64, 88), dt::H("aaaaaaaa 00000003 00000007 000003ea 00000000 000111c8 eeeeeeeeeeeeeeee"
                              "0000004d 00000010 00000002 1170 0058 000000c0 00000003 0001 0000" +
                              std::string(56, 'e')));
  EXPECT_EQ(Index(), 64 + 70088);
}

TEST_F(RecordWriter, DataRoomShrinksNearTheBlockEnd) {
  Segment(2, 1028);  // records start on multiples of 8: a block of 1028 can end 500 bytes after one
  // Fill the block up to 500 bytes before its end: 1028 - 64 - 500 = 464.
  ASSERT_EQ(RmWritePad(460 - 32), 1);
  ASSERT_EQ(1028 - Index(), 500);
  int room = -1;
  ASSERT_NE(RmAllocObjData(10000, &room), nullptr);
  EXPECT_EQ(room, 412);
}

TEST_F(RecordWriter, FillerRecords) {
  Segment(2, 1028);
  ASSERT_EQ(RmWritePad(100), 1);
  EXPECT_EQ(At(64, 32), dt::H("aaaaaaaa 00000007 00000007 000003ea 00000000 00000084 eeeeeeeeeeeeeeee"));
  EXPECT_EQ(std::string((char*)Block() + 96, 100), std::string(100, 'x'));
  EXPECT_EQ(Index(), 64 + 136);
  // With 60 bytes left the filler takes them all, after which the block is
  // sent: 1028 - 60 = 968 = 200 + 768.
  ASSERT_EQ(RmWritePad(764 - 32), 1);
  ASSERT_EQ(1028 - Index(), 60);
  unsigned char* last = Block() + Index();
  ASSERT_EQ(RmWritePad(100), 1);
  EXPECT_EQ(dt::Hex(last + 20, 4), "0000003c");
  EXPECT_EQ(std::string((char*)last + 32, 28), std::string(28, 'x'));
  EXPECT_EQ(seg_->Next(), (std::vector<std::string>{"24", "0"}));
}

TEST_F(RecordWriter, RecordsStartOnMultiplesOfEight) {
  Segment(1, 65536);
  std::vector<int> offsets;
  const char* names[] = {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "ggggggg", "hhhhhhhh", "iiiiiiiii"};
  for (const char* n : names) {
    offsets.push_back(Index());
    SysObj o = Object(n);
    ASSERT_EQ(RmWriteObjErr(&o, 1), 1);
  }
  for (size_t i = 0; i < offsets.size(); i++) {
    EXPECT_EQ(offsets[i] % 8, 0) << i;
    if (i > 0) {
      EXPECT_EQ(offsets[i] - offsets[i - 1], (int)((64 + strlen(names[i - 1]) + 1 + 7) / 8 * 8)) << i;
    }
  }
}

TEST_F(RecordWriter, TheStartRecordRestartsTheNumbering) {
  Segment(2, 4096);
  SysObj o = Object("/x");
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  EXPECT_EQ(*RmGetRecSeqPtr(), 2u);
  int start = Index();
  ASSERT_EQ(RmWriteStart(1, 2, 3, 4, 5, 6, 7, 8, 9, "a", "b", "c", "d"), 1);
  int next = Index();
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  EXPECT_EQ(At(start + 16, 4), "00000000");
  EXPECT_EQ(At(next + 16, 4), "00000001");
}

TEST_F(RecordWriter, AFailedReservationUsesNoNumber) {
  Segment(2, 1024);
  SysObj o = Object("/x");
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  uint32_t before = *RmGetRecSeqPtr();
  // A name that never fits the 960 bytes of a block behind its header: refused by BmAlloc.
  std::string longName(1000, 'n');
  SysObj big = Object(longName.c_str());
  int index = Index();
  EXPECT_EQ(RmWriteObjAttr(&big), 0);
  EXPECT_EQ(RmWriteObjErr(&big, 2), 0);
  EXPECT_EQ(*RmGetRecSeqPtr(), before);
  EXPECT_EQ(Index(), index);
  ASSERT_EQ(dt::Reports().size(), 2u);
  EXPECT_EQ(dt::Reports()[0], (dt::Report{"Critical", "A record of 1153 bytes never fits a block of 960 bytes"}));
  // The next record takes the number the failed ones would have had.
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  EXPECT_EQ(At(index + 16, 4), "00000001");

  // Without a block nothing is written or numbered either.
  BdaGetPtd()->blkPtr = nullptr;
  EXPECT_EQ(RmWriteObjEnd(&o, 0), 0);
  EXPECT_EQ(RmWritePad(8), 0);
  int room = -1;
  EXPECT_EQ(RmAllocObjData(10, &room), nullptr);
  EXPECT_EQ(room, 0);
  EXPECT_EQ(*RmGetRecSeqPtr(), before + 1);
}

TEST_F(RecordWriter, TextsBeyondSixteenBitsAreRefusedNotWrapped) {
  Segment(1, 300000);
  SysObj o = Object("/x");
  ASSERT_EQ(RmWriteObjEnd(&o, 0), 1);
  const uint32_t seq = *RmGetRecSeqPtr();
  const int index = Index();
  std::string fits(65534, 'f');   // 65535 bytes with the NUL: the largest size
  std::string wraps(65535, 'w');  // 65536: would be written as 0
  std::string third(30000, 't');  // three of them put the fourth text beyond 65535
  SysObj big = Object(wraps.c_str());
  struct {
    const char* what;
    int (*write)(const std::string& text, SysObj* obj);
  } refused[] = {
      {"start boName",
       [](const std::string& t, SysObj*) { return RmWriteStart(1, 0, 0, 0, 0, 0, 0, 0, 0, t.c_str(), "", "", ""); }},
      {"start appDesc",
       [](const std::string& t, SysObj*) { return RmWriteStart(1, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "", t.c_str()); }},
      {"attribute name", [](const std::string&, SysObj* b) { return RmWriteObjAttr(b); }},
      {"error path", [](const std::string&, SysObj* b) { return RmWriteObjErr(b, 5); }},
  };
  for (const auto& c : refused) {
    ErhClear(src, __LINE__);
    EXPECT_EQ(c.write(wraps, &big), 0) << c.what;
    EXPECT_EQ(ErhGetError(), ERH_INTERNAL) << c.what;
    EXPECT_EQ(*RmGetRecSeqPtr(), seq) << c.what;
    EXPECT_EQ(Index(), index) << c.what;
  }
  ErhClear(src, __LINE__);
  EXPECT_EQ(RmWriteStart(1, 0, 0, 0, 0, 0, 0, 0, 0, third.c_str(), third.c_str(), third.c_str(), ""), 0);
  EXPECT_EQ(ErhGetError(), ERH_INTERNAL);
  EXPECT_EQ(Index(), index);
  EXPECT_TRUE(dt::Reports().empty());
  ErhClear(src, __LINE__);

  // The largest size is written, and so is a last offset of exactly 65535.
  SysObj ok = Object(fits.c_str());
  ASSERT_EQ(RmWriteObjAttr(&ok), 1);
  EXPECT_EQ(At(index + 76, 2), "ffff");
  int start = Index();
  std::string last(65535 - 116 - 3, 'l');
  ASSERT_EQ(RmWriteStart(1, 0, 0, 0, 0, 0, 0, 0, 0, last.c_str(), "", "", ""), 1);
  EXPECT_EQ(At(start + 80, 4), "0001ffff");
}

// ---- Encryption record ----------------------------------------------------------

unsigned char gKey[DAE_KEY_LEN];

int KeyInfo(int, char*, DaeKeyInfo* info, int action, void*) {
  if (action == DAE_ACTION_RANDOM) {
    for (int i = 0; i < DAE_IV_LEN; i++) reinterpret_cast<unsigned char*>(info)[i] = (unsigned char)(0xA0 + i);
    return DAE_KEYINFO_RANDOM_REPLY;
  }
  for (int i = 0; i < 16; i++) {
    info->keyId[i] = (unsigned char)(0x10 + i);
    info->storeId[i] = (unsigned char)(0x30 + i);
  }
  memcpy(info->key, gKey, DAE_KEY_LEN);
  return DAE_KEYINFO_KEY_REPLY;
}

struct Context {
  void* ctx = nullptr;
  Context() {
    DaeStartRecord s;
    memset(&s, 0, sizeof s);
    s.type = DAE_TYPE_AES256;
    s.version = DAE_START_VERSION;
    s.mode = DAE_MODE_BACKUP;
    s.keyInfo = KeyInfo;
    ctx = DaeInit(&s);
  }
  ~Context() { DaeExit(&ctx); }
  bool Refresh() {
    DaeEntityRecord e;
    memset(&e, 0, sizeof e);
    e.type = DAE_ENTITY_TYPE_2;
    strcpy(e.name, "client.test");
    e.nameLen = (int32_t)strlen(e.name);
    return DaeRefreshEncryptCtx(ctx, 1, nullptr, &e) == DAE_SUCCESS;
  }
};

TEST_F(RecordWriter, EncryptionRecord) {
  Segment(2, 4096);
  for (int i = 0; i < DAE_KEY_LEN; i++) gKey[i] = (unsigned char)(0x60 + i);
  // Without a context nothing is written and the result is success.
  EXPECT_EQ(RmCreateObjEncryptRec(nullptr), 1);
  EXPECT_EQ(Index(), 64);
  EXPECT_EQ(*RmGetRecSeqPtr(), 0u);

  Context c;
  ASSERT_NE(c.ctx, nullptr);
  // A context without a key has no meta data: nothing written.
  EXPECT_EQ(RmCreateObjEncryptRec(c.ctx), 0);
  EXPECT_EQ(Index(), 64);
  ASSERT_TRUE(c.Refresh());
  ASSERT_EQ(RmCreateObjEncryptRec(c.ctx), 1);
  EXPECT_EQ(Index(), 64 + 144);
  char crc[9];
  snprintf(crc, sizeof crc, "%08x", CmnGenerateCRC(gKey, DAE_KEY_LEN));
  // The reserved header bytes and 64..95 are zero; the key-store id at 96,
  // the key id at 112, the initialisation vector at 128.
  EXPECT_EQ(At(64, 96), dt::H("aaaaaaaa 0000000b 00000003 000003ea 00000000 00000090 0000000000000000"
                              "0003 0001 00000060 00000010 00000070 00000010 00000080 00000010") +
                            crc + std::string(64, '0'));
  EXPECT_EQ(At(64 + 96, 32), dt::H("303132333435363738393a3b3c3d3e3f 101112131415161718191a1b1c1d1e1f"));
  EXPECT_EQ(At(64 + 128, 16), dt::H("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
}

}  // namespace
