// TEMPORARY: failing stand-ins for IPC calls that are not on main yet.
#include "rda/ipcpending.h"
int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg*) { info->reconHost = nullptr; return -1; }
