// The sections of the raw-volume restore agent: selection, device checks,
// staged writing and the end of a section (see rawrest.h).
#include "rda/rawrest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "rda/decrypt.h"
#include "rda/objattr.h"
#include "rda/posix.h"
#include "rda/rdadamage.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "rda/rdaobj.h"
#include "rda/rdaopt.h"
#include "rda/status.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/rawrest.cpp#1 $";

// Seconds between status messages of the writers.
static const int kStatusInterval = 4;

// Room behind the staging block for a tail padded at a device end.
static const uint32_t kPadRoom = 2 * DVRS_END_LIMIT;

// The -type value that asks for character devices only.
static const int kTypeCdev = 5;

RestSwitch restSwitch;
char* buf;
uint32_t bufLength;
const char* bufPtr;
uint32_t bufEntry;
const char* NewDataBuf;
uint32_t NewBufLength;
SysObj* rawSectionObj;

// ReadData's record: its data, the offset served and the bytes left.
static const char* readData;
static uint32_t readOff;
static uint32_t readLeft;

void RawRefreshStatus(void) {
  if (CmnNow() - prof.lastStatus > kStatusInterval) DaUpdateStatus();
}

int RawMgrInit(void) {
  restSwitch.RestObjAttr = RawObjAttr;
  restSwitch.RestFinish = RawFinishRestore;
  restSwitch.RestWrite = RawMakeRestore;
  return 1;
}

static void FreeObject(void) {
  if (rawSectionObj == nullptr) return;
  if (rawSectionObj->path != nullptr) safe_free(const_cast<char*>(rawSectionObj->path), rcsid, __LINE__);
  if (SysFile.obj == rawSectionObj) SysFile.obj = nullptr;
  safe_free(rawSectionObj, rcsid, __LINE__);
  rawSectionObj = nullptr;
}

static void FreeStaging(void) {
  if (buf != nullptr) safe_free(buf, rcsid, __LINE__);
  buf = nullptr;
  bufLength = 0;
  bufPtr = nullptr;
  bufEntry = 0;
}

void RawFree(void) {
  FreeStaging();
  FreeObject();
}

int RawSelectSection(const char* record) {
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  opt.selSection = -1;
  if (record == nullptr || RdaObjAttrFill(reinterpret_cast<const unsigned char*>(record), &info, name) != 1) {
    DbgPlain(10, "NOT SELECTED ! \n");
    return 0;
  }
  for (int i = 0; i < opt.sections.count; i++) {
    if (strcmp(opt.sections.entries[i].name, name) != 0) continue;
    opt.selSection = i;
    DbgPlain(10, "Selected section No: %d \n", i);
    SysFile.state = SYS_FILE_OPEN;
    return 1;
  }
  DbgPlain(10, "NOT SELECTED ! \n");
  return 0;
}

int FillActiveRestore(SysObj* object, const char* record) {
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  if (object == nullptr || record == nullptr ||
      RdaObjAttrFill(reinterpret_cast<const unsigned char*>(record), &info, name) != 1)
    return 0;
  const RdaNameEntry* e = &opt.sections.entries[opt.selSection];
  char* path = StrDup(e->newName != nullptr ? e->newName : e->name);
  const char* slash = strrchr(path, '/');
  *object = SysObj{};
  object->path = path;
  object->name = slash != nullptr ? slash + 1 : path;
  DbgPlain(3, " FillActiveRestore FullName : %s \n", object->path);
  DbgPlain(3, " FillActiveRestore LeafName : %s \n", object->name);
  object->objID = info.objID;
  object->type = static_cast<int32_t>(info.type);
  object->mode = info.mode & 07777;
  object->uid = info.uid & 0xffff;
  object->gid = info.gid & 0xffff;
  object->firstTime = info.time0;
  object->ctime = info.ctime;
  object->mtime = info.mtime;
  object->atime = info.atime;
  object->size = info.size;
  object->allocSize = info.allocSize;
  object->rdev = info.rdev;
  return 1;
}

