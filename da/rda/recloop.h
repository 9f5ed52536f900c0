// The record loop of the file-system restore (fsrs): reads the stream
// through the restore buffer manager and hands each record to its layer.
// The ACL and attribute records go to RdaSysRec, the data of an active
// object to the data path (RdaObjDataRec), the attribute, error, object
// end and end records to the object layer (rda/rdaobj.h); an encryption
// record sets up decryption (exit 4 when that fails); a start record of a
// foreign backup-object type ends the agent with 4 (84/109); a record of an
// unknown type is warned (84/112) and passed over.  The program decides the
// exit.
#pragma once

// Reads the first record and handles record after record until the end
// record (or every selected tree restored) sets drCompleted, or the stream
// ends.  Returns 1 with drCompleted set, 0 when the stream ended without
// it (curRec NULL; the active object, if any, is left to the caller).  A
// record that ends the restore calls RdaExit itself.
int RdaRecordLoop(void);
