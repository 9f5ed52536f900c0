// Certificate checks and utilities.  Certificates are read whole into memory
// and parsed through a memory BIO; every OpenSSL object made here is freed
// before the function returns (an X509 handed out by SSL_get_peer_certificate
// is a reference and freed as well).  OpenSSL's error queue is emptied after
// a parse that may fail on purpose (a file without certificate), so that a
// later SecIpcLogSslError names its own failure.
#include "ipc/seccert.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmn/core/codes.h"
#include "cmn/core/safemem.h"
#include "cmn/os/cmnfile.h"
#include "cmn/report/erh.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/var/var.h"
#include "cmn/var/varstr.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcint.h"
#include "ipc/secipc.h"
#include "ipc/seclog.h"

// Maps OpenSSL verification codes to texts and error marks, checks the configured certificates and
// the validity of certificate files, and extracts common names and fingerprints. Functions take
// the bound OpenSSL table from Api() and treat NULL as TLS not being loaded. The trust and
// validity checks load files through ReadFirst, which hands the bytes to ParseFirst and reports
// through CertRead whether the file or the certificate was lacking. Failures end up in the trace,
// in the error record, or in both, and the order of clearing and marking that record decides which
// text survives. A peer's common name is cached in its handle entry, so later calls need no
// certificate.
static const char rcsid[] = "$Id: /src/lib/ipc/seccert.cpp#1 $";

// ---- verification texts ----

// Codes 2..28 of certificate verification: the constant's name and what it
// means.
static const char* const kVerifyTexts[] = {
    "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: \nunable to get issuer certificate: the issuer certificate of a looked up "
    "certificate could not be found.",
    "X509_V_ERR_UNABLE_TO_GET_CRL: \nunable to get certificate CRL: the CRL of a certificate could not be found.",
    "X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: \nunable to decrypt certificate's signature: the certificate "
    "signature could not be decrypted.",
    "X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE: \nunable to decrypt CRL's signature: the CRL signature could not be "
    "decrypted.",
    "X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: \nunable to decode issuer public key: the public key in the "
    "certificate could not be read.",
    "X509_V_ERR_CERT_SIGNATURE_FAILURE: \ncertificate signature failure: the signature of the certificate is invalid.",
    "X509_V_ERR_CRL_SIGNATURE_FAILURE: \nCRL signature failure: the signature of the CRL is invalid.",
    "X509_V_ERR_CERT_NOT_YET_VALID: \ncertificate is not yet valid: the notBefore date is after the current time.",
    "X509_V_ERR_CERT_HAS_EXPIRED: \ncertificate has expired: the notAfter date is before the current time.",
    "X509_V_ERR_CRL_NOT_YET_VALID: \nCRL is not yet valid.",
    "X509_V_ERR_CRL_HAS_EXPIRED: \nCRL has expired.",
    "X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: \nformat error in certificate's notBefore field: the field contains "
    "an invalid time.",
    "X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: \nformat error in certificate's notAfter field: the field contains an "
    "invalid time.",
    "X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD: \nformat error in CRL's lastUpdate field: the field contains an "
    "invalid time.",
    "X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD: \nformat error in CRL's nextUpdate field: the field contains an "
    "invalid time.",
    "X509_V_ERR_OUT_OF_MEM: \nout of memory: an error occurred trying to allocate memory.",
    "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: \nself signed certificate: the passed certificate is self signed and "
    "the same certificate cannot be found in the list of trusted certificates.",
    "X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: \nself signed certificate in certificate chain: the certificate chain "
    "could be built up using the untrusted certificates but the root could not be found locally.",
    "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: \nunable to get local issuer certificate: the issuer certificate "
    "could not be found among the trusted certificates.",
    "X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: \nunable to verify the first certificate: no signatures could be "
    "verified because the chain contains only one certificate and it is not self signed.",
    "X509_V_ERR_CERT_CHAIN_TOO_LONG: \ncertificate chain too long: the certificate chain length is greater than the "
    "supplied maximum depth.",
    "X509_V_ERR_CERT_REVOKED: \ncertificate revoked: the certificate has been revoked.",
    "X509_V_ERR_INVALID_CA: \ninvalid CA certificate: a CA certificate is invalid (not a CA, or its extensions do not "
    "allow the purpose supplied).",
    "X509_V_ERR_PATH_LENGTH_EXCEEDED: \npath length constraint exceeded: the basicConstraints pathlength parameter "
    "has been exceeded.",
    "X509_V_ERR_INVALID_PURPOSE: \nunsupported certificate purpose: the supplied certificate cannot be used for the "
    "specified purpose.",
    "X509_V_ERR_CERT_UNTRUSTED: \ncertificate not trusted: the root CA is not marked as trusted for the specified "
    "purpose.",
    "X509_V_ERR_CERT_REJECTED: \ncertificate rejected: the root CA is marked to reject the specified purpose.",
};

