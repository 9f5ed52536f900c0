// Certificates for the TLS tests on OpenSSL's own API.  Serial numbers count
// up from 1000 per process, so every certificate of a run has its own.
#include "testcerts.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tc {

namespace {

// Makes the keys, certificates and revocation list for TLS tests through OpenSSL and writes them
// as PEM files. MakeCert builds and signs one certificate and returns it as text, so an issuer is
// parsed back from its PEM each time it signs. MakeCrl signs a list of revoked serial numbers in
// the same way. The Pki constructor calls both to make a fixed set of good and bad certificates,
// issuers before what they sign. Failed OpenSSL calls checked by Must end the process here, so
// callers need no error paths.
[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "testcerts: %s failed\n", what);
  abort();
}

// Passes the pointer through, so it can wrap the call that creates an object.
template <typename T>
T* Must(T* p, const char* what) {
  if (p == nullptr) Fail(what);
  return p;
}

// For calls that return a status: 0 and negative values both count as failure. X509_sign returns
// the signature's length, which passes as positive.
void Must(int ok, const char* what) {
  if (ok <= 0) Fail(what);
}

// Takes over the BIO and frees it. The text is copied first because `data` points into the BIO's
// own memory.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, (size_t)n);
  BIO_free(bio);
  return out;
}

EVP_PKEY* MakeEcKey() { return Must(EVP_EC_gen("P-256"), "EVP_EC_gen"); }

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = Must(BIO_new(BIO_s_mem()), "BIO_new");
  // No cipher and no passphrase: the key is written unencrypted, so KeyFromPem reads it back
  // without a prompt.
  Must(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  return BioText(bio);
}

std::string CertPem(X509* cert) {
  BIO* bio = Must(BIO_new(BIO_s_mem()), "BIO_new");
  Must(PEM_write_bio_X509(bio, cert), "PEM_write_bio_X509");
  return BioText(bio);
}

X509* ParseCert(const std::string& pem) {
  // The BIO reads from the string's memory without copying it, so `pem` must outlive the BIO. The
  // caller owns the certificate returned.
  BIO* bio = Must(BIO_new_mem_buf(pem.data(), (int)pem.size()), "BIO_new_mem_buf");
  X509* cert = Must(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), "PEM_read_bio_X509");
  BIO_free(bio);
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = Must(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "X509V3_EXT_conf_nid");
  // Adds a copy at the end of the list (-1), so the extension made here is still ours to free.
  Must(X509_add_ext(cert, ext, -1), "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// MakeCrl revokes by serial number, so two certificates of one issuer must not share one.
long nextSerial = 1000;

}  // namespace

