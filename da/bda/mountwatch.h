// Mounts whose stat can hang: the walk enters one only once it answered.
//
// A stat, open or read on a network, cluster or FUSE file system waits for
// its server, and a server that stopped answering keeps the caller waiting
// in the kernel: for FUSE and NFS only a fatal signal ends that wait, so no
// alarm of the agent can.  Before the switch reaches the root of a mount of
// such a kind (LinuxFsCanHang, as the kernel's mount list names its type)
// for the first time, that root is probed in a child process: the child
// makes the calls the walk will make (stat, statfs, and for a directory an
// open and one read of its entries) and says so through a pipe.  A child
// that has not answered within MOUNT_PROBE_BOUND_MS is killed and the mount
// is left out of the backup with (81, 99) reported as minor, once per pass;
// the agent never waits for such a child.
//
// The kernel's mount list (`linuxKernelMounts`, "/proc/self/mountinfo") is
// read once and kept; a descriptor open on it is polled (POLLPRI) whenever
// the switch stats in another directory than the last time, and the list is
// read again when the kernel marked a change, so a mount made while the
// backup runs is probed as well.  The probe's result is kept per mount
// until the mount leaves the list.  A mount of such a kind below the volume
// also arms the stat slot's watchdog (bda/linux.h).
#pragma once

#include <cstdint>

// The file of the kernel's mount list.
extern const char* linuxKernelMounts;

// The longest a probe is waited for (the watchdog alarm's 60 seconds).
#define MOUNT_PROBE_BOUND_MS 60000
// Of it, the first part waited for at once for the child's answer (a sound
// mount answers within it); the rest in steps of the time seam
// (cmn/core/cmntime.h), of at most MOUNT_PROBE_STEP_MS, looking for the
// answer after each.
#define MOUNT_PROBE_FIRST_MS 250
#define MOUNT_PROBE_STEP_MS 1000

// Reads the kernel's mount list and opens the descriptor polled for its
// changes, once per process (LinuxInit; the first gate does it otherwise).
void MountWatchStart(void);

// Before the entry `name` of the directory open at `dirFd` (or, with `dirFd`
// -1, the whole path `name`) is stat-ed or opened: 1 when it may be reached
// (it is no mount of a kind that can hang, or its root answered its probe);
// 0 when it is such a mount and did not answer (reported; the caller fails
// its call with ETIMEDOUT and leaves it out).
int MountWatchGate(int dirFd, const char* name);

// 1 when the last MountWatchGate answered 0: a failing call's ETIMEDOUT is
// the probe's, which reported it already.
int MountWatchLeftOut(void);

// Probes the entry `name` of the directory open at `dirFd` (or the whole
// path `name` when `dirFd` is -1) in a child process, waiting at most
// `boundMs` as described above: 1 when the child answered (whatever its
// calls returned) or could not be started, 0 when it was killed unanswered.
int MountWatchProbe(int dirFd, const char* name, int boundMs);

// Forgets the kept mount list, the probes' results and the descriptor (for
// a test that changes the mounts' file).
void MountWatchReset(void);
