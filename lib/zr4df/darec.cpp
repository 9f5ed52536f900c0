// Host-side access to record headers and bodies: each function copies the
// named fields of one layout table (dalayout.h) between the host structure
// and the record bytes.
#include "zr4df/darec.h"

#include "zr4df/dalayout.h"

// The attribute keeps this otherwise unreferenced string from raising an unused-variable warning.
[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/zr4df/darec.cpp#1 $";

// The header table spans all 32 bytes, but DaRecHeader holds only six words. Put therefore leaves
// bytes 24 to 31 as the buffer had them, and Get does not report them.
void DaRecHeaderPut(unsigned char* rec, const DaRecHeader* h) { DaLayoutPut<daRecHeaderLayout>(rec, h); }
void DaRecHeaderGet(const unsigned char* rec, DaRecHeader* h) { DaLayoutGet<daRecHeaderLayout>(rec, h); }

// Sets all six fields, so `h` may come in uninitialised. Nothing reaches a record until
// DaRecHeaderPut is called.
void DaRecHeaderInit(DaRecHeader* h, uint32_t type, uint32_t subType, uint32_t seqNo, uint32_t length) {
  h->magic = DA_REC_MAGIC;
  h->type = type;
  h->subType = subType;
  h->version = DA_REC_VERSION;
  h->seqNo = seqNo;
  h->length = length;
}

void DaStartRecPut(unsigned char* rec, const DaStartRecord* b) { DaLayoutPut<daStartLayout>(rec, b); }
void DaStartRecGet(const unsigned char* rec, DaStartRecord* b) { DaLayoutGet<daStartLayout>(rec, b); }

void DaObjAttrRecPut(unsigned char* rec, const DaObjAttrRecord* b) { DaLayoutPut<daObjAttrLayout>(rec, b); }
void DaObjAttrRecGet(const unsigned char* rec, DaObjAttrRecord* b) { DaLayoutGet<daObjAttrLayout>(rec, b); }

// The two halves of the data length lie apart in the record, lenLow at 44 and lenHigh at 56. Put
// copies them as given, so the caller has to split the length first.
void DaObjDataRecPut(unsigned char* rec, const DaObjDataRecord* b) { DaLayoutPut<daObjDataLayout>(rec, b); }
void DaObjDataRecGet(const unsigned char* rec, DaObjDataRecord* b) { DaLayoutGet<daObjDataLayout>(rec, b); }

void DaObjErrRecPut(unsigned char* rec, const DaObjErrRecord* b) { DaLayoutPut<daObjErrLayout>(rec, b); }
void DaObjErrRecGet(const unsigned char* rec, DaObjErrRecord* b) { DaLayoutGet<daObjErrLayout>(rec, b); }

void DaObjEndRecPut(unsigned char* rec, const DaObjEndRecord* b) { DaLayoutPut<daObjEndLayout>(rec, b); }
void DaObjEndRecGet(const unsigned char* rec, DaObjEndRecord* b) { DaLayoutGet<daObjEndLayout>(rec, b); }

void DaEndRecPut(unsigned char* rec, const DaEndRecord* b) { DaLayoutPut<daEndLayout>(rec, b); }
void DaEndRecGet(const unsigned char* rec, DaEndRecord* b) { DaLayoutGet<daEndLayout>(rec, b); }

void DaEncryptRecPut(unsigned char* rec, const DaEncryptRecord* b) { DaLayoutPut<daEncryptLayout>(rec, b); }
void DaEncryptRecGet(const unsigned char* rec, DaEncryptRecord* b) { DaLayoutGet<daEncryptLayout>(rec, b); }

void DaWideAttrRecPut(unsigned char* rec, const DaWideAttrRecord* b) { DaLayoutPut<daWideAttrLayout>(rec, b); }
void DaWideAttrRecGet(const unsigned char* rec, DaWideAttrRecord* b) { DaLayoutGet<daWideAttrLayout>(rec, b); }

// The body has the same bytes in host and stream order, so Get gives the same values before and
// after the record is converted.
void DaSysAclRecPut(unsigned char* rec, const DaSysAclRecord* b) { DaLayoutPut<daSysAclLayout>(rec, b); }
void DaSysAclRecGet(const unsigned char* rec, DaSysAclRecord* b) { DaLayoutGet<daSysAclLayout>(rec, b); }

void DaSysXattrRecPut(unsigned char* rec, const DaSysXattrRecord* b) { DaLayoutPut<daSysXattrLayout>(rec, b); }
void DaSysXattrRecGet(const unsigned char* rec, DaSysXattrRecord* b) { DaLayoutGet<daSysXattrLayout>(rec, b); }

// lenHigh is widened before the shift because a uint16_t would promote to signed int, where 0x8000
// << 16 does not fit. With lenLow 4464 and lenHigh 1 the result is 4464 + 65536 = 70000.
uint32_t DaObjDataLength(const DaObjDataRecord* b) { return (uint32_t)b->lenLow | (uint32_t)b->lenHigh << 16; }

uint32_t DaObjDataLengthOf(const DaObjDataRecord* b, uint32_t version) {
  // For the same halves, 4464 and 1, version 1001 gives 4464 and version 1002 gives 70000.
  return version <= DA_REC_VERSION_SHORT ? (uint32_t)b->lenLow : DaObjDataLength(b);
}