Cert MakeCert(const CertSpec& spec, const Cert* issuer) {
  EVP_PKEY* key = MakeEcKey();
  X509* cert = Must(X509_new(), "X509_new");
  // The field counts from 0: 2 means X.509 version 3, the version that allows extensions.
  Must(X509_set_version(cert, 2), "X509_set_version");
  long serial = nextSerial++;
  Must(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial), "ASN1_INTEGER_set");
  // Offsets in seconds from now, negative for the past: -3600 is an hour ago.
  Must(X509_gmtime_adj(X509_getm_notBefore(cert), spec.fromSeconds) != nullptr, "notBefore");
  Must(X509_gmtime_adj(X509_getm_notAfter(cert), spec.toSeconds) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert);
  Must(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zelt Tests"), -1,
                                  -1, 0),
       "O");
  // An empty name leaves out the CN entry altogether, so the subject holds only the organization.
  if (!spec.cn.empty()) {
    Must(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0),
         "CN");
  }
  Must(X509_set_pubkey(cert, key), "X509_set_pubkey");

  // Without an issuer the certificate signs itself: issuerCert and issuerKey are then the same
  // objects as cert and key, which is why they are freed separately only when an issuer was given.
  X509* issuerCert = issuer != nullptr ? ParseCert(issuer->certPem) : cert;
  EVP_PKEY* issuerKey = issuer != nullptr ? KeyFromPem(issuer->keyPem) : key;
  // KeyFromPem returns null on an unreadable key instead of aborting, so it is checked here.
  if (issuerKey == nullptr) Fail("issuer key");
  Must(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)), "X509_set_issuer_name");
  if (spec.ca) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    // The host "-" stands for no subject alternative name at all.
    if (spec.hosts != "-") AddExtension(cert, issuerCert, NID_subject_alt_name, spec.hosts.c_str());
  }
  // Must come after the names, dates, key and extensions, since the signature covers them all.
  Must(X509_sign(cert, issuerKey, EVP_sha256()), "X509_sign");

  Cert out;
  out.cn = spec.cn;
  char line[512];
  X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
  out.subject = line;
  out.certPem = CertPem(cert);
  out.keyPem = KeyPem(key);
  // A null pointer makes i2d_X509 allocate the buffer itself, to be released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) Fail("i2d_X509");
  out.der.assign(reinterpret_cast<char*>(der), (size_t)n);
  OPENSSL_free(der);
  out.chainPem = out.certPem;
  // Leaf first, then the issuer's own chain, so a chain grows by one certificate per level.
  if (spec.sendIssuer && issuer != nullptr) out.chainPem += issuer->chainPem;
  out.serial = serial;

  if (issuer != nullptr) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string MakeCrl(const Cert& ca, const std::vector<const Cert*>& revoked) {
  X509* caCert = ParseCert(ca.certPem);
  EVP_PKEY* caKey = KeyFromPem(ca.keyPem);
  if (caKey == nullptr) Fail("CA key");
  X509_CRL* crl = Must(X509_CRL_new(), "X509_CRL_new");
  // Counted from 0 as well: 1 means a version 2 list.
  Must(X509_CRL_set_version(crl, 1), "X509_CRL_set_version");
  Must(X509_CRL_set_issuer_name(crl, X509_get_subject_name(caCert)), "X509_CRL_set_issuer_name");
  ASN1_TIME* last = Must(X509_gmtime_adj(nullptr, -3600), "lastUpdate");
  ASN1_TIME* next = Must(X509_gmtime_adj(nullptr, 30L * 86400), "nextUpdate");
  Must(X509_CRL_set1_lastUpdate(crl, last), "X509_CRL_set1_lastUpdate");
  Must(X509_CRL_set1_nextUpdate(crl, next), "X509_CRL_set1_nextUpdate");
  for (const Cert* c : revoked) {
    X509_REVOKED* r = Must(X509_REVOKED_new(), "X509_REVOKED_new");
    ASN1_INTEGER* serial = Must(ASN1_INTEGER_new(), "ASN1_INTEGER_new");
    Must(ASN1_INTEGER_set(serial, c->serial), "ASN1_INTEGER_set");
    Must(X509_REVOKED_set_serialNumber(r, serial), "X509_REVOKED_set_serialNumber");
    // The date and the serial are copied into the entry, so `last` serves every entry and both are
    // freed here later. The entry itself passes to the list with add0 and must not be freed.
    Must(X509_REVOKED_set_revocationDate(r, last), "X509_REVOKED_set_revocationDate");
    Must(X509_CRL_add0_revoked(crl, r), "X509_CRL_add0_revoked");
    ASN1_INTEGER_free(serial);
  }
  // Sorts the entries by serial before signing; reordering them afterwards would break the
  // signature.
  Must(X509_CRL_sort(crl), "X509_CRL_sort");
  Must(X509_CRL_sign(crl, caKey, EVP_sha256()), "X509_CRL_sign");
  BIO* bio = Must(BIO_new(BIO_s_mem()), "BIO_new");
  Must(PEM_write_bio_X509_CRL(bio, crl), "PEM_write_bio_X509_CRL");
  std::string pem = BioText(bio);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  EVP_PKEY_free(caKey);
  X509_free(caCert);
  return pem;
}

// The caller owns the key and releases it with FreeKey.
evp_pkey_st* MakeRsaKey(int bits) { return Must(EVP_RSA_gen((unsigned)bits), "EVP_RSA_gen"); }

void FreeKey(evp_pkey_st* key) { EVP_PKEY_free(key); }

