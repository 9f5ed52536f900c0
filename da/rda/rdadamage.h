// What a damaged stream cost the restore: the objects whose data is not
// whole and the places where whole objects may have been lost.
//
// The restore buffer manager counts the places where the stream lost data
// (a gap in the block or record numbers, a record out of order); after each
// read the restore looks whether that count grew.  A loss while an object is
// active damages that object (its data was spliced); a loss between objects
// counts as a loss of its own, since whatever it held cannot be named.  The
// data path marks the active object damaged when its data is cut (the
// stream ends, another object's attributes come) or bounded (more data than
// its attribute record declared).  A damaged object is named when it is
// finished (84/124), counts as not restored and does not get its final
// attributes (a file stays open to its owner alone and gets a modification
// time that marks it unfinished, 1970-01-01, rda/posix.h, so that a restore
// run again in merge mode or with -overwrite replaces it);
// at the end a count above 0 is reported (84/126) and the restore ends
// with exit code 1 rather than 0, in both programs.  A damaged stream never
// ends as a success.
#pragma once

#include "rda/sysact.h"

// After a read of the stream: when the buffer manager's loss count grew
// since the last look, the active object (if any) is damaged, else one loss
// is counted.
void RdaDamageNoteRead(void);

// Marks the active object (SysActNext) damaged; nothing without one.
void RdaDamageActive(void);

// Counts one object damaged outside the active entries (a raw section).
void RdaDamageCountOne(void);

// True when the active entry `e` was marked damaged; the mark is taken, and
// the object counts once among the damaged.  Called when `e` is finished.
bool RdaDamageTake(const SysActEntry* e);

// Objects damaged and places lost so far.
int RdaDamageCount(void);

// At the exit: with a count above 0, reports it (84/126) under `function`
// and turns a code of 0 into 1.  Returns the code to end with.
int RdaDamageExitCode(const char* function, int code);

// Forgets every count and mark (tests).
void RdaDamageReset(void);
