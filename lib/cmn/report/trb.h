// Troubleshooting index: catalogue set 253 links messages (set, number) to
// the numbers of their description and action texts.  Each text (253, 1),
// (253, 2), ... reads "set:number,<tab>description ,<tab>action"; the first
// text that does not read so ends the index.  One index per process, built on
// first use.
#pragma once

// Builds the index (once; a second call only traces).  Returns 0, or -1 when
// the index could not be built.
int TrbInit(void);

// Frees the index; the next use builds it again.
void TrbExit(void);

// Finds (set, number): stores its description and action numbers (when the
// pointers are given) and returns its row counted from 1; 0 when the message
// has no row or the index cannot be built.
int TrbGetExtendedInfo(int set, int number, int* description, int* action);

// 1 when (set, number) has a row with a description or action above 0, else 0.
int TrbIsExtendedMessage(int set, int number);

// The description, resp. action number of the row of (set, number); -1 without a row.
int TrbHasDescription(int set, int number);
int TrbHasAction(int set, int number);

// Scans `text` for bracketed references "[set:number]": each "[" is replaced
// by "X" in place, and each reference of an extended message adds a heap copy
// of "set:number" to *list (a heap array the caller frees, with its entries,
// with safe_free; NULL when the text holds no "[").  Returns the entry count.
int TrbParseNext(char* text, char*** list);