// 28 - 2 + 1 = 27 entries. Adjacent string literals join, so a forgotten comma would merge two
// texts and move the later ones to the wrong code; the count then no longer fits and the build
// stops.
static_assert(sizeof kVerifyTexts / sizeof kVerifyTexts[0] == 27, "verification codes 2 to 28");

const char* IpcSslVerifyText(int code) {
  // Keeps the index inside the table. Code 0, the success result, also lands here and yields the
  // unknown text, which is what the trace of a passed check shows.
  if (code < 2 || code > 28) return "Unknown X509 error.";
  // The table starts at code 2: code 10 reads index 8, the text for an expired certificate.
  return kVerifyTexts[code - 2];
}

int IpcSslVerifyNlsId(int code) {
  switch (code) {
    case IPC_X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return IPC_ERR_CERTUNTRUSTED;
    case IPC_X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return IPC_ERR_CERTSELFSIGNED;
    default:
      // 0 means that the code has no error id of its own; SecIpcMarkVerifyError then falls back to
      // the general certificate error with a text.
      return 0;
  }
}

void SecIpcMarkVerifyError(int code, const char* function) {
  // Codes 18 and 19 are told apart by their own error id, so they are marked with system error 0
  // and without a verification text.
  int id = IpcSslVerifyNlsId(code);
  if (id != 0) {
    ErhMark(id, 0, function, ERH_SEV_WARNING, rcsid, __LINE__);
    return;
  }
  // Must be asked before ErhMark below, because afterwards the record holds an error in either
  // case and the earlier mark could not be told from the new one.
  bool first = ErhGetError() == 0;
  ErhMark(IPC_ERR_CERTIFICATE, ERH_ERRNO_TEXT_ONLY, function, ERH_SEV_WARNING, rcsid, __LINE__);
  // The text belongs to the mark it explains; a record marked before keeps
  // its own.
  if (first) ErhSetSysErrText(IpcSslVerifyText(code));
}

// ---- reading certificates ----

// The bound table, or NULL while TLS is not loaded.
static const IpcSslApi* Api(void) {
  // Looked up on each call instead of being kept, so the answer follows the current state of the
  // global record.
  IpcGlobal* global = IpcPeekGlobal();
  // One table entry stands for the whole binding: callers use most other entries unchecked once
  // this one is set. The two validity accessors are tested separately where they are needed.
  if (global == nullptr || global->tls.api.PEM_read_bio_X509 == nullptr) return nullptr;
  return &global->tls.api;
}

// How reading a certificate file ended.
enum CertRead { CERT_OK, CERT_UNREADABLE, CERT_NONE };

// The first PEM certificate of `length` bytes at `data`, or NULL.  A failed
// parse leaves nothing in OpenSSL's error queue.
static x509_st* ParseFirst(const IpcSslApi* api, const char* data, int64_t length) {
  // BIO_new_mem_buf takes an int and reads a negative length as "up to the NUL". The bounds keep
  // the cast below exact and rule out that second meaning.
  if (data == nullptr || length <= 0 || length > INT_MAX) return nullptr;
  // The BIO reads straight from `data` without copying it, so the caller may release the buffer
  // only after this function has returned.
  bio_st* bio = api->BIO_new_mem_buf(data, (int)length);
  if (bio == nullptr) return nullptr;
  x509_st* cert = api->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate holds its own copy of the content, so the BIO can go whether or not
  // parsing succeeded.
  api->BIO_free(bio);
  if (cert == nullptr) api->ERR_clear_error();
  return cert;
}

