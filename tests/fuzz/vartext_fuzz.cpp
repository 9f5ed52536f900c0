// Fuzz target for the readers of variant texts and files.
//
// The first input byte chooses the reader flags; the rest is the text.  It is
// read in the own notation (as it stands and as base64, with and without
// braces around the top level), which must leave the text exactly as it was;
// the value read is written in every form, and the text written of a value
// read without error must read back, without error, to the same text.  Then the text is read as the files a program
// keeps (variant file, lines, INI, a whole string), as the security
// configuration files of the IPC library (client and server: every key and
// every host's values asked for, the certificate-file defaults stored, the
// server document pruned and saved) and as a string-message field of a peer.
// A crash, a sanitizer report, a leak, a changed input, a round trip that
// changes the text, a protocol number outside the three TLS versions or a
// host-list answer outside -1..2 is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmn/core/safemem.h"
#include "cmn/msg/strmsg.h"
#include "cmn/var/var.h"
#include "cmn/var/varfile.h"
#include "cmn/var/varstr.h"
#include "cmn/var/vartext.h"
#include "fuzzcommon.h"
#include "ipc/sconfig.h"
#include "ipc/sconfigpeer.h"

namespace {

volatile size_t sink;
std::string file;

std::string Write(const Variant* v, int32_t flags) {
  char* text = CmnVarToTextFlags(v, flags);
  std::string out = text != nullptr ? text : "";
  safe_free(text, "vartext_fuzz", __LINE__);
  return out;
}

// Reads `text` with `flags` and checks that the reader gave it back intact.
// Returns false after a syntax error (the value is then what was read before
// it).
bool Read(Variant* out, std::vector<char> text, int32_t flags) {
  std::vector<char> before = text;
  VarTextOptions options = {};
  options.flags = flags;
  CmnVarParse(out, text.data(), &options);
  if (text != before) abort();
  return options.status == 0;
}

void ReadFiles() {
  Variant v = VarUndef;
  CmnVarLoadFile(&v, file.c_str());
  sink = sink + Write(&v, VAR_TEXT_FILE).size();
  CmnVarFree(&v);
  CmnVarLoadFileAs(&v, file.c_str(), VAR_FILE_STRING);
  CmnVarFree(&v);
  CmnVarLoadFileAs(&v, file.c_str(), VAR_FILE_LINES);
  CmnVarFree(&v);
  CmnVarLoadLines(&v, file.c_str(), 0);
  CmnVarFree(&v);
  CmnVarLoadIniFile(&v, file.c_str(), 0);
  Variant ini = VarUndef;
  CmnVarNewString(&ini, "");
  CmnVarWriteIni(&v, &ini);
  CmnVarFree(&ini);
  CmnVarFree(&v);
}

// The file read as the client configuration: every client key.
void ReadClientConfig(Sconfig* s) {
  Sconfig_readClientConfig(s);
  Sconfig_isSecureEnabled(s);
  for (const char* key : {"tls_version_min", "tls_version_max", "enabled"}) {
    int version = Sconfig_getTlsVersion(s, key);
    if (version != 0 && version != SCONFIG_TLS1 && version != SCONFIG_TLS1_1 && version != SCONFIG_TLS1_2) abort();
  }
  Sconfig_getAllowCmd(s);
  Sconfig_getCertificateChainFile(s);
  Sconfig_getPrivateKeyFile(s);
  Sconfig_getTrustedCertificatesFile(s);
}

// The file read as the server configuration: every host's values, the host
// list of all of them, then pruned and saved over the file.
void ReadServerConfig(Sconfig* s) {
  Sconfig_readServerConfig(s);
  std::string hosts;
  VarIter it = CmnVarIterBegin(&s->server.doc);
  while (CmnVarIterNext(&it)) {
    const char* host = CmnVarIterKey(&it);
    if (host == nullptr) continue;
    Sconfig_getCertTrustedCA(s, host);
    Sconfig_getCertGenerated(s, host);
    Sconfig_getCertGeneratedEx(s, host);
    hosts += std::string(host) + " ";
  }
  int type = Sconfig_getPeersTypeEx(s, hosts.c_str());
  if (type < -1 || type > 2) abort();
  Sconfig_pruneServerConfig(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  // The file is also the client and the server configuration.
  file = fz::ScratchDir() + "/config";
  snprintf(cmnPanConfigClient, sizeof cmnPanConfigClient, "%s", fz::ScratchDir().c_str());
  snprintf(cmnPanConfig, sizeof cmnPanConfig, "%s", fz::ScratchDir().c_str());
  snprintf(cmnPanClientCertificates, sizeof cmnPanClientCertificates, "%s/certificates", fz::ScratchDir().c_str());
  unsetenv("ZR4_ECC_CLIENTCONFIG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  int32_t flags = (data[0] & 1 ? VAR_TEXT_TOPLEVEL : 0) | (data[0] & 2 ? VAR_TEXT_BASE64 : 0);
  const uint8_t* text = data + 1;
  size_t length = size - 1;

  Variant v = VarUndef;
  bool sound = Read(&v, fz::Text(text, length), flags);
  std::string own = Write(&v, VAR_TEXT_ONELINE);
  sink = sink + Write(&v, 0).size() + Write(&v, VAR_TEXT_JSON).size() +
         Write(&v, VAR_TEXT_JSON | VAR_TEXT_XML).size() + Write(&v, VAR_TEXT_XML).size() +
         Write(&v, VAR_TEXT_MASK).size();
  // What the writer makes of a value read without error reads back to the
  // same value (a partial value after an error may hold entries that the own
  // notation cannot express).
  if (sound && !own.empty()) {
    Variant again = VarUndef;
    if (!Read(&again, std::vector<char>(own.begin(), own.end() + 1), 0)) abort();
    if (Write(&again, VAR_TEXT_ONELINE) != own) abort();
    CmnVarFree(&again);
  }
  CmnVarFree(&v);

  fz::WriteFile(file, text, length);
  ReadFiles();
  Sconfig config = sconfigUndef;
  ReadClientConfig(&config);
  ReadServerConfig(&config);
  Sconfig_free(&config);

  // A value as one string-message field of a peer.
  StrMsg m{};
  std::string body = std::string("7\0 ", 3) + std::string(reinterpret_cast<const char*>(text), length);
  fz::Exact exact(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (StrParseInitL(&m, exact.get(), exact.size()) == 7) {
    CmnVarFromStr(&v, &m);
    CmnVarFree(&v);
  }
  StrMsgFreeBuffersL(&m);
  fz::Clear();
  return 0;
}
