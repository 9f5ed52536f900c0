// Certificate utilities on certificates made by the test: verification texts
// and marks, a certificate in memory with its fingerprint, the validity of a
// certificate file, common names and the local check of the configured
// files.
#include "ipc/seccert.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/safemem.h"
#include "ipc/ipctest.h"
#include "ipc/sectest.h"
#include "ipc/tlstest.h"

namespace {

// Runs the certificate functions against generated certificates and compares their results with
// values computed by calling OpenSSL directly. Parse, Sha1Text and Printed supply those expected
// values. The tests that need the TLS table run their body inside st::Bound and afterwards search
// the returned trace for the expected lines. File-based tests take good, expired, future and
// missing files from the fixture's certificate set, and the configuration tests write a client
// configuration before calling the code.
static const char kSrc[] = "seccert_test";

// A certificate of PEM text, parsed by the test's own OpenSSL (the library
// the binding loaded); the caller frees it with X509_free.
X509* Parse(const std::string& pem) {
  // The BIO reads from the string's own memory, so `pem` has to live until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The fingerprint text of DER bytes as sha1sum would give it, in pairs
// joined by ':' and ended by a newline.
std::string Sha1Text(const std::string& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  // Hashes the DER bytes directly, while the code under test starts from PEM. Agreement shows that
  // the digest covers the decoded certificate and not its text form.
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string out;
  char pair[4];
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) {
    snprintf(pair, sizeof pair, i + 1 < SHA_DIGEST_LENGTH ? "%02x:" : "%02x\n", digest[i]);
    out += pair;
  }
  return out;
}

// OpenSSL's printed form of a validity time of `pem`.
std::string Printed(const std::string& pem, bool notAfter) {
  X509* cert = Parse(pem);
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, notAfter ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert));
  char* data = nullptr;
  // The memory belongs to the BIO and has no closing NUL, so the string is built from the length
  // and before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, (size_t)n);
  BIO_free(bio);
  X509_free(cert);
  return out;
}

// GoogleTest creates a new fixture object for each test, so configuration files and certificates
// of one test do not reach the next through `s_`.
class SecCert : public ::testing::Test {
 protected:
  tt::Setup s_;
};

// Needs no fixture, since the text and id lookups work without a bound TLS library.
TEST(SecCertTexts, VerificationTextsAndCodes) {
  EXPECT_EQ(std::string(IpcSslVerifyText(10)).rfind("X509_V_ERR_CERT_HAS_EXPIRED: \n", 0), 0u);
  EXPECT_EQ(std::string(IpcSslVerifyText(2)).rfind("X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: \n", 0), 0u);
  EXPECT_EQ(std::string(IpcSslVerifyText(22)).rfind("X509_V_ERR_CERT_CHAIN_TOO_LONG: \n", 0), 0u);
  EXPECT_EQ(std::string(IpcSslVerifyText(28)).rfind("X509_V_ERR_CERT_REJECTED: \n", 0), 0u);
  // 1 and 29 lie just outside the table and check both ends of the range test.
  for (int code : {-1, 0, 1, 29, 50}) EXPECT_STREQ(IpcSslVerifyText(code), "Unknown X509 error.") << code;
  // Texts of 256 characters or more would not fit the system error text, and the comparison with
  // ErhGetSysErrText in the next test relies on the whole text being kept.
  for (int code = 2; code <= 28; code++) EXPECT_LT(strlen(IpcSslVerifyText(code)), 256u) << "fits the text field";
  EXPECT_EQ(IpcSslVerifyNlsId(18), IPC_ERR_CERTUNTRUSTED);
  EXPECT_EQ(IpcSslVerifyNlsId(19), IPC_ERR_CERTSELFSIGNED);
  for (int code : {0, 17, 20, 22}) EXPECT_EQ(IpcSslVerifyNlsId(code), 0) << code;
}

