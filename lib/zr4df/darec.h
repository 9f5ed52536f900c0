// Data records of the backup stream.
//
// A record is a 32-byte header (`DaRecHeader`) followed by a body whose
// layout depends on the record type.  Records are built in host order inside
// a block and converted in place to stream order (big-endian) when they are
// committed; a reader converts them back before it looks at them (dacvt.h).
// The structures below are host-side views of the named fields only; where
// each field lies is given once, in the layout tables of dalayout.h, and the
// Put/Get functions copy the fields through those tables, in host order, and
// never touch reserved bytes, texts or data.  Bodies of type 2 (ACL and
// extended attributes) are the exception: they are never converted and their
// words are stored little-endian, so their Put/Get use that order.
#pragma once

#include <cstdint>

// Record header.
#define DA_REC_MAGIC 0xAAAAAAAAu
#define DA_REC_VERSION 1002u
#define DA_REC_VERSION_SHORT 1001u  // up to this version a data length is its low half alone
#define DA_REC_HDR_SIZE 32u

// Record types.
#define DA_REC_START 0
#define DA_REC_OBJ_ATTR 1
#define DA_REC_OBJ_SYS 2
#define DA_REC_OBJ_DATA 3
#define DA_REC_OBJ_ERR 4
#define DA_REC_OBJ_END 5
#define DA_REC_END 6
#define DA_REC_PAD 7
#define DA_REC_TYPE8 8    // object attributes of another layout, only read
#define DA_REC_TYPE9 9    // directory listing with 16-bit characters, only read
#define DA_REC_TYPE10 10  // layout of type 8, only read
#define DA_REC_ENCRYPT 11
#define DA_REC_TYPE12 12  // layout of type 1, only read

// Subtypes written by this system.
#define DA_SUB_START 7
#define DA_SUB_OBJ_ATTR 10
#define DA_SUB_SYS_ACL 42
#define DA_SUB_SYS_XATTR 46
#define DA_SUB_OBJ_DATA 7
#define DA_SUB_DIR_LIST 10
#define DA_SUB_OBJ_ERR 7
#define DA_SUB_OBJ_END 7
#define DA_SUB_END 10
#define DA_SUB_PAD 7
#define DA_SUB_ENCRYPT 3

// Sizes of the fixed parts (texts or data follow where the type has them).
#define DA_START_FIXED 116u
#define DA_OBJATTR_FIXED 152u
#define DA_OBJATTR_SYSAREA 36u
#define DA_OBJDATA_FIXED 88u
#define DA_OBJERR_FIXED 64u
#define DA_OBJEND_SIZE 64u
#define DA_END_SIZE 80u
#define DA_ENCRYPT_SIZE 144u
#define DA_WIDEATTR_FIXED 108u
#define DA_SYSACL_FIXED 64u
#define DA_SYSXATTR_FIXED 72u

// ACL types of an ACL record.
#define DA_ACL_ACCESS 0x8000u
#define DA_ACL_DEFAULT 0x4000u

// Header of every record (offsets 0 to 23; bytes 24 to 31 are reserved).
struct DaRecHeader {
  uint32_t magic;    // DA_REC_MAGIC
  uint32_t type;     // DA_REC_*
  uint32_t subType;  // DA_SUB_*
  uint32_t version;  // DA_REC_VERSION
  uint32_t seqNo;    // 0 for the start record, then +1 per record
  uint32_t length;   // bytes, header included, not rounded
};

// Type 0, start record.  Text sizes include the NUL; offsets count from the
// record start (the first text lies at 116).
struct DaStartRecord {
  uint32_t agentId;
  uint32_t objType;
  uint32_t level;
  uint32_t access1;
  uint32_t access2;
  uint32_t protection1;
  uint32_t protection2;
  uint32_t startTime;  // seconds
  uint32_t sinceTime;  // seconds
  uint16_t boNameSize, boNameOff;
  uint16_t boDescSize, boDescOff;
  uint16_t appNameSize, appNameOff;
  uint16_t appDescSize, appDescOff;
};

// Types 1 and 12, object attributes.  The name (size with NUL) lies at
// `nameOff` (152).
struct DaObjAttrRecord {
  uint32_t objId;
  uint32_t objType;
  uint32_t objFlags;
  uint16_t uidLow, gidLow;
  uint16_t mode;
  uint32_t firstTime;
  uint32_t ctime, mtime, atime;
  uint32_t sizeLow, allocLow;
  uint16_t nameSize, nameOff;
  uint32_t rdev;
  uint16_t uidHigh, gidHigh;
  uint32_t sizeHigh, allocHigh;
  unsigned char sysArea[DA_OBJATTR_SYSAREA];  // bytes, never converted
};

// Types 3 and 9, object data or directory listing.  The data length is
// lenLow | lenHigh << 16; a listing (subtype 10) may carry (bitCount + 7) / 8
// bit-map bytes behind its names.
struct DaObjDataRecord {
  uint32_t objId;
  uint32_t posLow, posHigh;
  uint16_t lenLow;
  uint16_t dataOff;  // 88
  uint32_t compressWord;
  uint32_t encodeWord;
  uint16_t lenHigh;
  uint16_t bitCount;
};

// Type 4, object error.  The path (size with NUL) lies at `pathOff` (64).
struct DaObjErrRecord {
  uint32_t objId;
  uint32_t errCode;  // system error number
  uint16_t pathSize, pathOff;
};

// Type 5, object end.
struct DaObjEndRecord {
  uint32_t objId;
  uint32_t status;
};

