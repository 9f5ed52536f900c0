// fsbk around its main: the start-up settings, the hooks, the pieces of the
// stream's start and the exit function (see fsbkmain.h).
#include "bda/fsbkmain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bda/bdadc.h"
#include "bda/bdaopt.h"
#include "bda/enhincr.h"
#include "bda/posix.h"
#include "bda/status.h"
#include "bda/tw_unix.h"
#include "clp/clphandler.h"
#include "cmn/app/cmninit.h"
#include "cmn/core/cmnptd.h"
#include "cmn/core/cmnsys.h"
#include "cmn/core/cmntime.h"
#include "cmn/core/ctx.h"
#include "cmn/core/safemem.h"
#include "cmn/env/env.h"
#include "cmn/id/obstr.h"
#include "cmn/msg/msgid.h"
#include "cmn/msg/strconv.h"
#include "cmn/msg/strmsg.h"
#include "cmn/os/cmnout.h"
#include "cmn/report/erh.h"
#include "cmn/report/nlspack.h"
#include "cmn/run/runscript.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/dbgstack.h"
#include "dacmn/aclload.h"
#include "dacmn/bdabuf.h"
#include "dacmn/breconn.h"
#include "dacmn/dacmn.h"
#include "dacmn/dacodes.h"
#include "dacmn/danet.h"
#include "dacmn/dastop.h"
#include "dacmn/ux_dacmn.h"
#include "ipc/ipc.h"
#include "parse/ivec.h"
#include "shared/bdamsg.h"
#include "shared/daseam.h"

static const char rcsid[] = "$Id: /src/da/bda/fsbkmain.cpp#1 $";

char* lockTestFile;
int32_t skipSoftLinks;
int32_t noRemoteWarnings;
int32_t checkChangeTime = 1;
int32_t incrDiffTime;
void (*BdaExit)(int code);
int32_t preExecFailed;

// Largest description of the start record, in bytes.
static const size_t kDescriptionMax = 1024 * 1024;

// Lists longer than these have only their header line in the description.
static const int kTreesListed = 19;
static const int kPatternsListed = 9;

void FsbkReadEnvironment(void) {
  if (lockTestFile != nullptr) safe_free(lockTestFile, rcsid, __LINE__);
  lockTestFile = EnvGetValueCopy("ZR4LOCKTEST");
  skipSoftLinks = 0;
  EnvReadInt("ZR4SKIPSOFTLINKS", &skipSoftLinks);
  noRemoteWarnings = 0;
  EnvReadInt("ZR4NOREMOTEWARNINGS", &noRemoteWarnings);
  checkChangeTime = 1;
  if (EnvReadInt("ZR4CHECKCHANGETIME", &checkChangeTime)) {
    if (checkChangeTime < 0) checkChangeTime = 0;
    if (checkChangeTime > 2) checkChangeTime = 2;
  }
  int minutes = 0;
  incrDiffTime = 0;
  if (EnvReadInt("ZR4INCRDIFFTIME", &minutes) && checkChangeTime > 0) incrDiffTime = minutes * 60;
  int align = 0;
  EnvReadInt("ZR4ALIGN", &align);  // read, as ever, and unused
  DbgPlain(10, "[%s] checkChangeTime %d, incrDiffTime %d", "FsbkReadEnvironment", checkChangeTime, incrDiffTime);
}

static int ManagerHandle(void) { return *DaConIpcHandlePtr(); }

// True when the stream goes to a media agent (-ma), not to opt.output.
static bool ToMediaAgent(void) { return (opt.maHost != nullptr && opt.maHost[0] != '\0') || opt.maPort != -1; }

// ---- The text before the look at the output ---------------------------------------

namespace {

// At a console, what the agent says before it has looked at its output: a
// report (packed) or a console line, in order.
struct HeldText {
  bool packed;
  std::vector<char> text;
};
bool holdingText = false;
std::vector<HeldText> heldText;
// The options' exit while the text is held.
void (*optExitBefore)(int code) = nullptr;

void Print(bool packed, char* text) {
  // A packed report is printed as packed: a text of its own is read up to
  // its first NUL.
  if (packed)
    PrintPackedMessageStdout(text);
  else
    CmnPuts(text);
}

// Prints `text` now, or keeps it while the text is held.
void Say(bool packed, std::vector<char> text) {
  if (holdingText) {
    heldText.push_back({packed, std::move(text)});
    return;
  }
  Print(packed, text.data());
}

// Ends the process through the options' exit before the look at the output
// after the parse: what the options read so far name as the output is
// looked at (a standard descriptor takes the text off it), then the text
// held is printed.
void LeaveBeforeTheLook(int code) {
  if (holdingText && !ToMediaAgent()) {
    std::string why;
    DaNetLookRelayFile(opt.output, 1, opt.ipcMode, &why);
  }
  BdaReleaseText();
  exit(code);
}

}  // namespace