// The first certificate of the PEM file `file`; *how says why there is none.
// A file that cannot be read leaves no error marked unless one was before.
static x509_st* ReadFirst(const IpcSslApi* api, const char* file, CertRead* how) {
  *how = CERT_UNREADABLE;
  // A name that is not configured counts as an unreadable file, so callers need no separate case
  // for it.
  if (file == nullptr || *file == '\0') return nullptr;
  // Remembered before the read, since a failing CmnGetFileLen may mark an error itself.
  bool marked = ErhGetError() != 0;
  int64_t length = 0;
  char* data = CmnGetFileLen(file, &length);
  if (data == nullptr) {
    // Drops the mark of the failed read, which callers treat as an ordinary outcome. With an
    // earlier error present the record is left alone, as clearing it would lose that error too.
    if (!marked) ErhClear(rcsid, __LINE__);
    return nullptr;
  }
  x509_st* cert = ParseFirst(api, data, length);
  safe_free(data, rcsid, __LINE__);
  *how = cert != nullptr ? CERT_OK : CERT_NONE;
  return cert;
}

// The one-line form of a certificate name into `out` (`size` bytes).
static const char* OneLine(const IpcSslApi* api, const X509_name_st* name, char* out, int size) {
  // Gives an empty string for a missing name, so `size` must be at least 1. X509_NAME_oneline
  // counts the NUL within `size` and cuts a longer name.
  out[0] = '\0';
  if (name != nullptr) api->X509_NAME_oneline(name, out, size);
  return out;
}

// ---- the local check before a client handshake ----

Sconfig* SecIpcConfigNow(void) {
  Sconfig* s = IpcGetSSLConfig();
  // Runs before the pointer is handed out, so the file names that callers read next come from the
  // updated configuration.
  Sconfig_updateClientConfig(s);
  return s;
}

// Loads the first certificate of each configured file, verifies the trusted one, and turns the
// resulting code into a mark. `code` starts as IPC_X509_V_OK and changes only after a verification
// context was set up, so each path that skips verification returns 0.
int SecIpc_SSL_ValidateCertificate(void) {
  static const char fn[] = "SecIpc_SSL_ValidateCertificate";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "%s", "");
  const IpcSslApi* api = Api();
  Sconfig* s = SecIpcConfigNow();
  const char* chainFile = Sconfig_getCertificateChainFile(s);
  const char* trustFile = Sconfig_getTrustedCertificatesFile(s);
  DbgPlain(260, "[%s] cert chain: %s", fn, chainFile != nullptr ? chainFile : "");
  DbgPlain(260, "[%s] trust cert: %s", fn, trustFile != nullptr ? trustFile : "");
  int code = IPC_X509_V_OK;
  x509_st* chain = nullptr;
  x509_st* trust = nullptr;
  CertRead how;
  if (api != nullptr) chain = ReadFirst(api, chainFile, &how);
  // `how` is set by ReadFirst alone, so the test for `api` has to come first. A chain file that
  // was read but holds no certificate goes to the other branch: the trust file is still read, but
  // verification is skipped.
  if (api == nullptr || how == CERT_UNREADABLE) {
    DbgPlain(60, "[%s] Could not read cert chain: %s, assuming everything is OK with the cert return OK", fn,
             chainFile != nullptr ? chainFile : "");
  } else {
    trust = ReadFirst(api, trustFile, &how);
    if (how == CERT_UNREADABLE) {
      DbgPlain(60, "[%s] Could not read cert file: %s, assuming everything is OK with the cert return OK", fn,
               trustFile != nullptr ? trustFile : "");
    }
  }
  if (chain != nullptr && trust != nullptr) {
    x509_store_st* store = api->X509_STORE_new();
    x509_store_ctx_st* ctx = api->X509_STORE_CTX_new();
    if (store != nullptr && ctx != nullptr) {
      // The store takes its own reference to each certificate, so both are still freed below.
      api->X509_STORE_add_cert(store, trust);
      api->X509_STORE_add_cert(store, chain);
      // The certificate under test is `trust`, not `chain`; the chain certificate just serves as a
      // possible issuer in the store. With client.pem as chain and an expired CA as trust file the
      // result is therefore 10, the expiry of the CA.
      if (api->X509_STORE_CTX_init(ctx, store, trust, nullptr) == 1) {
        // The return value is not needed, because the context keeps the outcome as an error code,
        // 0 for success.
        api->X509_verify_cert(ctx);
        code = api->X509_STORE_CTX_get_error(ctx);
      }
      DbgPlain(60, "[%s] Verify status: %s", fn, IpcSslVerifyText(code));
    }
    // The context refers to the store, so it is released first.
    if (ctx != nullptr) api->X509_STORE_CTX_free(ctx);
    if (store != nullptr) api->X509_STORE_free(store);
    // Adding or verifying may leave entries in OpenSSL's queue even though the outcome is already
    // in `code`; a later failure would otherwise be logged with them.
    api->ERR_clear_error();
  }
  if (chain != nullptr) api->X509_free(chain);
  if (trust != nullptr) api->X509_free(trust);
  // Has to precede the mark: SecIpcMarkVerifyError attaches the verification text just when the
  // record is empty. An error marked before this call is dropped, also when the check passes.
  ErhClear(rcsid, __LINE__);
  if (code != IPC_X509_V_OK) SecIpcMarkVerifyError(code, fn);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", code);
  return code;
}

