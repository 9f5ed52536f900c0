// The layout tables themselves: each covers its part from its first byte to
// the end of its fixed part without gap or overlap, its rows agree with the
// host structures and with the area roles the reader's checks use, and every
// record type and subtype finds its body layout.  The bytes each table
// produces are held to the stream format by the golden tests of darec_test
// and dablk_test.
#include "zr4df/dalayout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zr4df/dacvt.h"

namespace {

struct LayoutCase {
  const DaLayout* layout;
  uint32_t first;         // offset of the first row
  uint32_t fixed;         // end of the fixed part
  size_t hostSize;        // size of the host structure
  uint32_t convertedEnd;  // behind the last converted field
};

const LayoutCase kLayouts[] = {
    {&daBlkHeaderLayout, 0, 64, sizeof(DaBlockHeader), 44},
    {&daRecHeaderLayout, 0, 32, sizeof(DaRecHeader), 32},
    {&daStartLayout, 32, 116, sizeof(DaStartRecord), 84},
    {&daObjAttrLayout, 32, 152, sizeof(DaObjAttrRecord), 96},
    {&daSysAclLayout, 32, 64, sizeof(DaSysAclRecord), 32},
    {&daSysXattrLayout, 32, 72, sizeof(DaSysXattrRecord), 32},
    {&daObjDataLayout, 32, 88, sizeof(DaObjDataRecord), 60},
    {&daObjErrLayout, 32, 64, sizeof(DaObjErrRecord), 44},
    {&daObjEndLayout, 32, 64, sizeof(DaObjEndRecord), 40},
    {&daEndLayout, 32, 80, sizeof(DaEndRecord), 52},
    {&daWideAttrLayout, 32, 108, sizeof(DaWideAttrRecord), 108},
    {&daEncryptLayout, 32, 144, sizeof(DaEncryptRecord), 64},
    {&daOpaqueLayout, 32, 32, 0, 32},
};

TEST(DaLayout, RowsCoverTheFixedPartInOrderWithoutGaps) {
  for (const LayoutCase& c : kLayouts) {
    const DaLayout& l = *c.layout;
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.fixed, c.fixed);
    EXPECT_EQ(l.hostSize, c.hostSize);
    EXPECT_EQ(l.convertedEnd, c.convertedEnd);
    uint32_t at = c.first;
    for (uint32_t i = 0; i < l.nFields; i++) {
      const DaField& f = l.fields[i];
      EXPECT_EQ(f.off, at) << "row " << i << ": " << f.what;
      EXPECT_GT(f.width, 0u) << f.what;
      at = f.off + f.width;
    }
    EXPECT_EQ(at, l.fixed);
  }
}

// Word kinds have their width; host-backed rows lie inside the host
// structure without sharing a byte; rows outside the host view play no part
// in an area.
TEST(DaLayout, RowsAgreeWithTheHostStructures) {
  for (const LayoutCase& c : kLayouts) {
    const DaLayout& l = *c.layout;
    SCOPED_TRACE(l.name);
    std::vector<int> owner(l.hostSize, -1);
    for (uint32_t i = 0; i < l.nFields; i++) {
      const DaField& f = l.fields[i];
      switch (f.kind) {
        case DA_FK_U32:
        case DA_FK_LE32: EXPECT_EQ(f.width, 4u) << f.what; break;
        case DA_FK_U16: EXPECT_EQ(f.width, 2u) << f.what; break;
        default: break;
      }
      if (f.kind == DA_FK_RESERVED) {
        EXPECT_EQ(f.role, DA_ROLE_VALUE) << f.what;
        continue;
      }
      ASSERT_LE(f.hostOff + f.width, l.hostSize) << f.what;
      for (uint32_t b = f.hostOff; b < f.hostOff + f.width; b++) {
        EXPECT_EQ(owner[b], -1) << f.what << " shares host byte " << b << " with row " << owner[b];
        owner[b] = (int)i;
      }
    }
  }
}

// Every area has exactly one offset, a sized area exactly one size, no role
// names an area the layout lacks, and the checks' range holds every role.
TEST(DaLayout, AreaRolesAreComplete) {
  for (const LayoutCase& c : kLayouts) {
    const DaLayout& l = *c.layout;
    SCOPED_TRACE(l.name);
    ASSERT_LE(l.nAreas, (uint32_t)DA_MAX_AREAS);
    std::vector<int> offs(l.nAreas), sizes(l.nAreas);
    for (uint32_t i = 0; i < l.nFields; i++) {
      const DaField& f = l.fields[i];
      if (f.role == DA_ROLE_VALUE) continue;
      ASSERT_LT(f.area, l.nAreas) << f.what;
      EXPECT_TRUE(i >= l.roleBegin && i < l.roleEnd) << f.what << " lies outside the range the checks read";
      if (f.role == DA_ROLE_OFF) offs[f.area]++;
      if (f.role == DA_ROLE_SIZE) sizes[f.area]++;
    }
    for (uint32_t a = 0; a < l.nAreas; a++) {
      EXPECT_EQ(offs[a], 1) << l.areas[a].what;
      EXPECT_EQ(sizes[a], l.areas[a].kind == DA_AREA_UNSIZED ? 0 : 1) << l.areas[a].what;
    }
  }
}

