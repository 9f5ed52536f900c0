// TEMPORARY: failing stand-ins for IPC calls that are not on main yet.
#include "rda/ipcpending.h"
int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg*) { info->reconHost = nullptr; return -1; }
int IpcSendData(int, const void*, int) { return -1; }
int IpcSendStrMsgL(int, StrMsg*) { return -1; }
int IpcShutdownAndCloseConnection(int) { return -1; }
int IpcAttachConnection(int, int) { return -1; }
int IpcReceiveDataEx(int, void*, int, int) { return -1; }
