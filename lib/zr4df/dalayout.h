// Layout tables of the stream: one table per fixed-size part.
//
// The block header, the record header and every record body are described
// once, here, as a table of fields in offset order.  A row gives where the
// field lies, how wide it is, how it travels (converted: host order while a
// record is built or read, big-endian in the stream; little-endian and never
// converted; bytes; or bytes outside the host view), which member of the
// host-side structure of darec.h / dablk.h holds it, what it means, and what
// part it plays in locating an area of the record (a text, data, an item).
// Reserved bytes have rows of their own, so a table covers its part from its
// first byte to the end of its fixed part without a gap.
//
// Everything that touches a field is driven by these tables: the Put/Get
// functions of darec.h and dablk.h (DaLayoutPut/DaLayoutGet), the byte-order
// converters of dacvt.h (DaLayoutToNet/DaLayoutToHost, which are the
// converters of `cvtTypeTbl`), and the reader's checks of dacheck.h (the
// smallest sound length, the end of the converted fields and the areas a body
// names).  A writer that builds a record itself (file data, ACL pieces) takes
// sizes and offsets from the same tables.
//
// The tables are constant expressions, so the Put/Get and converter
// templates below unfold into straight field-by-field code per layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "zr4df/dabyte.h"
#include "zr4df/dablk.h"
#include "zr4df/darec.h"

// How a field is stored.
enum DaFieldKind : uint8_t {
  DA_FK_U32,       // u32, converted: host order in a record being built or read, big-endian in the stream
  DA_FK_U16,       // u16, converted likewise
  DA_FK_LE32,      // u32 stored little-endian whatever the host, never converted (type-2 bodies)
  DA_FK_BYTES,     // bytes of the host view, copied as they are, never converted
  DA_FK_RESERVED,  // bytes outside the host view: reserved, or items located through offsets
};

// The part a field plays in locating an area of the record.
enum DaFieldRole : uint8_t {
  DA_ROLE_VALUE,     // a value of its own
  DA_ROLE_OFF,       // offset of area `area` from the record start
  DA_ROLE_SIZE,      // size of area `area` in bytes (bits 0 to 15 when a DA_ROLE_SIZEHIGH field exists)
  DA_ROLE_SIZEHIGH,  // bits 16 to 31 of the size of area `area`
  DA_ROLE_MAPBITS,   // number of bits of the bit map a directory listing appends to area `area`
  DA_ROLE_PRESENT,   // area `area` exists only when this field is not 0
};

// One field of a layout.
struct DaField {
  uint16_t off;       // byte offset from the start of the record (or block)
  uint16_t width;     // 4 (u32), 2 (u16) or the number of bytes
  DaFieldKind kind;
  DaFieldRole role;
  uint8_t area;       // index into the layout's areas when role is not DA_ROLE_VALUE
  uint16_t hostOff;   // offset of the member in the host structure (not for DA_FK_RESERVED)
  const char* what;   // what the field holds
};

// What an area named by a body must be.
enum DaAreaKind : uint8_t {
  DA_AREA_BYTES,    // size bytes at off, inside the record
  DA_AREA_TEXT,     // size bytes at off, inside the record, the last one the text's NUL
  DA_AREA_UNSIZED,  // only its start is given: off lies inside the record (at most at its end)
};

// An area that the fields of a body locate (behind the fixed part, or in its item space).
struct DaArea {
  DaAreaKind kind;
  const char* what;
};

#define DA_MAX_AREAS 4  // no layout names more areas

// One fixed-size part of the stream.
struct DaLayout {
  const char* name;         // what the part is
  uint32_t fixed;           // bytes of the fixed part: the smallest sound record length
  uint32_t convertedEnd;    // offset behind the last converted field; the header's end when there is none
  const DaField* fields;    // in offset order, covering the part without a gap
  uint32_t nFields;
  const DaArea* areas;      // indexed by DaField::area
  uint32_t nAreas;
  uint32_t hostSize;        // size of the host structure; 0 when the part has none
  uint32_t roleBegin;       // fields[roleBegin, roleEnd) hold every field with an area role
  uint32_t roleEnd;
  uint32_t areasFrom;       // where the areas may begin: the end of the fixed part, or the space for items in it
};