// 18 and 19 have codes of their own; the rest is 1037 with the text as
// system error text, which a mark made before keeps.
TEST(SecCertTexts, MarksOfVerificationCodes) {
  auto r = zt::ChildChecks([] {
    CmnInitA("SECTEST", "", "", "", "", 0);
    // The record is emptied before each case, because SecIpcMarkVerifyError behaves differently
    // when an error is already marked.
    ErhClear(kSrc, __LINE__);
    SecIpcMarkVerifyError(18, "f");
    EXPECT_EQ(ErhGetError(), IPC_ERR_CERTUNTRUSTED);
    EXPECT_EQ(ErhGetSysErrno(), 0);
    EXPECT_EQ(ErhGetSeverity(), ERH_SEV_WARNING);
    EXPECT_STREQ(ErhGetFunction(), "f");
    ErhClear(kSrc, __LINE__);
    SecIpcMarkVerifyError(19, "f");
    EXPECT_EQ(ErhGetError(), IPC_ERR_CERTSELFSIGNED);
    ErhClear(kSrc, __LINE__);
    SecIpcMarkVerifyError(23, "g");
    EXPECT_EQ(ErhGetError(), IPC_ERR_CERTIFICATE);
    EXPECT_EQ(ErhGetSysErrno(), ERH_ERRNO_TEXT_ONLY);
    EXPECT_STREQ(ErhGetSysErrText(), IpcSslVerifyText(23));
    ErhClear(kSrc, __LINE__);
    // An error with a text of its own is in place first, so the later verification mark must
    // change neither the reported error nor that text.
    ErhMark(1012, 2, "earlier", ERH_SEV_MAJOR, kSrc, __LINE__);
    ErhSetSysErrText("earlier text");
    SecIpcMarkVerifyError(10, "g");
    EXPECT_EQ(ErhGetError(), 1012);
    EXPECT_STREQ(ErhGetSysErrText(), "earlier text");
  });
  // The expectations above run inside the child, so their result arrives here as its exit code
  // together with its output.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(SecCert, ACertificateInMemory) {
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    const tc::Cert& cert = s_.pki.server;
    char* subject = nullptr;
    char* fingerprint = nullptr;
    // A line of plain text before and a second certificate behind show that leading text is
    // skipped and that the first certificate is the one reported.
    std::string text = "some text before\n" + cert.certPem + s_.pki.client.certPem;
    ASSERT_EQ(SecIpc_SSL_ReadCertBuffer(text.data(), (int)text.size(), &subject, &fingerprint), 1);
    EXPECT_STREQ(subject, cert.subject.c_str());
    EXPECT_STREQ(subject, "/O=Zelt Tests/CN=server.zelt.test");
    EXPECT_EQ(fingerprint, Sha1Text(cert.der)) << "the first certificate's SHA-1";
    // 20 digest bytes give three characters each: two digits and a colon, or the newline after the
    // last.
    EXPECT_EQ(strlen(fingerprint), 60u);
    safe_free(subject, kSrc, __LINE__);
    safe_free(fingerprint, kSrc, __LINE__);

    // A marker address that is compared but not dereferenced; it differs from NULL, so an output
    // reset to NULL would be noticed as well.
    char* untouched = reinterpret_cast<char*>(0x1);
    subject = fingerprint = untouched;
    std::string truncated = cert.certPem.substr(0, cert.certPem.size() / 2);
    // Three ways to hold no certificate: no PEM at all, a block cut off in the middle, and a valid
    // PEM block of another kind.
    for (const std::string& bad : {std::string("no certificate here\n"), truncated, s_.pki.server.keyPem}) {
      EXPECT_EQ(SecIpc_SSL_ReadCertBuffer(bad.data(), (int)bad.size(), &subject, &fingerprint), 0) << bad;
      EXPECT_EQ(subject, untouched);
      EXPECT_EQ(fingerprint, untouched);
    }
    // An empty or NULL buffer is turned away before a BIO is made.
    EXPECT_EQ(SecIpc_SSL_ReadCertBuffer(cert.certPem.data(), 0, &subject, &fingerprint), 0);
    EXPECT_EQ(SecIpc_SSL_ReadCertBuffer(nullptr, 10, &subject, &fingerprint), 0);
    EXPECT_EQ(subject, untouched);
    EXPECT_TRUE(tt::NoLeaks());
  });
  // The log line names the step that failed, which here is the parse and not the creation of the
  // BIO.
  EXPECT_NE(r.trace.find("[SecIpc_SSL_ReadCertBuffer] PEM_read_bio_X509("), std::string::npos);
}

