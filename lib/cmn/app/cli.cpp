// The frame of a command-line tool: the "*RETVAL*" result protocol, error,
// version and progress printing, the manager-of-managers host file and
// start-up from a command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmn/app/cli.h"
#include "cmn/app/cmninit.h"
#include "cmn/app/patchver.h"
#include "cmn/cell/cmnresolve.h"
#include "cmn/core/product.h"
#include "cmn/core/safemem.h"
#include "cmn/os/cmnfile.h"
#include "cmn/os/panpaths.h"
#include "cmn/report/erh.h"
#include "cmn/report/nls.h"
#include "cmn/text/path.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cli.cpp#1 $";

int CliUtilReport(FILE* stream, int code, const char* info) {
  ErhPtd* e = ErhGetErrorPtr();
  if (code < 0) code = e != nullptr ? e->code : 0;
  const char* sysText = e != nullptr ? e->sysErrText : "";
  const char* markInfo = e != nullptr ? e->info : "";
  const char* extra = info != nullptr ? info : "";
  DbgPlain(30, "[CliUtilReport] *RETVAL*%d. syse:%s(%s), info:%s", code, sysText, markInfo, extra);
  int rc = fprintf(stream, "*RETVAL*%d\n", code);
  fflush(stream);
  if (sysText[0] != '\0') {
    rc = fprintf(stream, "%s\n", sysText);
    fflush(stream);
  }
  if (extra[0] != '\0') {
    rc = fprintf(stream, "%s\n", extra);
    fflush(stream);
  }
  return rc;
}

const char* CliPrintError(const char* text) {
  if (text == nullptr || text[0] == '\0') text = ErhGetErrorText();
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  return text;
}

int CliReadMCMHost(char** host) {
  static const char fn[] = "CliReadMCMHost";
  char path[1024];
  bool marked = ErhGetError() != 0;
  char* text = PathFormatVA(path, "%s/%s", cmnPanConfig, "cell/mom_server") < 0 ? nullptr : CmnGetFileString(path);
  if (text == nullptr) {
    // The reader's own mark gives way to this function's.
    if (!marked) ErhClear(rcsid, __LINE__);
    ErhMark(CMN_ERR_FILE, 0, fn, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  char* name = StrTrim(text);
  if (name == nullptr || name[0] == '\0') {
    safe_free(text, rcsid, __LINE__);
    ErhMark(CMN_ERR_MCMHOST, 0, fn, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return -1;
  }
  const char* canonical = CmnExpandHostname(name);
  if (canonical == nullptr || canonical[0] == '\0') canonical = name;
  if (host != nullptr) *host = StrDup(canonical);
  safe_free(text, rcsid, __LINE__);
  return 0;
}

int CliInit(int argc, const char* const* argv, const char* name) {
  DbgDebugArgs debug;
  DbgFindDebugArgs(&debug, argc, argv);
  int rc = CmnInitA(name, "", debug.postfix, debug.ranges, debug.select, 0);
  // CmnInit gives -1 when the library cannot start, above all when no
  // message catalogue opens: a command-line program cannot talk to its
  // user then and stops.
  if (rc < 0) {
    fputs("Cannot open desired message catalog!\nAborting!\n", stderr);
    fflush(stderr);
    exit(3);
  }
  return rc;
}

int CliPrintVersion(void) {
  char line[256];
  UnpackPatchVersion(255, line);
  return puts(line);
}

int CliProgressDot(void) {
  fputs(".", stdout);
  return fflush(stdout);
}
