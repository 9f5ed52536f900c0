// The system-recovery module's interface: the eight entry points that the
// backup agent finds with dlsym in librekv.so, their argument block and the
// codes the agent tests.  Every entry point returns 0 for success; the agent
// relies on nothing else, except the statuses named below.
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kinds of recovery information.
#define REKV_KIND_SYSTEM 1    // system information: recovery.srd
#define REKV_KIND_EXTENDED 4  // extended recovery information: recovery.p1s, recovery.img

// Actions of rekv_recovery_information_action.
#define REKV_ACTION_WRITE 10   // writes the collected data to the path in the block
#define REKV_ACTION_DETACH 26  // detaches the image file
#define REKV_ACTION_STATUS 34  // stores the module's status in the block's status word
#define REKV_ACTION_SIGN 35    // signs the recovery set

// Results and statuses the agent tells apart.
#define REKV_OK 0
#define REKV_NO_SPACE -15         // collect: not enough room for the extended data
#define REKV_STATUS_CRITICAL -300  // status word: the module failed critically
#define REKV_STATUS_WARNING -301   // status word: the recovery set is usable with warnings

// The argument block of an action (56 bytes), zeroed by the caller before
// each action: `path` is a file path (action 10 with kind 1), a path prefix
// to which the module appends the file types (action 10 with kind 4), or the
// number 1 (action 34); `status` points at a 32-bit word the module fills
// (action 34), or is NULL.
typedef struct RekvActionArgs {
  const char* path;
  int32_t* status;
  unsigned char reserved[40];
} RekvActionArgs;

// The message callback: one wide text per message; NULL is allowed.
typedef void (*RekvCallback)(const wchar_t* text);

// Opens a module session for the cell manager `host` with the caller's trace
// settings; the session handle goes to *handle.  0 or an error code.
int rekv_init(const char* host, const char* tracePostfix, const char* traceRanges, const char* traceSelect,
              int* handle);
// Closes the session and releases what it still holds.  0 or an error code.
int rekv_free(int handle);
// Collects the information of `kind`.  0, REKV_NO_SPACE or another code.
int rekv_collect_recovery_information(int handle, int kind);
// Drops the collected information of `kind`.  0 or an error code.
int rekv_discard_recovery_information(int handle, int kind);
// Checks the collected information of `kind`.  0 or an error code.
int rekv_verify_recovery_information(int handle, int kind);
// Carries out `action` on the information of `kind` with the block `args`
// (see RekvActionArgs).  0 or an error code.
int rekv_recovery_information_action(int handle, int action, RekvActionArgs* args, int kind);
// Non-zero when the host can have a recovery image made.
int rekv_has_krvi(int handle);
// Registers the message callback (`flags` 0).  0 or an error code.
int rekv_register_callback(int handle, RekvCallback callback, int flags);

#ifdef __cplusplus
}
#endif
