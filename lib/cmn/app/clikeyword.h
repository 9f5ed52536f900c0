// Keyword tables and option words of command lines (module clikeyword).
//
// Keyword tables are arrays of CliKeyword rows; a "[" in a keyword marks where
// the shortest accepted abbreviation ends ("ver[sion" accepts "ver" up to
// "version"), and a row with CLI_NEGATABLE also accepts its word behind "no_".
// Glob matching is PanMatch (cmn/os/panmatch.h).
#pragma once

#include <cstdint>

#define CLI_NEGATABLE 1  // CliKeyword.flags: the keyword may be negated with "no_"

// One row of a keyword table.
struct CliKeyword {
  int32_t id;           // returned for a match; two rows may share it
  const char* keyword;  // lower case, optional "[" after the required prefix
  int32_t flags;        // CLI_NEGATABLE
};

// 1 when `word` matches `keyword`: equal up to the keyword's end, or ending
// at or after its "[" (upper-case letters of the word count as lower case);
// what follows a matched ":" in the word is a value and is not compared.
// 0 otherwise.  NULL reads as "".
int CliMatchKeyword(const char* word, const char* keyword);

// The id of the one row of `table` (`count` rows) that `word` matches; a word
// "no_<rest>" (any case; not "no_vss") matches negatable rows by <rest> and
// sets *negated to 1 (else 0).  -1 when no row matches, -2 when several do
// (*negated then untouched).  `negated` may be NULL.
int CliFindOption(const char* word, const CliKeyword* table, int count, int* negated);

// The index of the first argument "-<word>" whose word CliFindOption maps
// to `id` (with its negation in *negated), or -1.
int CliFindArgOption(int argc, const char* const* argv, const CliKeyword* table, int count, int id, int* negated);

// 1 when argument index + 1 exists and does not start with "-", else 0.
int CliHasValue(int index, int argc, const char* const* argv);
