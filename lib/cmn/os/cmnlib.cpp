// Run-time library loading over dlopen/dlsym/dlclose.  The loader's error
// text is taken once per failure (dlerror clears it) and becomes the system
// error text of the marked error.
#include "cmn/os/cmnlib.h"

#include <dlfcn.h>

#include <string>

#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmnlib.cpp#1 $";

// The error record is cleared (info included) and 1026 marked by `function`
// with "<what>: <loader error>" as system error text.
static void MarkLoaderError(const char* function, const char* what, const char* loaderError, int line) {
  ErhClear(rcsid, line);
  ErhSetInfo("");
  ErhMark(ERH_SYSERR, 0, function, ERH_SEV_MAJOR, rcsid, line);
  std::string text = std::string(what) + ": " + (loaderError != nullptr ? loaderError : "<null>");
  ErhSetSysErrText(text.c_str());
}

// dlopen traced under the name of the public entry point `caller`.
static void* LoadAs(const char* caller, const char* path, int flags) {
  void* handle = dlopen(path, flags);
  if (handle != nullptr) {
    DbgPlain(30, "[%s] Loaded '%s' = %p", caller, path, handle);
    return handle;
  }
  const char* err = dlerror();
  DbgPlain(30, "[%s] Error loading %s: %s", caller, path != nullptr ? path : "NULL", err != nullptr ? err : "<null>");
  MarkLoaderError("dlopen", path != nullptr ? path : "NULL", err, __LINE__);
  return nullptr;
}

void* ZR4_LoadLibrary(const char* path, int flags) { return LoadAs("ZR4_LoadLibrary", path, flags); }

void* ZR4_LoadLibraryNow(const char* path) { return LoadAs("ZR4_LoadLibraryNow", path, RTLD_NOW); }

void* ZR4_GetProcAddress(void* handle, const char* name) {
  dlerror();
  void* address = handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr;
  if (address != nullptr) return address;
  const char* err = dlerror();
  DbgPlain(30, "[%s] Error loading %s: %s", "ZR4_GetProcAddress", name != nullptr ? name : "",
           err != nullptr ? err : "<null>");
  MarkLoaderError("dlsym", name != nullptr ? name : "", err, __LINE__);
  return nullptr;
}

int ZR4_FreeLibrary(void** holder, int /*flags*/) {
  if (holder == nullptr || *holder == nullptr) return 0;
  if (dlclose(*holder) != 0) {
    const char* err = dlerror();
    DbgPlain(30, "[ZR4_FreeLibrary] Error unloading lib %p: %s", *holder, err != nullptr ? err : "<null>");
    return 0;
  }
  *holder = nullptr;
  return 1;
}
