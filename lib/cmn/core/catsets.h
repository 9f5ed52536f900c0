// Catalogue sets and message numbers: every (set, number) the project packs,
// renders, looks up or marks is listed once, with the kinds of its
// arguments, in the list file of its set.  The texts live in the catalogue
// source platform/nls/zelt.msg (see platform/nls/README.md).
//
// A list file (*.def) names its set once and then each message:
//   NLS_SET(name, set)                the set's number, as a constant `name`
//   NLS_MSG(name, number, "kinds")    a message, as the constant `name`
// `kinds` holds one letter per argument, in the order the code packs them,
// each naming the conversion the text must use for it:
//   s  a text (also a time, double or keyword token, or a nested packed
//      message): %s
//   d  a 32-bit signed number: %d or %i
//   u  a 32-bit unsigned number: %u, %x, %X or %o
//   U  a 64-bit unsigned number: the same with the length l or ll
//   f  a double: %f, %e or %g
//   c  a character: %c
// An error code (a number of set 12 that ErhMark takes) has no arguments.
//
// The sets that several libraries report are listed here, at the bottom of
// the common library, so that every library names its numbers from the one
// list: 11 keywords and names, 12 the common set with every error code, 30
// the console tools, 61 child programs and scripts, 80 the disk-agent
// library, 149 keyword lists.  A set that one library alone reports keeps its
// list beside that library (81 da/bda/bdamsg.def, 84 da/rda/rdamsg.def, 85
// da/rda/dvrsmsg.def).  The catalogue test checks every list against the
// catalogue and scripts/check-messages.py every call site against the lists.
#pragma once

// A list file's entries as constants: a header defines NLS_SET and NLS_MSG
// as these, includes its list file and undefines them again.
#define NLS_SET_NAME(name, set) inline constexpr int name = set;
#define NLS_MSG_NAME(name, number, kinds) inline constexpr int name = number;

#define NLS_SET NLS_SET_NAME
#define NLS_MSG NLS_MSG_NAME
#include "cmn/core/msg11.def"
#include "cmn/core/msg12.def"
#include "cmn/core/msg30.def"
#include "cmn/core/msg61.def"
#include "cmn/core/msg80.def"
#include "cmn/core/msg149.def"
#undef NLS_SET
#undef NLS_MSG
