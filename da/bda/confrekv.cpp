// The system-recovery module: loading its entry points, the assembly of the
// recovery files in its fixed order of calls, and its message callback.
//
// A module record is loaded, used for one module session and unloaded within
// one call of this file; nothing of it outlives the call.  After a
// successful rekv_init the collected data is always discarded (kind 4, then
// kind 1) and the session freed, whatever failed in between.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bda/configuration.h"
#include "bda/confint.h"
#include "cmn/os/panpaths.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "shared/bdamsg.h"

// Drives the system-recovery library through dlopen to produce the recovery files below a
// directory the caller names. ConfRecoveryInfoAssemble creates the data directory, binds the
// library's functions into a ConfRekvModule, opens a session and hands it to Collect. Collect
// finishes the system data before it starts the extended data and stops at the first failed step,
// apart from the callback registration. Cleanup stays with ConfRecoveryInfoAssemble, so Collect
// may return from any point.
static const char rcsid[] = "$Id: /src/da/bda/confrekv.cpp#1 $";

static const int kLevel = 20;

// The four long entry-point names, in 40-byte entries.
static const char kLongNames[4][40] = {
    "rekv_collect_recovery_information",
    "rekv_discard_recovery_information",
    "rekv_verify_recovery_information",
    "rekv_recovery_information_action",
};

static std::string ModulePath(void) { return std::string(cmnPanLib) + "/librekv.so"; }

// Accepts a record that was never loaded or is already unloaded: lib is null then and dlclose is
// skipped. The function pointers are cleared because they may point into unmapped code afterwards.
void ConfUnloadRekvModule(ConfRekvModule* module) {
  if (module->lib != nullptr) dlclose(module->lib);
  *module = ConfRekvModule{};
  module->session = -1;
}

// All or nothing: on -1 the record is already unloaded, on 0 the caller owes a
// ConfUnloadRekvModule. A set other than CONF_SET_BACKUP binds only init, free and hasKrvi;
// pointers outside the chosen set stay null.
int ConfLoadRekvModule(ConfRekvModule* module, int set) {
  *module = ConfRekvModule{};
  module->session = -1;
  std::string path = ModulePath();
  module->lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module->lib == nullptr) {
    const char* why = dlerror();
    DbgPlain(-2, "[%s] Cannot load %s library, error=%s.", "ConfLoadRekvModule", path.c_str(), why != nullptr ? why : "");
    return -1;
  }
  // Drops any older pending error, so that the text read below can only come from these lookups.
  dlerror();
  auto bind = [&](const char* name) { return dlsym(module->lib, name); };
  bool ok = true;
  // Notes a missing symbol and lets the lookups go on, so one check of ok covers them all.
  auto need = [&](void* symbol) {
    if (symbol == nullptr) ok = false;
    return symbol;
  };
  module->init = reinterpret_cast<decltype(module->init)>(need(bind("rekv_init")));
  module->free = reinterpret_cast<decltype(module->free)>(need(bind("rekv_free")));
  if (set == CONF_SET_BACKUP) {
    // The indices must match the order in kLongNames: a swapped pair would still bind, and the
    // casts would hide the mismatch.
    module->collect = reinterpret_cast<decltype(module->collect)>(need(bind(kLongNames[0])));
    module->discard = reinterpret_cast<decltype(module->discard)>(need(bind(kLongNames[1])));
    module->verify = reinterpret_cast<decltype(module->verify)>(need(bind(kLongNames[2])));
    module->action = reinterpret_cast<decltype(module->action)>(need(bind(kLongNames[3])));
    module->registerCallback =
        reinterpret_cast<decltype(module->registerCallback)>(need(bind("rekv_register_callback")));
  } else {
    module->hasKrvi = reinterpret_cast<decltype(module->hasKrvi)>(need(bind("rekv_has_krvi")));
  }
  if (!ok) {
    // Fetched before the unload, because dlclose may change the pending error.
    const char* why = dlerror();
    DbgPlain(-2, "[%s] Failed to map one or more symbols from %s, error=%s!", "ConfLoadRekvModule", path.c_str(),
             why != nullptr ? why : "");
    ConfUnloadRekvModule(module);
    return -1;
  }
  return 0;
}

// The buffer needs CONF_MESSAGE_MAX + 1 bytes. Callers must use the returned pointer, since null
// or unconvertible text yields a literal and leaves no usable text in the buffer. Longer text is
// cut.
const char* ConfMessageText(const wchar_t* text, char* buffer) {
  if (text == nullptr) return "Message unknown/invalid.";
  // wcstombs leaves the buffer unterminated when the text fills it: the last
  // byte is kept for the terminator in every case.
  size_t n = wcstombs(buffer, text, CONF_MESSAGE_MAX);
  if (n == static_cast<size_t>(-1)) return "Message unknown/invalid.";
  // A result of 5 sets index 5; a result of CONF_MESSAGE_MAX sets the extra last byte.
  buffer[n < CONF_MESSAGE_MAX ? n : CONF_MESSAGE_MAX] = '\0';
  return buffer;
}

extern "C" void KRVCallback(const wchar_t* text) {
  char converted[CONF_MESSAGE_MAX + 1];
  std::string report = std::string("\t") + ConfMessageText(text, converted) + "\n";
  ErhReport("KRVCallback", ERH_SEV_NORMAL, report.c_str(), rcsid, __LINE__);
}

// An action with a zeroed block holding `path` and `status`.
static int Action(ConfRekvModule* m, int action, const char* path, int32_t* status, int kind) {
  RekvActionArgs args;
  memset(&args, 0, sizeof args);
  // Passed on unread: it may be null or, for the status action, a number in a pointer's place.
  args.path = path;
  args.status = status;
  return m->action(m->session, action, &args, kind);
}

