// The network-load throttle: a context may use only a fraction f of the
// configured line speed (IpcGlobal netBandwidth, in tenths of a MiB per
// second: 104857.6 bytes per second each, 100 by default).  After every
// write of a TCP entry the sender sleeps as long as the bytes would take at
// full speed times (1/f - 1), so at f = 0.5 it pauses as long as it sent.
// f is 1.0 (no throttle) until IpcSetMaxNetLoad sets it; IpcInit calls it
// with 0, so ZR4IPCNETLOADMAX sets a context's starting fraction.
#pragma once

// Sets the context's fraction to `fraction`, or to ZR4IPCNETLOAD percent
// (ZR4IPCNETLOADMAX percent when `fraction` is 0) when that is 1..100.  0 when
// the result lies in (0, 1]; -1 (fraction kept) otherwise and without
// instance (3004).
int IpcSetMaxNetLoad(double fraction);

// The pause after `sent` bytes went out on `handle`: only for a TCP handle
// of a context whose fraction is below 1 and a line speed above 0.  Nothing
// for an unknown handle (nothing marked).
void IpcDecreaseLoad(int handle, int sent);

// Sleeps `seconds` and `microseconds` (through the clock seam, so a fake
// clock sees it); an interrupting signal ends the sleep early.
void IpcSleepTimeval(long seconds, long microseconds);