// Refuses the section being selected: its descriptor is released, its flag
// becomes -1 at RestFinish.
static int Refuse(void) {
  if (SysFile.fd >= 0 && SysFile.state == SYS_FILE_OPEN) bdaSwitch.SysCloseFile(&SysFile);
  if (SysFile.fd >= 0) cmnSys.close(SysFile.fd);
  SysFile.fd = -1;
  SysFile.size = 0;
  SysFile.state = SYS_FILE_REFUSED;
  restSwitch.RestFinish();
  return 0;
}

int RawObjAttr(void) {
  ObjAttrInfo info;
  char name[OBJ_ATTR_NAME_BUF];
  // A section still open when another object's attributes come was cut (a
  // writer ends every section with its object end): it is finished first,
  // its staged tail written, its length checked (84/113) and its descriptor
  // closed, and it counts as damaged.
  if (SysFile.state == SYS_FILE_OPEN && opt.selSection != -1) {
    DbgPlain(3, "[%s] section %d cut by another object's attributes", "RawObjAttr", opt.selSection);
    restSwitch.RestFinish();
    RdaDamageCountOne();
  }
  if (RdaObjAttrFill(reinterpret_cast<const unsigned char*>(curRec), &info, name) != 1) name[0] = '\0';
  DbgPlain(3, "Name of the file: %s", name);
  RawRefreshStatus();
  if (!RawSelectSection(curRec)) return 0;
  if (opt.type == kTypeCdev && info.type != OBJ_CDEV) {
    RDA_REPORT_SET("RawObjAttr", ERH_SEV_MAJOR, DVRS_MSG_SET, DVRS_MSG_NOT_CDEV, name);
    DbgPlain(3, "file: %s - NOT -  CDEV !! \n", name);
    return Refuse();
  }
  FreeObject();
  rawSectionObj = static_cast<SysObj*>(safe_calloc(1, sizeof(SysObj), rcsid, __LINE__));
  FillActiveRestore(rawSectionObj, curRec);
  SysFile.obj = rawSectionObj;
  const char* path = rawSectionObj->path;
  int type = 0;
  if (!bdaSwitch.SysCheckExist(path, &type)) {
    int err = errno;
    DbgPlain(3, "Device file does not exist ! \n");
    RDA_REPORT_SET("RawObjAttr", ERH_SEV_MAJOR, DVRS_MSG_SET, DVRS_MSG_NO_DEVICE, path, ErhStrError(err));
    return Refuse();
  }
  bdaSwitch.SysOpenFile(rawSectionObj);
  if (SysFile.fd == -1) {
    DbgPlain(3, "Cannot open device file ! \n");
    return Refuse();
  }
  if (bdaSwitch.SysIsMounted(&SysFile)) {
    DbgPlain(3, "Device is mounted ! \n");
    RDA_REPORT_SET("RawObjAttr", ERH_SEV_MAJOR, DVRS_MSG_SET, DVRS_MSG_MOUNTED, path);
    return Refuse();
  }
  SysFile.blockSize = DVRS_TAIL_PIECE;
  if (!bdaSwitch.SysCheckDev(&SysFile)) {
    RDA_REPORT_SET("RawObjAttr", ERH_SEV_MAJOR, DVRS_MSG_SET, DVRS_MSG_NOT_DEVICE, path);
    return Refuse();
  }
  FreeStaging();
  opt.blockSize = DVRS_TAIL_PIECE;
  // A measurement that fails leaves no size: the device is then too small.
  SysFile.size = 0;
  bdaSwitch.SysCapacity(&SysFile);
  if (cmnSys.lseek(SysFile.fd, 0, SEEK_SET) == static_cast<off_t>(-1)) DbgPlain(-2, "lseek failed: errno = %d", errno);
  DbgPlain(3, "Size of device: %llu \n", static_cast<unsigned long long>(SysFile.size));
  DbgPlain(3, "Tape size     : %llu \n", static_cast<unsigned long long>(rawSectionObj->size));
  if (SysFile.size < rawSectionObj->size) {
    RDA_REPORT_SET("RawObjAttr", ERH_SEV_MAJOR, DVRS_MSG_SET, DVRS_MSG_TOO_SMALL, path,
                   opt.sections.entries[opt.selSection].name);
    return Refuse();
  }
  SysFile.size = 0;
  opt.blockSize = DVRS_STAGE_BLOCK;
  buf = static_cast<char*>(safe_calloc(DVRS_STAGE_BLOCK + kPadRoom, 1, rcsid, __LINE__));
  bufLength = 0;
  bufPtr = nullptr;
  bufEntry = 0;
  return 1;
}

