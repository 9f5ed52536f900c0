// The change-log provider loader.
//
// State: the five entry points, the provider's context and the library
// handle are set together by ClpLoad and cleared together by ClpFree.  The
// context is only ever a value the provider returned as a context: the
// "refuse" (NULL) and "abort" (-1) answers of clp_init leave it NULL, so that
// no such value is ever handed back to the provider.
#include "clp/clphandler.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cmn/core/codes.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

// Opens the optional provider library at run time, starts it for one mount point and later shuts
// it down. ClpLoad looks up the five functions, publishes them in the process-wide pointers and
// calls clp_init, whose answer decides the result code. Callers then work through those pointers
// with _clp_ctx until ClpFree ends the provider and clears everything but clp_flags. A load that
// stops after the library was opened leaves it open, so ClpFree has to run before the next
// ClpLoad.
static const char rcsid[] = "$Id: /src/da/clp/clphandler.cpp#1 $";

// Trace level of the loader.
static const int kLevel = 66;

ClpInitFn _clp_init = nullptr;
ClpHasNextFn _clp_ftw_hasNext = nullptr;
ClpGetNextFn _clp_ftw_getNext = nullptr;
ClpRestorePostExecFn _clp_restore_post_exec = nullptr;
ClpCloseFn _clp_close = nullptr;
void* _clp_ctx = nullptr;
int clp_flags = 0;
void* clp_library = nullptr;

// The empty string keeps the %s arguments valid when dlerror has nothing to tell. Reading the
// error also clears it, so callers fetch it once and use the text for both trace and report.
static const char* LoaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "";
}

// The returns of ClpLoad go through here, so that each DbgFcnIn is paired with an exit trace that
// shows the result code.
static int LeaveLoad(int rc) {
  DbgFcnOut(rcsid, __LINE__, "ClpLoad", kLevel, "(int) %d", rc);
  return rc;
}

int ClpLoad(const char* mountPoint, int64_t value, int flags) {
  static const char fn[] = "ClpLoad";
  const char* mount = mountPoint != nullptr ? mountPoint : "";
  DbgFcnIn(rcsid, __LINE__, fn, kLevel, "mount:%s, value:%lld, flags:%d", mount, (long long)value, flags);
  // Stored ahead of the early returns, so the flags are recorded even when no provider is
  // configured.
  clp_flags = flags;
  const char* path = getenv("ZR4_CLP_LIBRARY_PATH");
  if (path == nullptr || path[0] == '\0') {
    DbgPlain(kLevel, "clp_handler.c in function %s: No change log provider library specified in environment", fn);
    return LeaveLoad(CLP_LOAD_NOT_USED);
  }

  dlerror();
  void* library = dlopen(path, RTLD_NOW);
  if (library == nullptr) {
    const char* why = LoaderError();
    DbgPlain(kLevel, "clp_handler.c in function %s: Cannot load the specified library \"%s\". Error: %s", fn, path,
             why);
    ErhReport(fn, ERH_SEV_WARNING, NlsPackMessage(CLP_MSG_SET, CLP_MSG_LOAD_FAILED, path, why), rcsid, __LINE__);
    return LeaveLoad(CLP_LOAD_NOT_USED);
  }
  // Recorded before the symbol lookup: the early return for a missing function does not close the
  // library, and ClpFree finds the handle here.
  clp_library = library;

  struct Entry {
    const char* name;
    void** slot;
  };
  // The symbols are collected locally first. If only the fifth, clp_close, is missing, the four
  // already found never reach the global pointers.
  void* found[5] = {};
  const Entry entries[] = {{"clp_init", &found[0]},
                           {"clp_hasNext", &found[1]},
                           {"clp_getNext", &found[2]},
                           {"clp_restore_post_exec", &found[3]},
                           {"clp_close", &found[4]}};
  for (const Entry& e : entries) {
    dlerror();
    *e.slot = dlsym(library, e.name);
    if (*e.slot == nullptr) {
      const char* why = LoaderError();
      DbgPlain(kLevel, "clp_handler.c in function %s: Cannot load function \"%s\" from library \"%s\". Error: %s", fn,
               e.name, path, why);
      ErhReport(fn, ERH_SEV_WARNING, NlsPackMessage(CLP_MSG_SET, CLP_MSG_SYMBOL_MISSING, e.name, path, why), rcsid,
                __LINE__);
      return LeaveLoad(CLP_LOAD_NOT_USED);
    }
  }
  _clp_init = reinterpret_cast<ClpInitFn>(found[0]);
  _clp_ftw_hasNext = reinterpret_cast<ClpHasNextFn>(found[1]);
  _clp_ftw_getNext = reinterpret_cast<ClpGetNextFn>(found[2]);
  _clp_restore_post_exec = reinterpret_cast<ClpRestorePostExecFn>(found[3]);
  _clp_close = reinterpret_cast<ClpCloseFn>(found[4]);

  void* context = _clp_init(mount, value, flags, clp_reportHook);
  if (context == nullptr) {
    DbgPlain(kLevel, "clp_handler.c in function %s: CLP API refusing to handle mount-point %s", fn, mount);
    ErhReport(fn, ERH_SEV_WARNING, NlsPackMessage(CLP_MSG_SET, CLP_MSG_REFUSED, mount), rcsid, __LINE__);
    return LeaveLoad(CLP_LOAD_NOT_USED);
  }
  // The abort answer is not NULL and needs its own test; stored in _clp_ctx, it would be passed to
  // clp_close by ClpFree.
  if (context == CLP_INIT_ABORT) {
    DbgPlain(kLevel, "clp_handler.c in function %s: CLP-API requested abort", fn);
    ErhReport(fn, ERH_SEV_CRITICAL, NlsPackMessage(CLP_MSG_SET, CLP_MSG_ABORT), rcsid, __LINE__);
    return LeaveLoad(CLP_LOAD_ABORT);
  }
  _clp_ctx = context;
  DbgPlain(kLevel, "clp_handler.c in function %s: CLP API was initialized properly from the %s API library", fn, path);
  ErhReport(fn, ERH_SEV_NORMAL, NlsPackMessage(CLP_MSG_SET, CLP_MSG_ACTIVE, path), rcsid, __LINE__);
  return LeaveLoad(CLP_LOAD_ACTIVE);
}

