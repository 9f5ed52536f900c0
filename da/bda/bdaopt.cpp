// The option record of the backup-side agents: its storage and its defaults.
// The parser that fills it, the usage texts and the identification wait stand
// on top of this record.
#include "bda/bdaopt.h"

#include <unistd.h>

#include <cstring>

#include "cmn/core/cmntime.h"
#include "cmn/core/safemem.h"
#include "parse/ivec.h"

static const char rcsid[] = "$Id: /src/da/bda/bdaopt.cpp#1 $";

OptRec opt;

// Room for items of each string vector of a fresh record.
static const int kListCapacity = 10;

static ArgvVector* Lists(int i) {
  ArgvVector* lists[] = {&opt.fsTrees,    &opt.exclude, &opt.only,     &opt.skip,        &opt.oldTrees,  &opt.oldExclude,
                         &opt.oldOnly,    &opt.oldSkip, &opt.sections, &opt.sectionReal, &opt.variables};
  return i < static_cast<int>(sizeof lists / sizeof lists[0]) ? lists[i] : nullptr;
}

void OptResumePointFree(void* entry) {
  if (entry == nullptr) return;
  OptResumePoint point;
  memcpy(&point, entry, sizeof point);
  if (point.mark != nullptr) safe_free(point.mark, rcsid, __LINE__);
}

void OptReleaseRecord(void) {
  char** texts[] = {&opt.volume, &opt.fakeVolume, &opt.browsePath};
  for (char** t : texts) {
    if (*t != nullptr) safe_free(*t, rcsid, __LINE__);
    *t = nullptr;
  }
  for (int i = 0; Lists(i) != nullptr; i++) ArgvFree(Lists(i));
  IVecFree(&opt.mirror);
  IVecFree(&opt.resumePoints);
}

void OptSetDefaults(void) {
  OptReleaseRecord();
  opt = OptRec{};
  opt.boType = 2;
  opt.name = "";
  opt.objName = "";
  opt.startTime = CmnNow();
  opt.access1 = 1;
  opt.id = static_cast<int32_t>(getpid());
  opt.maPort = -1;
  opt.debugPostfix = "";
  opt.debugRange = "";
  opt.debugSelect = "";
  opt.output = "/dev/null";
  opt.hlink = 1;
  opt.blkSize = 1024;
  for (int i = 0; Lists(i) != nullptr; i++) ArgvInit(Lists(i), kListCapacity);
  IVecInit(&opt.mirror, 0, 0, nullptr);
  IVecInit(&opt.resumePoints, 0, 0, OptResumePointFree);
}