void BdaHoldText(void) {
  if (opt.ipcMode || holdingText) return;
  holdingText = true;
  optExitBefore = optExit;
  optExit = LeaveBeforeTheLook;
}

void BdaReleaseText(void) {
  if (!holdingText) return;
  holdingText = false;
  optExit = optExitBefore;
  for (HeldText& h : heldText) Print(h.packed, h.text.data());
  heldText.clear();
}

// ---- Hooks ---------------------------------------------------------------------

int64_t FsbkReportHook(const char* packed) {
  std::vector<char> text;
  if (packed != nullptr) text.assign(packed, packed + strlen(packed));
  text.push_back('\0');
  text.push_back('\0');
  if (!opt.ipcMode) {
    Say(true, std::move(text));
    return 1;
  }
  // The packed message as a string message: its field ends become NULs.
  int length = StrUnescapeFieldEnds(text.data());
  int severity = ErhGetSeverity();
  if (severity == ERH_SEV_WARNING) prof.warnings++;
  if (severity >= ERH_SEV_MINOR && severity <= ERH_SEV_CRITICAL) prof.errors++;
  if (severity != ERH_SEV_NORMAL && severity > prof.maxSeverity) {
    prof.maxSeverity = severity;
    BdaUpdateStatus();
  }
  if (ManagerHandle() < 0 || RcIpcSendData(ManagerHandle(), text.data(), length + 1) <= 0) {
    DbgPlain(10, "[%s] the report could not be sent, err=%d", "FsbkReportHook", ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
  return 1;
}

int64_t FsbkConsoleHook(const char* text) {
  if (!opt.ipcMode) {
    const char* line = text != nullptr ? text : "";
    Say(false, std::vector<char>(line, line + strlen(line) + 1));
    return 1;
  }
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  if (ManagerHandle() < 0 ||
      StrMsgBuildL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_MSGFMT, text != nullptr ? text : "", nullptr) != 0 ||
      RcIpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
    DbgPlain(10, "[%s] the text could not be sent, err=%d", "FsbkConsoleHook", ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
  return 1;
}

// ---- The stream's start -----------------------------------------------------------

// The notice of a wait for the output FIFO's reader (dacmn/danet.h).
static void SayWaitingForReader(const char* path, int seconds) {
  BDA_REPORT("main", ERH_SEV_WARNING, BDA_MSG_FIFO_WAIT, path, seconds);
}

int FsbkStartBufferManager(void) {
  // A stop caught before (where no stat or read looked since: dvbk's
  // counting pass, fsbk without one) ends the run here, before the output
  // is made or cut.
  DaStopPoll();
  // A preview writes no stream: its output file is neither made nor emptied
  // (a preview onto last night's backup keeps it).  A media agent is still
  // asked, as it checks its device.
  if (opt.preview && !ToMediaAgent()) return 1;
  DaNetSetReaderWaitNotice(SayWaitingForReader);
  // -mirror's words as the NULL-ended list the buffer manager takes.
  std::vector<char*> mirror;
  for (int32_t i = 0; i < opt.mirror.count; i++) mirror.push_back(opt.mirror.data + opt.mirror.offsets[i]);
  mirror.push_back(nullptr);
  // Ranges before postfix: the buffer manager's order, not the relay's.
  return BmInit(opt.name, opt.debugRange, opt.debugPostfix, opt.debugSelect, opt.reportLevel, opt.ipcMode, opt.load,
                ManagerHandle(), maIpcBuffer, opt.id, opt.maHost, opt.maPort, opt.output, nullptr, nullptr,
                mirror.data());
}

int FsbkLookOutput(void) {
  if (ToMediaAgent()) {
    DaNetCloseRelayFile();
    BdaReleaseText();
    return 1;
  }
  std::string why;
  int looked = DaNetLookRelayFile(opt.output, 1, opt.ipcMode, &why);
  int err = errno;
  // The text held so far goes where the look sends it.
  BdaReleaseText();
  if (looked == 0) return 1;
  std::string text = why.empty() ? std::string(opt.output) + ": " + strerror(err) : why;
  BDA_REPORT_SET("main", ERH_SEV_CRITICAL, DA_MSG_SET, DA_MSG_FILE, text.c_str());
  return 0;
}

std::string FsbkObjectName(void) {
  if (opt.objName != nullptr && opt.objName[0] != '\0') return std::string(opt.objName).substr(0, OBJNAME_MAX);
  char name[OBJNAME_MAX + 1];
  const char* host = cmnGlobal != nullptr ? cmnGlobal->hostName : "";
  StrToObjectName(opt.boType, host, opt.volume, opt.name, name);
  return name;
}

// Appends `text` when the description stays within its limit.
static void Append(std::string* desc, const std::string& text) {
  if (desc->size() + text.size() <= kDescriptionMax) *desc += text;
}

static void DescribeList(std::string* desc, const char* option, const ArgvVector& list, int most, bool rootedOnly) {
  if (list.count <= 0) return;
  Append(desc, std::string(option) + "\n");
  if (list.count > most) return;
  for (int i = 0; i < list.count; i++) {
    const char* entry = list.items[i];
    if (rootedOnly && entry[0] != '/') continue;
    Append(desc, std::string("\t\"") + entry + "\"\n");
  }
}

std::string FsbkDescription(void) {
  std::string desc;
  DescribeList(&desc, "-trees", opt.fsTrees, kTreesListed, true);
  DescribeList(&desc, "-exclude", opt.exclude, kPatternsListed, false);
  DescribeList(&desc, "-only", opt.only, kPatternsListed, false);
  DescribeList(&desc, "-skip", opt.skip, kPatternsListed, false);
  return desc;
}

// ---- Scripts and exit -------------------------------------------------------------

void BdaRunPreExec(void (*leave)(int code)) {
  if (opt.preExec == nullptr || opt.noExec) return;
  BDA_REPORT_SET("main", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_START, opt.preExec);
  int rc = DaRunScript(opt.preExec, 0);
  if (rc == 0) {
    // A stop meanwhile is taken at the next place that looks.
    BDA_REPORT_SET("main", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_DONE, opt.preExec);
    return;
  }
  preExecFailed = 1;
  // The script's own end, in words: its exit code (1 to 255), the signal
  // that ended it (a Ctrl-C at the terminal reaches the script too), or that
  // it could not be run (refused or missing, reported above).  Only an exit
  // code is the agent's code too.
  if (rc >= CMN_RUN_SIGNAL_BASE)
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_PRE_EXEC_SIGNAL, DaStopSignalName(rc - CMN_RUN_SIGNAL_BASE));
  else if (rc < 0)
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_PRE_EXEC_NOT_RUN);
  else
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_PRE_EXEC_FAILED, rc);
  // A stop signal caught while the script ran ends the agent as any stop
  // before the stream does (4, and that the output was not touched).
  DaStopPoll();
  leave(rc > 0 && rc <= 255 ? rc : 4);
}

