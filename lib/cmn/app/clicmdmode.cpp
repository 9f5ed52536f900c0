// Console questions and the command-mode prompt of console programs.
//
// After CTRL-C (commandModeSet) a program asks the operator for one of five
// keywords, each allowed by a bit of the caller's mode.  Every prompt reads
// one line under its own alarm; the alarm is cancelled and the previous
// SIGALRM action put back as soon as the line (or the time-out) is there.
// The handlers only set flags; the trace lines are written here.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

#include "cmn/app/clicmdmode.h"
#include "cmn/app/cli.h"
#include "cmn/app/clikeyword.h"
#include "cmn/core/catsets.h"
#include "cmn/core/cmnptd.h"
#include "cmn/report/nls.h"
#include "cmn/report/nlsmsg.h"
#include "cmn/trace/dbg.h"
#include "cmn/trace/sysfail.h"

static const char rcsid[] = "$Id: /src/lib/cmn/clicmdmode.cpp#1 $";

volatile int commandModeSet;

static const CliKeyword kCommands[] = {
    {CLI_CMD_MOUNT, "mou[nt", 0},       {CLI_CMD_ABORT, "abo[rt", 0},    {CLI_CMD_DISCONNECT, "dis[connect", 0},
    {CLI_CMD_CONTINUE, "con[tinue", 0}, {CLI_CMD_CANCEL, "can[cel", 0},
};

// The alarm flag of the context, reached by the handler without a lookup.
static volatile sig_atomic_t* alarmFlag;

void CliAlarmIntr(int) {
  if (alarmFlag != nullptr) *alarmFlag = 1;
}

void CliCommandModeIntr(int) { commandModeSet = 1; }

static void Say(int number) {
  fputs(NlsGetMessage(CLI_MSG_SET, number), stdout);
  fflush(stdout);
}

// Ends command mode with `result`.
static int Leave(int result, bool farewell) {
  if (farewell) Say(CLI_MSG_LEAVE);
  commandModeSet = 0;
  return result;
}

// Reads one line under an alarm of `seconds`.  Returns the line, or NULL
// with *timedOut or errno telling why.
static char* ReadWithAlarm(char* line, int size, int seconds, bool* timedOut) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = CliAlarmIntr;  // no SA_RESTART: the alarm must interrupt the read
  CmnPtd* ptd = CmnGetPtd();
  alarmFlag = &ptd->cliAlarmFlag;
  ptd->cliAlarmFlag = 0;
  sigaction(SIGALRM, &sa, &old);
  alarm(seconds > 0 ? (unsigned)seconds : 0);
  clearerr(stdin);
  char* got = fgets(line, size, stdin);
  int err = errno;
  alarm(0);
  sigaction(SIGALRM, &old, nullptr);
  *timedOut = ptd->cliAlarmFlag != 0;
  if (*timedOut) DbgPlain(10, "Alarm interrupt\n");
  errno = err;
  return got;
}

int CliCommandMode(const char* prompt, int mode, char* buffer, int seconds) {
  if (buffer != nullptr) buffer[0] = '\0';
  if (!isatty(0)) {
    CliPrintError(strerror(errno));
    return Leave(CLI_CMD_CONTINUE, false);
  }
  for (;;) {
    Say(CLI_MSG_PROMPT);
    fputs(prompt != nullptr ? prompt : "", stdout);
    if (mode & CLI_CMD_ABORT) Say(CLI_MSG_CHOICE_ABORT);
    if (mode & CLI_CMD_CANCEL) Say(CLI_MSG_CHOICE_CANCEL);
    if (mode & CLI_CMD_MOUNT) Say(CLI_MSG_CHOICE_MOUNT);
    if (mode & CLI_CMD_DISCONNECT) Say(CLI_MSG_CHOICE_DISCONNECT);
    Say(CLI_MSG_PROMPT_END);
    char line[257];
    bool timedOut = false;
    errno = 0;
    if (ReadWithAlarm(line, 256, seconds, &timedOut) == nullptr) {
      int err = errno;
      if (timedOut) {
        Say(CLI_MSG_TIMED_OUT);
        return Leave(CLI_CMD_CONTINUE, true);
      }
      if (err == EINTR) {
        DbgPlain(10, "CTRL-C interrupt\n");
        Say(CLI_MSG_DISCONNECT);
        return Leave(CLI_CMD_DISCONNECT, false);
      }
      CliPrintError(strerror(err != 0 ? err : EIO));
      return Leave(CLI_CMD_CONTINUE, false);
    }
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    char* cursor = nullptr;
    char* keyword = strtok_r(line, " \t", &cursor);
    if (keyword == nullptr) continue;
    DbgPlain(10, "Command mode-> Read keyword: %s\n", keyword);
    char* argument = strtok_r(nullptr, " \t", &cursor);
    int negated = 0;
    int id = CliFindOption(keyword, kCommands, (int)(sizeof kCommands / sizeof kCommands[0]), &negated);
    switch (id) {
      case CLI_CMD_MOUNT:
      case CLI_CMD_CANCEL:
        if (!(mode & id)) break;
        DbgPlain(10, id == CLI_CMD_MOUNT ? "Command mode-> mount\n" : "Command mode-> cancel \n");
        if (argument == nullptr) break;
        if (buffer != nullptr) snprintf(buffer, 256, "%s", argument);
        return Leave(id, true);
      case CLI_CMD_ABORT:
        if (!(mode & id)) break;
        DbgPlain(10, "Command mode-> abort\n");
        return Leave(id, true);
      case CLI_CMD_DISCONNECT:
        if (!(mode & id)) break;
        DbgPlain(10, "Command mode-> disconnect\n");
        Say(CLI_MSG_DISCONNECT);
        return Leave(id, false);
      case CLI_CMD_CONTINUE:
        DbgPlain(10, "Command mode-> continue\n");
        return Leave(id, true);
      default:
        DbgPlain(10, "Command mode-> Option not known\n");
        break;
    }
  }
}

int CliCommandModeDefault(const char* prompt, int mode, char* buffer) {
  return CliCommandMode(prompt, mode, buffer, 30);
}

int CliAskYesNo(const char* prompt) {
  fputs(prompt != nullptr ? prompt : "", stdout);
  fflush(stdout);
  char line[256];
  if (fgets(line, 255, stdin) == nullptr) return 0;
  line[strcspn(line, "\r\n")] = '\0';
  int index = 0;
  if (NlsGetDefine(&index, CLI_KW_YES_WORDS, line, 0) == 0 && index != 0) return 1;
  index = 0;
  if (NlsGetDefine(&index, CLI_KW_YES_MORE, line, 0) == 0 && index != 0) return 1;
  return 0;
}

int CliSetSigintHandler(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  return sigaction(SIGINT, &sa, nullptr);
}

void CliSetCommandModeIntr(void) {
  struct sigaction action = {};
  action.sa_handler = CliCommandModeIntr;
  action.sa_flags = 0;
  if (sigemptyset(&action.sa_mask) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(sa_flags:%d, sa_handler:CliCommandModeIntr)", "CliSetCommandModeIntr",
                       "sigemptyset", action.sa_flags);
    return;
  }
  if (sigaction(SIGINT, &action, nullptr) != 0) {
    CmnTraceSysFailure(rcsid, __LINE__, "[%s] %s(SIGINT:%d, SIGINT, sa_handler:CliCommandModeIntr)",
                       "CliSetCommandModeIntr", "sigaction", SIGINT);
  }
}
