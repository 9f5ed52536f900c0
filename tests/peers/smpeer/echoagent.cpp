// echoagent: a stand-in agent for the tests of the test session manager.
// It takes the connection handed over on descriptors 0 and 1 as an agent
// does (IpcAttachConnection: with reconnect on when the hand-over names a
// target, so that it reconnects by itself when the connection breaks) and
// sends every message it receives back unchanged, until the connection ends
// in order (exit 0) or fails (exit 1).  With ECHOAGENT_GATE set to the path
// of a FIFO it reads one byte from it after its first echo, before it
// receives again: a test decides when it meets a break.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmn/app/cmninit.h"
#include "ipc/ipc.h"
#include "peermsg.h"

int main() {
  CmnInitA("echoagent", "", "", "", "", 0);
  if (IpcInit(0) == -1) return 1;
  const int h = IpcAttachConnection(0, 1);
  if (h < 0) return 1;
  const char* gate = getenv("ECHOAGENT_GATE");
  for (int echoed = 0;; echoed++) {
    if (echoed == 1 && gate != nullptr) {
      int g = open(gate, O_RDONLY | O_CLOEXEC);
      char c;
      if (g < 0 || read(g, &c, 1) != 1) return 1;
      close(g);
    }
    const int n = IpcReceiveStrMsg(h);
    if (n == 0 && IpcGetEvent(h) == IPC_CLOSE_EVENT) break;
    if (n < 0) return 1;
    std::vector<std::string> fields;
    const int id = peers::ParseFields(IpcGetRecvStrMsg(h), n, &fields);
    if (!peers::SendFields(h, id, fields)) return 1;
  }
  IpcTerminate();
  CmnExit();
  return 0;
}
