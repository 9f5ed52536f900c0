// TEMPORARY: IPC calls that are not on main yet; removed when they land.
#pragma once
#include <cstdint>
struct StrMsg;
struct IpcProtocolInfo {
  char* reconHost;
};
int IpcParseProtocolInfo(IpcProtocolInfo* info, StrMsg* msg);