// ---- validity ----

int SecIpcAsn1TimeToStr(const asn1_string_st* time, char* destination, int size) {
  // These arguments leave no place to write to, so `destination` is untouched; each later failure
  // leaves it as an empty string.
  if (destination == nullptr || size < 0) return 0;
  destination[0] = '\0';
  const IpcSslApi* api = Api();
  if (api == nullptr || time == nullptr) return 0;
  bio_st* bio = api->BIO_new(api->BIO_s_mem());
  if (bio == nullptr) return 0;
  int ok = 0;
  if (api->ASN1_TIME_print(bio, time) > 0) {
    // BIO_read adds no NUL, and `size` does not count one. The buffer therefore needs size + 1
    // bytes, which is why callers pass 255 for an array of 256. A size of 6 turns "Mar  1 12:00:00
    // 2025 GMT" into "Mar  1".
    int n = size > 0 ? api->BIO_read(bio, destination, size) : 0;
    if (n > 0) {
      destination[n] = '\0';
      ok = 1;
    }
  }
  api->BIO_free(bio);
  if (!ok) api->ERR_clear_error();
  return ok;
}

// The first certificate of `file` for the validity functions, traced as
// they trace an unreadable file or one without certificate; NULL then.
static x509_st* ReadForValidity(const IpcSslApi* api, const char* fn, const char* file) {
  DbgPlain(260, "[%s] cert chain: %s", fn, file != nullptr ? file : "");
  // Preset so that an unbound table, where ReadFirst is not called, is traced like an unreadable
  // file.
  CertRead how = CERT_UNREADABLE;
  x509_st* cert = api != nullptr ? ReadFirst(api, file, &how) : nullptr;
  if (how == CERT_UNREADABLE) {
    DbgPlain(60, "[%s] Could not read cert chain %s. Assuming everything is OK with the certificate.", fn,
             file != nullptr ? file : "");
  } else if (how == CERT_NONE) {
    DbgPlain(60, "[%s] Could not read certificate data for %s.", fn, file != nullptr ? file : "");
  }
  return cert;
}

// Starts from valid and lets the two date comparisons revoke that, so without a certificate to
// look at the answer stays 1.
int SecIpc_SSL_IsCertificateValid(const char* file) {
  static const char fn[] = "SecIpc_SSL_IsCertificateValid";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "%s", file != nullptr ? file : "");
  const IpcSslApi* api = Api();
  int valid = 1;
  x509_st* cert = ReadForValidity(api, fn, file);
  // A certificate implies a bound table, so `api` is not NULL behind the first test. The two
  // accessors may still be unbound, and `valid` then keeps its 1.
  if (cert != nullptr && api->X509_get0_notBefore != nullptr && api->X509_get0_notAfter != nullptr) {
    // Both times point into the certificate and are usable until X509_free below.
    const asn1_string_st* from = api->X509_get0_notBefore(cert);
    const asn1_string_st* to = api->X509_get0_notAfter(cert);
    char text[256];
    SecIpcAsn1TimeToStr(from, text, 255);
    DbgPlain(60, "Valid from date: %s", text);
    SecIpcAsn1TimeToStr(to, text, 255);
    DbgPlain(60, "Expiration date: %s", text);
    // X509_cmp_current_time is positive for a time in the future and negative for one that has
    // passed. A start date still to come and an end date already behind are thus the two failures.
    if (api->X509_cmp_current_time(from) >= 1) {
      DbgPlain(60, "Certificate \"%s\" not yet valid.", file);
      valid = 0;
    }
    if (api->X509_cmp_current_time(to) < 0) {
      DbgPlain(60, "Certificate \"%s\" expired.", file);
      valid = 0;
    }
  }
  if (cert != nullptr) api->X509_free(cert);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(bool) %s", valid ? "TRUE" : "FALSE");
  return valid;
}