// Rows of a table.  `host` is offsetof of the member in the host structure.
constexpr DaField DaU32(uint16_t off, size_t host, const char* what, DaFieldRole role = DA_ROLE_VALUE,
                        uint8_t area = 0) {
  return {off, 4, DA_FK_U32, role, area, (uint16_t)host, what};
}
constexpr DaField DaU16(uint16_t off, size_t host, const char* what, DaFieldRole role = DA_ROLE_VALUE,
                        uint8_t area = 0) {
  return {off, 2, DA_FK_U16, role, area, (uint16_t)host, what};
}
constexpr DaField DaLe32(uint16_t off, size_t host, const char* what, DaFieldRole role = DA_ROLE_VALUE,
                         uint8_t area = 0) {
  return {off, 4, DA_FK_LE32, role, area, (uint16_t)host, what};
}
constexpr DaField DaBytes(uint16_t off, uint16_t width, size_t host, const char* what) {
  return {off, width, DA_FK_BYTES, DA_ROLE_VALUE, 0, (uint16_t)host, what};
}
constexpr DaField DaReserved(uint16_t off, uint16_t width, const char* what) {
  return {off, width, DA_FK_RESERVED, DA_ROLE_VALUE, 0, 0, what};
}

// Reserved bytes of the fixed part where the areas of the record lie (the
// items of the encryption record); marked by an area index no area has.
#define DA_ITEM_SPACE 0xFF
constexpr DaField DaItemSpace(uint16_t off, uint16_t width, const char* what) {
  return {off, width, DA_FK_RESERVED, DA_ROLE_VALUE, DA_ITEM_SPACE, 0, what};
}

// Where the areas of a record may begin: the start of its item space, else
// the end of its fixed part.  No area may begin among its fields or
// reserved bytes, or converting the record, or reading a field, would read
// the data (or the data a field).
template <size_t N>
constexpr uint32_t DaAreasFrom(const DaField (&fields)[N], uint32_t fixed) {
  for (const DaField& f : fields)
    if (f.kind == DA_FK_RESERVED && f.area == DA_ITEM_SPACE) return f.off;
  return fixed;
}

// Offset behind the last converted field of `fields`, or the record
// header's end when none is converted.
template <size_t N>
constexpr uint32_t DaConvertedEnd(const DaField (&fields)[N]) {
  uint32_t end = DA_REC_HDR_SIZE;
  for (const DaField& f : fields)
    if ((f.kind == DA_FK_U32 || f.kind == DA_FK_U16) && f.off + f.width > end) end = f.off + f.width;
  return end;
}

// The smallest range of `fields` that holds every field with an area role
// (empty when there is none), so the reader's checks look at those only.
template <size_t N>
constexpr std::pair<uint32_t, uint32_t> DaRoleRange(const DaField (&fields)[N]) {
  uint32_t begin = N, end = 0;
  for (uint32_t i = 0; i < N; i++)
    if (fields[i].role != DA_ROLE_VALUE) {
      if (i < begin) begin = i;
      end = i + 1;
    }
  return begin < end ? std::pair<uint32_t, uint32_t>(begin, end) : std::pair<uint32_t, uint32_t>(0, 0);
}

// A layout of the given rows and areas (none in the second form); the end of
// the converted fields and the range of the area fields come from the rows.
template <size_t N, size_t A>
constexpr DaLayout DaMakeLayout(const char* name, uint32_t fixed, const DaField (&fields)[N], const DaArea (&areas)[A],
                                size_t hostSize) {
  static_assert(A <= DA_MAX_AREAS);
  auto roles = DaRoleRange(fields);
  return {name,        fixed,         DaConvertedEnd(fields),      fields, (uint32_t)N, areas, (uint32_t)A,
          (uint32_t)hostSize, roles.first, roles.second, DaAreasFrom(fields, fixed)};
}

template <size_t N>
constexpr DaLayout DaMakeLayout(const char* name, uint32_t fixed, const DaField (&fields)[N], size_t hostSize) {
  return {name, fixed, DaConvertedEnd(fields), fields, (uint32_t)N, nullptr, 0, (uint32_t)hostSize, 0, 0, fixed};
}

// ---------------------------------------------------------------------------
// Block header (64 bytes, words 0 to 10 converted).

