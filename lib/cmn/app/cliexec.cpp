// Running a command for its output: the lines are collected in a string
// Variant through CliOutputToString, and the Variant's heap text goes to the
// caller.
#include <cstring>

#include "cmn/app/cliexec.h"
#include "cmn/core/safemem.h"
#include "cmn/run/runscript.h"
#include "cmn/text/strutil.h"
#include "cmn/trace/dbg.h"
#include "cmn/var/varstr.h"

static const char rcsid[] = "$Id: /src/lib/cmn/cliexec.cpp#1 $";

static const char kDashes[] = "----------------------------------------------------------------------------";

int CliOutputToString(void* context, const char* line) {
  Variant view;
  CmnVarStrCat(&view, static_cast<Variant*>(context), line != nullptr ? line : "");
  return 0;
}

// Runs the program and traces its output; `extended` selects the trace line
// of CliExecuteEx.
static int Execute(const char* directory, int argc, const char* const* argv, char** output, bool extended) {
  Variant text = {};
  CmnRunScriptParams p = {};
  p.dir = directory;
  p.output = CliOutputToString;
  p.outputContext = &text;
  int rc = CmnRunScriptEx(argc, argv, &p);
  const char* collected = CmnVarGetString(&text);
  if (extended)
    DbgPlain(30, "CliExecuteEx: CmnRunScriptEx retval=%d, exitCode=%d", rc, p.exitCode);
  else
    DbgPlain(30, "CliExecute: CmnRunScriptEx exitCode=%d", p.exitCode);
  DbgPlain(30, "Output:");
  DbgPlain(30, "%s", kDashes);
  DbgPlain(30, "%s", collected != nullptr ? collected : "");
  DbgPlain(30, "%s\n", kDashes);
  // The Variant's own heap text changes hands; without output the caller
  // still gets a text.
  char* heap = text.data.s;
  if (text.cls == nullptr || heap == nullptr) {
    CmnVarFree(&text);
    heap = StrDup("");
  }
  if (output != nullptr)
    *output = heap;
  else
    safe_free(heap, rcsid, __LINE__);
  return rc != 0 ? rc : p.exitCode;
}

int CliExecute(const char* directory, int argc, const char* const* argv, char** output) {
  return Execute(directory, argc, argv, output, false);
}

int CliExecuteEx(const char* directory, int argc, const char* const* argv, char** output) {
  return Execute(directory, argc, argv, output, true);
}