int RawMakeRestore(char* block) {
  if (bdaSwitch.SysRestoreRaw(&SysFile, block, static_cast<uint32_t>(opt.blockSize)) == 0) RdaExit(4);
  return 1;
}

long WriteBlock(const void* data, size_t length) {
  NewDataBuf = static_cast<const char*>(data);
  NewBufLength = static_cast<uint32_t>(length);
  bufPtr = NewDataBuf;
  bufEntry = NewBufLength;
  if (buf == nullptr) return 1;
  const uint32_t block = static_cast<uint32_t>(opt.blockSize);
  while (bufEntry > 0) {
    uint32_t take = std::min(block - bufLength, bufEntry);
    memcpy(buf + bufLength, bufPtr, take);
    bufLength += take;
    bufPtr += take;
    bufEntry -= take;
    if (bufLength < block) break;
    restSwitch.RestWrite(buf);
    bufLength = 0;
    memset(buf, 0, block);
    prof.objects++;
    ProfAddDone(block);
    RawRefreshStatus();
  }
  return 1;
}

void RawReadReset(void) {
  readData = nullptr;
  readOff = 0;
  readLeft = 0;
}

int RawDataOf(char* rec, DaObjDataRecord* d, char** data, uint32_t* length) {
  const unsigned char* r = reinterpret_cast<const unsigned char*>(rec);
  DaRecHeader h;
  DaRecHeaderGet(r, &h);
  DaObjDataRecGet(r, d);
  *length = DaObjDataLengthOf(d, h.version);
  *data = nullptr;
  if (d->dataOff > h.length || *length > h.length - d->dataOff) return 0;
  *data = rec + d->dataOff;
  return 1;
}

// Points ReadData at the data of the data record in curRec; false when its
// data would not lie inside it.
static bool ServeCurRec(void) {
  DaObjDataRecord d;
  char* data;
  uint32_t length;
  if (!RawDataOf(curRec, &d, &data, &length)) return false;
  readData = data;
  readOff = 0;
  readLeft = length;
  return true;
}

long RawReadData(void* buffer, size_t want) {
  return ReadData(static_cast<char*>(buffer), static_cast<uint32_t>(std::min<size_t>(want, UINT32_MAX)));
}

int ReadData(char* buffer, uint32_t want) {
  for (;;) {
    if (readLeft > 0) {
      uint32_t n = std::min(want, readLeft);
      memcpy(buffer, readData + readOff, n);
      readOff += n;
      readLeft -= n;
      return static_cast<int>(n);
    }
    if (first) {
      first = 0;
      if (!ServeCurRec()) return 0;
      continue;
    }
    if (RdaReadRecord("ReadData") == nullptr) return 0;
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(curRec);
    DaRecHeader h;
    DaRecHeaderGet(rec, &h);
    // Only data records carry the section's bytes; any other record ends
    // them and stays for the record loop.
    if (h.type != DA_REC_OBJ_DATA) return 0;
    DaObjDataRecord d;
    DaObjDataRecGet(rec, &d);
    if (rawSectionObj == nullptr || d.objId != rawSectionObj->objID || !ServeCurRec()) {
      DbgPlain(10, "Wrong objID: %d - %d \n", static_cast<int>(d.objId),
               rawSectionObj != nullptr ? static_cast<int>(rawSectionObj->objID) : -1);
      restSwitch.RestFinish();
      return 0;
    }
    int r = DecodeDecrypt(d.encodeWord, const_cast<char*>(readData), readLeft);
    if (r != 0) RdaExit(r);
  }
}