inline constexpr DaField daBlkHeaderFields[] = {
    DaU32(0, offsetof(DaBlockHeader, magic), "block magic 0xBBBBBBBB"),
    DaU32(4, offsetof(DaBlockHeader, magic2), "second magic 0x41424344, \"ABCD\" in stream order"),
    DaU32(8, offsetof(DaBlockHeader, agentId), "agent id given with -id"),
    DaU32(12, offsetof(DaBlockHeader, word3), "0"),
    DaU32(16, offsetof(DaBlockHeader, word4), "1"),
    DaU32(20, offsetof(DaBlockHeader, version), "block format version 1001"),
    DaU32(24, offsetof(DaBlockHeader, seqNo), "block sequence number"),
    DaU32(28, offsetof(DaBlockHeader, blkSize), "block size"),
    DaU32(32, offsetof(DaBlockHeader, bytesUsed), "bytes used: offset behind the last record"),
    DaU32(36, offsetof(DaBlockHeader, word9), "0"),
    DaU32(40, offsetof(DaBlockHeader, word10), "0"),
    DaReserved(44, 20, "zero"),
};
inline constexpr DaLayout daBlkHeaderLayout =
    DaMakeLayout("block header", DA_BLK_HDR_SIZE, daBlkHeaderFields, sizeof(DaBlockHeader));

// ---------------------------------------------------------------------------
// Record header (32 bytes, words 0 to 5 converted).

inline constexpr DaField daRecHeaderFields[] = {
    DaU32(0, offsetof(DaRecHeader, magic), "record magic 0xAAAAAAAA"),
    DaU32(4, offsetof(DaRecHeader, type), "record type"),
    DaU32(8, offsetof(DaRecHeader, subType), "record subtype"),
    DaU32(12, offsetof(DaRecHeader, version), "record format version 1002"),
    DaU32(16, offsetof(DaRecHeader, seqNo), "record sequence number"),
    DaU32(20, offsetof(DaRecHeader, length), "record length, header included, not rounded"),
    DaReserved(24, 8, "reserved: left as found"),
};
inline constexpr DaLayout daRecHeaderLayout =
    DaMakeLayout("record header", DA_REC_HDR_SIZE, daRecHeaderFields, sizeof(DaRecHeader));

// Header fields that converters and checks read one at a time.
inline constexpr const DaField& daBlkMagicField = daBlkHeaderFields[0];
inline constexpr const DaField& daBlkUsedField = daBlkHeaderFields[8];
inline constexpr const DaField& daRecMagicField = daRecHeaderFields[0];
inline constexpr const DaField& daRecTypeField = daRecHeaderFields[1];
inline constexpr const DaField& daRecSubTypeField = daRecHeaderFields[2];
inline constexpr const DaField& daRecVersionField = daRecHeaderFields[3];
inline constexpr const DaField& daRecLengthField = daRecHeaderFields[5];

// ---------------------------------------------------------------------------
// Record bodies (offsets from the record start; each table begins at 32).

// Type 0, start record; the four texts follow the fixed part one after the other.
inline constexpr DaField daStartFields[] = {
    DaU32(32, offsetof(DaStartRecord, agentId), "agent id (-id)"),
    DaU32(36, offsetof(DaStartRecord, objType), "backup object type (-type)"),
    DaU32(40, offsetof(DaStartRecord, level), "backup level (-level)"),
    DaU32(44, offsetof(DaStartRecord, access1), "first value of -access"),
    DaU32(48, offsetof(DaStartRecord, access2), "second value of -access"),
    DaU32(52, offsetof(DaStartRecord, protection1), "first value of -protection"),
    DaU32(56, offsetof(DaStartRecord, protection2), "second value of -protection"),
    DaU32(60, offsetof(DaStartRecord, startTime), "session start time, seconds"),
    DaU32(64, offsetof(DaStartRecord, sinceTime), "reference time of an incremental backup, seconds"),
    DaU16(68, offsetof(DaStartRecord, boNameSize), "size of boName with its NUL", DA_ROLE_SIZE, 0),
    DaU16(70, offsetof(DaStartRecord, boNameOff), "offset of boName", DA_ROLE_OFF, 0),
    DaU16(72, offsetof(DaStartRecord, boDescSize), "size of boDesc with its NUL", DA_ROLE_SIZE, 1),
    DaU16(74, offsetof(DaStartRecord, boDescOff), "offset of boDesc", DA_ROLE_OFF, 1),
    DaU16(76, offsetof(DaStartRecord, appNameSize), "size of appName with its NUL", DA_ROLE_SIZE, 2),
    DaU16(78, offsetof(DaStartRecord, appNameOff), "offset of appName", DA_ROLE_OFF, 2),
    DaU16(80, offsetof(DaStartRecord, appDescSize), "size of appDesc with its NUL", DA_ROLE_SIZE, 3),
    DaU16(82, offsetof(DaStartRecord, appDescOff), "offset of appDesc", DA_ROLE_OFF, 3),
    DaReserved(84, 32, "reserved"),
};
inline constexpr DaArea daStartAreas[] = {
    {DA_AREA_TEXT, "boName"}, {DA_AREA_TEXT, "boDesc"}, {DA_AREA_TEXT, "appName"}, {DA_AREA_TEXT, "appDesc"}};
