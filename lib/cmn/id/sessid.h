// Session, key and medium identifiers as text.
//
// A session id is a date of at most 10 characters, a blank and a number
// ("2017/01/30 5"); its display form is "%4d/%02d/%02d %04u".  A key id is
// "R-<date>-<text or number>" with the local date "%Y/%m/%d".  A medium id
// is "%08x:%08x:%04hx:%04hx" of host address, time, process id and counter.
// Results said to be in a context buffer stay valid until the next call of
// the same function.
#pragma once

#include <cstdint>
#include <ctime>

#define KID_MAX 66  // longest key id text, without the NUL

// "date-number" of a session id in the context's session-id buffer; NULL
// (traced) when the text does not hold both parts.
const char* StrToUserSessionId(const char* text);

// Display form of a session id given as "y/m/d-n", "y/m/d n" or a bare number
// (today's local date then), in the context's session display buffer.  A
// year below 100 is taken as 19xx from 70 and as 20xx below, a negative one as
// 1970.  NULL (traced) when no form matches.
const char* StrFromUserSessionId(const char* text);

// Orders two session ids: by their date texts, then by the difference of
// their numbers.  0 when either is NULL or not a session id (traced).
int StrCompareSessions(const char* a, const char* b);

// "R-<date of t>-<text>" into `out` (KID_MAX + 1 bytes).  Returns its length.
int StrToKID(const char* text, time_t t, char* out);

// "R-<date of t>-<n>" into `out` (KID_MAX + 1 bytes).  Returns its length.
int StrToKIDNum(int n, time_t t, char* out);

// The part of a key id behind the '-' that follows "R-" (or behind "R-" when
// there is none) into `out` (KID_MAX + 1 bytes): 0.  A text that does not
// begin with "R-" (NULL counts as empty) empties `out`: -1 (traced).
int StrFromKID(char* out, const char* kid);

// A new medium id in the context's medium-id buffer; each call counts the
// context's counter up.  Without an address for the context's host name the
// address part is 0 (traced).
const char* StrGenerateMediumId(void);
