// Every public header of the IPC library.
#pragma once

#include "ipc/ipccodes.h"
#include "ipc/ipcconfig.h"
#include "ipc/ipcdefs.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcrec.h"
#include "ipc/ipcsignal.h"
#include "ipc/ipcsslapi.h"
#include "ipc/ipwpoll.h"
#include "ipc/ipwrap.h"
#include "ipc/sconfig.h"
