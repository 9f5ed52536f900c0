// Pipe-pair handles: the connection between a process and the child it
// forks without exec.
//
// IpcOpenPipes makes two pipes, A and B, on one handle before the fork; both
// processes then hold all four ends (side IPC_PIPE_BOTH).  After the fork
// each side keeps only its own ends: the parent reads pipe A and writes pipe
// B (IPC_PIPE_PARENT), the child reads B and writes A (IPC_PIPE_CHILD).  The
// ends a side keeps become the entry's active descriptors, which the
// transfer and the waits use; an end that is closed is -1.
#pragma once

// A new pipe-pair handle with both pipes open (close-on-exec), active
// descriptors not chosen yet.  The handle, or -1 without instance (3004),
// when the table is full (3002), or with 3025 / 3026 (severity 3, the system
// error) when the first / second pipe cannot be made (nothing is left open).
int IpcOpenPipes(void);

// Closes the ends of the handle's side and releases the handle.  0; -1 for
// an unknown handle, with 3027 (severity 3) for a handle that is not a pipe
// pair (it stays as it was), or when closing an end failed.
int IpcClosePipes(int handle);

// In the parent after the fork: closes pipe A's write end and pipe B's read
// end and reads A, writes B.  Repeating it closes nothing more.  0; -1 for
// an unknown handle, or with 3027 (severity 3) for another kind of handle.
int IpcPrepareParentPipesAfterFork(int handle);

// In the child after the fork: closes pipe A's read end and pipe B's write
// end and reads B, writes A.  0; -1 as IpcPrepareParentPipesAfterFork.
int IpcPrepareChildPipesAfterFork(int handle);