// Returns null when the text holds no readable key; the callers in this file check for it.
evp_pkey_st* KeyFromPem(const std::string& pem) {
  BIO* bio = Must(BIO_new_mem_buf(pem.data(), (int)pem.size()), "BIO_new_mem_buf");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) Fail(path.c_str());
}

}  // namespace

Pki::Pki(const std::string& dir) : dir_(dir) {
  const long day = 86400;
  // Made first, because most certificates below are signed with its key.
  ca = MakeCert({"Zelt Test CA", true}, nullptr);
  server = MakeCert({"server.zelt.test"}, &ca);
  client = MakeCert({"client.zelt.test"}, &ca);
  revoked = MakeCert({"revoked.zelt.test"}, &ca);
  // Valid from two days ago until yesterday; `future` starts tomorrow.
  expired = MakeCert({"expired.zelt.test", false, -2 * day, -day}, &ca);
  future = MakeCert({"future.zelt.test", false, day, 2 * day}, &ca);
  selfSigned = MakeCert({"selfsigned.zelt.test"}, nullptr);
  selfRoot = MakeCert({"Untrusted Root", true}, nullptr);
  // Sends its root along, so the chain is complete but ends in a root that trust.pem does not
  // hold.
  selfRootLeaf = MakeCert({"selfroot.zelt.test", false, -3600, 30 * day, true}, &selfRoot);
  deepRoot = MakeCert({"Deep Root", true}, nullptr);
  Cert up = deepRoot;
  up.chainPem = "";  // the root is trusted, not sent
  for (int i = 1; i <= 9; i++) {
    // Each round signs with the previous certificate and then replaces it; the new one is finished
    // before `up` is overwritten.
    up = MakeCert({"Deep Intermediate " + std::to_string(i), true, -3600, 30 * day, true}, &up);
    // Signed by the eighth intermediate, this leaf sends 9 certificates; deepLeaf below, under the
    // ninth, sends 10. The root is in neither chain.
    if (i == 8) deep9Leaf = MakeCert({"deep9.zelt.test", false, -3600, 30 * day, true}, &up);
  }
  deepLeaf = MakeCert({"deep.zelt.test", false, -3600, 30 * day, true}, &up);
  noCn = MakeCert({""}, &ca);
  oldCa = MakeCert({"Old CA", true, -3 * day, -day}, nullptr);
  CertSpec other{"other.zelt.test"};
  // The alternative names give another host and an address, so the certificate is validly signed
  // but does not name the usual server.
  other.hosts = "DNS:other.zelt.test,IP:192.0.2.7";
  otherHost = MakeCert(other, &ca);
  CertSpec none{"Zelt cell server"};
  none.hosts = "-";
  noHost = MakeCert(none, &ca);

  Write(File("ca.pem"), ca.certPem);
  Write(File("trust.pem"), ca.certPem);
  // The CA and its revocation list in one file; the list names only `revoked`.
  Write(File("trust-crl.pem"), ca.certPem + MakeCrl(ca, {&revoked}));
  for (const auto& [name, cert] : {std::pair<const char*, const Cert*>{"server.pem", &server},
                                   {"client.pem", &client},
                                   {"revoked.pem", &revoked},
                                   {"expired.pem", &expired},
                                   {"future.pem", &future},
                                   {"selfsigned.pem", &selfSigned},
                                   {"selfroot.pem", &selfRootLeaf},
                                   {"deep.pem", &deepLeaf},
                                   {"deep9.pem", &deep9Leaf},
                                   {"nocn.pem", &noCn},
                                   {"otherhost.pem", &otherHost},
                                   {"nohost.pem", &noHost}}) {
    // The leaf comes first, then any issuers sent with it and last the leaf's key, so one file
    // serves as both certificate chain and key.
    Write(File(name), cert->chainPem + cert->keyPem);
  }
  // Holds the root that the deep chains leave out, so a peer needs this file to complete them.
  Write(File("deep-trust.pem"), deepRoot.certPem);
  Write(File("oldca.pem"), oldCa.certPem);
  Write(File("default.pem"), selfSigned.certPem + selfSigned.keyPem + ca.certPem);
  Write(File("trust-self.pem"), ca.certPem + selfSigned.certPem);
}

}  // namespace tc
