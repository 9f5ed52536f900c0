// Catalogue messages of the disk-agent library: set 80 (the library's own),
// the script set 61 and the common-set numbers it reports.  A report names
// its message by these numbers; the receiver renders the text from its
// catalogue.
#pragma once

#define DA_MSG_SET 80
#define DA_SCRIPT_MSG_SET 61
#define DA_CMN_MSG_SET 12

// Scripts (ux_dacmn).
#define DA_MSG_SCRIPTS_OFF 48       // 80/48: scripts are switched off (ZR4OEXECOFF)
#define DA_MSG_SCRIPT_DENIED 49     // 80/49: a script command line was refused
#define DA_MSG_SCRIPT_MISSING 3005  // 61/3005: the script's program cannot be examined
#define DA_MSG_SCRIPT_START 2026    // 61/2026: a pre- or post-execution script starts (script)
#define DA_MSG_SCRIPT_DONE 2027     // 61/2027: the script succeeded (script)
#define DA_MSG_POSTEXEC_SKIPPED 50  // 80/50: no post-execution script after a failed pre-execution one

// Block buffer manager and relay (bdabuf).
#define DA_MSG_CONNECT 1001      // 80/1001: no connection to the media agent (host, port, error text)
#define DA_MSG_FIRST_MSG 1002    // 80/1002: the media agent's first message did not arrive (error text)
#define DA_MSG_ATTACH 1003       // 80/1003: the shared-memory segment cannot be used (error text)
#define DA_MSG_FILE 1004         // 80/1004: the output or input file of a relay child (error text)
#define DA_MSG_REC_SIZE 1005     // 80/1005: a record of %d bytes never fits a block of %d bytes
#define DA_MSG_RELAY_PIPE 1010   // 80/1010: the pipes to the relay child (error text)
#define DA_MSG_RELAY_FORK 1011   // 80/1011: the relay child cannot be started (error text)
#define DA_MSG_WAIT 1023         // 80/1023: the event wait failed (error text)
#define DA_MSG_SM_READ 1024      // 80/1024: reading from the session manager failed
#define DA_MSG_SM_FORMAT 1025    // 80/1025: a session-manager message does not parse
#define DA_MSG_SM_ABORT 1026     // 80/1026: the session manager aborted the session
#define DA_MSG_SM_UNKNOWN 1027   // 80/1027: an unknown message from the session manager (id)
#define DA_MSG_NET_IO 1028       // 80/1028: the media-agent connection failed (error text)
#define DA_MSG_NET_CLOSED 1029   // 80/1029: the media agent closed the connection
#define DA_MSG_NET_FORMAT 1030   // 80/1030: a media-agent message does not parse
#define DA_MSG_NET_ABORT 1031    // 80/1031: the media agent aborted the session
#define DA_MSG_NET_UNKNOWN 1032  // 80/1032: an unknown message from the media agent (id)
#define DA_MSG_NO_HANDLE 1033    // 80/1033: an event without a handle (warning)
#define DA_MSG_MA_LOST 1400         // 80/1400: the connection to the media agent broke, reconnecting (host; warning)
#define DA_MSG_MA_RECONNECTED 1401  // 80/1401: the connection to the media agent was established again (host)

// Restore buffer manager (rdabuf).
#define DA_MSG_INPUT_PATH 1004    // 80/1004: the input file cannot be used (error text)
#define DA_MSG_SM_CLOSED 1022     // 80/1022: the session manager closed the connection
#define DA_MSG_BLK_SEQ 1104       // 80/1104: block sequence (expected, found + 1)
#define DA_MSG_BAD_FORMAT 1106    // 80/1106: a wrong magic or a version the agent cannot read
#define DA_MSG_REC_SEQ 1107       // 80/1107: record sequence (expected[, found + 1])
#define DA_MSG_BLK_OVERRUN 1111   // 80/1111: the read position lies past the block's data

// Common set (a field that cannot be added to a message, and a peer that
// breaks the buffer hand-over, are reported as internal error 12/1007,
// ERH_INTERNAL of cmn/core/codes.h).
#define DA_MSG_PROTOCOL 16005  // 12/16005: protocol negotiation with the peer failed
