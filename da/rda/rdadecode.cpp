// Compressed data of the active object: the compression library pulls the
// object's data records through ReadData, which reads them itself (each
// decoded in place inside its block) up to the first record that is not one
// of them, and pushes the decompressed bytes through RdaWriteData to the
// restore switch.
//
// State of ReadData: the data being served (inside curRec's block), the
// bytes of it already served and still to serve, and whether the object's
// data has ended (then every further call answers 0 without reading, so a
// library that asks again never takes the next object's records).
//
// No object grows past the size its attribute record declared: RdaBoundData
// cuts every write at it, reports the object (84/115) and marks it damaged;
// once decompressed data reaches the bound, ReadData stops serving and only
// reads past the object's further records, so a small stream that expands
// without end costs no more than one piece of the library's input.
#include "rda/rdadecode.h"

#include <cstring>

#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "rda/decrypt.h"
#include "rda/posix.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/sysact.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/rdadecode.cpp#1 $";

static const char* served;   // the data being served
static uint64_t servedOff;   // bytes of it already served
static uint64_t bytesLeft;   // bytes of it still to serve
static bool dataEnded;       // the object's data has ended
static const char* firstData;  // the data of curRec when `first` is set
static uint32_t firstLength;
static bool bounded;         // the object's declared size is reached: the rest of its data is only read past

// The entry whose data last ran past its size (reported once per object).
static const SysActEntry* pastEntry;
static uint32_t pastObjId;

uint64_t RdaBoundData(SysActEntry* a, uint64_t length) {
  uint64_t size = a->obj.size;
  uint64_t done = a->restored > 0 ? static_cast<uint64_t>(a->restored) : 0;
  uint64_t room = size > done ? size - done : 0;
  if (length <= room) return length;
  if (pastEntry != a || pastObjId != a->obj.objID) {
    pastEntry = a;
    pastObjId = a->obj.objID;
    DbgPlain(10, "[%s] %s: %llu bytes more than its size %llu", "RdaBoundData", a->obj.path,
             static_cast<unsigned long long>(length - room), static_cast<unsigned long long>(size));
    RDA_REPORT("ObjDataRec", ERH_SEV_MAJOR, RDA_MSG_PAST_SIZE, a->obj.path);
    RdaDamageActive();
  }
  return room;
}

int RdaDataOf(const char* rec, uint32_t* objId, char** data, uint32_t* length, uint32_t* encodeWord) {
  const unsigned char* r = reinterpret_cast<const unsigned char*>(rec);
  DaRecHeader h;
  DaObjDataRecord d;
  DaRecHeaderGet(r, &h);
  DaObjDataRecGet(r, &d);
  *objId = d.objId;
  *encodeWord = d.encodeWord;
  *length = DaObjDataLengthOf(&d, h.version);
  if (d.dataOff > h.length || *length > h.length - d.dataOff) return 0;
  *data = const_cast<char*>(rec) + d.dataOff;
  return 1;
}

// Serves up to `want` bytes of the current data into `buffer`.
static long Serve(void* buffer, size_t want) {
  uint64_t n = want < bytesLeft ? want : bytesLeft;
  memcpy(buffer, served + servedOff, n);
  servedOff += n;
  bytesLeft -= n;
  return static_cast<long>(n);
}

// The object's data ends here (the record in curRec is not one of its data
// records); with `finish` the active object is finished first.
static long End(bool finish) {
  if (finish) {
    FinishActiveRestore();
    SysActNext = -1;
    DbgPlain(11, "%s: 2nd Wrong OBJID !!! \n", "ReadData");
  }
  dataEnded = true;
  return 0;
}

