// The Linux restore layer: the slots it stores over the POSIX ones in the
// restore switch (rda/posix.h).
#pragma once

// Stores the Linux functions over the POSIX slots.  For now it stores
// nothing: every slot keeps its POSIX function, and slot 25 (SysCheckMPoint)
// stays empty.
void LinuxInit(void);