TEST_F(SecCert, ValidityOfACertificateFile) {
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    struct {
      std::string file;
      int valid;
    } cases[] = {
        {s_.pki.File("client.pem"), 1},   {s_.pki.File("expired.pem"), 0}, {s_.pki.File("future.pem"), 0},
        {s_.pki.File("missing.pem"), 1},  // cannot be read: assumed valid
        {s_.pki.File("oldca.pem"), 0},
    };
    for (const auto& c : cases) {
      ErhClear(kSrc, __LINE__);
      EXPECT_EQ(SecIpc_SSL_IsCertificateValid(c.file.c_str()), c.valid) << c.file;
      // Holds for the missing file too, since ReadFirst clears the mark of a failed read when none
      // was there before.
      EXPECT_EQ(ErhGetError(), 0) << "nothing stays marked";
    }
    // This file can be read but contains just a key, so it takes the path for a file without
    // certificate, unlike missing.pem.
    std::string noCert = s_.install.root().file("nocert.pem");
    zt::WriteFile(noCert, s_.pki.client.keyPem);
    EXPECT_EQ(SecIpc_SSL_IsCertificateValid(noCert.c_str()), 1);

    char* from = nullptr;
    char* to = nullptr;
    ASSERT_EQ(SecIpc_SSL_GetCertificateValidity(s_.pki.File("expired.pem").c_str(), &from, &to), 0);
    EXPECT_EQ(std::string(from), Printed(s_.pki.expired.certPem, false));
    EXPECT_EQ(std::string(to), Printed(s_.pki.expired.certPem, true));
    EXPECT_NE(std::string(to).find(" GMT"), std::string::npos);
    safe_free(from, kSrc, __LINE__);
    safe_free(to, kSrc, __LINE__);
    char* untouched = reinterpret_cast<char*>(0x1);
    // Both failures, an unreadable file and one without certificate, must return -1 and leave
    // these markers in place.
    from = to = untouched;
    EXPECT_EQ(SecIpc_SSL_GetCertificateValidity(s_.pki.File("missing.pem").c_str(), &from, &to), -1);
    EXPECT_EQ(SecIpc_SSL_GetCertificateValidity(noCert.c_str(), &from, &to), -1);
    EXPECT_EQ(from, untouched);
    EXPECT_EQ(to, untouched);
    EXPECT_TRUE(tt::NoLeaks());
  });
  // The cases together pass through each of these messages, so both the expired and the not yet
  // valid branch are known to have run.
  for (const char* line : {"Certificate \"", "\" expired.", "\" not yet valid.", "Valid from date: ",
                           "Expiration date: ", "Could not read cert chain ", "Could not read certificate data for ",
                           "RetVal: (bool) FALSE", "RetVal: (bool) TRUE"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

TEST_F(SecCert, AsnTimesPrintWithinTheirSize) {
  st::Bound(s_.install, [&](IpcSslApi*) {
    X509* cert = Parse(s_.pki.client.certPem);
    const asn1_string_st* time = X509_get0_notAfter(cert);
    std::string full = Printed(s_.pki.client.certPem, true);
    char out[64];
    // The filler makes stray writes visible and ensures that a NUL found later was put there by
    // the function.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(SecIpcAsn1TimeToStr(time, out, 63), 1);
    EXPECT_EQ(std::string(out), full);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(SecIpcAsn1TimeToStr(time, out, 6), 1);
    EXPECT_EQ(std::string(out), full.substr(0, 6)) << "at most `size` characters and a NUL";
    // With size 6 the text takes out[0] to out[5] and the NUL out[6]; out[7] is the first byte
    // that must keep its filler.
    EXPECT_EQ(out[7], 'x');
    EXPECT_EQ(SecIpcAsn1TimeToStr(nullptr, out, 63), 0);
    // The destination held text from the call before, so this shows that it is emptied even when
    // there is no time to print.
    EXPECT_STREQ(out, "");
    X509_free(cert);
  });
}

TEST_F(SecCert, CommonNames) {
  s_.Client(tt::Files(s_.pki, "client.pem", "trust.pem"));
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    X509* cert = Parse(s_.pki.server.certPem);
    char* cn = SecIpcGetCertCommonName(cert);
    EXPECT_STREQ(cn, "server.zelt.test");
    safe_free(cn, kSrc, __LINE__);
    X509_free(cert);
    // A certificate whose subject lacks a common name gives NULL, like a missing certificate, but
    // with a different trace line.
    cert = Parse(s_.pki.noCn.certPem);
    EXPECT_EQ(SecIpcGetCertCommonName(cert), nullptr);
    X509_free(cert);
    EXPECT_EQ(SecIpcGetCertCommonName(nullptr), nullptr);

    cn = IpcGetCertFileCommonName();
    EXPECT_STREQ(cn, "client.zelt.test");
    safe_free(cn, kSrc, __LINE__);
    // Writes a second configuration with a chain file that does not exist and switches to it, so
    // the next call fails on the file and not on the name.
    tt::Tls t = tt::Files(s_.pki, "missing.pem", "trust.pem");
    s_.Client(t);
    tt::UseConfig(s_.ClientDir());
    EXPECT_EQ(IpcGetCertFileCommonName(), nullptr);
    // No handle 99 exists, so the lookup itself fails and marks the error checked next.
    EXPECT_EQ(IpcGetPeerCommonName(99), nullptr);
    EXPECT_EQ(ErhGetError(), IPC_ERR_NOHANDLE);
    EXPECT_TRUE(tt::NoLeaks());
  });
  for (const char* line : {"[SecIpcGetCertCommonName] No certificate!",
                           "[SecIpcGetCertCommonName] Certificate without common name!",
                           "[IpcGetCertFileCommonName] cert chain CN: client.zelt.test",
                           "[IpcGetCertFileCommonName] Error: file "}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

// The local check verifies the first trusted certificate against a store of
// itself and the first chain certificate; what cannot be read passes.
TEST_F(SecCert, TheLocalCheckOfTheConfiguredFiles) {
  struct {
    const char* chain;
    const char* trust;
    int code;
  } cases[] = {
      {"client.pem", "trust.pem", 0},
      {"default.pem", "default.pem", 0},  // one file whose first certificate trusts itself
      {"client.pem", "oldca.pem", IPC_X509_V_ERR_CERT_HAS_EXPIRED},
      {"client.pem", "selfroot.pem", 20},  // a leaf first: its issuer is not in the store
      {"missing.pem", "oldca.pem", 0},
      {"client.pem", "missing.pem", 0},
      {"client.pem", "crl-only", 0},  // no certificate in the trust file
  };
  auto r = st::Bound(s_.install, [&](IpcSslApi*) {
    // A readable file without any PEM block; its case must pass without a verification taking
    // place.
    zt::WriteFile(s_.pki.File("crl-only"), "nothing\n");
    for (const auto& c : cases) {
      s_.Client(tt::Files(s_.pki, c.chain, c.trust));
      tt::UseConfig(s_.ClientDir());
      // An error left from earlier work must be gone after a passed check, and must not keep the
      // verification text from being set after a failed one.
      ErhMark(1012, 0, "earlier", ERH_SEV_MAJOR, kSrc, __LINE__);
      EXPECT_EQ(SecIpc_SSL_ValidateCertificate(), c.code) << c.chain << " " << c.trust;
      if (c.code == 0) {
        EXPECT_EQ(ErhGetError(), 0) << "the mark is cleared";
      } else {
        // The failing codes used here, 10 and 20, have no id of their own, so both arrive as the
        // general certificate error with their text.
        EXPECT_EQ(ErhGetError(), IPC_ERR_CERTIFICATE);
        EXPECT_STREQ(ErhGetSysErrText(), IpcSslVerifyText(c.code));
      }
      ErhClear(kSrc, __LINE__);
    }
    EXPECT_TRUE(tt::NoLeaks());
  });
  // The two read messages differ by one word, which tells a missing chain file from a missing
  // trust file.
  for (const char* line : {"Could not read cert chain: ", "Could not read cert file: ",
                           "[SecIpc_SSL_ValidateCertificate] Verify status: X509_V_ERR_CERT_HAS_EXPIRED: \n"}) {
    EXPECT_NE(r.trace.find(line), std::string::npos) << line;
  }
}

}  // namespace
