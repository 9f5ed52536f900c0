// The record loop of the file-system restore (fsrs): reads the stream
// through the restore buffer manager and hands each record to its layer.
#pragma once

// Reads the first record and handles record after record until the end
// record (or every selected tree restored) sets drCompleted, or the stream
// ends.  Returns 1 with drCompleted set, 0 when the stream ended without
// it (curRec NULL; the active object, if any, is left to the caller).  A
// record that ends the restore calls RdaExit itself.
int RdaRecordLoop(void);
