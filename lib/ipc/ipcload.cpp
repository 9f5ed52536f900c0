// The network-load throttle.  The fraction lives in the context's instance,
// the line speed in the process-wide settings.
#include "ipc/ipcload.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "cmn/core/cmnsys.h"
#include "cmn/env/env.h"
#include "cmn/trace/dbg.h"
#include "ipc/ipcglobal.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipcint.h"

int IpcSetMaxNetLoad(double fraction) {
  IpcInstance* inst = IpcGetInstance("IpcSetMaxNetLoad");
  if (inst == nullptr) return -1;
  // A percentage from the environment wins over the caller: 0.25 with ZR4IPCNETLOAD=80 gives 0.8.
  // A `fraction` of 0 without a usable percentage stays 0 and is refused below.
  int percent = EnvGetInt(fraction == 0.0 ? "ZR4IPCNETLOADMAX" : "ZR4IPCNETLOAD");
  if (percent >= 1 && percent <= 100) fraction = percent / 100.0;
  if (fraction > 0.0 && fraction <= 1.0) {
    inst->netLoad = fraction;
    DbgPlain(60, "[%s] network load: %.2f", "IpcSetMaxNetLoad", fraction);
    return 0;
  }
  return -1;
}

void IpcEntryDecreaseLoad(IpcEntry* entry, int sent) {
  if (entry == nullptr || entry->type != IPC_TYPE_TCP || sent <= 0) return;
  IpcInstance* inst = entry->owner != nullptr ? entry->owner : IpcPeekInstance();
  IpcGlobal* global = IpcPeekGlobal();
  if (inst == nullptr || global == nullptr) return;
  double f = inst->netLoad;
  // A line speed of 0 or less would divide by zero or make the pause
  // negative: it means no throttle.
  if (!(f > 0.0 && f < 1.0) || global->netBandwidth <= 0) return;
  // 1 MiB at line speed 100 takes 1048576 / 10485760 = 0.1 s; f = 0.25 multiplies that by 3, a
  // pause of 0.3 s.
  double seconds = sent / (global->netBandwidth * 104857.6) * (1.0 / f - 1.0);
  long long micros = std::llround(seconds * 1000000.0);
  if (micros <= 0) return;
  IpcSleepTimeval((long)(micros / 1000000), (long)(micros % 1000000));
}

void IpcDecreaseLoad(int handle, int sent) {
  // Peeking first keeps a missing instance from being marked as an error.
  if (IpcPeekInstance() == nullptr) return;
  IpcEntryDecreaseLoad(IpcGetEntry(handle, 1, "IpcDecreaseLoad"), sent);
}

void IpcSleepTimeval(long seconds, long microseconds) {
  if (seconds < 0 || microseconds < 0 || (seconds == 0 && microseconds == 0)) return;
  // nanosleep rejects a nanosecond part of a full second or more, so 1500000 microseconds become 1
  // s and 500000000 ns.
  seconds += microseconds / 1000000;
  microseconds %= 1000000;
  struct timespec want = {(time_t)seconds, microseconds * 1000L};
  // The pause follows a write, whose errno the caller may still want to read.
  int saved = errno;
  cmnSys.nanosleep(&want, nullptr);
  errno = saved;
}
