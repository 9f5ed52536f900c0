// The restore block buffer manager.  Until it reads blocks, the stream is
// empty: RbmRead finds no record and the state never becomes "aborted".
#include "dacmn/rdabuf.h"

#include "cmn/trace/dbg.h"

int RbmInit(const char* name, const char* ranges, const char* postfix, const char* select, int reportLevel,
            int ipcMode, double load, int smHandle, char* smBuffer, int agentId, const char* maHost, int maPort,
            const char* input) {
  (void)ranges, (void)postfix, (void)select, (void)reportLevel, (void)ipcMode, (void)load, (void)smHandle,
      (void)smBuffer, (void)agentId, (void)maPort, (void)input;
  DbgPlain(10, "[%s] %s: no stream from %s", "RbmInit", name != nullptr ? name : "", maHost != nullptr ? maHost : "");
  return 1;
}

char* RbmRead(void) { return nullptr; }

int RbmGetState(void) { return RBM_STATE_START; }

int RbmExit(int code) {
  (void)code;
  return 1;
}
