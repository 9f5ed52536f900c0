// Library start-up and exit.
//
// Every program calls CmnInit before anything else and CmnExit (and, for
// the final exit, CmnExitProcess) at the end.  CmnInit fills the identity of
// the context once (host, node and cell manager names, firewall flags, user
// and group), exports the client option file into the environment, starts
// tracing, opens the message catalogue and initialises the error handler.
// The context's usage count counts the contexts whose CmnPtd record was
// counted in by CmnInit; the last CmnExit closes the catalogues.
#pragma once

#include "cmn/core/cmndefine.h"
#include "cmn/core/codes.h"

// Callbacks of a host program that embeds the library (cmnDefine_XJ_AGNOSTIC).
struct CmnInitializationInfo {
  // Fills the base, application-data, log and tmp directories (1024-byte
  // buffers, holding the current values on entry).  Returns 0, or non-zero
  // for an error.
  int (*directories)(char* base, char* appData, char* log, char* tmp);
  // Receives the product name and version at the first start-up.
  void (*product)(const char* name, const char* version);
};

extern CmnInitializationInfo cmnInitializationInfo;

// The switches a host program may set before CmnInit (cmnDefine_*) and
// CmnAtExit are declared in cmn/core/cmndefine.h.

// Cluster flags: 1 when ZR4SGENABLED is exactly "1" at start-up.
extern int cmnClus;
extern int cmnClusLibLoaded;

// Starts the library for the current context.  `progName` and `appArg` name
// the program and its object in traces and reports; postfix, ranges and
// select are the words of the -debug option; `reportLevel` the lowest
// severity reported.  Returns 0; -1 when the environment set-up or the user
// look-up failed, or when no message catalogue could be opened (reports then
// travel as codes).  Without a catalogue every later step still runs, so the
// error handler, the identity and the usage count are in place.
int CmnInit(const char* progName, const char* appArg, const char* postfix, const char* ranges, const char* select,
            int reportLevel, unsigned threadId);

// CmnInit with thread id 0.
int CmnInitA(const char* progName, const char* appArg, const char* postfix, const char* ranges, const char* select,
             int reportLevel);

// Stops the library for the current context (error handler, string-message
// buffers, trace); the last user closes the catalogues.  Returns the usage
// count after the call.
int CmnExit(void);

// Ends memory tracing, then exit(status).
[[noreturn]] void CmnExitProcess(int status);

// 1 when this context's CmnPtd exists and CmnInit has counted it, else 0
// (nothing is created by asking).
int CmnIsInitialized(void);

// Start-of-main hook; does nothing and returns 0.
int CmnPrepareArgs(int* argc, char*** argv);

// Parses `ranges` into the running trace when not empty, and sets the
// report level when it is not -1.
void CmnSetDebugAndErhLevel(const char* ranges, int reportLevel);

// Sets up the directories.  With cmnDefine_NOINSTALL a log directory that
// cannot be stat'ed becomes "/tmp" (result -1).  Embedded with a directories
// callback: the host fills base, application-data, log and tmp; a failure or
// an empty base or application-data directory marks 1010 (severity 3) and
// gives -1; trailing separators are stripped and empty log, tmp and shared
// application-data directories get defaults below the application data.
// Returns 0 or -1.
int CmnInitializeEnvironment(void);

// Sets the cluster flags when ZR4SGENABLED is exactly "1".  Returns 0.
int CmnInitCluster(void);