// The calls after rekv_init succeeded; the module is left loaded.
static int Collect(ConfRekvModule* m, const std::string& dataDir) {
  std::string srd = dataDir + "/recovery.srd";
  // The steps are chained through rc, so the first failure skips the rest and its code is the one
  // traced.
  int rc = m->collect(m->session, REKV_KIND_SYSTEM);
  if (rc == 0) rc = m->verify(m->session, REKV_KIND_SYSTEM);
  if (rc == 0) rc = Action(m, REKV_ACTION_WRITE, srd.c_str(), nullptr, REKV_KIND_SYSTEM);
  if (rc != 0) {
    DbgPlain(-2, "[%s] Cannot collect the system information, rc=%d.", "ConfRecoveryInfoAssemble", rc);
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR, BDA_MSG_CONF_SYSTEM);
    return -1;
  }
  BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_NORMAL, BDA_MSG_CONF_COLLECTING);
  BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_NORMAL, BDA_MSG_CONF_EXT_START);
  // A failed registration is only traced; the collection does not depend on it.
  if (m->registerCallback(m->session, KRVCallback, 0) != 0)
    DbgPlain(kLevel, "[%s] The message callback was not registered.", "ConfRecoveryInfoAssemble");

  rc = m->collect(m->session, REKV_KIND_EXTENDED);
  if (rc != 0) {
    DbgPlain(-2, "[%s] Cannot collect the extended recovery information, rc=%d.", "ConfRecoveryInfoAssemble", rc);
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR,
               rc == REKV_NO_SPACE ? BDA_MSG_CONF_NO_SPACE : BDA_MSG_CONF_EXTENDED);
    return -1;
  }
  int32_t status = 0;
  // The path slot carries the number 1 here, not an address, so it must never be dereferenced on
  // this side.
  rc = Action(m, REKV_ACTION_STATUS, reinterpret_cast<const char*>(1), &status, REKV_KIND_EXTENDED);
  if (rc != 0 || status == REKV_STATUS_CRITICAL) {
    // Only a critical status is traced here. The cast through uint32_t stops sign extension: -1
    // prints as 4294967295.
    if (rc == 0)
      DbgPlain(-2, "[%s] Critical error reported by the KRV module, status=%lu.\n", "ConfRecoveryInfoAssemble",
               static_cast<unsigned long>(static_cast<uint32_t>(status)));
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR, BDA_MSG_CONF_EXTENDED);
    return -1;
  }
  // Despite the word in the trace, a failed signing ends the assembly before the extended write.
  if (Action(m, REKV_ACTION_SIGN, nullptr, nullptr, REKV_KIND_EXTENDED) != 0) {
    DbgPlain(-2, "[%s] Warning: cannot sign the Recovery Set.\n", "ConfRecoveryInfoAssemble");
    return -1;
  }
  // A name prefix, unlike the full file name given to the system write.
  std::string prefix = dataDir + "/recovery.";
  if (Action(m, REKV_ACTION_WRITE, prefix.c_str(), nullptr, REKV_KIND_EXTENDED) != 0) {
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR, BDA_MSG_CONF_EXTENDED);
    return -1;
  }
  // The status of action 34 tells whether the set was made with warnings.
  if (status == REKV_STATUS_WARNING) BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_WARNING, BDA_MSG_CONF_WARNINGS);
  BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_NORMAL, BDA_MSG_CONF_DONE);
  // A failure this late still fails the whole assembly, so Gather transfers nothing and Store is
  // not reached.
  if (Action(m, REKV_ACTION_DETACH, nullptr, nullptr, REKV_KIND_EXTENDED) != 0) {
    DbgPlain(-2, "[%s] Cannot detach image file.\n", "ConfRecoveryInfoAssemble");
    return -1;
  }
  return 0;
}

// tmpDir must already exist, as only the last directory level is made here. The host name is read
// when the session opens, so Gather has to replace it before this call. Files written before a
// failure are left for the caller to remove.
int ConfRecoveryInfoAssemble(const char* tmpDir) {
  DbgFcnIn(rcsid, __LINE__, "ConfRecoveryInfoAssemble", kLevel, "%s", tmpDir);
  std::string dataDir = std::string(tmpDir) + "/" + CONF_RECOVERY_NAME;
  int result = -1;
  ConfRekvModule module{};
  if (ConfMakePrivateDir(dataDir.c_str()) != 0) {
    DbgPlain(-2, "[%s] Cannot create the directory %s.", "ConfRecoveryInfoAssemble", dataDir.c_str());
  } else if (ConfLoadRekvModule(&module, CONF_SET_BACKUP) != 0) {
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR, BDA_MSG_CONF_MODULE);
  } else if (module.init(ConfCellManager(), DbgGetPostfix(), DbgGetRanges(), DbgGetSelect(), &module.session) != 0) {
    DbgPlain(-2, "[%s] Cannot initialize module.", "ConfRecoveryInfoAssemble");
    BDA_REPORT("ConfRecoveryInfoAssemble", ERH_SEV_MAJOR, BDA_MSG_CONF_SYSTEM);
  } else {
    result = Collect(&module, dataDir);
    // Runs even when Collect stopped before the extended data. The return values are not looked
    // at, so the result stays that of Collect.
    module.discard(module.session, REKV_KIND_EXTENDED);
    module.discard(module.session, REKV_KIND_SYSTEM);
    module.free(module.session);
  }
  // Reached from every branch, also when nothing was loaded; it has to follow free, whose code
  // lives in the library.
  ConfUnloadRekvModule(&module);
  DbgFcnOut(rcsid, __LINE__, "ConfRecoveryInfoAssemble", kLevel, "(int) %d", result);
  return result;
}
