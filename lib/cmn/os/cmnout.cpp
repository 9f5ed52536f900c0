// Console output: every write is flushed at once so that output of the agent
// and of its child programs interleaves in the order it happened.
#include "cmn/os/cmnout.h"

static int outputFlag = -1;

int CmnFPuts(FILE* stream, const char* text) {
  int rc = fputs(text != nullptr ? text : "", stream);
  fflush(stream);
  return rc;
}

int CmnVFPrintf(FILE* stream, const char* format, va_list args) {
  int n = vfprintf(stream, format, args);
  fflush(stream);
  return n;
}

int CmnFPrintf(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = CmnVFPrintf(stream, format, ap);
  va_end(ap);
  return n;
}

void CmnPuts(const char* text) { CmnFPuts(stdout, text); }

int CmnPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = CmnVFPrintf(stdout, format, ap);
  va_end(ap);
  return n;
}

int CmnFlushStdout(void) { return fflush(stdout); }

int CmnSetOutputFlag(int value) {
  int old = outputFlag;
  outputFlag = value;
  return old;
}

int CmnGetOutputFlag(void) { return outputFlag; }
