// Console questions and the command-mode prompt of console programs (module
// clicmdmode): the yes/no question, the prompt that asks the operator for a
// keyword after CTRL-C, and the signal handlers it installs.
#pragma once

#include <csignal>

// Command-mode results (keyword ids of the command-mode table).
#define CLI_CMD_MOUNT 1
#define CLI_CMD_ABORT 2
#define CLI_CMD_DISCONNECT 4
#define CLI_CMD_CONTINUE 8
#define CLI_CMD_CANCEL 16

// 1 after CTRL-C (set by CliCommandModeIntr), 0 again whenever command mode
// ends.
extern volatile int commandModeSet;

// Prints `prompt`, reads an answer from standard input and looks it up in the
// catalogue's yes-word lists (4400, 4600).  1 yes, 0 no.
int CliAskYesNo(const char* prompt);

// The command-mode prompt: asks for a keyword allowed by `mode` (bits of the
// CLI_CMD_* ids; "continue" is always allowed) within `seconds` per prompt
// and copies the argument of "mount" and "cancel" into `buffer` (256
// bytes).  Returns the keyword's id; 8 on time-out or when standard input is
// no terminal; 4 when interrupted.  Sets commandModeSet to 0.  The alarm of
// every prompt is cancelled before the function returns.
int CliCommandMode(const char* prompt, int mode, char* buffer, int seconds);

// CliCommandMode with 30 seconds.
int CliCommandModeDefault(const char* prompt, int mode, char* buffer);

// Signal handlers of command mode: SIGALRM sets the context's alarm flag,
// SIGINT sets commandModeSet.  They only set flags.
void CliAlarmIntr(int signal);
void CliCommandModeIntr(int signal);

// Installs `handler` for SIGINT (no flags, empty mask).  Returns sigaction's
// result.
int CliSetSigintHandler(void (*handler)(int));

// Installs the command-mode interrupt handler for SIGINT (no flags).
// Failures are traced at level -2.
void CliSetCommandModeIntr(void);
