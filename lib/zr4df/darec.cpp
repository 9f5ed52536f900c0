// Host-side access to record headers and bodies.
//
// Each function copies the named fields of one layout between a host
// structure and the record bytes, field by field at the field's fixed offset
// (host order; little-endian for the type-2 bodies).  Offsets here are the
// stream layout itself; the converter tables of dacvt.cpp list the same
// fields, and the golden-byte tests hold both to the layout.
#include "zr4df/darec.h"

#include <cstring>

#include "zr4df/dabyte.h"

[[maybe_unused]] static const char rcsid[] = "$Id: /src/lib/zr4df/darec.cpp#1 $";

void DaRecHeaderPut(unsigned char* rec, const DaRecHeader* h) {
  DaPutHost32(rec + 0, h->magic);
  DaPutHost32(rec + 4, h->type);
  DaPutHost32(rec + 8, h->subType);
  DaPutHost32(rec + 12, h->version);
  DaPutHost32(rec + 16, h->seqNo);
  DaPutHost32(rec + 20, h->length);
}

void DaRecHeaderGet(const unsigned char* rec, DaRecHeader* h) {
  h->magic = DaGetHost32(rec + 0);
  h->type = DaGetHost32(rec + 4);
  h->subType = DaGetHost32(rec + 8);
  h->version = DaGetHost32(rec + 12);
  h->seqNo = DaGetHost32(rec + 16);
  h->length = DaGetHost32(rec + 20);
}

void DaRecHeaderInit(DaRecHeader* h, uint32_t type, uint32_t subType, uint32_t seqNo, uint32_t length) {
  h->magic = DA_REC_MAGIC;
  h->type = type;
  h->subType = subType;
  h->version = DA_REC_VERSION;
  h->seqNo = seqNo;
  h->length = length;
}

void DaStartRecPut(unsigned char* rec, const DaStartRecord* b) {
  DaPutHost32(rec + 32, b->agentId);
  DaPutHost32(rec + 36, b->objType);
  DaPutHost32(rec + 40, b->level);
  DaPutHost32(rec + 44, b->access1);
  DaPutHost32(rec + 48, b->access2);
  DaPutHost32(rec + 52, b->protection1);
  DaPutHost32(rec + 56, b->protection2);
  DaPutHost32(rec + 60, b->startTime);
  DaPutHost32(rec + 64, b->sinceTime);
  DaPutHost16(rec + 68, b->boNameSize);
  DaPutHost16(rec + 70, b->boNameOff);
  DaPutHost16(rec + 72, b->boDescSize);
  DaPutHost16(rec + 74, b->boDescOff);
  DaPutHost16(rec + 76, b->appNameSize);
  DaPutHost16(rec + 78, b->appNameOff);
  DaPutHost16(rec + 80, b->appDescSize);
  DaPutHost16(rec + 82, b->appDescOff);
}

void DaStartRecGet(const unsigned char* rec, DaStartRecord* b) {
  b->agentId = DaGetHost32(rec + 32);
  b->objType = DaGetHost32(rec + 36);
  b->level = DaGetHost32(rec + 40);
  b->access1 = DaGetHost32(rec + 44);
  b->access2 = DaGetHost32(rec + 48);
  b->protection1 = DaGetHost32(rec + 52);
  b->protection2 = DaGetHost32(rec + 56);
  b->startTime = DaGetHost32(rec + 60);
  b->sinceTime = DaGetHost32(rec + 64);
  b->boNameSize = DaGetHost16(rec + 68);
  b->boNameOff = DaGetHost16(rec + 70);
  b->boDescSize = DaGetHost16(rec + 72);
  b->boDescOff = DaGetHost16(rec + 74);
  b->appNameSize = DaGetHost16(rec + 76);
  b->appNameOff = DaGetHost16(rec + 78);
  b->appDescSize = DaGetHost16(rec + 80);
  b->appDescOff = DaGetHost16(rec + 82);
}

