// TEMPORARY: IPC calls that are not on main yet; removed when they land.
#pragma once
#include <cstdint>
struct StrMsg;
struct IpcProtocolInfo {
  char* reconHost;
};
int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg* msg);
int IpcSendData(int handle, const void* data, int length);
int IpcSendStrMsgL(int handle, StrMsg* msg);
int IpcShutdownAndCloseConnection(int handle);
int IpcAttachConnection(int readFd, int writeFd);
int IpcReceiveDataEx(int handle, void* buffer, int size, int timeout);
