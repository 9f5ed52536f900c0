// Compression, encoding and encryption of the backup data stream (see
// bdadc.h).
//
// Data: the compression state dcRec (per file: the open record and its
// counters; per session: the two state words), the encryption context and
// key entity, the once-per-process cipher notice, the read callback's
// progress countdown, and the table of library functions.  An open record
// (outRec) always lies in the current block and is reserved, not yet
// committed: nothing else is written into the block until DcFlush commits it.
#include "bda/bdadc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bda/bdaopt.h"
#include "bda/fsbkmain.h"
#include "bda/status.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/env/env.h"
#include "cmn/id/obstr.h"
#include "cmn/trace/dbg.h"
#include "dacmn/bdabuf.h"
#include "dacmn/bdarec.h"
#include "dacmn/dacmn.h"
#include "dacmn/dae.h"
#include "shared/bdamsg.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/bda/bdadc.cpp#1 $";

// Trace levels of the set-up and of the record filling.
static const int kLevel = 10;
static const int kFillLevel = 88;
// Seconds between two status messages.
static const int64_t kStatusEvery = 9;
// Reads between two looks at the clock.
static const int kCountdown = 8;

DcRec dcRec;
void* daeCtx = nullptr;
DaeEntityRecord inCtx;
int32_t DaeIdShown = 1;

BdaDcLib bdaDcLib = {DcInit,         DcCompress,     DcExit,         DeInit,         DeEncode,
                     DeExit,         DaeInit,        DaeSetFIPSMode, DaeGetError,    DaeFIPSModeSet,
                     DaeRefreshEncryptCtx, DaeEncryptData, DaeExit};

static int readCountdown = kCountdown;

// The status, when the last one is more than 9 s old.
static void StatusWhenDue(void) {
  if (CmnNow() - prof.lastStatusTime > kStatusEvery) BdaUpdateStatus();
}

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

// ---- Compression callbacks ----------------------------------------------------------

void DcStartFile(SysFileRec* file) {
  dcRec.outRec = nullptr;
  dcRec.outPtr = nullptr;
  dcRec.maxOut = 0;
  dcRec.nextOut = 0;
  dcRec.totalOut = 0;
  dcRec.file = file;
}

long DcRead(void* buffer, size_t length) {
  if (dcRec.file == nullptr) ErhAssert("DcRead", rcsid, __LINE__);
  uint32_t len = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  int n = bdaSwitch.SysReadFile(dcRec.file, static_cast<char*>(buffer), len);
  if (n < 0) n = 0;
  ProfAddDone(n);
  if (--readCountdown <= 0) {
    StatusWhenDue();
    readCountdown = kCountdown;
  }
  return n;
}

long DcWrite(const void* buffer, size_t length) {
  const unsigned char* from = static_cast<const unsigned char*>(buffer);
  size_t remaining = length;
  while (remaining > 0) {
    if (dcRec.nextOut >= dcRec.maxOut) {
      DbgPlain(kFillLevel, "[%s] Flushing", "DcWrite");
      DcFlush();
      if (dcRec.outRec == nullptr) {
        int granted = 0;
        unsigned char* rec = BmAlloc(DC_RECORD_MAX, DA_OBJDATA_FIXED + 1, &granted);
        if (rec == nullptr) {
          BDA_REPORT("DcWrite", ERH_SEV_CRITICAL, BDA_MSG_WRITE_START);
          BdaExit(4);
          return 0;
        }
        dcRec.outRec = rec;
        dcRec.outPtr = rec + DA_OBJDATA_FIXED;
        dcRec.maxOut = static_cast<uint32_t>(granted) - DA_OBJDATA_FIXED;
        dcRec.nextOut = 0;
      }
    }
    uint32_t room = dcRec.maxOut - dcRec.nextOut;
    uint32_t take = remaining < room ? static_cast<uint32_t>(remaining) : room;
    memcpy(dcRec.outPtr, from, take);
    dcRec.outPtr += take;
    dcRec.nextOut += take;
    dcRec.totalOut += take;
    from += take;
    remaining -= take;
    DbgPlain(kFillLevel, "[%s]\ndcRec.maxOut = %lu \ndcRec.outPtr = %p \ndcRec.nextOut = %lu \nbuf = %p \nsize = %lu \n",
             "DcWrite", static_cast<unsigned long>(dcRec.maxOut), static_cast<void*>(dcRec.outPtr),
             static_cast<unsigned long>(dcRec.nextOut), buffer, static_cast<unsigned long>(length));
  }
  return 1;
}

