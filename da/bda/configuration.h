// The configuration object "/CONFIGURATION": what the volume check asks of it.
#pragma once

// 1 when `volume` names the configuration object and its stat slot was
// installed; 0 otherwise (then the volume is checked as a mount point).  The
// configuration backup is not built yet: always 0.
int confCheckVol(char* volume);
