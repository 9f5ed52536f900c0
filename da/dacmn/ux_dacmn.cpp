// The btrfs test and the script runner of the disk agents.
//
// A script never runs through a shell and never from anywhere but the
// installation's lbin directory: DaRunScript splits the command, lets
// removeDetachArgs build the vetted argument vector with the program's full
// path in front, checks that the program exists and only then starts it.
#include "dacmn/ux_dacmn.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "cmn/container/argv.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/codes.h"
#include "cmn/env/env.h"
#include "cmn/os/zr4file.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/run/runscript.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"
#include "xtra/scriptcheck.h"

// Answers whether a path lies on btrfs and runs one script, folding its outcome into an int. A
// script run passes the off switch, the time-out choice, the vetting and the existence check in
// that order, and the first that objects ends it before anything starts. Each such exit files a
// report and leaves through LeaveRun, so the trace entry gets its matching exit line. A
// switched-off or refused script also goes to inet.log, a missing program does not.
static const char rcsid[] = "$Id: /src/da/dacmn/ux_dacmn.cpp#1 $";

int DaIsBtrfs(const char* path) {
  struct statfs sfs;
  // The cast keeps the low 32 bits: a sign-extended f_type of 0xFFFFFFFF9123683E would not equal
  // the unsigned constant without it.
  if (path != nullptr && cmnSys.statfs(path, &sfs) == 0 && (uint32_t)sfs.f_type == DA_BTRFS_MAGIC) {
    DbgPlain(60, "%s is BTRFS.", path);
    return 1;
  }
  return 0;
}

static const char runFn[] = "DaRunScript";

static int LeaveRun(int rc) {
  DbgFcnOut(rcsid, __LINE__, runFn, 30, "(int) %d", rc);
  return rc;
}

int DaRunScript(const char* command, int timeout) {
  const char* text = command != nullptr ? command : "";
  DbgFcnIn(rcsid, __LINE__, runFn, 30, "command:%s, timeout:%d", text, timeout);
  int off = 0;
  EnvReadInt("ZR4OEXECOFF", &off);
  if (off == 1) {
    ErhReport(runFn, ERH_SEV_WARNING, NlsPackMessage(DA_MSG_SET, DA_MSG_SCRIPTS_OFF, text), rcsid, __LINE__);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, "inet.log",
               "ZR4OEXECOFF=%d, script \"%s\" specified but not executed.", off, text);
    // Callers cannot tell this 0 from a script that ran and succeeded.
    return LeaveRun(0);
  }
  if (timeout == 0) {
    int minutes = 0;
    EnvReadInt("ZR4SCRIPTOUTPUTTIMEOUT", &minutes);
    // Multiplied in 64 bits, then clamped: 2 minutes give 120 seconds, while 35791395 give
    // 2147483700, above INT_MAX, and become INT_MAX.
    int64_t seconds = (int64_t)minutes * 60;
    timeout = seconds > INT_MAX ? INT_MAX : seconds < INT_MIN ? INT_MIN : (int)seconds;
  }

  ArgvVector words = {};
  ArgvReadFromBuffer(&words, text);
  ArgvVector argv = {};
  CmnRunScriptParams params = {};
  int vetted = removeDetachArgs(&argv, &params, words.items, words.count, timeout);
  ArgvFree(&words);
  if (vetted > 0) {
    ErhReport(runFn, ERH_SEV_MAJOR, NlsPackMessage(DA_MSG_SET, DA_MSG_SCRIPT_DENIED, text), rcsid, __LINE__);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, "inet.log", "Security error ! Execution of %s denied.",
               text);
    ArgvFree(&argv);
    return LeaveRun(-1);
  }

  ZR4_STAT st;
  int statRc = ZR4_StatFile(argv.items[0], &st);
  if (statRc != 0) {
    // Saved first, because the trace call below may change errno before the report formats it.
    int err = errno;
    DbgPlain(30, "[%s] Exiting (stat returns %d)!", runFn, statRc);
    ErhReport(runFn, ERH_SEV_CRITICAL,
              NlsPackMessage(DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_MISSING, ErhStrError(err), argv.items[0]), rcsid,
              __LINE__);
    ArgvFree(&argv);
    return LeaveRun(-1);
  }

  params.flags |= CMN_RUN_SCRIPT;
  CmnRunScriptEx(argv.count, argv.items, &params);
  CmnBufferFree(&params.collected);
  ArgvFree(&argv);
  return LeaveRun(params.exitCode);
}