inline constexpr DaLayout daStartLayout =
    DaMakeLayout("start record", DA_START_FIXED, daStartFields, daStartAreas, sizeof(DaStartRecord));

// Types 1 and 12, object attributes; the name follows the fixed part.
inline constexpr DaField daObjAttrFields[] = {
    DaU32(32, offsetof(DaObjAttrRecord, objId), "object id (inode number, low 32 bits)"),
    DaU32(36, offsetof(DaObjAttrRecord, objType), "object type code"),
    DaU32(40, offsetof(DaObjAttrRecord, objFlags), "object flags"),
    DaU16(44, offsetof(DaObjAttrRecord, uidLow), "owner user id, bits 0 to 15"),
    DaU16(46, offsetof(DaObjAttrRecord, gidLow), "owner group id, bits 0 to 15"),
    DaU16(48, offsetof(DaObjAttrRecord, mode), "permission and file-type bits"),
    DaReserved(50, 2, "reserved"),
    DaU32(52, offsetof(DaObjAttrRecord, firstTime), "first time stamp"),
    DaU32(56, offsetof(DaObjAttrRecord, ctime), "status-change time"),
    DaU32(60, offsetof(DaObjAttrRecord, mtime), "modification time"),
    DaU32(64, offsetof(DaObjAttrRecord, atime), "access time"),
    DaU32(68, offsetof(DaObjAttrRecord, sizeLow), "object size, low word"),
    DaU32(72, offsetof(DaObjAttrRecord, allocLow), "allocated size, low word"),
    DaU16(76, offsetof(DaObjAttrRecord, nameSize), "size of the name with its NUL", DA_ROLE_SIZE, 0),
    DaU16(78, offsetof(DaObjAttrRecord, nameOff), "offset of the name", DA_ROLE_OFF, 0),
    DaU32(80, offsetof(DaObjAttrRecord, rdev), "device number of a device node"),
    DaU16(84, offsetof(DaObjAttrRecord, uidHigh), "owner user id, bits 16 to 31"),
    DaU16(86, offsetof(DaObjAttrRecord, gidHigh), "owner group id, bits 16 to 31"),
    DaU32(88, offsetof(DaObjAttrRecord, sizeHigh), "object size, high word"),
    DaU32(92, offsetof(DaObjAttrRecord, allocHigh), "allocated size, high word"),
    DaReserved(96, 20, "reserved"),
    DaBytes(116, DA_OBJATTR_SYSAREA, offsetof(DaObjAttrRecord, sysArea), "system-specific area"),
};
inline constexpr DaArea daObjAttrAreas[] = {{DA_AREA_TEXT, "name"}};
inline constexpr DaLayout daObjAttrLayout =
    DaMakeLayout("object attributes", DA_OBJATTR_FIXED, daObjAttrFields, daObjAttrAreas, sizeof(DaObjAttrRecord));

// Type 2 subtype 42, one piece of an ACL; the piece follows the fixed part.
inline constexpr DaField daSysAclFields[] = {
    DaLe32(32, offsetof(DaSysAclRecord, inode), "inode number of the object"),
    DaLe32(36, offsetof(DaSysAclRecord, fsType), "file-system type code of the volume"),
    DaLe32(40, offsetof(DaSysAclRecord, aclType), "ACL type: 0x8000 access, 0x4000 default"),
    DaLe32(44, offsetof(DaSysAclRecord, aclLen), "length of the ACL bytes", DA_ROLE_SIZE, 0),
    DaLe32(48, offsetof(DaSysAclRecord, aclOff), "offset of the ACL bytes", DA_ROLE_OFF, 0),
    DaReserved(52, 12, "reserved"),
};
inline constexpr DaArea daSysAclAreas[] = {{DA_AREA_BYTES, "ACL bytes"}};
inline constexpr DaLayout daSysAclLayout =
    DaMakeLayout("ACL record", DA_SYSACL_FIXED, daSysAclFields, daSysAclAreas, sizeof(DaSysAclRecord));

