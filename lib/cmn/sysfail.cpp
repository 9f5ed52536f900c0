// Failure trace of system calls: header, function stack, one line, errno kept.
#include "cmn/sysfail.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "cmn/dbg.h"
#include "cmn/dbgstack.h"
#include "cmn/erh.h"
#include "cmn/zr4file.h"

// The errno text of the error record (its errno-text buffer), as the error
// handler's own errno text will give it.
static const char* LocalStrError(int err) {
  int saved = errno;
  static char fallback[256];
  ErhPtd* e = ErhGetErrorPtr();
  char* buf = e != nullptr ? e->errnoText : fallback;
  size_t size = e != nullptr ? sizeof e->errnoText : sizeof fallback;
  CmnFormatErrno(err, buf, size);
  errno = saved;
  return buf;
}

void CmnTraceSysFailure(const char* source, int line, const char* format, ...) {
  int saved = errno;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  DbgMessageM(source, line, -2, "");
  DbgDumpStack(-2);
  DbgPlain(-2, "%s failed, errno=%s", text, LocalStrError(saved));
  errno = saved;
}
