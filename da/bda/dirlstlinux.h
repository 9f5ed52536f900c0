// dirlst's file-system switch: the POSIX layer with nine Linux slots and its
// own volume check; the ACL and attribute libraries are never loaded, so the
// stat slot leaves the ACL and attribute flags of every object clear.
//
// The backup agents define functions of the same names with other bodies
// (bda/posix.h, bda/linux.h, bda/configuration.h); dirlst's variants live in
// the namespace dirlst so that both can sit in the program side by side.
#pragma once

#include <cstdint>

// Installs nine Linux slots over the POSIX ones (the volume check is
// dirlst::LinuxCheckVol; SysDumpAttr stays PosixDumpAttr) and takes the mount
// table's path from the test seam.  Loads no library.  Returns 1.
int DirlstLinuxInit(void);

namespace dirlst {

// PosixInit, then DirlstLinuxInit.
void BdaSwitchInit(void);

// The volume check: "/CONFIGURATION" goes to dirlst::confCheckVol first (1:
// usable, nothing else changed); otherwise as the backup agents' check with
// the ACL and attribute flags kept 0.  1 usable, 0 not.
int LinuxCheckVol(char* volume);

// Decides the configuration state for `volume` ("/CONFIGURATION") as a
// backup does, without touching the stat slot and without reports about the
// trees or a fake directory; what it does report (a module that cannot be
// loaded, 81/148) reaches only the trace, since dirlst's report hook
// discards it.  1 when the state is 1 to 3 and "/CONFIGURATION" is not a
// real mount point, else 0.
int confCheckVol(char* volume);

}  // namespace dirlst
