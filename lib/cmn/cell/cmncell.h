// The cell files of the client configuration directory (cmnPanConfigClient):
// cell_server names the cell manager, firewall holds the firewall flags.
#pragma once

#include <cstdint>

#include "cmn/core/codes.h"

// Reads cell_server: each line a host name; empty lines are skipped.  The
// first line whose name CmnExpandHostname resolves is the result.  Returns 0
// with a heap copy of that line in *result (caller frees with safe_free), or
// -1 with *result NULL and error 2001 marked (severity 3) when the file
// cannot be read (traced at level -2 unless it is missing) or no line
// resolves.
int CliReadCSHost(char** result);

// Reads the firewall file into *flags: the word is cleared, then up to its 4
// bytes are taken from the file in host byte order.  Returns 0 (also for a
// missing file, flags 0), or -1 when the file is empty or cannot be read.
int CmnReadFirewallFile(int32_t* flags);

// When `flags` differs from the context's firewall word, writes its 4 bytes
// to the firewall file and stores it in the context.  Returns 0, or -1 when
// the file cannot be written (error 1012 marked, the word unchanged).
int CmnWriteFirewallFile(int32_t flags);