int SecIpc_SSL_GetCertificateValidity(const char* file, char** from, char** to) {
  static const char fn[] = "SecIpc_SSL_GetCertificateValidity";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "%s", file != nullptr ? file : "");
  const IpcSslApi* api = Api();
  int rc = -1;
  x509_st* cert = ReadForValidity(api, fn, file);
  if (cert != nullptr && api->X509_get0_notBefore != nullptr && api->X509_get0_notAfter != nullptr) {
    char start[256];
    char end[256];
    // Both dates are printed into local buffers before an output is written, so a failure of the
    // second leaves `from` and `to` as the caller set them.
    if (SecIpcAsn1TimeToStr(api->X509_get0_notBefore(cert), start, 255) == 1 &&
        SecIpcAsn1TimeToStr(api->X509_get0_notAfter(cert), end, 255) == 1) {
      // Either output may be NULL when the caller wants just one of the dates.
      if (from != nullptr) *from = StrDup(start);
      if (to != nullptr) *to = StrDup(end);
      rc = 0;
    }
  }
  if (cert != nullptr) api->X509_free(cert);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", rc);
  return rc;
}

// ---- common names ----

char* SecIpcGetCertCommonName(x509_st* cert) {
  static const char fn[] = "SecIpcGetCertCommonName";
  const IpcSslApi* api = Api();
  if (cert == nullptr || api == nullptr) {
    DbgPlain(60, "[%s] No certificate!", fn);
    return nullptr;
  }
  const X509_name_st* subject = api->X509_get_subject_name(cert);
  // The search begins after the given position, so -1 includes the first entry. A subject without
  // common name gives a negative index, which ends the lookup.
  int position = subject != nullptr ? api->X509_NAME_get_index_by_NID(subject, IPC_NID_COMMON_NAME, -1) : -1;
  // Each step passes NULL on to the next, so one test of `text` covers a missing subject, name,
  // entry or value.
  X509_name_entry_st* entry = position >= 0 ? api->X509_NAME_get_entry(subject, position) : nullptr;
  asn1_string_st* data = entry != nullptr ? api->X509_NAME_ENTRY_get_data(entry) : nullptr;
  const unsigned char* text = data != nullptr ? api->ASN1_STRING_data(data) : nullptr;
  if (text == nullptr) {
    DbgPlain(60, "[%s] Certificate without common name!", fn);
    return nullptr;
  }
  // The text lies inside the certificate. The copy lets callers free the certificate at once, as
  // IpcGetPeerCommonName does.
  return StrDup(reinterpret_cast<const char*>(text));
}

const char* IpcGetPeerCommonName(int handle) {
  static const char fn[] = "IpcGetPeerCommonName";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "handle:%d", handle);
  IpcEntry* entry = IpcLookupEntry(handle, fn);
  const IpcSslApi* api = Api();
  if (entry == nullptr || entry->ssl == nullptr || api == nullptr) {
    DbgFcnOut(rcsid, __LINE__, fn, 260, "(str) %s", "<null>");
    return nullptr;
  }
  // An empty `cls` means that no name has been stored yet. Failures are not stored, so the next
  // call asks the TLS session again.
  if (entry->certName.cls == nullptr) {
    x509_st* cert = api->SSL_get_peer_certificate(entry->ssl);
    if (cert == nullptr) {
      DbgPlain(60, "[%s] No peer certificate received!", "SecIpcGetPeerCommonName");
      DbgFcnOut(rcsid, __LINE__, fn, 260, "(str) %s", "<null>");
      return nullptr;
    }
    char* name = SecIpcGetCertCommonName(cert);
    if (name == nullptr) {
      DbgPlain(60, "[%s] Peer certificate common name error!", "SecIpcGetPeerCommonName");
    } else {
      // The entry takes over the heap text, so it must not be freed here; the pointer returned
      // below is the entry's own string.
      CmnVarStrAttach(&entry->certName, name);
    }
    // SSL_get_peer_certificate hands out a counted reference, which has to be given back whether
    // or not a name was found.
    api->X509_free(cert);
  }
  const char* text = entry->certName.cls != nullptr ? CmnVarGetString(&entry->certName) : nullptr;
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(str) %s", text != nullptr ? text : "<null>");
  return text;
}