void BdaSendLastMessage(int code) {
  StrMsg msg = StrMsgInitWithBuffer(maIpcBuffer, BDA_IPC_BUFFER_SIZE);
  int built = code != 0 ? StrMsgStartL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_ABORT) == 0 &&
                              StrMsgFAppendL(&msg, "%d", code) == 0
                        : StrMsgStartL(&msg, maIpcBuffer, BDA_IPC_BUFFER_SIZE, MSG_STOP) == 0;
  if (!built || RcIpcSendData(ManagerHandle(), maIpcBuffer, StrMsgSendSizeL(&msg)) <= 0) {
    DbgPlain(10, "[%s] IpcSendData failed, err=%d", "FsbkExit", ErhGetError());
    ErhClear(rcsid, __LINE__);
  }
}

int BdaRunPostExec(int code) {
  if (preExecFailed && EnvGetInt("ZR4FORCEPOSTEXEC") == 0) {
    BDA_REPORT_SET("FsbkExit", ERH_SEV_WARNING, DA_MSG_SET, DA_MSG_POSTEXEC_SKIPPED);
    return 0;
  }
  if (opt.postExec == nullptr || opt.noExec) return 0;
  char variable[32];
  snprintf(variable, sizeof variable, "BDACC=%d", code);
  EnvPut(variable);
  BDA_REPORT_SET("FsbkExit", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_START, opt.postExec);
  int rc = DaRunScript(opt.postExec, 0);
  if (rc != 0)
    BDA_REPORT("FsbkExit", ERH_SEV_CRITICAL, BDA_MSG_POST_EXEC_FAILED, rc);
  else
    BDA_REPORT_SET("FsbkExit", ERH_SEV_NORMAL, DA_SCRIPT_MSG_SET, DA_MSG_SCRIPT_DONE, opt.postExec);
  return rc;
}

// ---- Stop signals -------------------------------------------------------------------

static int (*switchStat)(const char* path, SysObj* obj);
static int (*switchRead)(SysFileRec* file, char* buffer, uint32_t length);

static int StatUnlessStopped(const char* path, SysObj* obj) {
  DaStopPoll();
  return switchStat(path, obj);
}

