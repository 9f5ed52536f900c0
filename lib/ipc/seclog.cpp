// OpenSSL failure lines and the BIO trace.  Everything goes through the
// bound table of IpcGlobal; without it nothing is written.
#include "ipc/seclog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipcglobal.h"

// The bound table, or NULL while TLS is not loaded.
static const IpcSslApi* BoundApi(void) {
  // The table counts as bound when ERR_get_error is set. Entries used only in some cases, such as
  // SSL_get_error or BIO_method_name, are tested again where they are called.
  IpcGlobal* global = IpcPeekGlobal();
  if (global == nullptr || global->tls.api.ERR_get_error == nullptr) return nullptr;
  return &global->tls.api;
}

void SecIpcLogSslError(const char* function, const char* call, const ssl_st* ssl, int result) {
  // This comes before any other call, because the OpenSSL and trace calls below may overwrite
  // errno.
  int savedErrno = errno;
  const IpcSslApi* api = BoundApi();
  if (api == nullptr) return;
  char text[256];
  if (ssl != nullptr && api->SSL_get_error != nullptr) {
    // SSL_get_error looks at the error queue to tell kinds of failure apart, so it has to run
    // before ERR_get_error takes an entry off that queue.
    int code = api->SSL_get_error(ssl, result);
    api->ERR_error_string_n((unsigned long)code, text, sizeof text);
    DbgPlain(260, "[%s] %s(%p) %d ssl: %d '%s'", function, call, (const void*)ssl, result, code, text);
  }
  unsigned long error = api->ERR_get_error();
  api->ERR_error_string_n(error, text, sizeof text);
  DbgPlain(260, "[%s] %s(%p) %d err: %d '%s'", function, call, (const void*)ssl, result, (int)error, text);
  snprintf(text, sizeof text, "%s", strerror(savedErrno));
  DbgPlain(260, "[%s] %s(%p) %d ern: %d '%s'", function, call, (const void*)ssl, result, savedErrno, text);
  errno = savedErrno;
}

void SecIpcSetBioCallbacks(ssl_st* ssl, const char* name) {
  // With the level off, the BIOs are not touched at all, so the trace costs nothing per operation.
  if (!DbgIsLevelOn(SEC_BIO_TRACE_LEVEL)) return;
  const IpcSslApi* api = BoundApi();
  if (api == nullptr || ssl == nullptr) return;
  bio_st* rbio = api->SSL_get_rbio(ssl);
  bio_st* wbio = api->SSL_get_wbio(ssl);
  // Both old callbacks are read before either is replaced. The two sides are often one and the
  // same BIO, and reading after the first install would then show the trace callback as the old
  // one.
  IpcBioCallback rcb = rbio != nullptr ? api->BIO_get_callback(rbio) : nullptr;
  IpcBioCallback wcb = wbio != nullptr ? api->BIO_get_callback(wbio) : nullptr;
  DbgPlain(SEC_BIO_TRACE_LEVEL, "[%s] BIO: %p(%p) %p(%p)", name != nullptr ? name : "", (void*)rbio,
           reinterpret_cast<void*>(rcb), (void*)wbio, reinterpret_cast<void*>(wcb));
  if (rbio != nullptr) api->BIO_set_callback(rbio, SecIpcBioTraceCallback);
  if (wbio != nullptr) api->BIO_set_callback(wbio, SecIpcBioTraceCallback);
}

// The BIO's descriptor.  BIO_ctrl would run this callback again, so the
// callback is taken off the BIO for the call.
static int BioDescriptor(const IpcSslApi* api, bio_st* bio) {
  IpcBioCallback callback = api->BIO_get_callback(bio);
  api->BIO_set_callback(bio, nullptr);
  long fd = api->BIO_ctrl(bio, IPC_BIO_C_GET_FD, 0, nullptr);
  // Without this step the trace would end after the first read or write of the BIO.
  api->BIO_set_callback(bio, callback);
  return (int)fd;
}

long SecIpcBioTraceCallback(bio_st* bio, int operation, const char* data, int length, long argument, long result) {
  (void)argument;
  // Worked out before the early return, so the BIO gets its proper answer even when nothing is
  // traced. Operation 2 with result 7 gives 1, which lets the read go on; 0x82 with result 5 gives
  // 5.
  long rc = (operation & IPC_BIO_CB_RETURN) != 0 ? result : 1;
  const IpcSslApi* api = BoundApi();
  // The level is asked again on each call, since the callback stays on the BIO if the level is
  // switched off later.
  if (!DbgIsLevelOn(SEC_BIO_TRACE_LEVEL) || api == nullptr || bio == nullptr) return rc;
  char name[256] = "";
  if (api->BIO_method_name != nullptr) {
    const char* method = api->BIO_method_name(bio);
    snprintf(name, sizeof name, "%s", method != nullptr ? method : "");
  }
  // This only decides whether "fd=" is added to the read and write lines.
  bool descriptorType = api->BIO_method_type != nullptr && (api->BIO_method_type(bio) & IPC_BIO_TYPE_DESCRIPTOR) != 0;
  char text[512];
  switch (operation) {
    case 1:
      snprintf(text, sizeof text, "Free - %s", name);
      break;
    case 2:
    case 3: {
      const char* verb = operation == 2 ? "read" : "write";
      int fd = BioDescriptor(api, bio);
      if (descriptorType) {
        snprintf(text, sizeof text, "%s(%d, %d) - %s fd=%d", verb, fd, length, name, fd);
      } else {
        snprintf(text, sizeof text, "%s(%d, %d) - %s", verb, fd, length, name);
      }
      break;
    }
    case 4:
      snprintf(text, sizeof text, "puts() - %s", name);
      break;
    case 5:
      snprintf(text, sizeof text, "gets(%d) - %s", length, name);
      break;
    case 6:
      snprintf(text, sizeof text, "ctrl(%d) - %s", length, name);
      break;
    case IPC_BIO_CB_RETURN | 2:
    case IPC_BIO_CB_RETURN | 3: {
      // A length of 300 is cut to 256, while 3 stays 3. With NULL data or a length of 0 or less
      // there is no dump, only the return line.
      int n = length < 256 ? length : 256;
      if (data != nullptr && n > 0) DbgDumpMemDefault(SEC_BIO_TRACE_LEVEL, "BIO data     :", data, n, n);
      snprintf(text, sizeof text, "%s return %ld", operation == (IPC_BIO_CB_RETURN | 2) ? "read" : "write", result);
      break;
    }
    case IPC_BIO_CB_RETURN | 4:
      snprintf(text, sizeof text, "puts return %ld", result);
      break;
    case IPC_BIO_CB_RETURN | 5:
      snprintf(text, sizeof text, "gets return %ld", result);
      break;
    case IPC_BIO_CB_RETURN | 6:
      snprintf(text, sizeof text, "ctrl return %ld", result);
      break;
    // Codes without a case land here with their decimal value, so 0x99 is traced as 153. The
    // return value still follows bit 0x80.
    default:
      snprintf(text, sizeof text, "bio callback - unknown type (%d)", operation);
      break;
  }
  DbgPlain(SEC_BIO_TRACE_LEVEL, "BIO[%p]:%s", (void*)bio, text);
  return rc;
}
