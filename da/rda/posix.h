// The restore switch: the record of function slots through which both
// restore programs reach the file system, and its POSIX layer.
#pragma once

// Fills the restore switch (POSIX slots, then the Linux layer over them).
// Returns 1.  For now the switch has no slots.
int RdaSwitchInit(void);