void DaObjAttrRecPut(unsigned char* rec, const DaObjAttrRecord* b) {
  DaPutHost32(rec + 32, b->objId);
  DaPutHost32(rec + 36, b->objType);
  DaPutHost32(rec + 40, b->objFlags);
  DaPutHost16(rec + 44, b->uidLow);
  DaPutHost16(rec + 46, b->gidLow);
  DaPutHost16(rec + 48, b->mode);
  DaPutHost32(rec + 52, b->firstTime);
  DaPutHost32(rec + 56, b->ctime);
  DaPutHost32(rec + 60, b->mtime);
  DaPutHost32(rec + 64, b->atime);
  DaPutHost32(rec + 68, b->sizeLow);
  DaPutHost32(rec + 72, b->allocLow);
  DaPutHost16(rec + 76, b->nameSize);
  DaPutHost16(rec + 78, b->nameOff);
  DaPutHost32(rec + 80, b->rdev);
  DaPutHost16(rec + 84, b->uidHigh);
  DaPutHost16(rec + 86, b->gidHigh);
  DaPutHost32(rec + 88, b->sizeHigh);
  DaPutHost32(rec + 92, b->allocHigh);
  memcpy(rec + 116, b->sysArea, DA_OBJATTR_SYSAREA);
}

void DaObjAttrRecGet(const unsigned char* rec, DaObjAttrRecord* b) {
  b->objId = DaGetHost32(rec + 32);
  b->objType = DaGetHost32(rec + 36);
  b->objFlags = DaGetHost32(rec + 40);
  b->uidLow = DaGetHost16(rec + 44);
  b->gidLow = DaGetHost16(rec + 46);
  b->mode = DaGetHost16(rec + 48);
  b->firstTime = DaGetHost32(rec + 52);
  b->ctime = DaGetHost32(rec + 56);
  b->mtime = DaGetHost32(rec + 60);
  b->atime = DaGetHost32(rec + 64);
  b->sizeLow = DaGetHost32(rec + 68);
  b->allocLow = DaGetHost32(rec + 72);
  b->nameSize = DaGetHost16(rec + 76);
  b->nameOff = DaGetHost16(rec + 78);
  b->rdev = DaGetHost32(rec + 80);
  b->uidHigh = DaGetHost16(rec + 84);
  b->gidHigh = DaGetHost16(rec + 86);
  b->sizeHigh = DaGetHost32(rec + 88);
  b->allocHigh = DaGetHost32(rec + 92);
  memcpy(b->sysArea, rec + 116, DA_OBJATTR_SYSAREA);
}

void DaObjDataRecPut(unsigned char* rec, const DaObjDataRecord* b) {
  DaPutHost32(rec + 32, b->objId);
  DaPutHost32(rec + 36, b->posLow);
  DaPutHost32(rec + 40, b->posHigh);
  DaPutHost16(rec + 44, b->lenLow);
  DaPutHost16(rec + 46, b->dataOff);
  DaPutHost32(rec + 48, b->compressWord);
  DaPutHost32(rec + 52, b->encodeWord);
  DaPutHost16(rec + 56, b->lenHigh);
  DaPutHost16(rec + 58, b->bitCount);
}

void DaObjDataRecGet(const unsigned char* rec, DaObjDataRecord* b) {
  b->objId = DaGetHost32(rec + 32);
  b->posLow = DaGetHost32(rec + 36);
  b->posHigh = DaGetHost32(rec + 40);
  b->lenLow = DaGetHost16(rec + 44);
  b->dataOff = DaGetHost16(rec + 46);
  b->compressWord = DaGetHost32(rec + 48);
  b->encodeWord = DaGetHost32(rec + 52);
  b->lenHigh = DaGetHost16(rec + 56);
  b->bitCount = DaGetHost16(rec + 58);
}

void DaObjErrRecPut(unsigned char* rec, const DaObjErrRecord* b) {
  DaPutHost32(rec + 32, b->objId);
  DaPutHost32(rec + 36, b->errCode);
  DaPutHost16(rec + 40, b->pathSize);
  DaPutHost16(rec + 42, b->pathOff);
}

void DaObjErrRecGet(const unsigned char* rec, DaObjErrRecord* b) {
  b->objId = DaGetHost32(rec + 32);
  b->errCode = DaGetHost32(rec + 36);
  b->pathSize = DaGetHost16(rec + 40);
  b->pathOff = DaGetHost16(rec + 42);
}

void DaObjEndRecPut(unsigned char* rec, const DaObjEndRecord* b) {
  DaPutHost32(rec + 32, b->objId);
  DaPutHost32(rec + 36, b->status);
}

void DaObjEndRecGet(const unsigned char* rec, DaObjEndRecord* b) {
  b->objId = DaGetHost32(rec + 32);
  b->status = DaGetHost32(rec + 36);
}