// Type 2 subtype 46, one extended attribute; name and value follow.
inline constexpr DaField daSysXattrFields[] = {
    DaLe32(32, offsetof(DaSysXattrRecord, inode), "inode number of the object"),
    DaLe32(36, offsetof(DaSysXattrRecord, nameLen), "length of the name with its NUL", DA_ROLE_SIZE, 0),
    DaLe32(40, offsetof(DaSysXattrRecord, nameOff), "offset of the name", DA_ROLE_OFF, 0),
    DaLe32(44, offsetof(DaSysXattrRecord, valueLen), "length of the value", DA_ROLE_SIZE, 1),
    DaLe32(48, offsetof(DaSysXattrRecord, valueOff), "offset of the value", DA_ROLE_OFF, 1),
    DaReserved(52, 20, "reserved"),
};
inline constexpr DaArea daSysXattrAreas[] = {{DA_AREA_TEXT, "attribute name"}, {DA_AREA_BYTES, "attribute value"}};
inline constexpr DaLayout daSysXattrLayout = DaMakeLayout("extended-attribute record", DA_SYSXATTR_FIXED,
                                                          daSysXattrFields, daSysXattrAreas, sizeof(DaSysXattrRecord));

// Types 3 and 9, object data or directory listing; the data follows.
inline constexpr DaField daObjDataFields[] = {
    DaU32(32, offsetof(DaObjDataRecord, objId), "object id"),
    DaU32(36, offsetof(DaObjDataRecord, posLow), "byte position of the data, low word"),
    DaU32(40, offsetof(DaObjDataRecord, posHigh), "byte position of the data, high word"),
    DaU16(44, offsetof(DaObjDataRecord, lenLow), "data length, bits 0 to 15", DA_ROLE_SIZE, 0),
    DaU16(46, offsetof(DaObjDataRecord, dataOff), "offset of the data", DA_ROLE_OFF, 0),
    DaU32(48, offsetof(DaObjDataRecord, compressWord), "compression word"),
    DaU32(52, offsetof(DaObjDataRecord, encodeWord), "encoding word"),
    DaU16(56, offsetof(DaObjDataRecord, lenHigh), "data length, bits 16 to 31", DA_ROLE_SIZEHIGH, 0),
    DaU16(58, offsetof(DaObjDataRecord, bitCount), "valid bits of a listing's bit map, else 0", DA_ROLE_MAPBITS, 0),
    DaReserved(60, 28, "reserved"),
};
inline constexpr DaArea daObjDataAreas[] = {{DA_AREA_BYTES, "data"}};
inline constexpr DaLayout daObjDataLayout =
    DaMakeLayout("object data", DA_OBJDATA_FIXED, daObjDataFields, daObjDataAreas, sizeof(DaObjDataRecord));

// Type 4, object error; the path follows.
inline constexpr DaField daObjErrFields[] = {
    DaU32(32, offsetof(DaObjErrRecord, objId), "object id"),
    DaU32(36, offsetof(DaObjErrRecord, errCode), "system error number"),
    DaU16(40, offsetof(DaObjErrRecord, pathSize), "size of the path with its NUL", DA_ROLE_SIZE, 0),
    DaU16(42, offsetof(DaObjErrRecord, pathOff), "offset of the path", DA_ROLE_OFF, 0),
    DaReserved(44, 20, "reserved"),
};
inline constexpr DaArea daObjErrAreas[] = {{DA_AREA_TEXT, "path"}};
inline constexpr DaLayout daObjErrLayout =
    DaMakeLayout("object error", DA_OBJERR_FIXED, daObjErrFields, daObjErrAreas, sizeof(DaObjErrRecord));

