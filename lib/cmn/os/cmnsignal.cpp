// Signal services.  The handlers only trace, set a flag or jump: nothing
// that allocates or locks runs inside them.  The command-mode interrupt is
// the command-line helpers' handler, which only sets commandModeSet.
#include "cmn/os/cmnsignal.h"

#include <signal.h>

#include "cmn/app/cli.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmnsignal.cpp#1 $";

sigjmp_buf __zr4_exception_env;

void CmnSignalToException(int signal) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "UX Signal received: %d!", signal);
  DbgDumpStack(-2);
  siglongjmp(__zr4_exception_env, signal);
}

void CliSetCommandModeIntr(void) {
  struct sigaction action = {};
  action.sa_handler = CliCommandModeIntr;
  action.sa_flags = 0;
  if (sigemptyset(&action.sa_mask) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(sa_flags:%d, sa_handler:CliCommandModeIntr)", "CliSetCommandModeIntr",
                       "sigemptyset", action.sa_flags);
    return;
  }
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGINT:%d, SIGINT, sa_handler:CliCommandModeIntr)",
                       "CliSetCommandModeIntr", "sigaction", SIGINT);
  }
}
