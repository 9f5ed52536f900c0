// Pipe-pair handles.  All four ends are open from IpcOpenPipes until a side
// is chosen; from then on an entry holds only its side's two ends, and
// IpcCloseEntryFds closes by side.
#include "ipc/ipcpipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmn/core/cmnsys.h"
#include "cmn/report/erh.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "ipc/ipccodes.h"
#include "ipc/ipcentry.h"
#include "ipc/ipcexit.h"
#include "ipc/ipchandle.h"
#include "ipc/ipcinst.h"
#include "ipc/ipwrap.h"

static const char rcsid[] = "$Id: /src/lib/ipc/ipcpipe.cpp#1 $";

int IpcOpenPipes(void) {
  IpcInstance* inst = IpcGetInstance("IpcOpenPipes");
  if (inst == nullptr) return -1;
  IpcEntry* e = IpcEntryCreate(inst);
  if (e == nullptr) return -1;
  if (cmnSys.pipe2(e->pipeA, O_CLOEXEC) != 0) {
    e->pipeA[0] = e->pipeA[1] = -1;
    ErhMark(IPC_ERR_PIPEA, errno, "IpcOpenPipes", ERH_SEV_CRITICAL, rcsid, __LINE__);
    IpcEntryRelease(e);
    return -1;
  }
  if (cmnSys.pipe2(e->pipeB, O_CLOEXEC) != 0) {
    e->pipeB[0] = e->pipeB[1] = -1;
    ErhMark(IPC_ERR_PIPEB, errno, "IpcOpenPipes", ERH_SEV_CRITICAL, rcsid, __LINE__);
    ipw_close(&e->pipeA[0]);
    ipw_close(&e->pipeA[1]);
    IpcEntryRelease(e);
    return -1;
  }
  e->type = IPC_TYPE_PIPE;
  e->pipeSide = IPC_PIPE_BOTH;
  DbgPlain(60, "[%s] handle:%d, A:(%d,%d), B:(%d,%d)", "IpcOpenPipes", e->handle, e->pipeA[0], e->pipeA[1],
           e->pipeB[0], e->pipeB[1]);
  return e->handle;
}

// The entry of a pipe-pair handle, NULL for an unknown handle or (3027)
// another kind.
static IpcEntry* PipeEntry(int handle, const char* caller) {
  IpcEntry* e = IpcLookupEntry(handle, caller);
  if (e == nullptr) return nullptr;
  if (e->type != IPC_TYPE_PIPE) {
    DbgPlain(60, "[%s] handle:%d is not a pipe pair (type:%d)", caller, handle, e->type);
    ErhMark(IPC_ERR_NOTPIPE, 0, caller, ERH_SEV_CRITICAL, rcsid, __LINE__);
    return nullptr;
  }
  return e;
}

int IpcClosePipes(int handle) {
  IpcEntry* e = PipeEntry(handle, "IpcClosePipes");
  if (e == nullptr) return -1;
  int rc = IpcCloseEntryFds(e);
  IpcEntryRelease(e);
  return rc;
}

// Keeps the read end of one pipe and the write end of the other.
static int Prepare(int handle, const char* caller, int side) {
  IpcEntry* e = PipeEntry(handle, caller);
  if (e == nullptr) return -1;
  int32_t* readPipe = side == IPC_PIPE_PARENT ? e->pipeA : e->pipeB;
  int32_t* writePipe = side == IPC_PIPE_PARENT ? e->pipeB : e->pipeA;
  ipw_close(&readPipe[1]);
  ipw_close(&writePipe[0]);
  e->pipeReadFd = readPipe[0];
  e->pipeWriteFd = writePipe[1];
  e->pipeSide = side;
  DbgPlain(60, "[%s] handle:%d, read:%d, write:%d", caller, handle, e->pipeReadFd, e->pipeWriteFd);
  return 0;
}

int IpcPrepareParentPipesAfterFork(int handle) {
  return Prepare(handle, "IpcPrepareParentPipesAfterFork", IPC_PIPE_PARENT);
}

int IpcPrepareChildPipesAfterFork(int handle) { return Prepare(handle, "IpcPrepareChildPipesAfterFork", IPC_PIPE_CHILD); }
