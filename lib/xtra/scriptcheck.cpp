// The check of script command lines (removeDetachArgs).
//
// The words of a command are turned into an argument vector whose item 0 is
// always "<lbin>/<program>": the program is never taken as an absolute path,
// never leaves lbin (".." is a shell metacharacter pair here) and is never a
// script interpreter, and no parameter carries a shell metacharacter.  The
// vector is built first and the program's full path put in front last, so a
// refusal at any step leaves nothing runnable behind.
#include "xtra/scriptcheck.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "cmn/app/clikeyword.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/safemem.h"
#include "cmn/os/panpaths.h"
#include "cmn/os/strcmdline.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbglog.h"
#include "cmn/trace/dbgstack.h"

static const char rcsid[] = "$Id: /src/lib/xtra/scriptcheck.cpp#1 $";
static const char fn[] = "removeDetachArgs";

// The shared log that records every refused or switched-off script.
static const char kInetLog[] = "inet.log";

// Options of the "utilns/detach" helper.
enum DetachOption { DETACH_OPT_HELP = 1, DETACH_OPT_DIRECTORY = 2, DETACH_OPT_COMMAND = 3, DETACH_OPT_DEBUG = 12 };

static const CliKeyword detachOptions[] = {
    {DETACH_OPT_HELP, "help", 0},
    {DETACH_OPT_DIRECTORY, "dir[ectory", 0},
    {DETACH_OPT_COMMAND, "com[mand", 0},
    {DETACH_OPT_DEBUG, "debug", 0},
};
static const int kDetachOptionCount = sizeof detachOptions / sizeof detachOptions[0];

static int Leave(int rc) {
  DbgFcnOut(rcsid, __LINE__, fn, 30, "(int) %d", rc);
  return rc;
}

static int Denied(const char* program) {
  DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, kInetLog, "Security error ! Execution of %s denied.",
             program);
  return Leave(SCRIPT_CHECK_DENIED);
}

static bool IsOption(const char* word) { return word[0] == '-'; }

// Appends one parameter of the program; empty words are left out.  false
// (and the refusal logged) for a word with a shell metacharacter.
static bool AddParameter(ArgvVector* out, const char* word) {
  if (word[0] == '\0') return true;
  if (StrHasShellMeta(word)) {
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, kInetLog, "Security error ! Parameter %s not allowed.",
               word);
    return false;
  }
  ArgvAddCopy(out, word);
  DbgPlain(30, "[%s] param[%d]=%s", fn, out->count, word);
  return true;
}

// Takes the items from `base` on out of `out` again.
static void DropFrom(ArgvVector* out, int base) {
  while (out->count > base) {
    char* item = out->items[out->count - 1];
    ArgvRemove(out, out->count - 1);
    safe_free(item, rcsid, __LINE__);
  }
}

// Walks the helper's own command line `args` (`n` words).  The program named
// by "-command" replaces *program and the words after it up to the next
// option become its parameters; a later "-command" replaces both, so that the
// parameters always belong to the program that runs.  Everything else is
// left out.  false when a parameter is refused.
static bool ParseDetachHelper(ArgvVector* out, const char* const* args, int n, const char** program) {
  if (CliFindArgOption(n, args, detachOptions, kDetachOptionCount, DETACH_OPT_HELP, nullptr) >= 0) {
    DbgPlain(30, "[%s] -help found, not executing", fn);
    return true;
  }
  int base = out->count;
  int i = 0;
  while (i < n) {
    const char* word = args[i++];
    if (!IsOption(word)) {
      DbgPlain(30, "[%s] ignored %s", fn, word);
      continue;
    }
    switch (CliFindOption(word + 1, detachOptions, kDetachOptionCount, nullptr)) {
      case DETACH_OPT_COMMAND:
        if (i >= n || IsOption(args[i])) {
          DbgPlain(30, "[%s] ignored by parser %s", fn, word);
          break;
        }
        DropFrom(out, base);
        *program = args[i++];
        DbgPlain(30, "[%s] exe specified for detach=%s", fn, *program);
        for (; i < n && !IsOption(args[i]); i++)
          if (!AddParameter(out, args[i])) return false;
        break;
      case DETACH_OPT_DEBUG:
        for (; i < n && !IsOption(args[i]); i++) DbgPlain(30, "[%s] debug ignored %s", fn, args[i]);
        break;
      case DETACH_OPT_DIRECTORY:
        if (i < n && !IsOption(args[i])) {
          DbgPlain(30, "[%s] directory %s ignored", fn, args[i]);
          i++;
        } else if (i < n) {
          DbgPlain(30, "[%s] option %s instead of directory", fn, args[i]);
        }
        break;
      default:
        DbgPlain(30, "[%s] ignored by parser %s", fn, word);
        break;
    }
  }
  return true;
}

int removeDetachArgs(ArgvVector* out, CmnRunScriptParams* params, char* const* words, int count, int timeout) {
  DbgFcnIn(rcsid, __LINE__, fn, 30, "count:%d, timeout:%d", count, timeout);
  if (words == nullptr || count < 0) count = 0;
  int result = SCRIPT_CHECK_RUN;
  int at = 0;  // the program word
  if (count > 0 && strcmp(words[0], SCRIPT_DETACH_WORD) == 0) {
    params->timeout = CMN_RUN_DETACHED;
    params->flags |= CMN_RUN_NO_OUTPUT;
    result = SCRIPT_CHECK_RUN_DETACHED;
    at = 1;
  }
  const char* program = at < count ? words[at] : nullptr;
  DbgPlain(30, "[%s] exe=%s, param num: %d", fn, program != nullptr ? program : "", count);
  // "detach" alone, or no word at all, names no program: nothing may run.
  if (program == nullptr) return Denied(count > 0 ? words[0] : "");

  bool helper = strcmp(program, SCRIPT_DETACH_HELPER) == 0;
  if (!helper) {
    for (int i = at + 1; i < count; i++)
      if (!AddParameter(out, words[i])) return Leave(SCRIPT_CHECK_DENIED);
  } else {
    if (!ParseDetachHelper(out, words + at + 1, count - at - 1, &program)) return Leave(SCRIPT_CHECK_DENIED);
    params->timeout = 0;
    result = SCRIPT_CHECK_RUN_DETACHED;
  }

  if (strlen(cmnPanLBin) + strlen(program) > 1022) {
    DbgPlain(30, "[%s] Invalid script name received", fn);
    DbgLogFull(rcsid, __LINE__, CmnGetProgName(), getpid(), 0, kInetLog, "[%s] Invalid script name received.", fn);
    return Leave(SCRIPT_CHECK_BAD_NAME);
  }
  std::string path = std::string(cmnPanLBin) + "/" + program;
  DbgPlain(30, "[%s] executable=%s, path=%s", fn, program, path.c_str());
  if (!StrIsPlainCommand(program)) return Denied(program);

  ArgvInsert(out, path.c_str(), 0);
  // Only the ordinary form takes the caller's time-out: "detach" starts the
  // program without waiting, and the helper ends at once by itself.
  if (result == SCRIPT_CHECK_RUN) params->timeout = timeout;
  DbgPlain(30, "[%s] delay: %d, flags: 0x%X", fn, params->timeout, params->flags);
  return Leave(result);
}
