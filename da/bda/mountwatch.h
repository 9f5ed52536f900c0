// Mounts whose stat can hang: the agent makes no call on the root of one.
//
// A stat, open or read on a network, cluster or FUSE file system waits for
// its server, and a server that stopped answering keeps the caller waiting
// in the kernel: for FUSE and NFS only a fatal signal ends that wait, and
// once the server has read the request not even that.  The walk writes a
// mount point below its tree without its contents, so all its record needs
// of the root of a mount of such a kind (LinuxFsCanHang, as the kernel's
// mount list names its type) is the root's stat, and that stat is taken by
// a child process, in every pass, and handed over on a pipe: the child makes
// the calls the walk would make (stat, statfs, and for a directory an open
// and one read of its entries) and then answers.  A child that has not
// answered within MOUNT_PROBE_BOUND_MS is killed, and the mount is left out
// with (81, 99) reported as minor, once per pass, for the rest of the
// session.  Before it touches the mount the child closes every descriptor
// but its answer pipe and the folder it probes and starts a session of its
// own, so a child that the server keeps (a request it has read cannot be
// given up) holds nothing of the agent's: no terminal, no connection, no
// pipe of a relay.  It stays until the server answers or goes away, and
// nothing waits for it.  The hard-link check (whether a name still leads
// to its group) and dirlst's listings go through the same gate.
//
// Mounts are told apart by mount id (statx, STATX_MNT_ID, asked with
// AT_STATX_DONT_SYNC and AT_NO_AUTOMOUNT, which reach no server), never by
// device: a btrfs subvolume shows a device of its own.  The walk's stat of
// an entry is itself such a statx (MountWatchStat): the kernel looks the
// name up in the directory's file system and answers the root of a mount
// from what it holds, so the stat asks no server, and the entry is the root
// of a mount when its mount id is not its directory's.  So a mount made at
// any moment, in the folder being walked too, or as the stat is made, is
// met by the stat itself; what is opened afterwards is opened without
// crossing into a mount (bda/posix.h), so a mount made after the stat is
// refused, not waited for.  The kernel's mount list (`linuxKernelMounts`)
// is read once and kept, and looked at only when a mount root is met (a
// descriptor open on it is polled, POLLPRI, no read, and the list read
// again when the kernel marked a change or does not name the mount).
//
// The probes of a pass run side by side: the first root of such a mount
// that a pass meets starts a probe of every such mount that the pass's walk
// can meet (below its trees, on the volume's own mount unless
// ZR4_ALLOW_REMOTE_MOUNT_POINT lets the walk enter others, not excluded),
// and each is waited for only when the walk meets it, so the probes of a
// pass cost one bound however many mounts do not answer (and one more for
// each change of the mount list during the pass that brings new ones).
//
// Not bounded so: a walk inside such a mount (the volume or a -trees root
// on one, a mount entered with ZR4_ALLOW_REMOTE_MOUNT_POINT, or by backup
// type 3 and the configuration object, which enter every mount, a path
// given whole that crosses one) makes its own calls there, where only the
// stat slot's alarm (bda/linux.h) helps, and it cannot end a FUSE or NFS
// wait.
// A mount of such a kind below the volume arms that alarm only where the
// walk enters mounts.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// The file of the kernel's mount list.
extern const char* linuxKernelMounts;

// The longest a probe is waited for (the watchdog alarm's 60 seconds).
#define MOUNT_PROBE_BOUND_MS 60000
// Of it, the first part waited for at once for a probe's answer (a sound
// mount answers within it); the rest in steps of the time seam
// (cmn/core/cmntime.h), of at most MOUNT_PROBE_STEP_MS, looking for the
// answer after each.  The probes started together share one bound.
#define MOUNT_PROBE_FIRST_MS 250
#define MOUNT_PROBE_STEP_MS 1000

// What MountWatchGate says of an entry.
#define MOUNT_GATE_SHUT 0    // the root of such a mount that did not answer: left out (reported)
#define MOUNT_GATE_OPEN 1    // not the root of such a mount: the caller makes its own call
#define MOUNT_GATE_SERVED 2  // the root of such a mount that answered in this pass: its stat is given
#define MOUNT_GATE_UNASKED 3  // the root of such a mount, not probed (MountWatchStat without a probe)

// Reads the kernel's mount list and opens the descriptor polled for its
// changes, once per process (LinuxInit; the first gate does it otherwise).
void MountWatchStart(void);

// Before the entry `name` of the directory open at `dirFd` (or, with `dirFd`
// -1, the whole path `name`) is stat-ed or opened.  MOUNT_GATE_OPEN: the
// caller goes on.  MOUNT_GATE_SERVED: `name` is the root of a mount of a
// kind that can hang whose probe answered in this pass; *st holds the stat
// the probe took of it, or *err (when not 0) the errno of the probe's
// failing stat; the caller makes no call on it.  MOUNT_GATE_SHUT: such a
// root that did not answer (reported; the caller fails its call with
// ETIMEDOUT and leaves it out).  A fsbk pass is told by opt.catalogPass;
// dirlst starts its passes with MountWatchNewPass.
int MountWatchGate(int dirFd, const char* name, struct stat* st, int* err);

// The stat of the entry `name` of the directory open at `dirFd` (or, with
// `dirFd` -1, of the whole path `name`), without following a final link,
// taken so that the root of a mount asks no server: statx with
// AT_STATX_DONT_SYNC and the mount id, and the entry is the root of a mount
// (as the kernel marks it, else when its mount id is not its directory's;
// *root 1).  MOUNT_GATE_OPEN: *st
// holds the entry's own stat, or *err (when not 0) the errno of its failing
// stat; inside a mount of a kind that can hang (the directory's own) the
// attributes are asked of the server again.  MOUNT_GATE_SERVED and
// MOUNT_GATE_SHUT for the root of a mount of a kind that can hang, as
// MountWatchGate says them.  The kernel's mount list is looked at only when
// a mount root is met, or an entry of another mount than the last one.  With
// `probe` 0 the root of a mount of a kind that can hang is not probed:
// MOUNT_GATE_UNASKED, *st its cached stat (nothing reported).
int MountWatchStat(int dirFd, const char* name, struct stat* st, int* root, int* err, int probe = 1);

// 1 when the last MountWatchGate or MountWatchStat answered
// MOUNT_GATE_SHUT: a failing call's
// ETIMEDOUT is the probe's, which reported it already.
int MountWatchLeftOut(void);

// 1 when device `dev` and inode `ino` are the root of a mount that can hang
// whose stat the gate served in this pass: nothing more is asked of it
// (its file-system type is not btrfs, its attributes are not read).
int MountWatchServed(uint64_t dev, uint64_t ino);

// Starts a pass of the browse agent: the listing of the directory `root`
// (a path as the kernel names it).  The probes of the pass are those of the
// mounts whose mount points are entries of `root`; earlier stats are not
// served again.
void MountWatchNewPass(const char* root);

// Probes the entry `name` of the directory open at `dirFd` (or the whole
// path `name` when `dirFd` is -1) in a child process of its own, waiting at
// most `boundMs` as described above: 1 when the child answered (whatever
// its calls returned), 0 when it was killed unanswered or could not be
// started.  Keeps nothing.
int MountWatchProbe(int dirFd, const char* name, int boundMs);

// Forgets the kept mount list, the probes' results and the descriptor, and
// kills the probes still running (for a test that changes the mounts).
void MountWatchReset(void);
