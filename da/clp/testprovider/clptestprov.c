/* A change-log provider for the tests of the loader and of the agents that
 * use it.  Built in variants (compile definitions):
 *   CLP_TEST_NO_CLOSE    clp_close is not exported
 *   CLP_TEST_INIT_NULL   clp_init refuses every mount point (NULL)
 *   CLP_TEST_INIT_ABORT  clp_init asks the agent to abort
 * Every call reports what it was given through the agent's report hook
 * (severity 4), so that a test sees the calls and their order.  The changed
 * objects are the lines of the file named by ZELT_TEST_CLP_CHANGES (none when
 * it is unset). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clp/clpapi.h"

#define EXPORT __attribute__((visibility("default")))

struct TestContext {
  ClpReportHookFn report;
  char** paths;
  int count;
  int next;
};

#if !defined(CLP_TEST_INIT_NULL) && !defined(CLP_TEST_INIT_ABORT)
static void ReadChanges(struct TestContext* c) {
  const char* list = getenv("ZELT_TEST_CLP_CHANGES");
  FILE* f = list != NULL ? fopen(list, "r") : NULL;
  char line[4096];
  if (f == NULL) return;
  while (fgets(line, sizeof line, f) != NULL) {
    size_t n = strcspn(line, "\n");
    char** grown = realloc(c->paths, sizeof(char*) * (size_t)(c->count + 1));
    if (grown == NULL) break;
    c->paths = grown;
    line[n] = '\0';
    c->paths[c->count] = strdup(line);
    if (c->paths[c->count] == NULL) break;
    c->count++;
  }
  fclose(f);
}
#endif

EXPORT void* clp_init(const char* mountPoint, int64_t value, int flags, ClpReportHookFn report) {
  report(4, "init mount=%s value=%lld flags=%d", mountPoint, (long long)value, flags);
#if defined(CLP_TEST_INIT_NULL)
  return NULL;
#elif defined(CLP_TEST_INIT_ABORT)
  return CLP_INIT_ABORT;
#else
  struct TestContext* c = calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->report = report;
  ReadChanges(c);
  return c;
#endif
}

EXPORT int clp_hasNext(void* context) {
  struct TestContext* c = context;
  return c->count - c->next;
}

EXPORT int clp_getNext(void* context, char** path, void* information) {
  struct TestContext* c = context;
  (void)information;
  if (c->next >= c->count) return -1;
  *path = c->paths[c->next++];
  return 0;
}

EXPORT int clp_restore_post_exec(void* context, const char* path) {
  struct TestContext* c = context;
  c->report(4, "restored %s", path);
  return 0;
}

#if !defined(CLP_TEST_NO_CLOSE)
EXPORT int clp_close(void* context, int flags) {
  struct TestContext* c = context;
  c->report(4, "close flags=%d", flags);
  for (int i = 0; i < c->count; i++) free(c->paths[i]);
  free(c->paths);
  free(c);
  return 0;
}
#endif