// Writes the staged tail in pieces of SysFile.blockSize.  At a device end
// the remainder is padded with zeros to a whole piece (the piece doubled
// while the remainder is below DVRS_END_LIMIT) and written again; every
// staged byte is kept.
static void WriteTail(void) {
  char* p = buf;
  uint32_t left = bufLength;
  while (left > 0) {
    uint32_t n = std::min(SysFile.blockSize, left);
    DbgPlain(10, "Write to disk: %d ", static_cast<int>(n));
    if (bdaSwitch.SysRestoreRaw(&SysFile, p, n) != 0) {
      prof.objects++;
      ProfAddDone(n);
      RawRefreshStatus();
      p += n;
      left -= n;
      DbgPlain(10, "Cleaning the buffer: %u \n", left);
      continue;
    }
    if (SysFile.state != SYS_FILE_DEVICE_END) RdaExit(4);
    uint32_t padded;
    if (left < SysFile.blockSize) {
      padded = SysFile.blockSize;
    } else if (left < DVRS_END_LIMIT) {
      SysFile.blockSize *= 2;
      padded = (left + SysFile.blockSize - 1) / SysFile.blockSize * SysFile.blockSize;
    } else {
      // The tail cannot be written (a block device has no room behind its
      // end however the piece is padded): the section is incomplete.
      RDA_REPORT("RawFinishRestore", ERH_SEV_MAJOR, RDA_MSG_WRONG_LENGTH,
                 rawSectionObj != nullptr ? rawSectionObj->path : "");
      RdaExit(4);
    }
    memset(p + left, 0, padded - left);
    left = padded;
  }
  bufLength = 0;
}

int RawFinishRestore(void) {
  if (SysFile.state == SYS_FILE_CLOSED || opt.selSection == -1) return 1;
  const char* path = rawSectionObj != nullptr && SysFile.obj == rawSectionObj ? rawSectionObj->path : "";
  int64_t sectionSize = rawSectionObj != nullptr && SysFile.obj == rawSectionObj ? rawSectionObj->size : 0;
  DbgPlain(10, "Finish for : %s \n", path);
  DbgPlain(10, "Needed to write: %u \n", bufLength);
  if (buf != nullptr && bufLength > 0 && SysFile.state != SYS_FILE_REFUSED) WriteTail();
  if (SysFile.size > 0 && SysFile.size != sectionSize) {
    DbgPlain(3, "Restored : %lld \n StatSize : %lld \n", static_cast<long long>(SysFile.size),
             static_cast<long long>(sectionSize));
    if (SysFile.state == SYS_FILE_DEVICE_END)
      RDA_REPORT_SET("RawFinishRestore", ERH_SEV_WARNING, DVRS_MSG_SET, DVRS_MSG_DEVICE_END,
                     static_cast<int>(SysFile.blockSize));
    else
      RDA_REPORT("RawFinishRestore", ERH_SEV_MAJOR, RDA_MSG_WRONG_LENGTH, path);
  }
  bool refused = SysFile.state == SYS_FILE_REFUSED;
  // The descriptor is released whatever ended the section (also in preview
  // and at a device end), so no section keeps a device open.
  if (SysFile.fd != -1) {
    if (SysFile.state == SYS_FILE_DEVICE_END) SysFile.state = SYS_FILE_OPEN;
    bdaSwitch.SysCloseFile(&SysFile);
  }
  if (opt.log && SysFile.size > 0 && SysFile.size == sectionSize)
    RDA_REPORT_SET("TwListSect", ERH_SEV_LISTLINE, DVRS_MSG_SET, DVRS_MSG_LOG_SECTION, 99, 0, path);
  opt.sections.entries[opt.selSection].flag = refused ? -1 : 0;
  DbgPlain(3, "STATUS : %u \n FINISHED : %d \n", SysFile.state, opt.sections.entries[opt.selSection].flag);
  SysFile.fd = -1;
  if (SysFile.state != SYS_FILE_REFUSED) SysFile.state = SYS_FILE_CLOSED;
  opt.selSection = -1;
  FreeStaging();
  int pending = 0;
  for (int i = 0; i < opt.sections.count; i++)
    if (opt.sections.entries[i].flag > 0) pending++;
  if (pending == 0) {
    drCompleted = 1;
    DbgPlain(10, "Completed  : %d \n", drCompleted);
  }
  return 1;
}
