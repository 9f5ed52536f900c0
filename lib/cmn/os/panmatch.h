// Glob matching of names and paths.
#pragma once

// Flags of PanMatch.
#define PAN_MATCH_PATH 1    // "*", "?" and sets never match "/"
#define PAN_MATCH_NOCASE 2  // compare letters without case (unless PAN_MATCH_CASE)
#define PAN_MATCH_CASE 4    // compare with case even when PAN_MATCH_NOCASE is set
#define PAN_MATCH_NOSETS 8  // "[" is an ordinary character

// 1 when `text` matches `pattern` ("*", "?", "[set]", "[!set]", ranges "a-z";
// "\" escapes nothing and a leading dot is not special), else 0.  NULL reads
// as the empty text.
int PanMatch(const char* pattern, const char* text, int flags);
