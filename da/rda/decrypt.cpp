// Decoding and decryption of data records: the session's state.
#include "rda/decrypt.h"

#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "rda/rdamsg.h"

static const char rcsid[] = "$Id: /src/da/rda/decrypt.cpp#1 $";

int DeType;
int DcType;
void* daeCtx;
int dontDecrypt;
int DeErhFirst = 1;
int DcErhFirst = 1;

int DecodeDecrypt(uint32_t encType, char* data, uint32_t length) {
  (void)data;
  (void)length;
  DbgPlain(10, "ObjectDeType = %d , DeType = %d", static_cast<int>(encType), DeType);
  if (encType == 0) return 0;
  if (static_cast<int>(encType) != DeType) {
    if (DeErhFirst) {
      RDA_REPORT("DecodeDecrypt", ERH_SEV_WARNING, RDA_MSG_FOREIGN_ENCODING, static_cast<int>(encType));
      DeErhFirst = 0;
    }
    return 1;
  }
  DbgPlain(-2, "Invalid DeType received from dataRecord\n");
  return 4;
}

int AesRestore(char* rec) {
  (void)rec;
  DbgPlain(-2, "[%s] encrypted sessions cannot be restored yet", "AesRestore");
  return 0;
}
