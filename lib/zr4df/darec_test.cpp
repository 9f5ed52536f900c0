// Golden bytes of every record type: a record is built in host order through
// the Put functions, converted with HostNetRec, and compared with the bytes
// the stream must carry, written out here by hand.  Untouched bytes are
// pre-filled with 0xEE so that the expected bytes also show what a writer
// must leave alone.
#include "zr4df/darec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "zr4df/dacvt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes from hexadecimal text; blanks separate groups for readability.
Bytes Hex(const std::string& text) {
  Bytes out;
  // Holds the high digit of a byte until its partner arrives, -1 when none is waiting. Blanks do
  // not reset it, so they may fall anywhere, even inside a pair.
  int half = -1;
  for (char c : text) {
    if (isspace((unsigned char)c)) continue;
    // Expects hex digits in either case and checks nothing else: 'B' gives 66 - 65 + 10 = 11.
    int v = isdigit((unsigned char)c) ? c - '0' : toupper((unsigned char)c) - 'A' + 10;
    if (half < 0) {
      half = v;
    } else {
      // The first digit of a pair is the high one: 7 then B gives 7 << 4 | 11 = 0x7B.
      out.push_back((unsigned char)(half << 4 | v));
      half = -1;
    }
  }
  // A digit left over is not added to the result. The failure is recorded but does not stop the
  // test.
  EXPECT_EQ(half, -1) << "odd number of hex digits";
  return out;
}

// Parentheses select the constructor that takes a count and a value; braces would be read as a
// list of elements.
Bytes Fill(size_t n, unsigned char c = 0xEE) { return Bytes(n, c); }

std::string Dump(const Bytes& b) {
  std::string s;
  // Room for two hex digits and the NUL.
  char tmp[4];
  for (size_t i = 0; i < b.size(); i++) {
    snprintf(tmp, sizeof tmp, "%02X", b[i]);
    s += tmp;
    // Sixteen bytes to a line, so offset 36 is the fifth byte of the third line.
    s += (i % 16 == 15) ? '\n' : ' ';
  }
  return s;
}

void ExpectBytes(const Bytes& got, const Bytes& want) {
  // A size mismatch leaves only this helper, so the caller goes on with its next step. The return
  // also keeps the loop from reading past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != want[i]) {
      // Both dumps are complete, so one report shows every difference, and the loop stops instead
      // of failing once per byte.
      ADD_FAILURE() << "first difference at offset " << i << "\ngot:\n" << Dump(got) << "\nwant:\n" << Dump(want);
      return;
    }
}

// Has to run before HostNetRec, which gets only the record pointer and so depends on the header to
// learn the type of the body.
void PutHeader(Bytes& rec, uint32_t type, uint32_t sub, uint32_t seq, uint32_t len) {
  DaRecHeader h;
  DaRecHeaderInit(&h, type, sub, seq, len);
  DaRecHeaderPut(rec.data(), &h);
}

// Converts to stream order, compares, converts back and checks that the
// host-order bytes come back unchanged.
void ExpectStream(Bytes rec, const Bytes& want) {
  // `rec` is a by-value copy, so the conversions below never reach the caller's record. That one
  // stays in host order, as ExpectGetBack needs it.
  Bytes host = rec;
  HostNetRec(rec.data());
  ExpectBytes(rec, want);
  // The way back starts from the converted bytes, so a field swapped in one direction but not in
  // the other shows up here.
  NetHostRec(rec.data());
  ExpectBytes(rec, host);
}

// Reading the converted-back record yields the values that were put.
template <class T>
void ExpectGetBack(const Bytes& rec, const T& put, void (*get)(const unsigned char*, T*)) {
  T back;
  memset(&back, 0, sizeof back);  // padding compares equal too
  get(rec.data(), &back);
  // Compares whole structures, padding included, so a `put` whose type has padding must be zeroed
  // before it is filled.
  EXPECT_EQ(0, memcmp(&put, &back, sizeof back));
}

TEST(DaRecGolden, StartRecord) {
  Bytes rec = Fill(136);
  PutHeader(rec, DA_REC_START, DA_SUB_START, 0, 131);
  // Each text starts where the one before it ends: 116 + 7 = 123, 123 + 2 = 125, 125 + 5 = 130,
  // and 130 + 1 gives the length 131. The five bytes behind it must stay 0xEE.
  DaStartRecord b = {0x11223344, 2, 1, 5, 6, 7, 8, 0x5F000000, 0x5E000000, 7, 116, 2, 123, 5, 125, 1, 130};
  DaStartRecPut(rec.data(), &b);
  // Four texts with their NULs, 7 + 2 + 5 + 1 = 15 bytes; the last text is empty and consists of
  // its NUL alone.
  memcpy(rec.data() + 116, "host:/\0d\0fsbk\0\0", 15);
  ExpectStream(rec, Hex("AAAAAAAA 00000000 00000007 000003EA 00000000 00000083 EEEEEEEE EEEEEEEE"
                        "11223344 00000002 00000001 00000005 00000006 00000007 00000008 5F000000"
                        "5E000000 0007 0074 0002 007B 0005 007D 0001 0082"
                        "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"
                        "686F73743A2F00 6400 6673626B00 00 EEEEEEEEEE"));
  ExpectGetBack(rec, b, DaStartRecGet);
}