// Type 5, object end.
inline constexpr DaField daObjEndFields[] = {
    DaU32(32, offsetof(DaObjEndRecord, objId), "object id"),
    DaU32(36, offsetof(DaObjEndRecord, status), "status (0 from every writer)"),
    DaReserved(40, 24, "reserved"),
};
inline constexpr DaLayout daObjEndLayout =
    DaMakeLayout("object end", DA_OBJEND_SIZE, daObjEndFields, sizeof(DaObjEndRecord));

// Type 6, end of the stream.
inline constexpr DaField daEndFields[] = {
    DaU32(32, offsetof(DaEndRecord, agentId), "agent id"),
    DaU32(36, offsetof(DaEndRecord, startTime), "start time, seconds"),
    DaU32(40, offsetof(DaEndRecord, endTime), "end time, seconds"),
    DaU32(44, offsetof(DaEndRecord, word44), "0"),
    DaU32(48, offsetof(DaEndRecord, endStatus), "end status"),
    DaReserved(52, 28, "reserved"),
};
inline constexpr DaLayout daEndLayout = DaMakeLayout("end record", DA_END_SIZE, daEndFields, sizeof(DaEndRecord));

// Types 8 and 10, object attributes of another layout (only read).
constexpr DaField DaWideWord(uint16_t i, const char* what) {
  return DaU32(32 + 4 * i, offsetof(DaWideAttrRecord, words) + 4 * i, what);
}
constexpr DaField DaWideHalf(uint16_t i, const char* what, DaFieldRole role = DA_ROLE_VALUE, uint8_t area = 0) {
  return DaU16(96 + 2 * i, offsetof(DaWideAttrRecord, halves) + 2 * i, what, role, area);
}
inline constexpr DaField daWideAttrFields[] = {
    DaWideWord(0, "object id"),
    DaWideWord(1, "word 1"),
    DaWideWord(2, "word 2"),
    DaWideWord(3, "object type"),
    DaWideWord(4, "object flags"),
    DaWideWord(5, "word 5"),
    DaWideWord(6, "word 6"),
    DaWideWord(7, "word 7"),
    DaWideWord(8, "word 8"),
    DaWideWord(9, "word 9"),
    DaWideWord(10, "word 10"),
    DaWideWord(11, "time stamp, used for all four times"),
    DaWideWord(12, "word 12"),
    DaWideWord(13, "object size, low word"),
    DaWideWord(14, "object size, high word"),
    DaWideWord(15, "word 15"),
    DaWideHalf(0, "half-word 0"),
    DaWideHalf(1, "half-word 1"),
    DaWideHalf(2, "half-word 2"),
    DaWideHalf(3, "offset of the name in 16-bit characters", DA_ROLE_OFF, 0),
    DaWideHalf(4, "half-word 4"),
    DaWideHalf(5, "half-word 5"),
};
inline constexpr DaArea daWideAttrAreas[] = {{DA_AREA_UNSIZED, "name"}};
inline constexpr DaLayout daWideAttrLayout = DaMakeLayout("object attributes of type 8", DA_WIDEATTR_FIXED,
                                                          daWideAttrFields, daWideAttrAreas, sizeof(DaWideAttrRecord));

// Type 11, encryption record: three 16-byte items located through offsets.
inline constexpr DaField daEncryptFields[] = {
    DaU16(32, offsetof(DaEncryptRecord, encType), "encryption type"),
    DaU16(34, offsetof(DaEncryptRecord, hasThird), "1: third item and key check present", DA_ROLE_PRESENT, 2),
    DaU32(36, offsetof(DaEncryptRecord, item1Off), "offset of the first item", DA_ROLE_OFF, 0),
    DaU32(40, offsetof(DaEncryptRecord, item1Len), "length of the first item", DA_ROLE_SIZE, 0),
    DaU32(44, offsetof(DaEncryptRecord, item2Off), "offset of the second item", DA_ROLE_OFF, 1),
    DaU32(48, offsetof(DaEncryptRecord, item2Len), "length of the second item", DA_ROLE_SIZE, 1),
    DaU32(52, offsetof(DaEncryptRecord, item3Off), "offset of the third item", DA_ROLE_OFF, 2),
    DaU32(56, offsetof(DaEncryptRecord, item3Len), "length of the third item", DA_ROLE_SIZE, 2),
    DaU32(60, offsetof(DaEncryptRecord, keyCheck), "CRC-32 of the key"),
    DaReserved(64, 32, "zero"),
    DaItemSpace(96, 48, "the three items"),
};
inline constexpr DaArea daEncryptAreas[] = {
    {DA_AREA_BYTES, "first encryption item"},
    {DA_AREA_BYTES, "second encryption item"},
    {DA_AREA_BYTES, "third encryption item"},
};
inline constexpr DaLayout daEncryptLayout =
    DaMakeLayout("encryption record", DA_ENCRYPT_SIZE, daEncryptFields, daEncryptAreas, sizeof(DaEncryptRecord));

