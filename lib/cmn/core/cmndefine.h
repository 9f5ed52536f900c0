// Behaviour switches of a program that embeds the library, and the exit
// registration that one of them gates.
//
// Every switch is 0 by default and left 0 by the agents; a host program sets
// the ones it needs before it starts the library (CmnInit).
#pragma once

// Embedded: directories and product identity come from the host's callbacks
// (cmnInitializationInfo), the client option file is not exported, and the
// default trace directory is the install's tmp directory.
extern int cmnDefine_XJ_AGNOSTIC;

// No install tree: failures of the environment and the catalogue do not stop
// CmnInit.
extern int cmnDefine_NOINSTALL;

// Leave the locale alone.
extern int cmnDefine_ORACLE8;

// Register no exit handlers (CmnAtExit does nothing).
extern int cmnDefine_NOATEXIT;

// EnvGetValue, EnvGetString, EnvPut and EnvSet work on the context's own
// table instead of the process environment.
extern int cmnDefine_CONTEXT_ENV;

// Treat trace level -2 as -1: traced, but not appended to debug.log.
extern int cmnDefine_DISABLE_DBG_UNEXPECTED;

// Keep the trace file from being gzip-compressed (either switch).
extern int cmnDefine_MOLTA;
extern int cmnDefine_SHARE_CONTEXT;

// Repeat IPC system calls that a signal interrupted (EINTR) instead of
// failing the transfer.
extern int cmnDefine_ORACLE_SIGNALS;

// Registers `fn` to run at process exit unless cmnDefine_NOATEXIT is set.
// Returns 0, or atexit's non-zero result.
int CmnAtExit(void (*fn)(void));
