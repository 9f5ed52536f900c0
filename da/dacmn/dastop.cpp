// The stop signals of an agent: noted by the handler, acted on by the
// agent's own flow (see dastop.h).
#include "dacmn/dastop.h"

#include <signal.h>

#include <cstdio>

#include "cmn/core/cmnsys.h"
#include "cmn/trace/dbg.h"

namespace {

volatile sig_atomic_t caught = 0;
void (*stopFunction)(int code) = nullptr;
int stopCode = 4;
bool ending = false;

const int kStopSignals[] = {SIGINT, SIGTERM};

// Async-signal-safe: notes the first signal only.
void OnStop(int sig) {
  if (caught == 0) caught = sig;
}

}  // namespace

int DaStopCatch(void (*stop)(int code), int code) {
  stopFunction = stop;
  stopCode = code;
  struct sigaction action = {};
  action.sa_handler = OnStop;
  // SA_RESETHAND: a second Ctrl-C meets the default and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals)
    if (cmnSys.sigaction(sig, &action, nullptr) != 0) return -1;
  return 0;
}

int DaStopSignal(void) { return caught; }

const char* DaStopSignalName(int sig) {
  static char name[32];
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      snprintf(name, sizeof name, "signal %d", sig);
      return name;
  }
}

void DaStopPoll(void) {
  if (caught == 0 || ending || stopFunction == nullptr) return;
  ending = true;
  DbgPlain(-2, "[%s] %s caught: the agent ends", "DaStopPoll", DaStopSignalName(caught));
  stopFunction(stopCode);
}

void DaStopEnding(void) { ending = true; }

void DaStopForChild(void) {
  struct sigaction now = {};
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig : kStopSignals)
    if (cmnSys.sigaction(sig, nullptr, &now) == 0 && now.sa_handler == OnStop)
      cmnSys.sigaction(sig, &fallback, nullptr);
}
