/* The interface of a change-log provider library.
 *
 * A provider is a shared library that tells a disk agent which objects of a
 * mount point changed, so that a backup walks only those (and a restore can
 * tell the provider what it restored).  The agent loads it by path
 * (ZR4_CLP_LIBRARY_PATH) and finds these five functions by name; the
 * provider exports them with C linkage.  The context is the provider's own;
 * the agent only hands it back.  Plain C, so that a provider may be written
 * in C. */
#ifndef ZELT_CLPAPI_H
#define ZELT_CLPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The agent's report hook: a printf-style text reported with a severity
 * (0 warning, 1 minor, 2 major, 3 critical, 4 normal). */
typedef void (*ClpReportHookFn)(int severity, const char* format, ...);

/* Result of clp_init that asks the agent to abort. */
#define CLP_INIT_ABORT ((void*)-1)

/* Bits of the flags handed to clp_init (the agent's mode). */
#define CLP_FLAG_RESTORE 0x1 /* a restore agent */
#define CLP_FLAG_PREVIEW 0x2 /* a preview: nothing is written */

/* Starts the provider for `mountPoint`; `value` is passed through from the
 * agent (a backup passes the time since which changes count).  Returns the
 * provider's context, NULL when it does not handle the mount point, or
 * CLP_INIT_ABORT. */
typedef void* (*ClpInitFn)(const char* mountPoint, int64_t value, int flags, ClpReportHookFn report);
/* Above 0 while changed objects remain. */
typedef int (*ClpHasNextFn)(void* context);
/* The next changed object: *path points to its name (the provider's storage,
 * valid until the next call); `information` is the provider's own out
 * record, may be NULL.  Below 0 on failure. */
typedef int (*ClpGetNextFn)(void* context, char** path, void* information);
/* Called by a restore after the object `path` was restored. */
typedef int (*ClpRestorePostExecFn)(void* context, const char* path);
/* Ends the provider; the agent passes flags 0. */
typedef int (*ClpCloseFn)(void* context, int flags);

#ifdef __cplusplus
}
#endif

#endif
