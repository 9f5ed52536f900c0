// Behaviour switches that a program embedding the library may set before it
// starts the library; 0 by default and left 0 by the agents.
#include "cmn/core/cmndefine.h"

#include <cstdlib>

int cmnDefine_CONTEXT_ENV = 0;
int cmnDefine_XJ_AGNOSTIC = 0;
int cmnDefine_NOINSTALL = 0;
int cmnDefine_ORACLE8 = 0;
int cmnDefine_NOATEXIT = 0;
int cmnDefine_DISABLE_DBG_UNEXPECTED = 0;
int cmnDefine_MOLTA = 0;
int cmnDefine_SHARE_CONTEXT = 0;
int cmnDefine_ORACLE_SIGNALS = 0;

int CmnAtExit(void (*fn)(void)) {
  if (cmnDefine_NOATEXIT || fn == nullptr) return 0;
  return atexit(fn);
}
