// Command-line helpers: keyword matching with abbreviations and negation,
// running a command for its output, the "*RETVAL*" result protocol, console
// questions and the command-mode prompt, the manager-of-managers host,
// library start-up from a command line and period texts.
//
// Keyword tables are arrays of CliKeyword rows; a "[" in a keyword marks where
// the shortest accepted abbreviation ends ("ver[sion" accepts "ver" up to
// "version"), and a row with CLI_NEGATABLE also accepts its word behind "no_".
// Glob matching is PanMatch (panmatch.h).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "cmn/var/var.h"

#define CLI_NEGATABLE 1  // CliKeyword.flags: the keyword may be negated with "no_"

// One row of a keyword table.
struct CliKeyword {
  int32_t id;           // returned for a match; two rows may share it
  const char* keyword;  // lower case, optional "[" after the required prefix
  int32_t flags;        // CLI_NEGATABLE
};

// Command-mode results (keyword ids of the command-mode table).
#define CLI_CMD_MOUNT 1
#define CLI_CMD_ABORT 2
#define CLI_CMD_DISCONNECT 4
#define CLI_CMD_CONTINUE 8
#define CLI_CMD_CANCEL 16

// 1 after CTRL-C (set by CliCommandModeIntr), 0 again whenever command mode
// ends.
extern volatile int commandModeSet;

// 1 when `word` matches `keyword`: equal up to the keyword's end, or ending
// at or after its "[" (upper-case letters of the word count as lower case);
// what follows a matched ":" in the word is a value and is not compared.
// 0 otherwise.  NULL reads as "".
int CliMatchKeyword(const char* word, const char* keyword);

// The id of the one row of `table` (`count` rows) that `word` matches; a word
// "no_<rest>" (any case; not "no_vss") matches negatable rows by <rest> and
// sets *negated to 1 (else 0).  -1 when no row matches, -2 when several do
// (*negated then untouched).  `negated` may be NULL.
int CliFindOption(const char* word, const CliKeyword* table, int count, int* negated);

// The index of the first argument "-<word>" whose word CliFindOption maps
// to `id` (with its negation in *negated), or -1.
int CliFindArgOption(int argc, const char* const* argv, const CliKeyword* table, int count, int id, int* negated);

// Runs argv[0] (found in `directory`, by its absolute name, or in the lbin
// directory) with no input and no time-out and hands its output to *output
// as heap text (never NULL; the caller frees it with safe_free).  Returns the
// runner's result when it is not 0, else the program's exit code.
int CliExecute(const char* directory, int argc, const char* const* argv, char** output);

// CliExecute with other trace lines.
int CliExecuteEx(const char* directory, int argc, const char* const* argv, char** output);

// Output callback: appends `line` (NULL as "") to the string Variant
// `context`.  Returns 0.
int CliOutputToString(void* context, const char* line);

// Writes the result protocol to `stream`: "*RETVAL*<code>", then the marked
// error's system-error text and `info` when not empty, one per line, each
// flushed.  A negative code is replaced by the marked error's code (0 when
// none).  Returns the result of the last write.
int CliUtilReport(FILE* stream, int code, const char* info);

// Prints `text` (NULL or empty: the marked error's text) and a newline on
// standard error.  Returns the text printed.
const char* CliPrintError(const char* text);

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

// Reads the manager-of-managers host from "cell/mom_server" in the server
// configuration directory: 0 with a heap copy of its canonical name in *host
// (the caller frees it with safe_free); -1 with error 1012 marked (file
// missing or unreadable) or 2000 (empty file).
int CliReadMCMHost(char** host);

// Starts the common library (CmnInitA) under `name`, with an empty
// application argument and the words that follow "-debug" in argv.  Returns
// the start-up's result, 0; a failed start (a negative result, as when no
// message catalogue opens) prints "Cannot open desired message catalog!" and
// "Aborting!" on standard error and ends the process with exit code 3.
int CliInit(int argc, const char* const* argv, const char* name);

// Prints the product's version line.  Returns puts()'s result.
int CliPrintVersion(void);

// 1 when argument index + 1 exists and does not start with "-", else 0.
int CliHasValue(int index, int argc, const char* const* argv);

// Writes "." on standard output and flushes.  Returns fflush's result.
int CliProgressDot(void);

// Installs `handler` for SIGINT (no flags, empty mask).  Returns sigaction's
// result.
int CliSetSigintHandler(void (*handler)(int));

// A period description for CliPeriodTextRec.
struct CliPeriodRec {
  int32_t set;            // catalogue set of the messages
  int32_t base;           // base message number
  int32_t type;           // 0..3, see CliPeriodText
  int64_t seconds;        // the period (type 2) or time (type 1)
  const char* text1;
  const char* text2;
  time_t startTime;       // 0: none
  int32_t flag;           // append catalogue text 30:37
  int32_t countOverride;  // type 2: >= 0 selects message base - 4 with this count
  const char* text3;      // type 2: selects message base - 3 (with text4: base - 1)
  const char* text4;      // type 2: selects message base - 2
};

// A period text from catalogue messages of `set` around `base` (type 0: the
// texts; 1: the texts and a time; 2: the texts and the period in days or
// weeks; 3: the two texts).  The text is in a context buffer (255
// characters) valid until the next call; another type returns that buffer as
// it stands.
char* CliPeriodText(int set, int base, int type, int64_t seconds, const char* text1, const char* text2,
                    time_t startTime, int flag);

// CliPeriodText from a record (type 3 uses base + 3; type 2 also knows the
// count override and texts 3 and 4).
char* CliPeriodTextRec(CliPeriodRec rec);

// Sets set and base to 0, type, seconds and the override to -1, the texts to
// "", start time and flag to 0.
void CliPeriodRecInit(CliPeriodRec* rec);
