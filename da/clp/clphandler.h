// The loader of the optional change-log provider library (module
// clphandler).
//
// The provider's functions, its context and the library handle are
// process-wide: one provider per agent.  All load failures are warnings and
// leave the agent on its normal tree walk; only the provider's own abort
// request is a failure.
#pragma once

#include <cstdint>

#include "clp/clpapi.h"
#include "cmn/core/catsets.h"

// Catalogue messages of the loader: CLP_MSG_* of set 80 (cmn/core/msg80.def).
#define CLP_MSG_SET DA_MSG_SET

// Results of ClpLoad.
#define CLP_LOAD_ACTIVE 1
#define CLP_LOAD_NOT_USED 0
#define CLP_LOAD_ABORT (-1)

// The provider's entry points, NULL while none is loaded.
extern ClpInitFn _clp_init;
extern ClpHasNextFn _clp_ftw_hasNext;
extern ClpGetNextFn _clp_ftw_getNext;
extern ClpRestorePostExecFn _clp_restore_post_exec;
extern ClpCloseFn _clp_close;
// The provider's context; NULL unless ClpLoad returned CLP_LOAD_ACTIVE.
extern void* _clp_ctx;
// The flags of the last ClpLoad.
extern int clp_flags;
// The loaded library, NULL when none.
extern void* clp_library;

// Loads the provider named by ZR4_CLP_LIBRARY_PATH and starts it for
// `mountPoint` with `value` and `flags`.  CLP_LOAD_ACTIVE: _clp_ctx is set;
// CLP_LOAD_NOT_USED: no provider, or it cannot be loaded or refuses the mount
// point (a warning is reported); CLP_LOAD_ABORT: the provider asks the agent
// to abort (reported as critical).  Call ClpFree in any case.
int ClpLoad(const char* mountPoint, int64_t value, int flags);

// Closes the provider (clp_close with the context, flags 0) and unloads the
// library; then no provider is loaded.  Nothing to do when none is.
void ClpFree(void);

// The report hook handed to the provider: the formatted text (at most 2038
// characters) behind "\tCLP-API: ", reported with `severity` under the name
// "CLP-API".
extern "C" void clp_reportHook(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