int DcTransform(unsigned char* data, uint32_t n, const char* function) {
  if (opt.encode && bdaDcLib.DeEncode(data, n) == 0) {
    BDA_REPORT(function, ERH_SEV_CRITICAL, BDA_MSG_ENCODE_FAILED);
    BdaExit(4);
    return 0;
  }
  // A record that cannot be encrypted never leaves in clear.
  if (opt.encrypt != 0 && bdaDcLib.DaeEncryptData(daeCtx, data, n) != DAE_SUCCESS) {
    BDA_REPORT("DaeEncryptData", ERH_SEV_CRITICAL, BDA_MSG_DAE_KEY);
    BdaExit(4);
    return 0;
  }
  return 1;
}

int DcFlush(void) {
  if (dcRec.outRec == nullptr) return 1;
  if (dcRec.file == nullptr || dcRec.file->obj == nullptr) ErhAssert("DcFlush", rcsid, __LINE__);
  unsigned char* data = dcRec.outRec + DA_OBJDATA_FIXED;
  uint32_t n = dcRec.nextOut;
  if (DcTransform(data, n, "DcFlush") != 1) return 0;
  // Compressed records carry no file position.
  if (RmWriteObjData(data, dcRec.file->obj->objID, n, 0, 0, dcRec.compressWord, dcRec.encodeWord) != 1) {
    BDA_REPORT("DcFlush", ERH_SEV_CRITICAL, BDA_MSG_WRITE_END);
    BdaExit(4);
    return 0;
  }
  dcRec.outRec = nullptr;
  dcRec.outPtr = nullptr;
  StatusWhenDue();
  return 1;
}

// ---- Encryption -----------------------------------------------------------------------

// Reports the cipher in use the first time: "AES", or "AES (FIPS mode)".
static void ShowCipher(const char* function) {
  if (!DaeIdShown) return;
  BDA_REPORT(function, ERH_SEV_NORMAL, BDA_MSG_DAE_CIPHER,
             bdaDcLib.DaeFIPSModeSet(daeCtx) ? "AES (FIPS mode)" : "AES");
  DaeIdShown = 0;
}

// A fresh key for the next object; false with (81, 1352) reported.
static bool RefreshKey(void) {
  if (bdaDcLib.DaeRefreshEncryptCtx(daeCtx, ManagerHandle(), maIpcBuffer, &inCtx) == DAE_SUCCESS) return true;
  BDA_REPORT("DaeRefreshEncryptCtx", ERH_SEV_CRITICAL, BDA_MSG_DAE_KEY);
  return false;
}

// The key entity: the host of the session manager's object name, else this
// host.
static void SetEntity(void) {
  memset(&inCtx, 0, sizeof inCtx);
  char host[OBJNAME_HOST_MAX + 1] = "";
  if (opt.objName != nullptr && opt.objName[0] != '\0') StrFromObjectName(nullptr, host, nullptr, nullptr, opt.objName);
  const char* name = host;
  if (name[0] == '\0') {
    CmnGlobalRec* g = CmnGetGlobal();
    name = g != nullptr ? g->hostName : "";
  }
  snprintf(inCtx.name, sizeof inCtx.name, "%s", name);
  DbgPlain(kLevel, "EntityName:%s\n", inCtx.name);
  inCtx.nameLen = static_cast<int32_t>(strlen(inCtx.name));
  inCtx.type = DAE_ENTITY_TYPE_2;
}

