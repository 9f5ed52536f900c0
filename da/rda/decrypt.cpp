// Decoding and decryption of data records: the session's state, the
// in-place decoding of each record and what -preview shows instead.
#include "rda/decrypt.h"

#include "cmn/env/env.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "rda/rdamsg.h"
#include "rda/rdaopt.h"

static const char rcsid[] = "$Id: /src/da/rda/decrypt.cpp#1 $";

int DeType;
char DeId[RDA_LIB_ID_LEN] = DC_PARAM_TEXT;
int DeIdShown;
int DcType;
char DcId[RDA_LIB_ID_LEN] = DC_PARAM_TEXT;
int DcIdShown;
void* daeCtx;
int DaeIdShown;
int dontDecrypt;
int DeErhFirst = 1;
int DcErhFirst = 1;

RdaDcLib rdaDcLib = {DcInit,         DcDecompress,         DeInit,         DeDecode,
                     DaeInit,        DaeSetFIPSMode,       DaeFIPSModeSet, DaeGetError,
                     DaeRefreshEncryptCtx, DaeDecryptData, DaeSendEncryptMetaData, DaeRecvEncryptMetaData};

// Encoding types of the encoding library.
static bool IsLibraryEncoding(int type) { return type == 1 || (type >= 50 && type <= 200); }

// The AES mode as the decryption reports it.
static const char* AesModeText(void) {
  bool fips = rdaDcLib.DaeFIPSModeSet(daeCtx) != 0;
  bool compat = EnvGetInt("ZR4_AES_COMPATIBILITY_MODE") != 0;
  if (fips) return compat ? "AES (FIPS mode, compatibility mode)" : "AES (FIPS mode)";
  return compat ? "AES (compatibility mode)" : "AES";
}

int DecodeDecrypt(uint32_t encType, char* data, uint32_t length) {
  DbgPlain(10, "ObjectDeType = %d , DeType = %d", static_cast<int>(encType), DeType);
  if (encType == 0) return 0;
  if (static_cast<int>(encType) != DeType) {
    if (DeErhFirst) {
      RDA_REPORT("DecodeDecrypt", ERH_SEV_WARNING, RDA_MSG_FOREIGN_ENCODING, static_cast<int>(encType));
      DeErhFirst = 0;
    }
    return 1;
  }
  if (DeType == DE_TYPE_AES) {
    if (dontDecrypt == 1) {
      DbgPlain(50, "WARNING: ZR4_OLD_AES_ASYNC_RESTORE is set. Data will not be decrypted.");
      return 0;
    }
    if (!DaeIdShown) {
      RDA_REPORT("DecodeDecrypt", ERH_SEV_NORMAL, RDA_MSG_AES_IN_USE, AesModeText());
      DaeIdShown = 1;
    }
    return rdaDcLib.DaeDecryptData(daeCtx, data, length) == DAE_SUCCESS ? 0 : 4;
  }
  if (IsLibraryEncoding(DeType)) {
    if (!DeIdShown) {
      RDA_REPORT("DecodeDecrypt", ERH_SEV_NORMAL, RDA_MSG_ENCODING_IN_USE, DeId);
      DeIdShown = 1;
    }
    int r = rdaDcLib.DeDecode(data, length);
    if (r != 0) return 0;
    RDA_REPORT("DecodeDecrypt", ERH_SEV_CRITICAL, RDA_MSG_DECODE_FAILED, r);
    return 4;
  }
  DbgPlain(-2, "Invalid DeType received from dataRecord\n");
  return 4;
}

void DispEncrPrevMsg(uint32_t encType) {
  if (!opt.preview) return;
  if (encType == 1 && !DeIdShown) {
    RDA_REPORT("DispEncrPrevMsg", ERH_SEV_NORMAL, RDA_MSG_ENCODING_IN_USE, DeId);
    DeIdShown = 1;
  } else if (encType == DE_TYPE_AES && !DaeIdShown) {
    RDA_REPORT("DispEncrPrevMsg", ERH_SEV_NORMAL, RDA_MSG_AES_IN_USE,
               rdaDcLib.DaeFIPSModeSet(daeCtx) ? "AES (FIPS mode)" : "AES");
    DaeIdShown = 1;
  }
}

// Starts a library with its handshake: the first result is kept; when it is
// the handshake value, a second call must give the agreed answer.
static int StartWithHandshake(int (*init)(char*), char* id, int handshake, int agreed, const char* function) {
  int word = init(id);
  if (word != 0 && word == handshake && init(id) != agreed) ErhAssert(function, rcsid, __LINE__);
  // The library may have filled the whole text: it stays terminated.
  id[RDA_LIB_ID_LEN - 1] = '\0';
  return word;
}

void RdaStartLibraries(void) {
  DeType = StartWithHandshake(rdaDcLib.DeInit, DeId, ENCO_HANDSHAKE, ENCO_AGREED, "DeInit");
  if (DeType == 0) RDA_REPORT("main", ERH_SEV_WARNING, RDA_MSG_NO_ENCODING);
  DcType = StartWithHandshake(rdaDcLib.DcInit, DcId, PAKK_HANDSHAKE, PAKK_AGREED, "DcInit");
  if (DcType == 0) RDA_REPORT("main", ERH_SEV_WARNING, RDA_MSG_NO_COMPRESSION);
}