long ReadData(void* buffer, size_t want) {
  // Past the object's size nothing more is decompressed: what is left of
  // its data is read past, so that the loop goes on after the object.
  if (bounded) bytesLeft = 0;
  if (bytesLeft > 0) return Serve(buffer, want);
  if (dataEnded) return 0;
  if (first) {
    first = 0;
    served = firstData;
    servedOff = 0;
    bytesLeft = firstLength;
    DbgPlain(11, "%s: sentLength: %u", "ReadData", firstLength);
    DbgPlain(11, "%s: bytesRead %lld bytesLeft %lld", "ReadData", 0LL, static_cast<long long>(bytesLeft));
    return bytesLeft > 0 ? Serve(buffer, want) : ReadData(buffer, want);
  }
  for (;;) {
    if (RdaReadRecord("ReadData") == nullptr) return End(false);
    DaRecHeader h;
    DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
    if (h.type == DA_REC_OBJ_END) {
      DbgPlain(11, "%s: DA_REC_OBJ_END !!! \n", "ReadData");
      return End(false);
    }
    if (h.type == DA_REC_OBJ_ERR) {
      DbgPlain(11, "%s: DA_REC_OBJ_ERR !!! \n", "ReadData");
      return End(false);
    }
    uint32_t objId = 0, length = 0, encodeWord = 0;
    char* data = nullptr;
    // A record of another kind is not this object's data either; nor are
    // data that do not lie inside their record.
    bool ours = h.type == DA_REC_OBJ_DATA && RdaDataOf(curRec, &objId, &data, &length, &encodeWord) &&
                SysActNext != -1 && objId == SysActArray[SysActNext].obj.objID;
    if (!ours) {
      DbgPlain(11,
               "%s: Wrong OBJID dataRec->objID is %d, SysActArray[SysActNext].objPtr.objID is %d !!!\n", "ReadData",
               static_cast<int>(objId), SysActNext != -1 ? static_cast<int>(SysActArray[SysActNext].obj.objID) : -1);
      return End(true);
    }
    if (bounded) continue;
    int r = DecodeDecrypt(encodeWord, data, length);
    if (r != 0) RdaExit(r);
    served = data;
    servedOff = 0;
    bytesLeft = length;
    if (bytesLeft > 0) return Serve(buffer, want);
  }
}

long RdaWriteData(const void* buffer, size_t length) {
  if (SysActNext == -1) {
    // The object was finished when another object's data came: what the
    // library still had for it has nowhere to go.
    DbgPlain(11, "%s: no active object, %llu bytes dropped", "RdaWriteData", static_cast<unsigned long long>(length));
    return static_cast<long>(length);
  }
  const char* p = static_cast<const char*>(buffer);
  size_t left = RdaBoundData(&SysActArray[SysActNext], length);
  if (left < length) bounded = true;
  while (left > 0) {
    uint32_t n = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
    if (bdaSwitch.SysRestoreData(&SysActArray[SysActNext], p, n) == 0) return 0;
    p += n;
    left -= n;
  }
  return static_cast<long>(length);
}

int RdaCompressedData(SysActEntry* a, uint32_t compressWord, char* data, uint32_t length) {
  if (DcType != 0 && !DcIdShown) {
    RDA_REPORT("ObjDataRec", ERH_SEV_NORMAL, RDA_MSG_COMPRESSION_IN_USE, DcId);
    DcIdShown = 1;
  }
  if (static_cast<int>(compressWord) != DcType) {
    if (DcErhFirst) {
      RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_FOREIGN_COMPRESSION, static_cast<int>(compressWord));
      DcErhFirst = 0;
    }
    // Written as it came, but never past what the object declared.
    size_t kept = RdaBoundData(a, length);
    if (kept > 0) bdaSwitch.SysRestoreData(a, data, static_cast<uint32_t>(kept));
    return 0;
  }
  firstData = data;
  firstLength = length;
  bytesLeft = 0;
  dataEnded = false;
  bounded = false;
  first = 1;
  int r = rdaDcLib.DcDecompress(ReadData, RdaWriteData, static_cast<int>(compressWord));
  first = 0;
  bytesLeft = 0;
  bool wasBounded = bounded;
  bounded = false;
  if (r == DC_FAILURE) {
    RDA_REPORT("ObjDataRec", ERH_SEV_CRITICAL, RDA_MSG_DECOMPRESS_FAILED);
    RdaExit(4);
    return 1;
  }
  // Bounded data ends early on purpose: it was reported (84/115).
  if (r != DC_COMPLETE && curRec != nullptr && !wasBounded) {
    DaRecHeader h;
    DaRecHeaderGet(reinterpret_cast<const unsigned char*>(curRec), &h);
    if (h.type == DA_REC_OBJ_DATA || h.type == DA_REC_OBJ_END)
      RDA_REPORT("ObjDataRec", ERH_SEV_WARNING, RDA_MSG_DECOMPRESS_LEFT);
  }
  return 1;
}
