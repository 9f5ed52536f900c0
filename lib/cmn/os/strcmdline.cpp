// Command lines.  The vector made by the splitter is a heap array of heap
// strings, grown by one slot per word, always ending in a NULL slot; argc does
// not count that slot.
#include "cmn/os/strcmdline.h"

#include <strings.h>

#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/text/str.h"
#include "cmn/trace/dbg.h"

// Cuts a command line into an argument vector and judges whether a script may run a given command.
// The splitter settles the quote handling once, from the program name and the environment, then
// scans from left to right and appends a heap copy of each word. StrFreeArgv relies on the count
// the splitter stored. The command check combines the path kind, the metacharacter test and the
// interpreter list.
static const char rcsid[] = "$Id: /src/lib/cmn/strcmdline.cpp#1 $";

// Programs of the application-integration agents, whose command lines are
// passed on with their quotes removed whatever the setting says.
static const char* const noRetainPrograms[] = {"zelt_ora.exe", "zelt_sql.exe", "zelt_exch.exe", "zelt_sap.exe"};

// The product's own programs and scripts.
static const char* const productTools[] = {".util",  "fsbk",          "fsrs",           "dvbk",           "dvrs",
                                           "dirlst", "zelt_pre_exec", "zelt_post_exec", "zelt_chkscript", "zelt_uuid"};

static const char* const interpreters[] = {"perl.exe", "perl", "openssl.exe", "openssl"};

// The program list is tried before the environment, so a listed program loses its quotes whatever
// the setting. An unset variable leaves the 0 and drops them too.
static bool RetainQuotes(const char* program) {
  for (const char* name : noRetainPrograms)
    if (program != nullptr && strcasecmp(program, name) == 0) return false;
  int retain = 0;
  EnvReadInt("ZR4_RETAIN_QUOTES_IN_SCRIPTS", &retain);
  return retain != 0;
}

// Takes over `word`, which may be NULL and still counts. Two extra slots hold the word and the
// NULL end: with one argument present the array grows to three.
static void AddWord(int* argc, char*** argv, char* word) {
  *argv = static_cast<char**>(safe_realloc(*argv, sizeof(char*) * (size_t)(*argc + 2), rcsid, __LINE__));
  (*argv)[(*argc)++] = word;
  (*argv)[*argc] = nullptr;
}

static char* CopyRange(const char* begin, const char* end) { return StrDupLen(begin, (size_t)(end - begin)); }

int StrSplitCommandLineEx(const char* program, const char* line, int* argc, char*** argv, int flags) {
  bool retain = RetainQuotes(program);
  *argc = 0;
  *argv = static_cast<char**>(safe_malloc(sizeof(char*), rcsid, __LINE__));
  (*argv)[0] = nullptr;
  if (!(flags & STR_SPLIT_NO_PROGRAM)) AddWord(argc, argv, program != nullptr ? StrDup(program) : nullptr);
  const char* p = line != nullptr ? line : "";
  for (;;) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    if (*p == '"' || *p == '\'') {
      char quote = *p;
      const char* start = p + 1;
      // A lone quote as the last character adds no word.
      if (*start == '\0') break;
      const char* e = start;
      while (*e != '\0') {
        if (*e == quote) {
          // A doubled quote does not close the word, and both characters stay in it: 'it''s' gives
          // it''s.
          if (e[1] != quote) break;
          e += 2;
          continue;
        }
        e++;
      }
      if (*e == '\0') {
        // An unterminated word starts behind its opening quote, even when quotes are retained.
        AddWord(argc, argv, CopyRange(start, e));
        break;
      }
      AddWord(argc, argv, retain ? CopyRange(p, e + 1) : CopyRange(start, e));
      // Scanning resumes right behind the closing quote, so "ab"cd yields the two words ab and cd.
      p = e + 1;
    } else {
      // Only a blank ends an unquoted word; a quote inside it, as in a"b, is ordinary text.
      const char* e = strchr(p, ' ');
      if (e == nullptr) {
        AddWord(argc, argv, CopyRange(p, p + strlen(p)));
        break;
      }
      AddWord(argc, argv, CopyRange(p, e));
      p = e + 1;
    }
  }
  if (!(flags & STR_SPLIT_NO_TRACE) && DbgIsLevelOn(10)) {
    DbgPlain(10, "\tNumber of arguments = %d", *argc);
    DbgPlain(10, "\tArgument list:");
    for (int i = 0; i < *argc; i++) DbgPlain(10, "\t%s", (*argv)[i] != nullptr ? (*argv)[i] : "<null>");
  }
  return 0;
}

int StrSplitCommandLine(const char* program, const char* line, int* argc, char*** argv) {
  return StrSplitCommandLineEx(program, line, argc, argv, 0);
}

int StrFreeArgv(int* argc, char*** argv) {
  if (argv != nullptr && *argv != nullptr) {
    int n = argc != nullptr ? *argc : 0;
    // The count bounds the loop because argv[0] may be NULL and must not be taken for the end.
    for (int i = 0; i < n; i++)
      if ((*argv)[i] != nullptr) safe_free((*argv)[i], rcsid, __LINE__);
    safe_free(*argv, rcsid, __LINE__);
  }
  if (argv != nullptr) *argv = nullptr;
  if (argc != nullptr) *argc = 0;
  return 0;
}

int StrHasShellMeta(const char* s) {
  if (s == nullptr) return 0;
  if (strpbrk(s, "&;<>`|") != nullptr) return 1;
  if (strstr(s, "$(") != nullptr || strstr(s, "..") != nullptr) return 1;
  return 0;
}

int StrIsInterpreterName(const char* name) {
  if (name == nullptr) return 0;
  for (const char* i : interpreters)
    if (strcasecmp(name, i) == 0) return 1;
  return 0;
}

int StrIsProductTool(const char* name) {
  if (name == nullptr) return 0;
  for (const char* t : productTools)
    if (strcmp(name, t) == 0) return 1;
  return 0;
}

// The interpreter list is compared with the base name, so tools/openssl is refused although it is
// a relative path.
int StrIsPlainCommand(const char* path) {
  int kind = StrPathKind(path);
  if (kind != 2 && kind != 5) return 0;
  if (StrHasShellMeta(path)) return 0;
  if (StrIsInterpreterName(StrPathBaseName(path))) return 0;
  return 1;
}
