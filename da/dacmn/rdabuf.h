// The restore block buffer manager: reads the record stream of a restore from
// the media agent (directly or through the relay child) or from an input
// file, block by block, and hands out its records in host byte order.
//
// For now the stream is empty: no connection is made and no record comes.
#pragma once

// States of the manager (RbmGetState).
#define RBM_STATE_START 0
#define RBM_STATE_ABORTED 3

// Starts the stream for the agent: object name, the three -debug words,
// report level, IPC-mode flag, load factor, session-manager handle and its
// buffer, agent id, media-agent host and port, input path.  1 first block
// ready, -1 first block to be skipped, 0 failure (reported).  Here: 1.
int RbmInit(const char* name, const char* ranges, const char* postfix, const char* select, int reportLevel,
            int ipcMode, double load, int smHandle, char* smBuffer, int agentId, const char* maHost, int maPort,
            const char* input);

// The next record in host byte order, valid until the next call, or NULL at
// the end of the stream or on failure (RbmGetState tells which).  Here:
// always NULL.
char* RbmRead(void);

// The manager's state; RBM_STATE_ABORTED when it was aborted.
int RbmGetState(void);

// Ends the stream: MSG_STOP for code 0, MSG_ABORT for any other.  1 or 0.
// Here: 1.
int RbmExit(int code);