// Types 7 and 2 of other subtypes: nothing behind the header is a field (the
// filler's 'x' bytes, another platform's body).
inline constexpr DaLayout daOpaqueLayout = {"body without fields", DA_REC_HDR_SIZE, DA_REC_HDR_SIZE, nullptr, 0,
                                            nullptr, 0, 0, 0, 0, DA_REC_HDR_SIZE};

// Body layouts by record type (0 to 12); type 2 goes by subtype through
// daSysLayouts, and its other subtypes (another platform's) have no fields.
inline constexpr const DaLayout* daBodyLayouts[] = {
    &daStartLayout,     // 0 start
    &daObjAttrLayout,   // 1 object attributes
    nullptr,            // 2 by subtype
    &daObjDataLayout,   // 3 object data, directory listing
    &daObjErrLayout,    // 4 object error
    &daObjEndLayout,    // 5 object end
    &daEndLayout,       // 6 end
    &daOpaqueLayout,    // 7 filler
    &daWideAttrLayout,  // 8 attributes of another layout
    &daObjDataLayout,   // 9 listing with 16-bit characters
    &daWideAttrLayout,  // 10 as type 8
    &daEncryptLayout,   // 11 encryption
    &daObjAttrLayout,   // 12 as type 1
};

struct DaSysLayoutRow {
  uint32_t subType;
  const DaLayout* layout;
};
inline constexpr DaSysLayoutRow daSysLayouts[] = {
    {DA_SUB_SYS_ACL, &daSysAclLayout},
    {DA_SUB_SYS_XATTR, &daSysXattrLayout},
};

// The body layout of records of `type` and `subType`, from the two tables
// above.  NULL for a type without a row in cvtTypeTbl.  Never fails
// otherwise; the result is static.
inline const DaLayout* DaRecLayout(uint32_t type, uint32_t subType) {
  if (type == DA_REC_OBJ_SYS) {
    for (const DaSysLayoutRow& row : daSysLayouts)
      if (row.subType == subType) return row.layout;
    return &daOpaqueLayout;
  }
  return type < std::size(daBodyLayouts) ? daBodyLayouts[type] : nullptr;
}

// Value of field `f` of the stream-order record (or block) at `p`: converted
// fields big-endian, little-endian ones as stored.  `p` must hold the field;
// byte fields give 0.
inline uint32_t DaFieldGetNet(const DaField& f, const unsigned char* p) {
  switch (f.kind) {
    case DA_FK_U32: return DaGetBe32(p + f.off);
    case DA_FK_U16: return DaGetBe16(p + f.off);
    case DA_FK_LE32: return DaGetLe32(p + f.off);
    default: return 0;
  }
}

