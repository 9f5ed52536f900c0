// The enhanced-incremental client: the backup agent's side of the incremental
// catalogue library.  Not usable yet: EnhIncInit answers 1, so the agent
// switches enhanced incremental off for the session.
#pragma once

#include <cstdint>

// Session state of enhanced incremental, eight words: 0 the library's
// status, 1 directory records stored, 2 serious errors, 3 failed openings,
// 4 reserved, 5 files backed up in full because the backup space changed
// (counted by the walk), 6 detection complete, 7 repository state.
#define EI_STATE_WORDS 8
#define EI_STATE_FULL_FILES 5
extern int32_t eiBkupState[EI_STATE_WORDS];

// Opens the catalogue of the volume: 0 opened, 1 not usable (enhanced
// incremental is switched off), 2 the repository forbids the backup (the
// agent aborts).  Always 1 for now.
int EnhIncInit(void);

// Closes the catalogue (nothing is open yet).
void EnhIncExit(void);

// The enhanced-incremental flags of the session's end record: 0 for now.
uint32_t EnhIncEndStatus(void);