void DaEndRecPut(unsigned char* rec, const DaEndRecord* b) {
  DaPutHost32(rec + 32, b->agentId);
  DaPutHost32(rec + 36, b->startTime);
  DaPutHost32(rec + 40, b->endTime);
  DaPutHost32(rec + 44, b->word44);
  DaPutHost32(rec + 48, b->endStatus);
}

void DaEndRecGet(const unsigned char* rec, DaEndRecord* b) {
  b->agentId = DaGetHost32(rec + 32);
  b->startTime = DaGetHost32(rec + 36);
  b->endTime = DaGetHost32(rec + 40);
  b->word44 = DaGetHost32(rec + 44);
  b->endStatus = DaGetHost32(rec + 48);
}

void DaEncryptRecPut(unsigned char* rec, const DaEncryptRecord* b) {
  DaPutHost16(rec + 32, b->encType);
  DaPutHost16(rec + 34, b->hasThird);
  DaPutHost32(rec + 36, b->item1Off);
  DaPutHost32(rec + 40, b->item1Len);
  DaPutHost32(rec + 44, b->item2Off);
  DaPutHost32(rec + 48, b->item2Len);
  DaPutHost32(rec + 52, b->item3Off);
  DaPutHost32(rec + 56, b->item3Len);
  DaPutHost32(rec + 60, b->keyCheck);
}

void DaEncryptRecGet(const unsigned char* rec, DaEncryptRecord* b) {
  b->encType = DaGetHost16(rec + 32);
  b->hasThird = DaGetHost16(rec + 34);
  b->item1Off = DaGetHost32(rec + 36);
  b->item1Len = DaGetHost32(rec + 40);
  b->item2Off = DaGetHost32(rec + 44);
  b->item2Len = DaGetHost32(rec + 48);
  b->item3Off = DaGetHost32(rec + 52);
  b->item3Len = DaGetHost32(rec + 56);
  b->keyCheck = DaGetHost32(rec + 60);
}

void DaWideAttrRecPut(unsigned char* rec, const DaWideAttrRecord* b) {
  for (int i = 0; i < 16; i++) DaPutHost32(rec + 32 + 4 * i, b->words[i]);
  for (int i = 0; i < 6; i++) DaPutHost16(rec + 96 + 2 * i, b->halves[i]);
}

void DaWideAttrRecGet(const unsigned char* rec, DaWideAttrRecord* b) {
  for (int i = 0; i < 16; i++) b->words[i] = DaGetHost32(rec + 32 + 4 * i);
  for (int i = 0; i < 6; i++) b->halves[i] = DaGetHost16(rec + 96 + 2 * i);
}

void DaSysAclRecPut(unsigned char* rec, const DaSysAclRecord* b) {
  DaPutLe32(rec + 32, b->inode);
  DaPutLe32(rec + 36, b->fsType);
  DaPutLe32(rec + 40, b->aclType);
  DaPutLe32(rec + 44, b->aclLen);
  DaPutLe32(rec + 48, b->aclOff);
}

void DaSysAclRecGet(const unsigned char* rec, DaSysAclRecord* b) {
  b->inode = DaGetLe32(rec + 32);
  b->fsType = DaGetLe32(rec + 36);
  b->aclType = DaGetLe32(rec + 40);
  b->aclLen = DaGetLe32(rec + 44);
  b->aclOff = DaGetLe32(rec + 48);
}

void DaSysXattrRecPut(unsigned char* rec, const DaSysXattrRecord* b) {
  DaPutLe32(rec + 32, b->inode);
  DaPutLe32(rec + 36, b->nameLen);
  DaPutLe32(rec + 40, b->nameOff);
  DaPutLe32(rec + 44, b->valueLen);
  DaPutLe32(rec + 48, b->valueOff);
}

void DaSysXattrRecGet(const unsigned char* rec, DaSysXattrRecord* b) {
  b->inode = DaGetLe32(rec + 32);
  b->nameLen = DaGetLe32(rec + 36);
  b->nameOff = DaGetLe32(rec + 40);
  b->valueLen = DaGetLe32(rec + 44);
  b->valueOff = DaGetLe32(rec + 48);
}

uint32_t DaObjDataLength(const DaObjDataRecord* b) { return (uint32_t)b->lenLow | (uint32_t)b->lenHigh << 16; }
