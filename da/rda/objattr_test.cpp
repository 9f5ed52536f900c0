// The attribute record as the object layer reads it: the layout of type 1
// (owner halves, 64-bit sizes, the system area, the name), the layout of
// type 8 (one time, its size words, no owner, a UTF-16 name), and records
// whose name does not lie inside them.
#include "rda/objattr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zr4df/darec.h"

namespace {

std::vector<unsigned char> Type1(uint32_t type, const std::string& name, uint32_t extra = 0) {
  uint32_t length = DA_OBJATTR_FIXED + static_cast<uint32_t>(name.size()) + 1 + extra;
  std::vector<unsigned char> rec(length);
  DaRecHeader h;
  DaRecHeaderInit(&h, type, 10, 1, length);
  DaRecHeaderPut(rec.data(), &h);
  DaObjAttrRecord a{};
  a.objId = 77;
  a.objType = 2;
  a.objFlags = 0x4004;
  a.uidLow = 0x0002;
  a.uidHigh = 0x0001;
  a.gidLow = 0x0004;
  a.gidHigh = 0x0003;
  a.mode = 0100640;
  a.firstTime = 1;
  a.ctime = 2;
  a.mtime = 3;
  a.atime = 4;
  a.sizeLow = 5;
  a.sizeHigh = 1;
  a.allocLow = 6;
  a.allocHigh = 2;
  a.rdev = 9;
  a.nameSize = static_cast<uint16_t>(name.size() + 1);
  a.nameOff = DA_OBJATTR_FIXED;
  for (unsigned i = 0; i < DA_OBJATTR_SYSAREA; i++) a.sysArea[i] = static_cast<unsigned char>(i + 1);
  DaObjAttrRecPut(rec.data(), &a);
  memcpy(rec.data() + DA_OBJATTR_FIXED, name.c_str(), name.size() + 1);
  return rec;
}

std::vector<unsigned char> Type8(const std::u16string& name, bool withNul = true) {
  uint32_t length = DA_WIDEATTR_FIXED + 2 * static_cast<uint32_t>(name.size()) + (withNul ? 2 : 0);
  std::vector<unsigned char> rec(length);
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_TYPE8, 15, 1, length);
  DaRecHeaderPut(rec.data(), &h);
  DaWideAttrRecord w{};
  w.words[0] = 12;
  w.words[3] = 2;
  w.words[4] = 0x4 | 0x8;
  w.words[11] = 1700000000;
  w.words[13] = 7;
  w.words[14] = 3;
  w.halves[3] = DA_WIDEATTR_FIXED;
  DaWideAttrRecPut(rec.data(), &w);
  for (size_t i = 0; i < name.size(); i++) {
    rec[DA_WIDEATTR_FIXED + 2 * i] = static_cast<unsigned char>(name[i] & 0xff);
    rec[DA_WIDEATTR_FIXED + 2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
  }
  return rec;
}

TEST(ObjAttr, TheLayoutOfType1JoinsHalvesAndWords) {
  for (uint32_t type : {DA_REC_OBJ_ATTR, DA_REC_TYPE10, DA_REC_TYPE12}) {
    SCOPED_TRACE(type);
    std::vector<unsigned char> rec = Type1(type, "/a/b");
    ObjAttrInfo info;
    char name[OBJ_ATTR_NAME_BUF];
    ASSERT_EQ(RdaObjAttrFill(rec.data(), &info, name), 1);
    EXPECT_EQ(info.recType, type);
    EXPECT_EQ(info.objID, 77u);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.objFlags, 0x4004u);
    EXPECT_EQ(info.uid, 0x00010002u);
    EXPECT_EQ(info.gid, 0x00030004u);
    EXPECT_EQ(info.mode, 0100640);
    EXPECT_EQ(info.time0 + info.ctime * 10 + info.mtime * 100 + info.atime * 1000, 4321u);
    EXPECT_EQ(info.size, (int64_t{1} << 32) + 5);
    EXPECT_EQ(info.allocSize, (int64_t{2} << 32) + 6);
    EXPECT_EQ(info.rdev, 9u);
    ASSERT_NE(info.sysArea, nullptr);
    EXPECT_EQ(info.sysArea[0], 1);
    EXPECT_EQ(info.sysArea[35], 36);
    EXPECT_STREQ(info.name, "/a/b");
    EXPECT_EQ(info.nameLen, 4);
  }
}

