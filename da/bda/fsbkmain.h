// What fsbk, the file-system backup agent, is made of around its main: the
// settings it reads from the environment at start, the report and console
// hooks, the pieces of the stream's start (the buffer manager's start, the
// object name and description), and the exit function through which every
// ending passes.  main (fsbk.cpp) runs these in its fixed order.  dvbk's
// main uses the same pieces (its exit is DvbkExit, bda/rawbk.h).  The check
// for a session manager's connection is the agents' shared one
// (DaRequireManager, shared/needmanager.h).
//
// The output (-output, without -ma) is looked at before any work and made
// or cut only where the stream starts: FsbkLookOutput after the parse
// (whether the command line or an option file named it), and the buffer
// manager's start (FsbkStartBufferManager) makes or cuts it.  At a console
// the agent's text is held until that look (BdaHoldText), so that an output
// on the agent's standard output or error never gets a word of it.  A run
// that fails or is stopped before the buffer manager starts leaves the
// output as it was.
//
// The session-manager connection is the handle the agent attached
// (DaConIpcHandlePtr), -1 in console mode; every message to it is built in
// maIpcBuffer.  A failed send ends the agent with 4 only for fsbk's MSG_ID
// and the status that fsbk and dvbk send before the buffer manager starts;
// the others do not end it.
#pragma once

#include <cstdint>
#include <string>

// Settings read at start (FsbkReadEnvironment).
extern char* lockTestFile;         // heap copy of ZR4LOCKTEST, or NULL
extern int32_t skipSoftLinks;      // ZR4SKIPSOFTLINKS, 0
extern int32_t noRemoteWarnings;   // ZR4NOREMOTEWARNINGS, 0
extern int32_t checkChangeTime;    // ZR4CHECKCHANGETIME clamped to 0..2; 1 when unset
extern int32_t incrDiffTime;       // seconds: ZR4INCRDIFFTIME minutes x 60 with checkChangeTime > 0, else 0

// The exit function of the agent for every fatal path of the modules:
// FsbkExit once the switch is filled.  Never returns.
extern void (*BdaExit)(int code);

// 1 when the pre-execution script failed: the post-execution script is then
// skipped unless ZR4FORCEPOSTEXEC is set.
extern int32_t preExecFailed;

// Reads ZR4LOCKTEST, ZR4SKIPSOFTLINKS, ZR4NOREMOTEWARNINGS,
// ZR4CHECKCHANGETIME and ZR4INCRDIFFTIME into the globals above (an earlier
// lockTestFile is freed).
void FsbkReadEnvironment(void);

// Report hook: restores the packed message's field ends; in console mode
// prints it; in IPC mode counts it by its severity (0 a warning, 1 to 3 an
// error), raises prof.maxSeverity (sending the status at once when it rises;
// normal reports never do), and sends the message to the session manager.
// Returns 1.
int64_t FsbkReportHook(const char* packed);

// Console hook: MSG_MSGFMT with `text` as its field to the session manager in
// IPC mode, else `text` on standard output.  Returns 1.
int64_t FsbkConsoleHook(const char* text);

// Starts the block buffer manager with the options (-name, the -debug words,
// -report, the mode, -load, the session-manager connection, maIpcBuffer,
// -id, -ma, -output, -mirror).  1 on success, 0 on failure (reported).  A
// stop signal caught before ends the agent here (DaStopPoll), before the
// output is made or cut.  A preview without a media agent starts nothing
// and returns 1: its output is neither made nor emptied.  An output FIFO
// that no process reads yet is waited for within its bound
// (dacmn/danet.h), said once as a warning (81/198).
int FsbkStartBufferManager(void);

// At a console, from before the agent's first word (main calls it before
// it sets the hooks) until FsbkLookOutput: what the hooks would print is
// held in order, so that an output on the agent's own standard output or
// error (/dev/stdout, /dev/fd/1 ...), wherever it is named (the command line
// or a -read file), takes the text off that descriptor before any word is
// written.  An end through the options' exit (optExit: refused options, a
// -readrm file that cannot be read) first looks at the output the options
// read so far name, then prints what was held.  Nothing is held under a
// session manager.
void BdaHoldText(void);

