// The chain of active entries: one array reused from object to object, so
// the directories two objects share are resolved once.  Entries beyond
// SysActNext keep what they held until a later object reaches their level.
#include "rda/sysact.h"

#include <cstring>

#include "cmn/core/safemem.h"
#include "cmn/trace/dbg.h"
#include "rda/posix.h"

static const char rcsid[] = "$Id: /src/da/rda/sysact.cpp#1 $";

SysActEntry* SysActArray;
int SysActSize;
int SysActNext = -1;
int OldSysActNext;
int DirActNext = -1;

void SysActPush(void) {
  // Data joined for an entry is written while the entry still lies where it
  // was (the array may move).
  PosixFlushData();
  if (SysActArray == nullptr) {
    SysActArray = static_cast<SysActEntry*>(safe_calloc(SYS_ACT_STEP, sizeof(SysActEntry), rcsid, __LINE__));
    SysActSize = SYS_ACT_STEP;
  } else if (SysActNext + 1 >= SysActSize) {
    DbgPlain(20, " BEFORE REALLOC !\n");
    SysActArray = static_cast<SysActEntry*>(
        safe_realloc(SysActArray, static_cast<size_t>(SysActSize + SYS_ACT_STEP) * sizeof(SysActEntry), rcsid, __LINE__));
    memset(SysActArray + SysActSize, 0, SYS_ACT_STEP * sizeof(SysActEntry));
    SysActSize += SYS_ACT_STEP;
    DbgPlain(20, "AFTER REALLOC - SysActNext : %d \n", SysActNext);
  }
  SysActNext++;
}

void SysActFree(void) {
  PosixFlushData();  // while its entry is still there
  for (int i = 0; SysActArray != nullptr && i < SysActSize; i++) {
    SysActEntry* entry = &SysActArray[i];
    if (entry->obj.path != nullptr) safe_free(const_cast<char*>(entry->obj.path), rcsid, __LINE__);
    if (entry->linkTarget != nullptr) safe_free(entry->linkTarget, rcsid, __LINE__);
  }
  if (SysActArray != nullptr) safe_free(SysActArray, rcsid, __LINE__);
  SysActArray = nullptr;
  SysActSize = 0;
  SysActNext = -1;
  OldSysActNext = 0;
  DirActNext = -1;
}