TEST(ObjAttr, TheLayoutOfType8HasOneTimeNoOwnerAndAUtf16Name) {
  std::vector<unsigned char> rec = Type8(u"/d/\u00e9t\u00e9");
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  ASSERT_EQ(RdaObjAttrFill(rec.data(), &info, name), 1);
  EXPECT_EQ(info.subType, 15u);
  EXPECT_EQ(info.objID, 12u);
  EXPECT_EQ(info.objFlags, 0x8u);  // the ACL flag is dropped
  EXPECT_EQ(info.uid, 4294967294u);
  EXPECT_EQ(info.gid, 4294967294u);
  EXPECT_EQ(info.mode, 0400);
  EXPECT_EQ(info.time0, 1700000000u);
  EXPECT_EQ(info.atime, 1700000000u);
  EXPECT_EQ(info.mtime, 1700000000u);
  EXPECT_EQ(info.size, (int64_t{3} << 32) + 7);
  EXPECT_EQ(info.allocSize, info.size);
  EXPECT_EQ(info.sysArea, nullptr);
  EXPECT_STREQ(info.name, "/d/\xc3\xa9t\xc3\xa9");
}

// A name of 1023 bytes is taken whole; a longer one is refused, never cut
// (the object would come back under another name), and its first 1023
// bytes stay to name it: 8-bit, and UTF-16 by its units or by its bytes in
// UTF-8.
TEST(ObjAttr, ANameLongerThan1023BytesIsRefusedNotCut) {
  std::u16string manyUnits(1100, u'w'), manyBytes(600, u'\u00e9');
  manyUnits[0] = manyBytes[0] = u'/';
  const struct {
    const char* what;
    std::vector<unsigned char> rec;
    int result;
  } cases[] = {
      {"1023 bytes", Type1(DA_REC_OBJ_ATTR, "/" + std::string(1022, 'n')), 1},
      {"1024 bytes", Type1(DA_REC_OBJ_ATTR, "/" + std::string(1023, 'n')), RDA_OBJATTR_LONG_NAME},
      {"2001 bytes", Type1(DA_REC_OBJ_ATTR, "/" + std::string(2000, 'n')), RDA_OBJATTR_LONG_NAME},
      {"1100 UTF-16 units", Type8(manyUnits), RDA_OBJATTR_LONG_NAME},
      {"600 UTF-16 units, 1199 bytes in UTF-8", Type8(manyBytes), RDA_OBJATTR_LONG_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjAttrInfo info;
    char name[OBJ_ATTR_NAME_BUF];
    EXPECT_EQ(RdaObjAttrFill(c.rec.data(), &info, name), c.result);
    EXPECT_EQ(strlen(name), 1023u);
    if (c.result == 1) {
      EXPECT_EQ(info.nameLen, 1023);
    }
  }
}

// Each damage is refused, and only that damage: the record is sound without it.
TEST(ObjAttr, ANameThatDoesNotLieInsideItsRecordIsRefused) {
  struct Case {
    const char* what;
    std::vector<unsigned char> rec;
    uint32_t patchAt;  // 0: no patch
    uint32_t value;
    int width;
  };
  const Case cases[] = {
      {"name offset past the record", Type1(1, "/a"), 78, DA_OBJATTR_FIXED + 3, 2},
      {"name offset inside the header", Type1(1, "/a"), 78, 8, 2},
      {"name without its NUL inside the record", Type1(1, "/a"), 4 * 5, DA_OBJATTR_FIXED + 2, 4},
      {"type 10 shorter than the layout of type 1", Type8(u"/x"), 4, DA_REC_TYPE10, 4},
      {"type 8 without its 16-bit NUL", Type8(u"/abc", false), 0, 0, 0},
      {"type 8 name offset past the record", Type8(u"/a"), 102, 200, 2},
      {"another record type", Type1(3, "/a"), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> rec = c.rec;
    if (c.patchAt != 0) {
      // Host order: patch the field as the layout writer stored it.
      if (c.width == 2) {
        uint16_t v = static_cast<uint16_t>(c.value);
        memcpy(rec.data() + c.patchAt, &v, 2);
      } else {
        memcpy(rec.data() + c.patchAt, &c.value, 4);
      }
    }
    ObjAttrInfo info;
    char name[OBJ_ATTR_NAME_BUF];
    EXPECT_EQ(RdaObjAttrFill(rec.data(), &info, name), 0);
  }
  // The same records undamaged are taken.
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  EXPECT_EQ(RdaObjAttrFill(Type1(1, "/a").data(), &info, name), 1);
  EXPECT_EQ(RdaObjAttrFill(Type8(u"/abc").data(), &info, name), 1);
}

}  // namespace
