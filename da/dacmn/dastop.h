// The stop signals of an agent: SIGINT (Ctrl-C at its terminal) and
// SIGTERM.  The handler only notes the signal, and the signal's default
// action comes back with it, so that a second one ends the process at once.
// The agent ends in its own flow, through its exit function, at the next
// place that looks (DaStopPoll: before each stat and read of the backup
// agents' file-system switch, each wait of the backup and the restore
// buffer managers, each record the restore reads), and there says what it
// did not finish: a backup or a restore cut short never passes for a whole
// one, and nothing unsafe runs inside the handler.
#pragma once

// Notes `stop` (the agent's exit function: it takes an exit code and does
// not return) and the code it is to end with (`code`: 4 for the backup
// agents, the restore's code of an aborted run for the restore), and
// installs the handler for SIGINT and SIGTERM, with SA_RESTART (a read or
// write under way goes on; a wait for events returns at once, and the
// buffer manager then looks).  0, or -1 when a handler could not be
// installed (errno set).
int DaStopCatch(void (*stop)(int code), int code = 4);

// The stop signal caught, 0 when none.
int DaStopSignal(void);

// The name of signal `sig` for a report ("SIGINT", "SIGTERM", else
// "signal <n>"), in storage of its own valid until the next call.
const char* DaStopSignalName(int sig);

// When a stop signal was caught and the agent is not ending already: ends
// the agent through its stop function with the code DaStopCatch was given
// (it does not return then).  Otherwise returns at once.  Cheap enough for
// every record.
void DaStopPoll(void);

// Tells that the agent is ending (its exit function has begun): DaStopPoll
// does nothing from here on, so that a signal during the end does not start
// the end again.
void DaStopEnding(void);

// In a child forked from the agent (a relay child): SIGINT and SIGTERM back
// to their default when the agent's handler is in place, so that the child
// ends with its terminal's Ctrl-C as a program of the terminal's job does.
void DaStopForChild(void);
