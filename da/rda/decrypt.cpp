// Decoding and decryption of data records: the session's state.
#include "rda/decrypt.h"

int DeType;
int DcType;
void* daeCtx;
int dontDecrypt;