// Types 1 and 12 share the layout; a name of 5 characters gives 158 bytes.
TEST(DaRecGolden, ObjectAttributes) {
  for (uint32_t type : {DA_REC_OBJ_ATTR, DA_REC_TYPE12}) {
    SCOPED_TRACE(type);
    Bytes rec = Fill(160);
    PutHeader(rec, type, DA_SUB_OBJ_ATTR, 5, 158);
    DaObjAttrRecord b;
    // `mode` is a single half-word before a 32-bit field, which leaves two padding bytes in the
    // structure. Without the memset they would be indeterminate and ExpectGetBack could fail. The
    // matching record bytes, 50 and 51, are reserved and stay 0xEE.
    memset(&b, 0, sizeof b);
    b.objId = 0x00012345;
    b.objType = 2;
    b.objFlags = 0x0000000C;
    b.uidLow = 0x03E8;
    b.gidLow = 0x0064;
    b.mode = 0x81A4;
    b.firstTime = 0;
    b.ctime = 0x60000001;
    b.mtime = 0x60000002;
    b.atime = 0x60000003;
    b.sizeLow = 0x89ABCDEF;
    b.allocLow = 0x89AC0000;
    b.nameSize = 6;
    b.nameOff = 152;
    b.rdev = 0x00000803;
    b.uidHigh = 0x0001;
    b.gidHigh = 0x0000;
    b.sizeHigh = 1;
    b.allocHigh = 1;
    // Ascending bytes make any word or half-word swap in this area visible.
    for (int i = 0; i < 36; i++) b.sysArea[i] = (unsigned char)i;
    DaObjAttrRecPut(rec.data(), &b);
    // Five characters and the NUL end at 152 + 6 = 158, the header length, so the last two bytes
    // of the buffer keep their 0xEE.
    memcpy(rec.data() + 152, "dir/f", 6);
    Bytes want =
        Hex("AAAAAAAA 00000001 0000000A 000003EA 00000005 0000009E EEEEEEEE EEEEEEEE"
            "00012345 00000002 0000000C 03E8 0064 81A4 EEEE"
            "00000000 60000001 60000002 60000003 89ABCDEF 89AC0000 0006 0098"
            "00000803 0001 0000 00000001 00000001"
            "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"
            "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F 20212223"
            "6469722F6600 EEEE");
    // Byte 7 is the low byte of the big-endian type word at 4 to 7. The text above is written for
    // type 1, and this turns it into 12 on the second pass.
    want[7] = (unsigned char)type;
    ExpectStream(rec, want);
    ExpectGetBack(rec, b, DaObjAttrRecGet);
  }
}

TEST(DaRecGolden, AclRecordBodyIsLittleEndianAndNeverConverted) {
  Bytes rec = Fill(72);
  PutHeader(rec, DA_REC_OBJ_SYS, DA_SUB_SYS_ACL, 7, 68);
  // In the expected bytes 0x01020304 appears as 04030201 while the header words are big-endian, so
  // both orders are checked in one record. The length is 64 + 4 = 68.
  DaSysAclRecord b = {0x01020304, 0x0000EF53, DA_ACL_ACCESS, 4, 64};
  DaSysAclRecPut(rec.data(), &b);
  memcpy(rec.data() + 64, "ACL!", 4);
  ExpectStream(rec, Hex("AAAAAAAA 00000002 0000002A 000003EA 00000007 00000044 EEEEEEEE EEEEEEEE"
                        "04030201 53EF0000 00800000 04000000 40000000 EEEEEEEE EEEEEEEE EEEEEEEE"
                        "41434C21 EEEEEEEE"));
  ExpectGetBack(rec, b, DaSysAclRecGet);
}

TEST(DaRecGolden, ExtendedAttributeRecord) {
  Bytes rec = Fill(88);
  PutHeader(rec, DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR, 8, 82);
  // The value follows the name directly: 72 + 7 = 79, and 79 + 3 gives the length 82.
  DaSysXattrRecord b = {0x0A0B0C0D, 7, 72, 3, 79};
  DaSysXattrRecPut(rec.data(), &b);
  memcpy(rec.data() + 72, "user.x\0abc", 10);
  ExpectStream(rec, Hex("AAAAAAAA 00000002 0000002E 000003EA 00000008 00000052 EEEEEEEE EEEEEEEE"
                        "0D0C0B0A 07000000 48000000 03000000 4F000000"
                        "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"
                        "757365722E7800 616263 EEEEEEEEEEEE"));
  ExpectGetBack(rec, b, DaSysXattrRecGet);
}