// Value of field `f` of the host-order record (or block) at `p`, like
// DaFieldGetNet with converted fields in host order.
inline uint32_t DaFieldGetHost(const DaField& f, const unsigned char* p) {
  switch (f.kind) {
    case DA_FK_U32: return DaGetHost32(p + f.off);
    case DA_FK_U16: return DaGetHost16(p + f.off);
    case DA_FK_LE32: return DaGetLe32(p + f.off);
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Table-driven access.  Each template walks its layout at compile time, so
// every instance is the field-by-field code of one layout.

namespace dalayout_detail {

template <const DaLayout& L, size_t I>
inline void PutField(unsigned char* rec, const unsigned char* host) {
  constexpr DaField f = L.fields[I];
  if constexpr (f.kind == DA_FK_U32) {
    uint32_t v;
    memcpy(&v, host + f.hostOff, 4);
    DaPutHost32(rec + f.off, v);
  } else if constexpr (f.kind == DA_FK_U16) {
    uint16_t v;
    memcpy(&v, host + f.hostOff, 2);
    DaPutHost16(rec + f.off, v);
  } else if constexpr (f.kind == DA_FK_LE32) {
    uint32_t v;
    memcpy(&v, host + f.hostOff, 4);
    DaPutLe32(rec + f.off, v);
  } else if constexpr (f.kind == DA_FK_BYTES) {
    memcpy(rec + f.off, host + f.hostOff, f.width);
  }
}

template <const DaLayout& L, size_t I>
inline void GetField(const unsigned char* rec, unsigned char* host) {
  constexpr DaField f = L.fields[I];
  if constexpr (f.kind == DA_FK_U32) {
    uint32_t v = DaGetHost32(rec + f.off);
    memcpy(host + f.hostOff, &v, 4);
  } else if constexpr (f.kind == DA_FK_U16) {
    uint16_t v = DaGetHost16(rec + f.off);
    memcpy(host + f.hostOff, &v, 2);
  } else if constexpr (f.kind == DA_FK_LE32) {
    uint32_t v = DaGetLe32(rec + f.off);
    memcpy(host + f.hostOff, &v, 4);
  } else if constexpr (f.kind == DA_FK_BYTES) {
    memcpy(host + f.hostOff, rec + f.off, f.width);
  }
}

template <const DaLayout& L, bool kToNet, size_t I>
inline void SwapField(unsigned char* rec, uint32_t length) {
  constexpr DaField f = L.fields[I];
  if constexpr (f.kind == DA_FK_U32) {
    if (f.off + 4u <= length) {
      unsigned char* p = rec + f.off;
      if constexpr (kToNet) DaPutBe32(p, DaGetHost32(p));
      else DaPutHost32(p, DaGetBe32(p));
    }
  } else if constexpr (f.kind == DA_FK_U16) {
    if (f.off + 2u <= length) {
      unsigned char* p = rec + f.off;
      if constexpr (kToNet) DaPutBe16(p, DaGetHost16(p));
      else DaPutHost16(p, DaGetBe16(p));
    }
  }
}

template <const DaLayout& L, size_t... I>
inline void PutAll([[maybe_unused]] unsigned char* rec, [[maybe_unused]] const unsigned char* host,
                   std::index_sequence<I...>) {
  (PutField<L, I>(rec, host), ...);
}

template <const DaLayout& L, size_t... I>
inline void GetAll([[maybe_unused]] const unsigned char* rec, [[maybe_unused]] unsigned char* host,
                   std::index_sequence<I...>) {
  (GetField<L, I>(rec, host), ...);
}

template <const DaLayout& L, bool kToNet, size_t... I>
inline void SwapAll([[maybe_unused]] unsigned char* rec, [[maybe_unused]] uint32_t length, std::index_sequence<I...>) {
  (SwapField<L, kToNet, I>(rec, length), ...);
}

}  // namespace dalayout_detail

// Stores the fields of layout L held by the host structure at `host` into
// the part at `rec`, in host order (little-endian for DA_FK_LE32 fields).
// `host` must be the layout's host structure and `rec` must hold the fixed
// part; reserved bytes, texts and data are left alone.  Cannot fail.
template <const DaLayout& L>
inline void DaLayoutPut(unsigned char* rec, const void* host) {
  dalayout_detail::PutAll<L>(rec, static_cast<const unsigned char*>(host), std::make_index_sequence<L.nFields>{});
}

// Reads the fields of layout L from the part at `rec` into the host
// structure at `host`, the reverse of DaLayoutPut.  Cannot fail.
template <const DaLayout& L>
inline void DaLayoutGet(const unsigned char* rec, void* host) {
  dalayout_detail::GetAll<L>(rec, static_cast<unsigned char*>(host), std::make_index_sequence<L.nFields>{});
}

// Converts the converted fields of layout L that lie inside the first
// `length` bytes at `rec` in place, from host to stream order (ToNet) or
// back (ToHost).  Everything else is left alone.  Both have the signature of
// a body converter of cvtTypeTbl.  Cannot fail.
template <const DaLayout& L>
void DaLayoutToNet(unsigned char* rec, uint32_t length) {
  dalayout_detail::SwapAll<L, true>(rec, length, std::make_index_sequence<L.nFields>{});
}

template <const DaLayout& L>
void DaLayoutToHost(unsigned char* rec, uint32_t length) {
  dalayout_detail::SwapAll<L, false>(rec, length, std::make_index_sequence<L.nFields>{});
}
