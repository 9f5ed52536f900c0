// Failure trace of system calls: header, function stack, one line, errno kept.
#include "cmn/trace/sysfail.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"

void CmnTraceSysFailure(const char* source, int line, const char* format, ...) {
  int saved = errno;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  DbgMessageM(source, line, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "%s failed, errno=%s", text, ErhStrError(saved));
  errno = saved;
}