// Types 3 and 9 share the layout; a data length of 70000 is stored as 4464
// in the low half and 1 in the high half.
TEST(DaRecGolden, ObjectData) {
  for (uint32_t type : {DA_REC_OBJ_DATA, DA_REC_TYPE9}) {
    SCOPED_TRACE(type);
    const uint32_t dataLen = 70000;
    Bytes rec = Fill(88 + dataLen);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so
    // neighbouring bytes differ and a swap or shift in the data would show.
    for (uint32_t i = 0; i < dataLen; i++) rec[88 + i] = (unsigned char)(i * 7);
    // 88 + 70000 = 70088, which is 0x000111C8 in the expected header.
    PutHeader(rec, type, DA_SUB_OBJ_DATA, 9, 88 + dataLen);
    DaObjDataRecord b = {0x42, 0x00010000, 2, (uint16_t)(dataLen & 0xFFFF), 88, 0, 3, (uint16_t)(dataLen >> 16), 0};
    EXPECT_EQ(b.lenLow, 4464);
    DaObjDataRecPut(rec.data(), &b);
    Bytes want =
        Hex("AAAAAAAA 00000003 00000007 000003EA 00000009 000111C8 EEEEEEEE EEEEEEEE"
            "00000042 00010000 00000002 1170 0058 00000000 00000003 0001 0000"
            "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE");
    want[7] = (unsigned char)type;
    // Taken from `rec` before ExpectStream converts its copy, so the expected tail holds the
    // original data.
    want.insert(want.end(), rec.begin() + 88, rec.end());  // data bytes pass untouched
    ExpectStream(rec, want);
    ExpectGetBack(rec, b, DaObjDataRecGet);
    EXPECT_EQ(DaObjDataLength(&b), dataLen);
  }
}

TEST(DaRecGolden, ObjectError) {
  Bytes rec = Fill(72);
  // The path with its NUL takes 5 bytes from offset 64, hence the length 69.
  PutHeader(rec, DA_REC_OBJ_ERR, DA_SUB_OBJ_ERR, 10, 69);
  DaObjErrRecord b = {0x77, 13, 5, 64};
  DaObjErrRecPut(rec.data(), &b);
  memcpy(rec.data() + 64, "/x/y", 5);
  ExpectStream(rec, Hex("AAAAAAAA 00000004 00000007 000003EA 0000000A 00000045 EEEEEEEE EEEEEEEE"
                        "00000077 0000000D 0005 0040 EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"
                        "2F782F7900 EEEEEE"));
  ExpectGetBack(rec, b, DaObjErrRecGet);
}

TEST(DaRecGolden, ObjectEnd) {
  Bytes rec = Fill(64);
  PutHeader(rec, DA_REC_OBJ_END, DA_SUB_OBJ_END, 11, 64);
  // Only two words are named; the 24 bytes from 40 to 63 must come through as 0xEE.
  DaObjEndRecord b = {0x77, 0};
  DaObjEndRecPut(rec.data(), &b);
  ExpectStream(rec, Hex("AAAAAAAA 00000005 00000007 000003EA 0000000B 00000040 EEEEEEEE EEEEEEEE"
                        "00000077 00000000 EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"));
  ExpectGetBack(rec, b, DaObjEndRecGet);
}

TEST(DaRecGolden, EndRecord) {
  Bytes rec = Fill(80);
  PutHeader(rec, DA_REC_END, DA_SUB_END, 12, 80);
  // The five words fill 32 to 51. The other 28 bytes of the 80 belong to no field and stay 0xEE.
  DaEndRecord b = {0x11223344, 0x5F000000, 0x5F001000, 0, 2};
  DaEndRecPut(rec.data(), &b);
  ExpectStream(rec, Hex("AAAAAAAA 00000006 0000000A 000003EA 0000000C 00000050 EEEEEEEE EEEEEEEE"
                        "11223344 5F000000 5F001000 00000000 00000002"
                        "EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE EEEEEEEE"));
  ExpectGetBack(rec, b, DaEndRecGet);
}

TEST(DaRecGolden, PadRecordBodyIsNeverConverted) {
  Bytes rec = Fill(40, 'x');
  PutHeader(rec, DA_REC_PAD, DA_SUB_PAD, 13, 40);
  // Marks the first and the last reserved byte, so both ends of the range 24 to 31 are seen to
  // survive.
  rec[24] = rec[31] = 0xEE;  // reserved header bytes keep whatever they held
  ExpectStream(rec, Hex("AAAAAAAA 00000007 00000007 000003EA 0000000D 00000028 EE787878 787878EE"
                        "78787878 78787878"));
}