char* IpcGetCertFileCommonName(void) {
  static const char fn[] = "IpcGetCertFileCommonName";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "%s", "");
  const IpcSslApi* api = Api();
  const char* file = Sconfig_getCertificateChainFile(SecIpcConfigNow());
  DbgPlain(260, "[%s] cert chain: %s", fn, file != nullptr ? file : "");
  x509_st* cert = nullptr;
  if (api != nullptr && file != nullptr) {
    // Lets OpenSSL read the file itself instead of going through ReadFirst, so no CmnGetFileLen
    // failure can touch the error record.
    bio_st* bio = api->BIO_new(api->BIO_s_file());
    if (bio != nullptr) {
      // This is the call behind OpenSSL's BIO_read_filename macro. The const_cast is there because
      // BIO_ctrl takes a plain void pointer.
      if (api->BIO_ctrl(bio, IPC_BIO_C_SET_FILENAME, IPC_BIO_CLOSE_READ, const_cast<char*>(file)) > 0) {
        cert = api->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      }
      api->BIO_free(bio);
    }
    if (cert == nullptr) api->ERR_clear_error();
  }
  char* name = nullptr;
  if (cert == nullptr) {
    DbgPlain(60, "[%s] Error: file %s cannot be read!", fn, file != nullptr ? file : "");
  } else {
    name = SecIpcGetCertCommonName(cert);
    DbgPlain(60, "[%s] cert chain CN: %s", fn, name != nullptr ? name : "");
    api->X509_free(cert);
  }
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(str) %s", name != nullptr ? name : "<null>");
  return name;
}

// ---- fingerprints ----

char* SecIpcDigestText(const unsigned char* digest, unsigned int count) {
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < count; i++) {
    // Comparing i + 1 with `count` avoids count - 1, which would wrap for 0. The bytes 0a and ff
    // become "0a:ff\n"; two digits, a separator and the NUL fill `pair` exactly.
    snprintf(pair, sizeof pair, i + 1 < count ? "%02x:" : "%02x\n", digest[i]);
    text += pair;
  }
  return StrDup(text.c_str());
}

// Works as a staircase: each stage runs only if the one before left its object, and a failing
// stage logs its own name. One cleanup at the end thus serves all outcomes, and the outputs are
// written in the last stage alone.
int SecIpc_SSL_ReadCertBuffer(const char* buffer, int length, char** subject, char** fingerprint) {
  static const char fn[] = "SecIpc_SSL_ReadCertBuffer";
  DbgFcnIn(rcsid, __LINE__, fn, 260, "length:%d", length);
  const IpcSslApi* api = Api();
  int rc = 0;
  bio_st* bio = nullptr;
  x509_st* cert = nullptr;
  if (api != nullptr && buffer != nullptr && length > 0) {
    bio = api->BIO_new_mem_buf(buffer, length);
    if (bio == nullptr) SecIpcLogSslError(fn, "BIO_new_mem_buf", nullptr, 0);
  }
  if (bio != nullptr) {
    // The PEM reader skips text ahead of the first certificate and stops after it, so leading
    // remarks and further certificates do no harm.
    cert = api->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) SecIpcLogSslError(fn, "PEM_read_bio_X509", nullptr, 0);
  }
  const evp_md_st* md = nullptr;
  if (cert != nullptr) {
    // The digest description belongs to OpenSSL and is not freed.
    md = api->EVP_get_digestbyname("SHA1");
    if (md == nullptr) SecIpcLogSslError(fn, "EVP_get_digestbyname", nullptr, 0);
  }
  if (md != nullptr) {
    // 64 bytes hold the longest digest OpenSSL produces; SHA-1 fills 20 of them, which gives a
    // text of 60 characters.
    unsigned char digest[64];
    unsigned int count = 0;
    if (api->X509_digest(cert, md, digest, &count) != 1 || count == 0 || count > sizeof digest) {
      SecIpcLogSslError(fn, "X509_digest", nullptr, 0);
    } else {
      char line[1024];
      OneLine(api, api->X509_get_subject_name(cert), line, sizeof line);
      if (subject != nullptr) *subject = StrDup(line);
      if (fingerprint != nullptr) *fingerprint = SecIpcDigestText(digest, count);
      rc = 1;
    }
  }
  if (cert != nullptr) api->X509_free(cert);
  if (bio != nullptr) api->BIO_free(bio);
  DbgFcnOut(rcsid, __LINE__, fn, 260, "(int) %d", rc);
  return rc;
}
