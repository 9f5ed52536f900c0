// SHA1_encode: the SHA-1 digest of a list of pieces taken in order, as if
// they were one buffer.  Used for names (of checkpoint files), not for
// security.
#include <openssl/evp.h>

#include "dcdedae.h"

extern "C" int SHA1_encode(const Sha1Piece* pieces, size_t count,
                           unsigned char digest[DAE_SHA1_LEN]) {
  if (digest == nullptr || (pieces == nullptr && count > 0)) return 0;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].data == nullptr && pieces[i].len > 0) return 0;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return 0;
  bool ok = EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1;
  for (size_t i = 0; ok && i < count; ++i) {
    if (pieces[i].len > 0) ok = EVP_DigestUpdate(md, pieces[i].data, pieces[i].len) == 1;
  }
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &n) == 1 && n == DAE_SHA1_LEN;
  EVP_MD_CTX_free(md);
  return ok ? 1 : 0;
}
