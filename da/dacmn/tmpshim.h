// TEMPORARY (not committed): stand-ins until the event wait and the protocol
// check exist on main.
#pragma once
int IpcWaitForIpcEvent(int timeout);
int DaProtocolCheck(int handle);