void ClpFree(void) {
  static const char fn[] = "ClpFree";
  DbgFcnIn(rcsid, __LINE__, fn, kLevel, "%s", "");
  if (clp_library != nullptr) {
    // clp_close is code inside the library and must run before dlclose. After a refusal, an abort
    // or a missing function the context is NULL, and the library is unloaded without this call.
    if (_clp_ctx != nullptr && _clp_close != nullptr) {
      DbgPlain(kLevel, "clp_handler.c in function %s: Freeing CLP library.", fn);
      _clp_close(_clp_ctx, 0);
    }
    if (dlclose(clp_library) == 0) {
      DbgPlain(kLevel, "clp_handler.c in function %s: Library handle successfully closed.", fn);
    } else {
      DbgPlain(kLevel, "clp_handler.c in function %s: Problems closing the Library handle.", fn);
    }
  }
  // Cleared even when dlclose fails, so a second ClpFree finds nothing to close.
  clp_library = nullptr;
  _clp_ctx = nullptr;
  _clp_init = nullptr;
  _clp_ftw_hasNext = nullptr;
  _clp_ftw_getNext = nullptr;
  _clp_restore_post_exec = nullptr;
  _clp_close = nullptr;
  DbgPlain(kLevel, "clp_handler.c function %s. EXIT", fn);
  DbgFcnOut(rcsid, __LINE__, fn, kLevel, "%s", "");
}

// Longest provider text in a report.
static const int kReportTextMax = 2038;

extern "C" void clp_reportHook(int severity, const char* format, ...) {
  static const char prefix[] = "\tCLP-API: ";
  // The prefix has 10 characters, so the buffer holds 10 + 2038 + 1 = 2049 bytes.
  char text[sizeof prefix - 1 + kReportTextMax + 1];
  snprintf(text, sizeof text, "%s", prefix);
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    // Starts on the prefix's terminating NUL at offset 10 and writes at most 2039 bytes including
    // its own NUL, which just fills the buffer. With a NULL format the prefix is reported alone.
    vsnprintf(text + sizeof prefix - 1, kReportTextMax + 1, format, ap);
    va_end(ap);
  }
  ErhReport("CLP-API", severity, text, rcsid, __LINE__);
}
