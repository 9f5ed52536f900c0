// A connection handed over by the process that started this one: the two
// inherited descriptors become a handle, and the reconnect state the starter
// exported (ZR4ATTACHED_HANDLE_METADATA, see ipcexport.h) goes on in it, so
// that both ends still count the same messages and a later reconnect of
// either end finds the connection again.
#pragma once

// Attaches the descriptors (IpcAttachConnectionBase).  With the hand-over
// text set in the environment it is read (and removed from the environment)
// and the handle continues its GUID, reconnect target, counters and peer
// process; the connection is secured as the text and the security
// configuration say; a reconnect port enables reconnect (MSG_META is sent).
// The handle; -1 when the descriptors cannot be attached, when the text is
// not one IpcExport writes (3033, severity 3; the handle is closed) or when
// the TLS handshake fails (3039; the handle is closed).
int IpcAttachConnection(int readSock, int writeSock);

// IpcAttachConnection with the descriptors read from "<read>.<write>"
// (NULL reads as empty); a number that is missing or does not fit an int is
// -1.
int IpcAttachConnectionStr(const char* text);

// The two descriptor numbers of an IpcAttachConnectionStr text, each -1 when
// missing or not a decimal int.
void IpcAttachParseFds(const char* text, int* readSock, int* writeSock);
