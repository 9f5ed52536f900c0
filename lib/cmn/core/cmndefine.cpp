// Behaviour switches that a program embedding the library may set before it
// starts the library; 0 by default and left 0 by the agents.
#include "cmn/app/cmninit.h"
#include "cmn/env/env.h"

int cmnDefine_CONTEXT_ENV = 0;
int cmnDefine_XJ_AGNOSTIC = 0;
int cmnDefine_NOINSTALL = 0;
int cmnDefine_ORACLE8 = 0;
int cmnDefine_NOATEXIT = 0;
