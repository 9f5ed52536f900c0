// Decryption set-up from the stream's encryption records (type 11).
//
// The first record starts the encryption library (DaeInit, FIPS mode); every
// record then hands the library its meta data (key id, key-store id and IV,
// read from the record's three items) and has it fetch that key through the
// session manager; a record with a key check value has the key's CRC-32
// compared with it.  Key material lives only in the library's context and,
// for the check, in a stack area that is wiped before this returns; nothing
// of it is traced or reported.
#include <string.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/text/crc.h"
#include "cmn/trace/dbg.h"
#include "dacmn/dae.h"
#include "rda/decrypt.h"
#include "rda/rdamain.h"
#include "rda/rdamsg.h"
#include "zr4df/darec.h"

static const char rcsid[] = "$Id: /src/da/rda/aesrestore.cpp#1 $";

// Static state: DaeInit runs for the first record only; the IV-local flag of
// the start record.
static int daeInitFlag = 1;
static int ivLocal;

// A stack area for meta data, wiped when it goes out of scope.
struct MetaArea {
  unsigned char bytes[DAE_META_LEN] = {0};
  ~MetaArea() { explicit_bzero(bytes, sizeof bytes); }
};

// The items lie behind the record's fields.
static const uint32_t kBodyEnd = 64;

static const char kSendError[] = " Error in sending Encryption Metadata from Agents to KMS\n";

// True when each item the record uses is DAE_META_ITEM_LEN bytes long and
// lies inside the record.  The stream checks keep offset plus stated length
// inside; a shorter stated length would still have 16 bytes read.
static bool ItemsSound(const DaEncryptRecord& b, uint32_t length) {
  const uint32_t items[3][2] = {{b.item1Off, b.item1Len}, {b.item2Off, b.item2Len}, {b.item3Off, b.item3Len}};
  int used = b.hasThird != 0 ? 3 : 2;
  for (int i = 0; i < used; i++) {
    uint64_t off = items[i][0], len = items[i][1];
    if (len != DAE_META_ITEM_LEN || off < kBodyEnd || off + len > length) return false;
  }
  return true;
}

// The library's start record of a restore.
static void* StartLibrary(unsigned char type) {
  EnvReadInt("ZR4_IS_IV_LOCAL", &ivLocal);
  DbgPlain(50, " ZR4_IS_IV_LOCAL =[%d]", ivLocal);
  ivLocal = ivLocal != 0 ? 1 : 0;
  DaeStartRecord start;
  memset(&start, 0, sizeof start);
  start.type = type;
  start.version = DAE_START_VERSION;
  start.mode = DAE_MODE_RESTORE;
  start.ivLocal = static_cast<unsigned char>(ivLocal);
  start.keyInfo = DaeGetKeyInfo;
  start.trace = DbgPlain;
  void* ctx = rdaDcLib.DaeInit(&start);
  if (ctx == nullptr) {
    int err = errno;
    RDA_REPORT("AesRestore", ERH_SEV_CRITICAL, RDA_MSG_DAE_INIT, ErhStrError(err));
    DbgPlain(-2, " DaeInit Failed ");
    return nullptr;
  }
  DbgPlain(107, "daeCtx after calling DaeInit:%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)));
  if (EnvGetInt("ZR4_NO_FIPS_MODE") == 0 && rdaDcLib.DaeSetFIPSMode(ctx) == 0) {
    char* why = rdaDcLib.DaeGetError(ctx);
    if (why != nullptr) {
      DbgPlain(-2, "%s", why);
      RDA_REPORT("OpenSSLSetFIPSModeError", ERH_SEV_WARNING, RDA_MSG_DAE_FIPS, why);
      free(why);
    }
  }
  DeType = DE_TYPE_AES;
  daeInitFlag = 0;
  return ctx;
}

void* AesRestore(const char* rec) {
  if (rec == nullptr) {
    DbgPlain(50, "Invalid Encryption Record. Aborting Session\n");
    return nullptr;
  }
  const unsigned char* r = reinterpret_cast<const unsigned char*>(rec);
  DaRecHeader h;
  DaEncryptRecord b;
  DaRecHeaderGet(r, &h);
  DaEncryptRecGet(r, &b);
  if (!ItemsSound(b, h.length)) {
    DbgPlain(50, "Invalid Encryption Record. Aborting Session\n");
    ErhReport("AesRestore", ERH_SEV_CRITICAL,
              "Invalid encryption record: an item is not 16 bytes long inside the record\n", rcsid, __LINE__);
    return nullptr;
  }
  DbgPlain(100, "daeInitFlag = %d\n", daeInitFlag);
  if (daeInitFlag) {
    daeCtx = StartLibrary(static_cast<unsigned char>(b.encType));
    if (daeCtx == nullptr) return nullptr;
  }
  if (daeCtx == nullptr) {
    DbgPlain(20, "%s: \n", "Not a valid Handle received from Integ/DA \n");
    DbgPlain(50, kSendError);
    return nullptr;
  }
  {
    // Key id, key-store id and IV: the record keeps the key-store id first.
    MetaArea meta;
    meta.bytes[DAE_META_TYPE] = static_cast<unsigned char>(b.encType);
    memcpy(meta.bytes + DAE_META_ITEM1, r + b.item2Off, DAE_META_ITEM_LEN);
    memcpy(meta.bytes + DAE_META_ITEM2, r + b.item1Off, DAE_META_ITEM_LEN);
    if (b.hasThird != 0) memcpy(meta.bytes + DAE_META_ITEM3, r + b.item3Off, DAE_META_ITEM_LEN);
    rdaDcLib.DaeSendEncryptMetaData(daeCtx, meta.bytes);
  }
  if (rdaDcLib.DaeRefreshEncryptCtx(daeCtx, RsmIpcHandle, RsmIpcBuffer, nullptr) != DAE_SUCCESS) {
    RDA_REPORT("AesRestore", ERH_SEV_CRITICAL, RDA_MSG_DAE_KEY);
    DbgPlain(50, "Error in getting KEY from KMS needed for decryption\n");
    DbgPlain(50, kSendError);
    return nullptr;
  }
  if (b.hasThird == 0) return daeCtx;
  uint32_t crc = 0;
  {
    MetaArea got;
    if (rdaDcLib.DaeRecvEncryptMetaData(daeCtx, got.bytes) == DAE_SUCCESS)
      crc = CmnGenerateCRC(got.bytes + DAE_META_KEY, DAE_KEY_LEN);
    else
      crc = ~b.keyCheck;  // no key to check: never equal
  }
  DbgPlain(50, "CheckSum zr4dfcksum = %x , daecksum =%x \n", b.keyCheck, crc);
  if (crc == b.keyCheck) return daeCtx;
  RDA_REPORT("AesRestore", ERH_SEV_CRITICAL, RDA_MSG_DAE_CHECKSUM);
  DbgPlain(50, "CheckSum Error. Got Invalid Key from KMS.\n                      Unable to decode data. Aborting Session\n");
  DbgPlain(50, kSendError);
  return nullptr;
}