// The writer zeroes the 144 bytes before it fills them.
TEST(DaRecGolden, EncryptionRecord) {
  Bytes rec = Fill(144, 0);
  PutHeader(rec, DA_REC_ENCRYPT, DA_SUB_ENCRYPT, 14, 144);
  // The items lie back to back at 96, 112 and 128, 16 bytes each, and the last ends at 144, the
  // record length. The bytes 64 to 95 between the fields and the items stay zero.
  DaEncryptRecord b = {3, 1, 96, 16, 112, 16, 128, 16, 0xCAFEBABE};
  DaEncryptRecPut(rec.data(), &b);
  // Each item counts up from its own start value, so exchanged or shifted items would differ from
  // the expected bytes.
  for (int i = 0; i < 16; i++) {
    rec[96 + i] = (unsigned char)(0x10 + i);
    rec[112 + i] = (unsigned char)i;
    rec[128 + i] = (unsigned char)(0x20 + i);
  }
  ExpectStream(rec, Hex("AAAAAAAA 0000000B 00000003 000003EA 0000000E 00000090 00000000 00000000"
                        "0003 0001 00000060 00000010 00000070 00000010 00000080 00000010 CAFEBABE"
                        "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                        "10111213 14151617 18191A1B 1C1D1E1F"
                        "00010203 04050607 08090A0B 0C0D0E0F"
                        "20212223 24252627 28292A2B 2C2D2E2F"));
  ExpectGetBack(rec, b, DaEncryptRecGet);
}

// Types 8 and 10: sixteen words and six half-words; the name (16-bit
// characters) lies at the offset in half-word 3.
TEST(DaRecGolden, WideAttributes) {
  for (uint32_t type : {DA_REC_TYPE8, DA_REC_TYPE10}) {
    SCOPED_TRACE(type);
    Bytes rec = Fill(112);
    PutHeader(rec, type, 0, 15, 112);
    // Needs no memset: sixteen words and six half-words leave no padding, and the loops set every
    // element.
    DaWideAttrRecord b;
    for (int i = 0; i < 16; i++) b.words[i] = 0xA0B0C000u + (uint32_t)i;
    for (int i = 0; i < 6; i++) b.halves[i] = (uint16_t)(0xD000 + i);
    // Must follow the loop, which has just put 0xD003 here. The offset 108 appears as 006C among
    // the expected half-words.
    b.halves[DA_WIDE_NAMEOFF] = 108;
    DaWideAttrRecPut(rec.data(), &b);
    // The name is one 16-bit character with its low byte first, then a 16-bit zero. It lies behind
    // the last converted field, so the expected bytes are the same 41000000.
    memcpy(rec.data() + 108, "A\0\0\0", 4);
    Bytes want =
        Hex("AAAAAAAA 00000008 00000000 000003EA 0000000F 00000070 EEEEEEEE EEEEEEEE"
            "A0B0C000 A0B0C001 A0B0C002 A0B0C003 A0B0C004 A0B0C005 A0B0C006 A0B0C007"
            "A0B0C008 A0B0C009 A0B0C00A A0B0C00B A0B0C00C A0B0C00D A0B0C00E A0B0C00F"
            "D000 D001 D002 006C D004 D005 41000000");
    // Changes the type word written for type 8 into 10 on the second pass.
    want[7] = (unsigned char)type;
    ExpectStream(rec, want);
    ExpectGetBack(rec, b, DaWideAttrRecGet);
  }
}

// A start record with four empty texts is 120 bytes long, its texts at 116
// to 119, and the record after it would start at 120.
TEST(DaRecGolden, StartRecordWithEmptyTexts) {
  // The zero fill already supplies the four NULs at 116 to 119, so no text is copied in.
  Bytes rec = Fill(120, 0);
  PutHeader(rec, DA_REC_START, DA_SUB_START, 0, 120);
  // An empty text still has size 1 for its NUL, so the offsets advance by one from 116 to 119.
  DaStartRecord b = {1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 116, 1, 117, 1, 118, 1, 119};
  DaStartRecPut(rec.data(), &b);
  HostNetRec(rec.data());
  // Bytes 68 to 83 hold the four size and offset pairs; only these and the length word are
  // compared here.
  ExpectBytes(Bytes(rec.begin() + 68, rec.begin() + 84), Hex("0001 0074 0001 0075 0001 0076 0001 0077"));
  ExpectBytes(Bytes(rec.begin() + 20, rec.begin() + 24), Hex("00000078"));
}

}  // namespace