TEST(DaLayout, HeaderFieldsReadOneAtATime) {
  EXPECT_EQ(daRecMagicField.hostOff, offsetof(DaRecHeader, magic));
  EXPECT_EQ(daRecTypeField.hostOff, offsetof(DaRecHeader, type));
  EXPECT_EQ(daRecSubTypeField.hostOff, offsetof(DaRecHeader, subType));
  EXPECT_EQ(daRecLengthField.hostOff, offsetof(DaRecHeader, length));
  EXPECT_EQ(daBlkMagicField.hostOff, offsetof(DaBlockHeader, magic));
  EXPECT_EQ(daBlkUsedField.hostOff, offsetof(DaBlockHeader, bytesUsed));

  unsigned char rec[DA_REC_HDR_SIZE];
  DaRecHeader h;
  DaRecHeaderInit(&h, DA_REC_PAD, 0x0A0B, 9, 0x01020304);  // a filler: only the header is converted
  DaRecHeaderPut(rec, &h);
  EXPECT_EQ(DaFieldGetHost(daRecTypeField, rec), (uint32_t)DA_REC_PAD);
  EXPECT_EQ(DaFieldGetHost(daRecLengthField, rec), 0x01020304u);
  HostNetRec(rec);
  EXPECT_EQ(DaFieldGetNet(daRecMagicField, rec), DA_REC_MAGIC);
  EXPECT_EQ(DaFieldGetNet(daRecSubTypeField, rec), 0x0A0Bu);
  EXPECT_EQ(DaFieldGetNet(daRecLengthField, rec), 0x01020304u);
}

// Stream values of each kind: big-endian words and half-words, little-endian
// words as stored, nothing for bytes.
TEST(DaLayout, FieldValuesByKind) {
  const unsigned char bytes[] = {0x11, 0x22, 0x33, 0x44};
  struct {
    DaField field;
    uint32_t net;
  } cases[] = {
      {DaU32(0, 0, "u32"), 0x11223344u},
      {DaU16(0, 0, "u16"), 0x1122u},
      {DaLe32(0, 0, "le32"), 0x44332211u},
      {DaBytes(0, 4, 0, "bytes"), 0u},
      {DaReserved(0, 4, "reserved"), 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaFieldGetNet(c.field, bytes), c.net) << c.field.what;
    if (c.field.kind == DA_FK_LE32) {
      EXPECT_EQ(DaFieldGetHost(c.field, bytes), c.net);
    }
  }
}

TEST(DaLayout, EveryRecordTypeFindsItsBodyLayout) {
  const uint32_t any = 99;
  struct {
    uint32_t type, subType;
    const DaLayout* want;
  } cases[] = {
      {DA_REC_START, DA_SUB_START, &daStartLayout},
      {DA_REC_OBJ_ATTR, DA_SUB_OBJ_ATTR, &daObjAttrLayout},
      {DA_REC_TYPE12, any, &daObjAttrLayout},
      {DA_REC_OBJ_SYS, DA_SUB_SYS_ACL, &daSysAclLayout},
      {DA_REC_OBJ_SYS, DA_SUB_SYS_XATTR, &daSysXattrLayout},
      {DA_REC_OBJ_SYS, 20, &daOpaqueLayout},
      {DA_REC_OBJ_DATA, DA_SUB_OBJ_DATA, &daObjDataLayout},
      {DA_REC_OBJ_DATA, DA_SUB_DIR_LIST, &daObjDataLayout},
      {DA_REC_TYPE9, any, &daObjDataLayout},
      {DA_REC_OBJ_ERR, DA_SUB_OBJ_ERR, &daObjErrLayout},
      {DA_REC_OBJ_END, DA_SUB_OBJ_END, &daObjEndLayout},
      {DA_REC_END, DA_SUB_END, &daEndLayout},
      {DA_REC_PAD, DA_SUB_PAD, &daOpaqueLayout},
      {DA_REC_TYPE8, any, &daWideAttrLayout},
      {DA_REC_TYPE10, any, &daWideAttrLayout},
      {DA_REC_ENCRYPT, DA_SUB_ENCRYPT, &daEncryptLayout},
      {13, any, nullptr},
      {0xFFFFFFFFu, any, nullptr},
  };
  for (const auto& c : cases) {
    const DaLayout* got = DaRecLayout(c.type, c.subType);
    EXPECT_EQ(got, c.want) << c.type << "/" << c.subType << ": " << (got != nullptr ? got->name : "none");
  }
  // Exactly the types of the converter table have a layout.
  for (uint32_t t = 0; t < 20; t++)
    EXPECT_EQ(DaRecLayout(t, any) != nullptr, DaCvtFind((int32_t)t, DA_CVT_TO_HOST) != nullptr) << t;
}

}  // namespace
