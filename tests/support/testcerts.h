// Certificates, keys and revocation lists made by the TLS tests themselves.
//
// Only the TLS test programs link this helper (and with it the shared
// libcrypto); the IPC library binds the same libcrypto at run time, so a key
// made here can be handed to the library's bound functions.  Every key is an
// EC P-256 key (fast to make) except those of MakeRsaKey.  Nothing here is
// for production use: keys are written unencrypted.
#pragma once

#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace tc {

// One certificate with its private key, in PEM, and the certificate's DER
// bytes.
struct Cert {
  std::string cn;        // the subject's common name
  std::string subject;   // the subject as OpenSSL's one-line text
  std::string certPem;   // the certificate
  std::string keyPem;    // its private key (PKCS#8)
  std::string der;       // the certificate in DER
  std::string chainPem;  // the certificate, then the issuers sent with it
  long serial = 0;
};

// What a certificate is made of.  Times are seconds relative to now.
struct CertSpec {
  std::string cn;  // "" leaves the common name out
  bool ca = false;
  long fromSeconds = -3600;
  long toSeconds = 30L * 86400;
  bool sendIssuer = false;  // the issuer's chain goes into chainPem too
  // The hosts a certificate that is no authority names (its subjectAltName):
  // this host's loopback names by default, "-" none.
  std::string hosts = "DNS:localhost,IP:127.0.0.1,IP:::1";
};

// A certificate signed by `issuer` (self-signed when NULL).  Aborts the
// process when OpenSSL fails: the tests cannot run without it.
Cert MakeCert(const CertSpec& spec, const Cert* issuer);

// A CRL of `ca` (PEM) listing the serials of `revoked`, valid from an hour
// ago for 30 days.
std::string MakeCrl(const Cert& ca, const std::vector<const Cert*>& revoked);

// A fresh RSA key pair of `bits` bits; the caller frees it with FreeKey.
evp_pkey_st* MakeRsaKey(int bits);
void FreeKey(evp_pkey_st* key);

// A key of a PEM text (private key), NULL when it does not parse.
evp_pkey_st* KeyFromPem(const std::string& pem);

// The set every TLS test uses, written as files into a directory:
//   ca.pem         the test authority's certificate
//   trust.pem      ca.pem as trust file (no CRL)
//   trust-crl.pem  the authority and its CRL, which revokes revoked.pem
//   server.pem, client.pem, revoked.pem, expired.pem (ended yesterday),
//   future.pem (valid from tomorrow): leaves of the authority, each file the
//                  certificate and its key
//   selfsigned.pem a self-signed leaf and its key
//   selfroot.pem   a leaf of an untrusted self-signed root, the root sent along
//   deep.pem       a leaf under nine intermediates (sent along) of deep-root,
//                  so that deep-root stands at depth 10; deep-trust.pem trusts it
//   deep9.pem      the same with eight intermediates (deep-root at depth 9)
//   nocn.pem       a leaf of the authority without common name
//   oldca.pem      an expired self-signed authority (as trust file)
//   default.pem    the self-signed leaf, its key and ca.pem: chain, key and
//                  trust in one file whose first certificate trusts itself
//   trust-self.pem ca.pem and the self-signed leaf (trusts default.pem)
class Pki {
 public:
  // Makes every certificate and writes the files into `dir` (which exists).
  explicit Pki(const std::string& dir);
  // The full path of file `name` in the directory.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

  Cert ca, server, client, revoked, expired, future, selfSigned, selfRoot, selfRootLeaf, deepRoot, deepLeaf, deep9Leaf, noCn, oldCa;
  // Of the test authority: a server of another host (otherhost.pem), and
  // one whose certificate names no host at all (nohost.pem).
  Cert otherHost, noHost;

 private:
  std::string dir_;
};

}  // namespace tc