// Type 6, end of the stream.
struct DaEndRecord {
  uint32_t agentId;
  uint32_t startTime;
  uint32_t endTime;
  uint32_t word44;  // 0 from every writer
  uint32_t endStatus;
};

// Type 11, encryption record: three 16-byte items located by offset and
// length, and the CRC-32 of the key.
struct DaEncryptRecord {
  uint16_t encType;
  uint16_t hasThird;  // 1: the third item and the key check are present
  uint32_t item1Off, item1Len;
  uint32_t item2Off, item2Len;
  uint32_t item3Off, item3Len;
  uint32_t keyCheck;
};

// Types 8 and 10: sixteen words at 32..95 and six half-words at 96..107.
// The restore side reads type 8 through the indexes below.
struct DaWideAttrRecord {
  uint32_t words[16];
  uint16_t halves[6];
};
#define DA_WIDE_OBJID 0      // words[]: offset 32
#define DA_WIDE_OBJTYPE 3    // offset 44
#define DA_WIDE_FLAGS 4      // offset 48
#define DA_WIDE_TIME 11      // offset 76
#define DA_WIDE_SIZELOW 13   // offset 84
#define DA_WIDE_SIZEHIGH 14  // offset 88
#define DA_WIDE_NAMEOFF 3    // halves[]: offset 102, name in 16-bit characters

// Type 2 subtype 42, one piece of an ACL (stored little-endian).
struct DaSysAclRecord {
  uint32_t inode;
  uint32_t fsType;
  uint32_t aclType;  // DA_ACL_ACCESS or DA_ACL_DEFAULT
  uint32_t aclLen;
  uint32_t aclOff;  // 64
};

// Type 2 subtype 46, one extended attribute (stored little-endian).
struct DaSysXattrRecord {
  uint32_t inode;
  uint32_t nameLen;  // with NUL
  uint32_t nameOff;  // 72
  uint32_t valueLen;
  uint32_t valueOff;  // 72 + nameLen
};

// The Put functions store the named fields of a body in host order into the
// record at `rec`, the Get functions read them back into `b`.  Both require
// `rec` to hold at least the fixed part of the type and cannot fail; reserved
// bytes, texts and data are left alone.

// Header words 0 to 5 (offsets 0 to 23).
void DaRecHeaderPut(unsigned char* rec, const DaRecHeader* h);
void DaRecHeaderGet(const unsigned char* rec, DaRecHeader* h);

// Fills `h` with the record magic, version 1002 and the given values.
void DaRecHeaderInit(DaRecHeader* h, uint32_t type, uint32_t subType, uint32_t seqNo, uint32_t length);

// Type 0 body (offsets 32 to 83).
void DaStartRecPut(unsigned char* rec, const DaStartRecord* b);
void DaStartRecGet(const unsigned char* rec, DaStartRecord* b);

// Types 1 and 12 body (offsets 32 to 151, the system area copied as bytes).
void DaObjAttrRecPut(unsigned char* rec, const DaObjAttrRecord* b);
void DaObjAttrRecGet(const unsigned char* rec, DaObjAttrRecord* b);

// Types 3 and 9 body (offsets 32 to 59).
void DaObjDataRecPut(unsigned char* rec, const DaObjDataRecord* b);
void DaObjDataRecGet(const unsigned char* rec, DaObjDataRecord* b);

// Type 4 body (offsets 32 to 43).
void DaObjErrRecPut(unsigned char* rec, const DaObjErrRecord* b);
void DaObjErrRecGet(const unsigned char* rec, DaObjErrRecord* b);

// Type 5 body (offsets 32 to 39).
void DaObjEndRecPut(unsigned char* rec, const DaObjEndRecord* b);
void DaObjEndRecGet(const unsigned char* rec, DaObjEndRecord* b);

// Type 6 body (offsets 32 to 51).
void DaEndRecPut(unsigned char* rec, const DaEndRecord* b);
void DaEndRecGet(const unsigned char* rec, DaEndRecord* b);

// Type 11 body (offsets 32 to 63); the items themselves are bytes.
void DaEncryptRecPut(unsigned char* rec, const DaEncryptRecord* b);
void DaEncryptRecGet(const unsigned char* rec, DaEncryptRecord* b);

// Types 8 and 10 body (offsets 32 to 107).
void DaWideAttrRecPut(unsigned char* rec, const DaWideAttrRecord* b);
void DaWideAttrRecGet(const unsigned char* rec, DaWideAttrRecord* b);

// Type 2 subtype 42 body (offsets 32 to 51), little-endian whatever the host
// because type-2 bodies are never converted.
void DaSysAclRecPut(unsigned char* rec, const DaSysAclRecord* b);
void DaSysAclRecGet(const unsigned char* rec, DaSysAclRecord* b);

// Type 2 subtype 46 body (offsets 32 to 51), little-endian like the above.
void DaSysXattrRecPut(unsigned char* rec, const DaSysXattrRecord* b);
void DaSysXattrRecGet(const unsigned char* rec, DaSysXattrRecord* b);

// Data length of a data record: lenLow | lenHigh << 16.  Cannot fail.
uint32_t DaObjDataLength(const DaObjDataRecord* b);

// The data length a reader uses for a record of `version`: lenLow alone up
// to DA_REC_VERSION_SHORT, DaObjDataLength above.  Cannot fail.
uint32_t DaObjDataLengthOf(const DaObjDataRecord* b, uint32_t version);