// Prints the text held since BdaHoldText, in order, and ends the hold (the
// hooks print at once again).  FsbkLookOutput calls it after its look.
void BdaReleaseText(void);

// Without a media agent (no host, port -1) the stream goes to opt.output:
// the look before any work (DaNetLookRelayFile) refuses what cannot take the
// stream (a terminal, the session manager's connection, an output that is
// also the agent's text, a link not followed, another user's file in a
// sticky folder, a file with other names) without making or cutting
// anything; the file is made (O_EXCL, mode 0600) or cut only when the
// buffer manager starts: for fsbk after the pre-execution script, the
// volume check and the catalogue pass, for dvbk after the pre-execution
// script and the counting pass.  The text held since BdaHoldText is printed
// after the look, where the look sends it.  1; 0 with the refusal reported
// (80/1004, critical): the run ends with 4.
int FsbkLookOutput(void);

// The object name of the start record: -objname when given, else the name
// made of the backup type, the local host, the volume and -name (at most
// 1184 characters).
std::string FsbkObjectName(void);

// The description of the start record: for each non-empty list (-trees,
// -exclude, -only, -skip) a line with the option's name, then the entries
// as "\t\"<entry>\"\n" when the list is short enough (19 trees, of which
// only those beginning with '/', 9 of the others).  At most 1 MiB: what would
// pass it is left out.
std::string FsbkDescription(void);

// Runs the pre-execution script unless there is none or -no_exec: (61, 2026),
// then (61, 2027); a non-zero result sets preExecFailed, reports the script's
// end critical (81/17 with its exit code, 81/199 with the signal that ended
// it, 81/200 when it could not be run) and ends the agent through `leave`
// with its exit code, or 4 when it has none.  A stop signal caught while the
// script ran (a Ctrl-C at the terminal ends the script too) then ends the
// agent as a stop before the stream does (DaStopPoll: 4, 81/196).
void BdaRunPreExec(void (*leave)(int code));

// Runs the post-execution script with the exit code in BDACC (skipped with
// (80, 50) after a failed pre-execution script unless ZR4FORCEPOSTEXEC; (81,
// 18) critical when it fails).  Returns its result (0 when none ran).
int BdaRunPostExec(int code);

// MSG_STOP (code 0) or MSG_ABORT "<code>", built in maIpcBuffer, to the
// session manager.  A failed send is traced and cleared.
void BdaSendLastMessage(int code);

// The stop signals (dacmn/dastop.h) of fsbk and dvbk: catches SIGINT and
// SIGTERM with `leave` as the agent's exit function, which a caught signal
// calls with 4 at the next place that looks (BdaStopAtTheSwitch).  Call
// once the options are parsed.
void BdaCatchStopSignals(void (*leave)(int code));

// Puts a look at the stop signals in front of the stat and read slots of
// the switch, so that the walk and the read of a file end at the next
// object or the next piece of data.  Call once the switch is filled (before
// the volume check, whose configuration object keeps the stat slot it finds
// and puts it back).
void BdaStopAtTheSwitch(void);

// For an exit function: when a stop signal was caught and the backup ends
// with a failure (`code` not 0), reports critical that the backup was
// stopped by that signal and that its output is not complete (81/191 naming
// the -output file; 81/192 with a media agent), or, stopped before the
// output was made or cut, that the output file was not touched (81/196).
void BdaReportStopped(int code);

// Ends the agent with `code`: releases the switch's file and directories
// (one directory per turn, whatever its close does), the catalogue and the
// buffer manager (a failing BmExit turns code 0 into 4), runs the
// post-execution script (its result OR-ed into the code), reports the end,
// sends the last status and, in IPC mode, MSG_STOP (code 0) or MSG_ABORT
// "<code>", closes the connection, ends the data-stream libraries that are
// on, unloads the ACL functions and ends the process with the code; a
// backup stopped by a signal says so before its end (BdaReportStopped).  A
// call made while the exit runs ends the process at once with its code.
[[noreturn]] void FsbkExit(int code);
