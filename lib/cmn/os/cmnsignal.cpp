// Signal services.  The handler only traces and jumps: nothing that
// allocates or locks runs inside it.
#include "cmn/os/cmnsignal.h"

#include <signal.h>

#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cmnsignal.cpp#1 $";

sigjmp_buf __zr4_exception_env;

void CmnSignalToException(int signal) {
  DbgMessageM(rcsid, __LINE__, -2, "");
  DbgPlain(-2, "UX Signal received: %d!", signal);
  DbgDumpStack(-2);
  siglongjmp(__zr4_exception_env, signal);
}
