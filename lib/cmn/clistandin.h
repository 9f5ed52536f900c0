// Stand-ins for services of the trace module that the child-program runner
// and the command-line helpers call, until that module exists: the trace
// words handed to child programs and the "-debug" words of a command line.
// Each says which function replaces it.  Not part of the library's interface.
#pragma once

#include <cstdio>
#include <cstring>

// Call point of the trace options handed to child programs: replaced by
// DbgGetRanges, DbgGetPostfix and DbgGetSelect ("" while not tracing).
static inline void LocalTraceWords(const char** ranges, const char** postfix, const char** select) {
  *ranges = "";
  *postfix = "";
  *select = "";
}

// Replaced by DbgFindDebugArgs: the three words after the first "-debug"
// (each "" when missing) into ranges (1023), postfix (255) and select (255).
// 1 when found, else 0.
static inline int LocalFindDebugArgs(char* ranges, char* postfix, char* select, int argc, const char* const* argv) {
  ranges[0] = postfix[0] = select[0] = '\0';
  for (int i = 0; argv != nullptr && i < argc; i++) {
    if (argv[i] == nullptr || strcmp(argv[i], "-debug") != 0) continue;
    char* parts[3] = {ranges, postfix, select};
    const size_t sizes[3] = {1024, 256, 256};
    for (int k = 0; k < 3; k++)
      if (i + 1 + k < argc && argv[i + 1 + k] != nullptr) snprintf(parts[k], sizes[k], "%s", argv[i + 1 + k]);
    return 1;
  }
  return 0;
}