static int ReadUnlessStopped(SysFileRec* file, char* buffer, uint32_t length) {
  DaSeamCtrlC();
  DaStopPoll();
  return switchRead(file, buffer, length);
}

void BdaCatchStopSignals(void (*leave)(int code)) {
  if (DaStopCatch(leave) != 0) DbgPlain(-2, "[%s] the stop signals cannot be caught: errno %d", "main", errno);
}

void BdaStopAtTheSwitch(void) {
  if (bdaSwitch.SysStatObj != StatUnlessStopped) {
    switchStat = bdaSwitch.SysStatObj;
    bdaSwitch.SysStatObj = StatUnlessStopped;
  }
  if (bdaSwitch.SysReadFile != ReadUnlessStopped) {
    switchRead = bdaSwitch.SysReadFile;
    bdaSwitch.SysReadFile = ReadUnlessStopped;
  }
}

void BdaReportStopped(int code) {
  int sig = DaStopSignal();
  if (sig == 0 || code == 0) return;
  const char* name = DaStopSignalName(sig);
  const char* output = opt.output != nullptr ? opt.output : "";
  if ((opt.maHost == nullptr || opt.maHost[0] == '\0') && !DaNetFileModeStarted())
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_STOPPED_UNTOUCHED, name, output);
  else if (opt.maHost == nullptr || opt.maHost[0] == '\0')
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_STOPPED_FILE, name, output);
  else
    BDA_REPORT("main", ERH_SEV_CRITICAL, BDA_MSG_STOPPED_MA, name);
}

// Closes what the switch still holds open: the directories of the stack, the
// top one first, and the file being read.
static void CloseSwitch(void) {
  DbgPlain(10, "Closing directories");
  while (SysDirNext > 0) {
    uint32_t depth = SysDirNext;
    SysDirEntry* top = &SysDirArray[depth - 1];
    if (top->handle != nullptr && bdaSwitch.SysCloseDir != nullptr) bdaSwitch.SysCloseDir(top);
    // One entry per turn, whether its close worked, failed or had nothing
    // to close: the loop always ends.
    if (SysDirNext == depth) SysDirNext--;
  }
  DbgPlain(10, "finished closing directories");
  if (SysFile.state == SYS_FILE_OPEN && SysFile.fd >= 0 && bdaSwitch.SysCloseFile != nullptr)
    bdaSwitch.SysCloseFile(&SysFile);
}

void FsbkExit(int code) {
  static int exiting;
  if (exiting++) {
    DbgPlain(-2, "[%s] called again with %d while exiting", "FsbkExit", code);
    CmnExitProcess(code);
  }
  DaStopEnding();
  DbgFcnIn(rcsid, __LINE__, "FsbkExit", 1, "cc=%d", code);
  if (SysFile.locked && opt.lock && bdaSwitch.SysUnlockFile != nullptr) bdaSwitch.SysUnlockFile(&SysFile);
  if (opt.clp == 1) ClpFree();
  if (opt.enhIncr >= 0) EnhIncExit();
  TwFreeCatalog();
  PosixReportResetTotals();
  if (lockTestFile != nullptr) safe_free(lockTestFile, rcsid, __LINE__);
  lockTestFile = nullptr;
  if (BmExit(code) != 1 && code == 0) code = 4;
  CloseSwitch();
  code |= BdaRunPostExec(code);
  BdaReportStopped(code);
  BDA_REPORT("FsbkExit", ERH_SEV_NORMAL, code == 0 ? BDA_MSG_END_OK : BDA_MSG_END_FAILED, host_mnt, OptShownName(),
             NlsPackTimeLong(CmnNow()));
  BdaUpdateStatus();
  if (opt.ipcMode && ManagerHandle() >= 0) {
    BdaSendLastMessage(code);
    int pause = EnvGetInt("ZR4FSBKSLEEPBEFORECLOSE");
    DbgPlain(10, "FsbkExit: ZR4FSBKSLEEPBEFORECLOSE = %d\n", pause);
    if (pause > 0) CmnSleepMs(pause * 1000);
    if (IpcShutdownAndCloseConnection(ManagerHandle()) < 0) {
      DbgPlain(10, "[%s] IpcCloseConnection() failed, err=%d", "FsbkExit", ErhGetError());
      ErhClear(rcsid, __LINE__);
    }
    *DaConIpcHandlePtr() = -1;
  }
  DcEndLibraries();
  LinuxDynUnlinkAclLib();
  OptFree();
  IpcTerminate();
  DbgPlain(1, "%s: will exit with exit code %d", "FsbkExit", code);
  DbgFcnOut(rcsid, __LINE__, "FsbkExit", 1, "(int) %d", code);
  CmnExit();
  CmnExitProcess(code);
}