void* AesBackup(void) {
  DbgPlain(kLevel, "ADVANCED ENCRYPTION:Initializing libraries\n");
  DaeStartRecord start;
  memset(&start, 0, sizeof start);
  start.type = opt.encrypt != 0 ? DAE_TYPE_AES256 : 0;
  if (start.type == 0) {
    ErhReport("AesBackup", ERH_SEV_MAJOR, "Invaild AES Algorithm type Received from BSM.Aborting Session", rcsid,
              __LINE__);
    return nullptr;
  }
  int ivLocal = 0;
  EnvReadInt("ZR4_IS_IV_LOCAL", &ivLocal);
  ivLocal = ivLocal != 0 ? 1 : 0;
  DbgPlain(kLevel, " ZR4_IS_IV_LOCAL =[%d]", ivLocal);
  start.version = DAE_START_VERSION;
  start.mode = DAE_MODE_BACKUP;
  start.ivLocal = static_cast<unsigned char>(ivLocal);
  start.keyInfo = DaeGetKeyInfo;
  start.trace = DbgPlain;
  daeCtx = bdaDcLib.DaeInit(&start);
  if (daeCtx == nullptr) {
    BDA_REPORT("AesBackup", ERH_SEV_CRITICAL, BDA_MSG_DAE_INIT, ErhStrError(errno));
    DbgPlain(-2, " DaeInit Failed ");
    return nullptr;
  }
  SetEntity();
  if (EnvGetInt("ZR4_NO_FIPS_MODE") == 0 && bdaDcLib.DaeSetFIPSMode(daeCtx) == 0) {
    char* why = bdaDcLib.DaeGetError(daeCtx);
    if (why != nullptr) {
      DbgPlain(-2, "%s", why);
      BDA_REPORT("OpenSSLSetFIPSModeError", ERH_SEV_WARNING, BDA_MSG_DAE_FIPS, why);
      free(why);
    }
  }
  DbgPlain(kLevel, "ADV Encryption successfully initialized\n");
  dcRec.encodeWord = DC_ENCODE_AES;
  if (opt.preview) {
    // No data flows in a preview, so no object asks for a key: ask once here.
    DbgPlain(kLevel, "Backup in Preview mode. So calling DaeRefreshEncrptCtx() fn \n");
    if (!RefreshKey()) return nullptr;
    ShowCipher("Display encryption msg");
  }
  return daeCtx;
}

int CreateEncryptRec(void) {
  if (!RefreshKey()) {
    DbgPlain(-2, " DaeRefreshEncryptCtx Failed ");
    return 0;
  }
  if (RmCreateObjEncryptRec(daeCtx) != 1) {
    BDA_REPORT("RmCreateObjEncryptRec", ERH_SEV_CRITICAL, BDA_MSG_DAE_RECORD);
    return 0;
  }
  ShowCipher("CreateEncryptRec");
  return 1;
}

// ---- Start and end ----------------------------------------------------------------------

// A fresh parameter block: "Unknown" and zeros.
static void ParamBlock(char (&block)[DC_PARAM_LEN + 1]) {
  memset(block, 0, sizeof block);
  memcpy(block, DC_PARAM_TEXT, sizeof DC_PARAM_TEXT);
}

// Starts a library with its handshake: the first result is kept; when it is
// the handshake value, a second call must give the agreed answer.
static int StartWithHandshake(int (*init)(char*), char* block, int handshake, int agreed, const char* function) {
  int word = init(block);
  if (word != 0 && word == handshake && init(block) != agreed) ErhAssert(function, rcsid, __LINE__);
  return word;
}

int DcStartLibraries(void) {
  // The block holds one more byte than the library may use, so its text is
  // always terminated.
  char block[DC_PARAM_LEN + 1];
  if (opt.encode) {
    DbgPlain(kLevel, "Invoking XOR Encoding");
    ParamBlock(block);
    dcRec.encodeWord =
        static_cast<uint32_t>(StartWithHandshake(bdaDcLib.DeInit, block, ENCO_HANDSHAKE, ENCO_AGREED, "DeInit"));
    if (dcRec.encodeWord == 0) {
      BDA_REPORT("main", ERH_SEV_WARNING, BDA_MSG_NO_ENCODE);
      opt.encode = 0;
    }
    if (opt.encode) BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_ENCODE_ON, block);
  }
  if (opt.encrypt != 0 && AesBackup() == nullptr) return 0;
  if (opt.compress) {
    ParamBlock(block);
    dcRec.compressWord =
        static_cast<uint32_t>(StartWithHandshake(bdaDcLib.DcInit, block, PAKK_HANDSHAKE, PAKK_AGREED, "DcInit"));
    if (dcRec.compressWord == 0) {
      opt.compress = 0;
      BDA_REPORT("main", ERH_SEV_WARNING, BDA_MSG_NO_COMPRESS);
    }
    if (opt.compress) BDA_REPORT("main", ERH_SEV_NORMAL, BDA_MSG_COMPRESS_ON, block);
  }
  return 1;
}

void DcEndLibraries(void) {
  if (opt.compress) bdaDcLib.DcExit();
  if (opt.encode) bdaDcLib.DeExit();
  if (opt.encrypt != 0) bdaDcLib.DaeExit(&daeCtx);
}
